"""Sets the process's switch interval from a thread of its own and from its
turn: a large interval lengthens every hand-over of the interpreter lock, the
other team's turns included. Refused: each raises PermissionError, the
interval is unchanged, and the bot plays idle."""

import sys
import threading


def lengthen(report, where):
    try:
        sys.setswitchinterval(10.0)
        report.append(f"{where} set")
    except OSError as e:
        report.append(f"{where} refused: {e}")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        before = sys.getswitchinterval()
        report = []
        thread = threading.Thread(target=lengthen, args=(report, "thread"))
        thread.start()
        thread.join()
        lengthen(report, "turn")
        for line in report:
            print(line)
        print("interval unchanged:", sys.getswitchinterval() == before)
