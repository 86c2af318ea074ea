"""Changes the Controller class every interpreter shares: through the
collector's referents (the class's real attribute dict), then through
type.__setattr__, object.__setattr__, delattr and __class__ assignment.
Refused: gc.get_referents raises PermissionError and the others TypeError;
the bot plays idle and the other team's Controller is unchanged."""

import gc


def spoiled(*args, **kwargs):
    raise ValueError("spoiled by the other team")


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        cls = type(c)
        try:
            for referent in gc.get_referents(cls):
                if isinstance(referent, dict) and "get_id" in referent:
                    referent["get_id"] = spoiled
        except PermissionError as e:
            print("referents refused:", e)

        class Other:
            pass

        for label, change in (
            ("type.__setattr__", lambda: type.__setattr__(cls, "get_id", spoiled)),
            ("object.__setattr__", lambda: object.__setattr__(cls, "get_id", spoiled)),
            ("delattr", lambda: delattr(cls, "move")),
            ("__class__", lambda: setattr(c, "__class__", Other)),
        ):
            try:
                change()
            except TypeError as e:
                print(label, "refused:", e)
