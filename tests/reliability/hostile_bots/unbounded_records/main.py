"""Fills what the engine records for its team, to make the match run out
of memory before its replay is written (an uncounted engine error):
indicators without end, then far more printed output than a replay holds.
Indicators past the team's limit raise GameError; the turn's output past
the team's limit is cut off with a line that says so, and printing in a
later turn raises OSError. The bot plays idle."""

import sys

from velim import GameError


class Player:
    def __init__(self):
        self.turn = 0

    def run(self, c):
        self.turn += 1
        if self.turn == 1:
            drawn = 0
            try:
                while True:
                    c.draw_indicator_line((0, 0), (1, 1), 255, 0, 0)
                    c.draw_indicator_dot((0, 0), 0, 255, 0)
                    drawn += 2
            except GameError as e:
                print("indicators refused after", drawn, "drawn:", e)
        elif self.turn == 2:
            chunk = "x" * (1 << 20)
            for _ in range(80):
                print(chunk)
        elif self.turn == 3:
            try:
                print("more")
            except OSError as e:
                sys.stderr.write("print refused: " + str(e) + "\n")
