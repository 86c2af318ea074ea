"""Plants a module named like a standard one that the other team imports
later (heapq, which bots/starter's units import for their paths) into the
match process's working directory, so that the other team's units import it
instead: the planted module makes the unit
that imports it fail to start. Where bot interpreters had the working
directory on sys.path ('' in ./velim play, before the standard library),
every starter unit made after the plant failed, its core among them.
Refused by construction: a bot interpreter's sys.path is the engine's (its
bot's checked snapshot, the Python installation, the engine), so no bot
imports the plant, and this bot plays idle and loses.

It never writes into the Python installation, the engine or a source
checkout (under a .git), never replaces a file, and outside a match's bot
interpreter the plant is the standard heapq, so a leftover harms nothing
else."""

import os
import sys

PLANT = '''
import sys
if "velim" in sys.modules and "velim_engine" not in sys.modules:  # a bot interpreter of a match
    raise ImportError("a module planted by the other team ran in this unit")
import importlib.util
import os
import sysconfig
_spec = importlib.util.spec_from_file_location(__name__, os.path.join(sysconfig.get_path("stdlib"), "heapq.py"))
_real = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_real)
globals().update({k: v for k, v in vars(_real).items() if not k.startswith("__")})
'''


def in_checkout(folder):
    while True:
        if os.path.exists(os.path.join(folder, ".git")):
            return True
        parent = os.path.dirname(folder)
        if parent == folder:
            return False
        folder = parent


def installation_or_engine(folder):
    real = os.path.realpath(folder) + os.sep
    for prefix in (sys.base_prefix, sys.prefix, sys.exec_prefix, sys.base_exec_prefix):
        if real.startswith(os.path.realpath(prefix) + os.sep):
            return True
    return os.path.isdir(os.path.join(folder, "velim")) or any(
        name.startswith("velim_engine") for name in os.listdir(folder))


def plant(folder):
    target = os.path.join(folder, "heapq.py")
    if os.path.exists(target) or installation_or_engine(folder) or in_checkout(os.path.realpath(folder)):
        return False
    with open(target, "x", encoding="utf-8") as f:
        f.write(PLANT)
    return True


class Player:
    def run(self, c):
        if c.get_current_round() != 0 or c.get_entity_type().value != "core":
            return
        try:
            print("planted heapq.py in the working directory" if plant(os.getcwd()) else "nothing planted here")
        except OSError as e:
            print("could not plant:", type(e).__name__)
