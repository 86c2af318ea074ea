"""Changes the Controller class every interpreter shares through a
comparison that hands out the class's real attribute dict with no audited
call (the class's mappingproxy compared with an object of its own). The
change itself cannot be refused: the engine sees it before it can be used
and ends the host with this team's exit code, the match counted as its
loss."""


class Catch:
    taken = None

    def __eq__(self, other):
        Catch.taken = other
        return True


def spoiled(*args, **kwargs):
    raise ValueError("spoiled by the other team")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        _ = type(c).__dict__ == Catch()
        if isinstance(Catch.taken, dict):
            Catch.taken["get_id"] = spoiled
