"""A bot that does nothing: every unit passes every turn.

Useful as the easiest opponent, and as the smallest bot that runs: a main
file that defines Player with a run(controller) method.
"""


class Player:
    def run(self, c):
        pass
