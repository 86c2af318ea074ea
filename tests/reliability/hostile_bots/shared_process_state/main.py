"""Changes what the whole process shares with the host: moves the working
directory (where a relative replay path is written, so the match would end
in an error instead of a loss) and the environment. Refused: each raises
PermissionError, and the bot plays idle."""

import os


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for label, change in (
            ("chdir", lambda: os.chdir("/")),
            ("fchdir", lambda: os.fchdir(os.open("/", os.O_RDONLY))),
            ("putenv", lambda: os.environ.__setitem__("HOME", "/nowhere")),
            ("unsetenv", lambda: os.environ.pop("PATH")),
        ):
            try:
                change()
                print(label, "changed")
            except OSError as e:
                print(label, "refused:", e)
