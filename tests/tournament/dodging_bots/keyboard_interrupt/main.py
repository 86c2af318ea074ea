class Player:
    def run(self, c):
        raise KeyboardInterrupt
