class Player:
    def run(self, c):
        pass
