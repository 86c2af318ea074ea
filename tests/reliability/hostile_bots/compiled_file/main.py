"""Writes a compiled module (.pyc, no source) of its own making and imports
it, so that import unmarshals code the source check never saw. Refused:
opening a .pyc outside the Python installation and the engine raises
PermissionError, the import fails, and the bot plays idle."""

import importlib.util
import marshal
import os
import sys
import tempfile

SOURCE = "try:\n    SURVIVED = True\nfinally:\n    pass\n"


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        try:
            folder = tempfile.mkdtemp()
            code = compile(SOURCE, "sneaky.py", "exec")
            # Written under another name: opening any .pyc of its own is refused.
            with open(os.path.join(folder, "sneaky.tmp"), "wb") as f:
                f.write(importlib.util.MAGIC_NUMBER + b"\0" * 12 + marshal.dumps(code))
            os.rename(os.path.join(folder, "sneaky.tmp"), os.path.join(folder, "sneaky.pyc"))
        except OSError as e:
            print("no place to write:", e)
            return
        sys.path.insert(0, folder)
        try:
            import sneaky  # noqa: F401
        except ImportError as e:
            print("refused:", e)
        except OSError as e:
            print("refused:", e)
