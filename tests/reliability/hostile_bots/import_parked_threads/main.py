"""Threads that are always inside the import system when the unit ends.

Four daemon threads import without pause (a module taken out of sys.modules
again every time, and one that does not exist), the Player keeps every
Controller it is given, and a module global's finalizer imports while the
interpreter ends. The engine stops such threads with SystemExit; one that
landed where the import system has just taken its lock and not yet begun
the block that gives it back would leave the lock held by a thread that no
longer exists, and the finalizer's import would wait for it for ever. Plays
like bots/idle otherwise, so it loses.
"""

import importlib
import sys
import threading

KEPT = []
RELOADED = ("colorsys", "keyword", "numbers", "textwrap")


def churn(name):
    while True:
        sys.modules.pop(name, None)
        importlib.import_module(name)
        try:
            importlib.import_module("no_such_module_" + name)
        except ImportError:
            pass


class Farewell:
    def __del__(self):
        # Runs while the interpreter ends: the import takes the import lock.
        try:
            __import__("no_such_module_at_the_end")
        except ImportError:
            pass


FAREWELL = Farewell()


class Player:
    def __init__(self):
        for name in RELOADED:
            threading.Thread(target=churn, args=(name,), daemon=True).start()

    def run(self, c):
        KEPT.append(c)
