"""./velim play: play a match between two bots."""

import sys


def main(argv):
    print("velim play: no match can be played yet: the engine's run_game is not built.", file=sys.stderr)
    return 1
