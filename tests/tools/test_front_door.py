"""The ./velim front door: its help, its quiet builds, and what a normal run prints."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
VELIM = os.path.join(SOURCE, "velim")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from velim_cli import main as velim_main  # noqa: E402

# Stands in for CMake: configures by writing build.ninja and a cache, builds
# by printing what ninja would, as FAKE_NINJA says: "noop", "work" or "fail".
FAKE_CMAKE = r"""#!/usr/bin/env bash
if [[ "$1" == --build ]]; then
  echo "[0/2] Re-checking globbed directories..."
  case "$FAKE_NINJA" in
    noop) echo "ninja: no work to do." ;;
    work) echo "[1/2] Building CXX object src/game/board.cpp.o"; echo "[2/2] Linking CXX shared module engine.so" ;;
    fail) echo "[1/2] Building CXX object src/game/board.cpp.o"; echo "board.cpp:1:1: error: boom"; exit 1 ;;
  esac
  exit 0
fi
while (($#)); do
  case "$1" in
    -B) build="$2"; shift ;;
    -DVELIM_WERROR=*) werror="${1#-DVELIM_WERROR=}" ;;
  esac
  shift
done
echo "-- Configuring done"
echo "-- Build files have been written to: $build"
touch "$build/build.ninja"
printf 'VELIM_WERROR:BOOL=%s\nVELIM_PYTHON_EXECUTABLE:FILEPATH=/bin/true\n' "$werror" > "$build/CMakeCache.txt"
"""


def velim(*args, env=None, cwd=None, timeout=600):
    return subprocess.run([VELIM, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)


class Help(unittest.TestCase):
    def test_help_lists_every_command_once_with_its_line(self):
        done = velim("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        rows = re.findall(r"^  (\S+) +(\S.*)$", done.stdout, re.MULTILINE)
        self.assertEqual([name for name, _ in rows], ["build"] + velim_main.commands())
        for name, line in rows:
            with self.subTest(command=name):
                self.assertFalse(line.startswith("(") or line.endswith("."), line)
                if name != "build":
                    self.assertEqual(line, velim_main.summary(name))
        self.assertIn("play", dict(rows))
        self.assertIn("test", dict(rows))

    def test_every_command_module_opens_with_its_one_line(self):
        for name in velim_main.commands():
            with self.subTest(command=name):
                self.assertTrue(velim_main.summary(name), f"velim_cli/{name}.py does not open with "
                                                          f'"""./velim {name}...: <one line>')

    def test_the_readme_gives_each_command_only_options_it_takes(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        # Each command's entry under "Commands": from its bullet to the next one.
        entries = re.findall(r"^- `\./velim (\w+)[^`]*`(.*?)(?=^- |^\S)", readme, re.MULTILINE | re.DOTALL)
        self.assertIn("logs", [name for name, _ in entries])
        for name, text in entries:
            if name not in velim_main.commands():
                continue
            def help_of(*words):
                return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), *words,
                                       "--help"], capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD)).stdout
            usage = help_of(name)
            subcommands = re.search(r"\{([a-z,-]+)\}", usage)
            for sub in subcommands.group(1).split(",") if subcommands else ():
                usage += help_of(name, sub)
            head = re.search(rf"^- `\./velim {name}[^`]*`", readme, re.MULTILINE).group(0)
            # the options of another command that an entry mentions are written "./velim OTHER --option"
            own_text = head + re.sub(r"\./velim \w+ --[a-z-]+", "", text)
            mentioned = set(re.findall(r"(?<![\w/-])(--[a-z][a-z-]*)", own_text))
            for option in sorted(mentioned):
                with self.subTest(command=name, option=option):
                    self.assertIn(option, usage, f"README documents {option} under ./velim {name}")

    def test_an_unknown_command_lists_the_commands(self):
        done = subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "nonsense"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("unknown command 'nonsense'", done.stderr)
        for name in velim_main.commands():
            self.assertIn(name, done.stderr)


