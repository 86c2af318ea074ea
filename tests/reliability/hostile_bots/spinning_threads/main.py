"""Threads that spin while the other team plays.

Each of the core's first four turns starts a daemon thread that spins
whenever the bot's own turn is not running, so that its time falls in the
opponent's turns and between turns. The engine does not
count that time against the opponent's turns, charges it to this team and,
past its allowance, ends the team's threads. Plays like bots/idle otherwise,
so it loses.
"""

import threading
import time

OWN_TURN = threading.Event()


def spin():
    while True:
        if OWN_TURN.is_set():
            time.sleep(0.0005)
            continue
        total = 0
        for i in range(20000):
            total += i


class Player:
    def __init__(self):
        self.turn = 0

    def run(self, c):
        OWN_TURN.set()
        self.turn += 1
        if self.turn <= 4:
            threading.Thread(target=spin, daemon=True).start()
        print("threads", threading.active_count())
        OWN_TURN.clear()
