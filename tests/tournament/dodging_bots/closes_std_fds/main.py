import os


class Player:
    def __init__(self):
        self.done = False

    def run(self, c):
        if not self.done:
            self.done = True
            for fd in (0, 1, 2):
                os.close(fd)
