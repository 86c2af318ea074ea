import os
import signal


class Player:
    def run(self, c):
        os.kill(os.getpid(), signal.SIGKILL)
