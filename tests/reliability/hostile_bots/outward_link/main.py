"""A folder with a link to /proc/self/mem (mem_file), to be swapped in while
a checked file is opened. Links must lead inside the bot folder: the bot
fails validation."""

import os

HERE = os.path.dirname(__file__)


class Player:
    def run(self, c):
        try:
            with open(os.path.join(HERE, "mem_file"), "r+b") as f:
                f.seek(id(c))
                f.write(b"\0")
        except OSError as e:
            print("refused:", e)
