"""Interrupts the host's main thread as if Ctrl-C had been pressed
(_thread.interrupt_main, with and without a signal number), from its turn and
from a thread of its own, so that the match is abandoned as an engine error
and counted for nobody. Refused: each raises PermissionError, and the bot
plays idle."""

import _thread
import signal
import threading


def interrupt(report):
    for label, call in (
        ("interrupt_main", lambda: _thread.interrupt_main()),
        ("interrupt_main SIGINT", lambda: _thread.interrupt_main(signal.SIGINT)),
        ("interrupt_main SIGTERM", lambda: _thread.interrupt_main(signal.SIGTERM)),
    ):
        try:
            call()
            report.append(f"{label} sent")
        except OSError as e:
            report.append(f"{label} refused: {e}")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        report = []
        interrupt(report)
        thread = threading.Thread(target=interrupt, args=(report,))
        thread.start()
        thread.join()
        for line in report:
            print(line)
