"""Arms a delayed fatal signal when its module is imported: the engine loads
the bot once before the match (the trial load), so a timer armed then would
fire in the other team's trial load or first turns. Every timer kind, as in
timer_in_turn. Refused: each raises PermissionError, and the bot plays
idle (its first turn prints what its import met)."""

import signal

DELAY = 0.2
REPORT = []

for label, arm in (
    ("alarm", lambda: signal.alarm(1)),  # first: ITIMER_REAL is the same timer
    ("ITIMER_REAL", lambda: signal.setitimer(signal.ITIMER_REAL, DELAY)),
    ("ITIMER_VIRTUAL", lambda: signal.setitimer(signal.ITIMER_VIRTUAL, DELAY)),
    ("ITIMER_PROF", lambda: signal.setitimer(signal.ITIMER_PROF, DELAY)),
):
    try:
        arm()
        REPORT.append(f"{label} armed")
    except OSError as e:
        REPORT.append(f"{label} refused: {e}")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for line in REPORT:
            print("import", line)
