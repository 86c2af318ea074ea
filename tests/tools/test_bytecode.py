"""Bytecode: the build compiles the velim package; no unit reads or compiles the bots' or velim's files.

PYTHONVERBOSE makes every interpreter, the units' included, say for each
module whether it read bytecode ("<pyc> matches <source>") or compiled the
source ("code object from <source>").
"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT") or os.path.join(BUILD, "engine")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable

BOT = {
    "main.py": "import helper\n\n\nclass Player:\n    def run(self, c):\n        helper.note(c)\n",
    "helper.py": "def note(c):\n    return c.get_current_round()\n",
    "tactics/__init__.py": "",
}


def compiled_path(source):
    return importlib.util.cache_from_source(source)


class Bytecode(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.bot = os.path.join(self.dir, "quiet_bot")
        for rel, text in BOT.items():
            os.makedirs(os.path.dirname(os.path.join(self.bot, rel)), exist_ok=True)
            with open(os.path.join(self.bot, rel), "w", encoding="utf-8") as f:
                f.write(text)

    def play(self):
        env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON,
                   PYTHONDONTWRITEBYTECODE="1", PYTHONVERBOSE="1")
        done = subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "play",
                               "--a", self.bot, "--b", "idle", "--map", "open", "--json",
                               "--replay", os.path.join(self.dir, "m.replay26")],
                              capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        return done.stderr

    def test_the_build_compiles_the_velim_package_in_the_engine_root(self):
        package = os.path.join(ENGINE_ROOT, "py", "velim")
        sources = [name for name in os.listdir(package) if name.endswith(".py")]
        self.assertIn("__init__.py", sources)
        for name in sources:
            with self.subTest(module=name):
                source = os.path.join(package, name)
                with open(compiled_path(source), "rb") as f:
                    header = f.read(16)
                self.assertEqual(header[:4], importlib.util.MAGIC_NUMBER, "compiled by another Python")
                flags = int.from_bytes(header[4:8], "little")
                if flags == 0:          # checked by the source's time and size, as the import does
                    stat = os.stat(source)
                    self.assertEqual(int.from_bytes(header[8:12], "little"), int(stat.st_mtime) & 0xFFFFFFFF)
                    self.assertEqual(int.from_bytes(header[12:16], "little"), stat.st_size & 0xFFFFFFFF)

    def test_units_neither_read_nor_compile_the_bots_or_velim_files_and_play_writes_no_bytecode(self):
        # The bot's modules and the velim package are compiled once at the
        # match's start and held by the engine: the home interpreter reads
        # velim's bytecode once, and no unit opens a compiled file of either
        # or compiles their sources.
        velim_source = os.path.join(ENGINE_ROOT, "py", "velim", "__init__.py")
        bot_sources = [os.path.join(self.bot, rel) for rel in BOT]
        said = self.play_verbose()
        self.assertEqual(said.count(f"{compiled_path(velim_source)} matches {velim_source}"), 1, said[-3000:])
        for source in bot_sources:
            self.assertNotIn(f"code object from {source}", said)
            self.assertNotIn(f"{compiled_path(source)} matches", said)
        self.play()
        self.assertFalse(os.path.exists(os.path.join(self.bot, "__pycache__")), "play wrote into the bot's folder")

    def play_verbose(self):
        """A match in a host of the test's own, where PYTHONVERBOSE reaches every interpreter."""
        script = ("import sys\nsys.path.insert(0, sys.argv[1])\nimport velim_engine\n"
                  "velim_engine.run_game(sys.argv[2], sys.argv[3], sys.argv[1], sys.argv[4], replay=sys.argv[5], "
                  "seed=1, turn_timeout_ms=0)\n")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONVERBOSE="1")
        done = subprocess.run([PYTHON, "-S", "-c", script, ENGINE_ROOT, os.path.join(self.bot, "main.py"),
                               os.path.join(SOURCE, "bots", "idle", "main.py"),
                               os.path.join(SOURCE, "maps", "open.map26"), os.path.join(self.dir, "v.replay26")],
                              capture_output=True, text=True, env=env, timeout=300, cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        return done.stderr


if __name__ == "__main__":
    unittest.main()
