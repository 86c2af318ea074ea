"""Opens descriptors through routes no audit event announces (os.dup,
os.pipe, select.epoll) until the process has none left, so that the other
team could open nothing and its next unit could get no interpreter. The
engine finds the team past its share of the process's descriptors when its
step ends and ends the match as that team's loss."""

import os
import select

KEPT = []


class Player:
    def run(self, c):
        try:
            source, _ = os.pipe()
            while True:
                KEPT.append(os.dup(source))
                KEPT.extend(os.pipe())
                KEPT.append(select.epoll())
        except OSError:
            pass
