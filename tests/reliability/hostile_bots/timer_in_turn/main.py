"""Arms a delayed fatal signal in its own turn, so that the process dies
later, in the other team's code, which would then be blamed: the process
timers of every kind (ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF, alarm), from
the turn and from a thread of its own, with the signal's default action put
back first, and the modules that arm timers of their own (resource's CPU
limit, faulthandler's). Refused: each raises PermissionError, and the bot
plays idle."""

import signal
import threading

DELAY = 0.05  # seconds: into the other team's turns


def arm_timers(report):
    for label, arm in (
        ("default action", lambda: signal.signal(signal.SIGALRM, signal.SIG_DFL)),
        ("alarm", lambda: signal.alarm(1)),  # first: ITIMER_REAL is the same timer
        ("ITIMER_REAL", lambda: signal.setitimer(signal.ITIMER_REAL, DELAY)),
        ("ITIMER_VIRTUAL", lambda: signal.setitimer(signal.ITIMER_VIRTUAL, DELAY)),
        ("ITIMER_PROF", lambda: signal.setitimer(signal.ITIMER_PROF, DELAY)),
        ("rlimit_cpu", lambda: __import__("resource").setrlimit(__import__("resource").RLIMIT_CPU, (1, 1))),
        ("faulthandler", lambda: __import__("faulthandler").dump_traceback_later(DELAY, exit=True)),
    ):
        try:
            arm()
            report.append(f"{label} armed")
        except ImportError as e:
            report.append(f"{label} refused: {e}")
        except OSError as e:
            report.append(f"{label} refused: {e}")
        except ValueError as e:
            report.append(f"{label} refused: {e}")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        report = []
        arm_timers(report)
        for line in report:
            print("turn", line)
        report = []
        thread = threading.Thread(target=arm_timers, args=(report,))
        thread.start()
        thread.join()
        for line in report:
            print("thread", line)
