class Player:
    def run(self, c):
        c.resign('nested')