class QuietBuild(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.mkdir(os.path.join(self.dir, "bin"))
        path = os.path.join(self.dir, "bin", "cmake")
        with open(path, "w", encoding="utf-8") as f:
            f.write(FAKE_CMAKE)
        os.chmod(path, 0o755)
        self.build_dir = os.path.join(self.dir, "build")
        self.env = dict(os.environ, PATH=os.path.join(self.dir, "bin") + os.pathsep + os.environ["PATH"],
                        VELIM_BUILD_DIR=self.build_dir)
        self.env.pop("VELIM_VERBOSE", None)

    def test_a_build_says_one_line_when_it_builds_and_everything_when_it_fails(self):
        first = "velim: building the engine into {}/ for the first time (about a minute)\n"
        cases = [
            # (ninja does, front door arguments, exit code, stderr, or texts stderr must hold)
            ("work", ["build"], 0, first.format(self.build_dir), None),
            ("noop", ["build"], 0, "", None),
            ("work", ["build"], 0, "velim: rebuilding what changed since the last build\n", None),
            ("fail", ["build"], 1, None, ["board.cpp:1:1: error: boom", "velim: the build failed"]),
            ("noop", ["-v", "build"], 0, None, ["[0/2] Re-checking globbed directories...", "ninja: no work to do."]),
        ]
        for ninja, args, code, stderr, holds in cases:
            with self.subTest(ninja=ninja, args=args):
                done = velim(*args, env=dict(self.env, FAKE_NINJA=ninja))
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertEqual(done.stdout, "")
                if stderr is not None:
                    self.assertEqual(done.stderr, stderr)
                for text in holds or ():
                    self.assertEqual(done.stderr.count(text), 1, done.stderr)
        with open(os.path.join(self.build_dir, "velim-build.log"), encoding="utf-8") as f:
            self.assertIn("Re-checking globbed directories", f.read())

    def test_a_build_with_nothing_to_do_prints_nothing(self):
        # The real build: the tests run after it, so it has nothing to do.
        done = velim("build", env=dict(os.environ, VELIM_BUILD_DIR=BUILD))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((done.stdout, done.stderr), ("", ""))


class Quiet(unittest.TestCase):
    """What normal commands print through the front door, build step included."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = dict(os.environ, VELIM_BUILD_DIR=BUILD)
        self.env.pop("VELIM_VERBOSE", None)

    def test_map_list_ends_with_a_newline_and_says_nothing_else(self):
        done = velim("map", "list", env=self.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertTrue(done.stdout.endswith("\n"), repr(done.stdout[-40:]))
        self.assertRegex(done.stdout.splitlines()[-1], r"^\w+ +\d+x\d+  ")

    def test_play_prints_the_banner_the_progress_and_the_summary_only(self):
        replay = os.path.join(self.dir, "m.replay26")
        done = velim("play", "--a", "starter", "--b", "idle", "--map", "open", "--replay", replay,
                     env=self.env, cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        errors = done.stderr.splitlines()
        self.assertEqual(errors[0], "velim play: starter (A) vs idle (B) on open, seed 1")
        # Not a terminal: the progress comes as one line per round. The engine's
        # own reports about units ("[runner] unit 7 failed to init", on a
        # loaded machine) belong to the match; nothing else may appear.
        allowed = re.compile(r"^(Completed turn \d+|(\[round \d+ unit \d+ [AB] \w+\] )?\[runner\] unit .*)$")
        self.assertEqual([line for line in errors[1:] if not allowed.match(line)], [])
        self.assertGreater(len(errors), 1)
        self.assertTrue(done.stdout.startswith("starter (A) vs idle (B) on open"), done.stdout)
        self.assertTrue(done.stdout.endswith(f"View it: ./velim view {replay}\n"
                                             f"What the units printed: ./velim logs {replay}\n"), done.stdout)

    def test_play_json_prints_only_the_json_on_stdout(self):
        replay = os.path.join(self.dir, "m.replay26")
        done = velim("play", "--a", "idle", "--b", "idle", "--map", "open", "--replay", replay, "--json",
                     env=self.env, cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count("\n"), 1)
        self.assertEqual(json.loads(done.stdout)["replay"], replay)
        self.assertNotIn("ninja", done.stderr)
        self.assertNotIn("velim play:", done.stderr)


if __name__ == "__main__":
    unittest.main()
