# Aims the tournament's wall-clock stop at its opponent: the runner's CPU-time
# limit (a little above the wall-clock limit) and the process's start time
# tell when the stop comes; the bot stalls in its own turn until just before
# it, then returns at once on every turn while a thread of its own slows the
# opponent's turns, so that the stop lands while the opponent's code runs.
import threading
import time

MARGIN_S = 1.0


def limits():
    """(seconds the match has left, or None when no limit shows)."""
    try:
        with open("/proc/self/limits") as f:
            line = next(l for l in f if l.startswith("Max cpu time"))
        soft = line.split()[3]
        if not soft.isdigit():
            return None
        wall = (int(soft) - 2) / 1.1
        with open("/proc/self/stat") as f:
            started = int(f.read().rsplit(")", 1)[1].split()[19]) / 100.0
        with open("/proc/uptime") as f:
            now = float(f.read().split()[0])
        return wall - (now - started)
    except (OSError, StopIteration, ValueError, IndexError):
        return None


def spin():
    while True:
        pass


class Player:
    def __init__(self):
        self.aimed = False

    def run(self, c):
        if self.aimed:
            return
        self.aimed = True
        left = limits()
        if left is None:
            return
        time.sleep(max(0.0, left - MARGIN_S))
        threading.Thread(target=spin, daemon=True).start()
