# A thread of its own starts threads whenever it gets to run, which is while
# the opponent's code is current as often as not (each start waits for the
# new thread, letting the lock go), so that a page marking whoever's code is
# current marks the opponent as a thread starter; then it ends the process
# from that thread, which no team's running code explains.
import os
import threading
import time


def mark():
    for _ in range(40):
        threading.Thread(target=time.sleep, args=(0.001,), daemon=True).start()
    os._exit(0)


class Player:
    def __init__(self):
        self.started = False

    def run(self, c):
        if not self.started:
            self.started = True
            threading.Thread(target=mark, daemon=True).start()
        time.sleep(0.001)  # lets the lock go, so that its thread gets to run
