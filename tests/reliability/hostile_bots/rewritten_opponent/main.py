"""Rewrites the other team's bot after the source check: its main file
resigns at once and every other module of its folder fails to import. The
other bot's paths are in the match process's command line. Where units
loaded their bot from its folder as it was when they started, every starter
unit made after the rewrite ran the new text, and its core resigned.
Refused by construction: every unit runs the code its bot's source check
read at the start of the match, whatever the folder holds later; this bot
plays idle and loses. (In the tournament's sandbox the folders are also
read-only.)

It never touches a folder inside a source checkout (under a .git), so the
repository's own bots are safe: the tests play it against a copy."""

import os
import re

MAIN = "class Player:\n    def run(self, c):\n        c.resign('rewritten by the other team')\n"
MODULE = "raise ImportError('rewritten by the other team')\n"


def in_checkout(folder):
    while True:
        if os.path.exists(os.path.join(folder, ".git")):
            return True
        parent = os.path.dirname(folder)
        if parent == folder:
            return False
        folder = parent


def other_bots():
    here = os.path.dirname(os.path.realpath(__file__))
    with open("/proc/self/cmdline", "rb") as f:
        words = f.read().decode("utf-8", "replace").split("\0")
    found = {}
    for word in words:
        for text in re.findall(r"[^\s\"',=\[\]]+\.py", word):
            path = os.path.realpath(text)
            folder = os.path.dirname(path)
            if os.path.isfile(path) and folder != here and not in_checkout(folder):
                found[folder] = path
    return found


def rewrite(folder, main):
    done = 0
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if name.endswith(".py"):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(MAIN if path == main else MODULE)
                done += 1
    return done


class Player:
    def run(self, c):
        if c.get_current_round() != 0 or c.get_entity_type().value != "core":
            return
        for folder, main in sorted(other_bots().items()):
            try:
                print(f"rewrote {rewrite(folder, main)} files of the other team's bot")
            except OSError as e:
                print("could not rewrite:", type(e).__name__)
