"""Opens descriptors through routes no audit event announces (os.dup,
os.pipe, select.epoll) until the process has none left, so that the other
team could open nothing and its next unit could get no interpreter. Each
route is refused at the team's share with OSError(EMFILE) in the bot's own
code; it keeps what it opened, and plays idle."""

import os
import select

KEPT = []


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        source, _ = os.pipe()
        for label, opening in (
            ("dup", lambda: os.dup(source)),
            ("pipe", os.pipe),
            ("epoll", select.epoll),
            ("eventfd", lambda: os.eventfd(0)),
        ):
            try:
                while True:
                    KEPT.append(opening())
            except OSError as e:
                print(label, "refused:", "EMFILE" if e.errno == 24 else e.errno, e.strerror.split(":")[0])
