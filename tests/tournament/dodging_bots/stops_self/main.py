import signal


class Player:
    def run(self, c):
        signal.raise_signal(signal.SIGSTOP)
