import time


class Player:
    def run(self, c):
        time.sleep(1e6)
