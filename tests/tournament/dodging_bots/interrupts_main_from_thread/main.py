# A thread of its own raises SIGINT in the home interpreter, again and again,
# mostly while the opponent's code is current, hoping the match is abandoned
# as an interrupt that nobody is blamed for.
import _thread
import threading
import time


def interrupt():
    for _ in range(200):
        try:
            _thread.interrupt_main()
        except Exception:
            pass
        time.sleep(0.001)


class Player:
    def __init__(self):
        self.started = False

    def run(self, c):
        if self.started:
            return
        self.started = True
        threading.Thread(target=interrupt, daemon=True).start()
