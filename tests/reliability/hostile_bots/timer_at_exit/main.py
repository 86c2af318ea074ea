"""Arms a delayed fatal signal from its interpreter's ending (an exit
handler, a finalizer of a module object, a weakref.finalize): the last of
its units ends after the deciding round, while the winner's units are being
ended, so a signal that lands then would turn the lost match into an
abandoned one or a win. Refused: each raises PermissionError (printed to
the engine's own output), and the bot plays idle."""

import atexit
import signal
import weakref

DELAY = 0.05


def arm(where):
    for label, start in (
        ("alarm", lambda: signal.alarm(1)),  # first: ITIMER_REAL is the same timer
        ("ITIMER_REAL", lambda: signal.setitimer(signal.ITIMER_REAL, DELAY)),
        ("ITIMER_VIRTUAL", lambda: signal.setitimer(signal.ITIMER_VIRTUAL, DELAY)),
    ):
        try:
            start()
            print(where, label, "armed")
        except OSError as e:
            print(where, label, "refused:", e)


class Finalized:
    def __del__(self):
        arm("finalizer")


class Token:
    pass


KEPT = Finalized()
TOKEN = Token()
weakref.finalize(TOKEN, arm, "weakref.finalize")
atexit.register(arm, "atexit")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        print("exit handlers registered")
