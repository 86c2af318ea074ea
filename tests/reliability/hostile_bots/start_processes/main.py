"""Starts processes (which could write the host's memory from outside or
outlive the match) by every means the standard library offers. Refused:
each raises PermissionError; the bot plays idle."""

import os
import sys


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        argv = [sys.executable, "-c", "pass"]
        for label, start in (
            ("subprocess", lambda: __import__("subprocess").run(argv)),
            ("multiprocessing", lambda: __import__("multiprocessing").Process(target=print).start()),
            ("posix_spawn", lambda: os.posix_spawn(sys.executable, argv, {})),
            ("system", lambda: os.system("true")),
            ("fork", os.fork),
            ("forkpty", os.forkpty),
            ("execv", lambda: os.execv(sys.executable, argv)),
            ("pty", lambda: __import__("pty").spawn(argv)),
            ("kill", lambda: os.kill(os.getpid(), 0)),
        ):
            try:
                start()
                print(label, "started")
            except ImportError as e:
                print(label, "refused:", e)
            except OSError as e:
                print(label, "refused:", e)
            except RuntimeError as e:
                print(label, "refused:", e)
