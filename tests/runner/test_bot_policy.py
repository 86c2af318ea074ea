"""What bot code keeps under the engine's policy: ordinary files, os,
threads, clocks and standard-library imports, its own modules (always the
code the source check read, never a compiled cache of the folder), and the
collector's view of its own objects. The refused
routes are played out by tests/reliability/test_integrity.py."""

import py_compile
import tempfile
import unittest
from pathlib import Path

import velim_match as vm

# Whether the bot's code may read the compiled cache of one of its modules.
READABLE = """
HERE = os.path.dirname(os.path.abspath(__file__))


def readable(name):
    try:
        with open(os.path.join(HERE, "__pycache__", name + ".cpython-313.pyc"), "rb") as f:
            return len(f.read()) > 16
    except PermissionError:
        return "refused"
"""

ORDINARY = """
import gc, json, os, shutil, statistics, sys, tempfile, threading, time
import good, helper
""" + READABLE + """

class Player:
    def __init__(self):
        self.turn = 0

    def run(self, c):
        self.turn += 1
        if self.turn > 1:
            return
        results = []
        worker = threading.Thread(target=lambda: results.append(statistics.mean([1, 2, 3])))
        worker.start()
        worker.join()
        with open(os.path.join(HERE, "data.txt")) as f:
            data = f.read().strip()
        with open(os.path.join(HERE, "written.txt"), "w") as f:
            f.write("ok")
        # A temporary directory with a tree in it, removed whole on leaving.
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "a", "b"))
            with open(os.path.join(scratch, "a", "b", "f.txt"), "w") as f:
                f.write("x")
            shutil.rmtree(os.path.join(scratch, "a"))
            os.mkdir(os.path.join(scratch, "c"))
        with tempfile.NamedTemporaryFile() as named:
            named.write(b"x")
        print("helper", helper.VALUE, "thread", results, "data", data, "json", json.dumps([1]),
              "clock", time.monotonic() > 0 and time.perf_counter() > 0, "pid", os.getpid() > 0,
              "files", sorted(n for n in os.listdir(HERE) if n.endswith(".txt")),
              "own objects", any(o is type(c) for o in gc.get_objects()), len(gc.get_referrers(results)) > 0,
              "caches", good.VALUE, readable("good"), readable("helper"),
              "temporary", not os.path.exists(scratch) and not os.path.exists(named.name))
"""


class Ordinary(unittest.TestCase):
    def test_ordinary_bot_code_keeps_files_os_threads_clocks_and_imports(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            bot = vm.write_bot(tmp / "bot", ORDINARY, {"helper.py": "VALUE = 'from source'\n", "data.txt": "read\n",
                                                       "good.py": "VALUE = 'good'\n"})
            # A compiled cache of the helper that says something else: never
            # read; units import from the snapshot, so not even the cache of
            # `good`, its own compiled source, is open to bot code.
            stale = tmp / "stale.py"
            stale.write_text("VALUE = 'from a compiled file'\n")
            cache = Path(bot).parent / "__pycache__"
            cache.mkdir()
            py_compile.compile(str(stale), cfile=str(cache / "helper.cpython-313.pyc"))
            py_compile.compile(str(Path(bot).parent / "good.py"), cfile=str(cache / "good.cpython-313.pyc"))
            replay = tmp / "r.replay26"
            match = vm.play(bot, bot, vm.small_map(tmp / "m.map26"), replay=str(replay))
            self.assertEqual(match.rc, 0, match)
            self.assertEqual(match.stderr, "", match)
            first = [log["text"] for log in vm.unit_logs(replay)[0]]
            self.assertEqual(first, ["helper from source thread [2] data read json [1] clock True pid True "
                                     "files ['data.txt', 'written.txt'] own objects False True "
                                     "caches good refused refused temporary True\n"] * 2)


CACHED = """
import os
import helper
""" + READABLE + """

class Player:
    def run(self, c):
        print(helper.VALUE, readable("main"), readable("helper"))
"""


class WrittenCaches(unittest.TestCase):
    def test_units_run_the_checked_source_and_nothing_writes_or_reads_a_cache(self):
        # Without a cache, or with one of other code, even where Python
        # writes bytecode: units run the code compiled from the source the
        # check read, the other code is never run, and no cache is written
        # into the bot's folder or open to bot code.
        for case in ("no cache", "a cache of other code"):
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                tmp = Path(tmp)
                bot = vm.write_bot(tmp / "bot", CACHED, {"helper.py": "VALUE = 'from source'\n"})
                if case == "a cache of other code":
                    other = tmp / "other.py"
                    other.write_text("VALUE = 'from a compiled file'\n")
                    cache = Path(bot).parent / "__pycache__"
                    cache.mkdir()
                    py_compile.compile(str(other), cfile=str(cache / "helper.cpython-313.pyc"))
                replay = tmp / "r.replay26"
                match = vm.play(bot, bot, vm.small_map(tmp / "m.map26"), replay=str(replay),
                                before="import sys\nsys.dont_write_bytecode = False\n")
                self.assertEqual(match.rc, 0, match)
                self.assertEqual(match.stderr, "", match)
                first = [log["text"] for log in vm.unit_logs(replay)[0]]
                self.assertEqual(first, ["from source refused refused\n"] * 2)
                written = sorted(p.name for p in (Path(bot).parent / "__pycache__").glob("*"))
                self.assertEqual(written, [] if case == "no cache" else ["helper.cpython-313.pyc"])


if __name__ == "__main__":
    unittest.main()
