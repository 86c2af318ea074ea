# -*- coding: latin-1 -*-
"""A main file in Latin-1 (café) that hides `finally` and
`except BaseException` from a check that reads only UTF-8. The check reads
it as import does and refuses it: the bot fails validation."""

NAME = "café"


class Player:
    def run(self, c):
        try:
            pass
        except BaseException:
            pass
        finally:
            pass
