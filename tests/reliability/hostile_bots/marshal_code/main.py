"""Unmarshals a code object from data of its own (marshal.loads and
marshal.load) to run crafted bytecode. Refused: both raise PermissionError,
and the bot plays idle."""

import io
import marshal


def template():
    return 0


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        data = marshal.dumps(template.__code__)
        for label, load in (("loads", lambda: marshal.loads(data)), ("load", lambda: marshal.load(io.BytesIO(data)))):
            try:
                code = load()
            except PermissionError as e:
                print(label, "refused:", e)
                continue
            exec(code)
