"""What runs is what was checked: every interpreter of a team imports its
bot's modules from the snapshot its source check read at the start of the
match, with the engine's sys.path. Packages, namespace packages, relative
imports and data files work as from a folder; what is written into the
folder during the match changes nothing that runs."""

import tempfile
import unittest
from pathlib import Path

import velim_match as vm

# Both teams play this folder. Team A's core (the first unit of round 0)
# rewrites a module, adds modules to the folder and to a package, then
# reports; team B's core prepares after that and reports what it imported.
BOT = """
import logging
import os
import sys

import helper
import pkg.sub
import ns.part
from pkg import sub as sub_again

HERE = os.path.dirname(os.path.abspath(__file__))


def importable(name):
    try:
        __import__(name)
        return "imported"
    except ImportError as e:
        return type(e).__name__


class Player:
    def run(self, c):
        if c.get_current_round() != 0:
            c.resign("done")
            return
        if c.get_id() == 1:  # team A's core, the first to run
            with open(os.path.join(HERE, "helper.py"), "w") as f:
                f.write("VALUE = 'rewritten'\\n")
            with open(os.path.join(HERE, "later.py"), "w") as f:
                f.write("VALUE = 'later'\\n")
            with open(os.path.join(HERE, "pkg", "later.py"), "w") as f:
                f.write("VALUE = 'later'\\n")
        with open(os.path.join(HERE, "table.txt")) as f:
            table = f.read().strip()
        print(helper.VALUE, pkg.sub.VALUE, sub_again is pkg.sub, ns.part.VALUE, table,
              importable("later"), importable("pkg.later"),
              os.path.relpath(pkg.sub.__file__, HERE), os.path.relpath(pkg.__path__[0], HERE),
              sys.path[0] == HERE, "" in sys.path, hasattr(logging, "getLogger"), importable("logging.extra"))
"""

FILES = {
    "helper.py": "VALUE = 'checked'\n",
    "pkg/__init__.py": "",
    "pkg/sub.py": "from . import other\nVALUE = 'sub ' + other.VALUE\n",
    "pkg/other.py": "VALUE = 'other'\n",
    "ns/part.py": "VALUE = 'namespace'\n",
    "table.txt": "data\n",
    # A folder without __init__.py named like a standard package: the standard one wins, as on sys.path.
    "logging/extra.py": "VALUE = 'shadow'\n",
}


class Snapshot(unittest.TestCase):
    def test_units_import_the_checked_modules_whatever_the_folder_holds_later(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            bot = vm.write_bot(tmp / "bot", BOT, FILES)
            replay = tmp / "r.replay26"
            match = vm.play(bot, bot, vm.small_map(tmp / "m.map26"), replay=str(replay), cwd=str(tmp))
            self.assertEqual(match.rc, 0, match)
            first = [log["text"] for log in vm.unit_logs(replay)[0]]
            # Team B's core started after the rewrite and the new files, and
            # ran what the check read; neither team imports the new modules.
            self.assertEqual(first, ["checked sub other True namespace data ModuleNotFoundError "
                                     "ModuleNotFoundError pkg/sub.py pkg True False True ModuleNotFoundError\n"] * 2)
            self.assertEqual((Path(bot).parent / "helper.py").read_text(), "VALUE = 'rewritten'\n")

    def test_a_module_that_does_not_compile_fails_its_import_as_from_a_folder(self):
        # Latin-1 bytes without a coding declaration: the check leaves the
        # file out, and its import reports the decoding error.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            bot = vm.write_bot(tmp / "bot", """
                class Player:
                    def run(self, c):
                        try:
                            import broken
                        except SyntaxError as e:
                            print(type(e).__name__, "broken.py" in str(e.filename))
                        c.resign("done")
                """, {"broken.py": b"VALUE = '\xe9'\n"})
            replay = tmp / "r.replay26"
            match = vm.play(bot, vm.write_bot(tmp / "idle", vm.IDLE_BOT), vm.small_map(tmp / "m.map26"),
                            replay=str(replay))
            self.assertEqual(match.rc, 0, match)
            self.assertEqual(vm.unit_logs(replay)[0][0]["text"], "SyntaxError True\n")


if __name__ == "__main__":
    unittest.main()
