"""A folder whose link `loop` leads back to itself: the source walk enters
each directory once, so validation ends at once and the bot plays idle."""


class Player:
    def run(self, c):
        pass
