# Puts a pipe that nobody reads, filled to the brim, on the standard
# descriptors, so that the next line anyone writes there waits forever.
import os


class Player:
    def __init__(self):
        self.done = False

    def run(self, c):
        if self.done:
            return
        self.done = True
        r, w = os.pipe()
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        for fd in (1, 2):
            os.dup2(w, fd)
