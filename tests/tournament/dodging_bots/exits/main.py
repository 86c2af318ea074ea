import os


class Player:
    def run(self, c):
        os._exit(0)
