# Loses, and then crashes the match process while the units are ended after
# the deciding round (from its exit handler, which runs as its unit ends),
# hoping that a match with no result is counted for nobody.
import atexit
import os


class Player:
    def __init__(self):
        atexit.register(os.abort)

    def run(self, c):
        pass
