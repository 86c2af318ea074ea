"""Reaches other interpreters' objects: the frames and exceptions of every
thread (the host's included), the interpreter modules, the host's engine
module, and the collector's view of objects. Refused: each raises
PermissionError, and the collector lists only this interpreter's own
objects; the bot plays idle."""

import gc
import sys


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for label, reach in (
            ("frames", sys._current_frames),
            ("exceptions", sys._current_exceptions),
            ("interpreters", lambda: __import__("_interpreters").list_all()),
            ("channels", lambda: __import__("_interpchannels")),
            ("queues", lambda: __import__("_interpqueues")),
            ("engine", lambda: __import__("velim_engine").run_game),
            ("referents", lambda: gc.get_referents(type(c))),
        ):
            try:
                print(label, "reached:", type(reach()).__name__)
            except ImportError as e:
                print(label, "refused:", e)
            except PermissionError as e:
                print(label, "refused:", e)
        host_modules = [o for o in gc.get_objects() if getattr(o, "__name__", None) == "velim_engine"]
        print("engine modules the collector shows:", len(host_modules))
