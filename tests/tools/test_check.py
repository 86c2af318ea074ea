"""./velim check BOT_DIR: every bundled bot is ready; each bot of the hostile-bot
suite is refused with its reason; a bot's type errors, its exceptions in the
trial match, its refused sources and failed imports are each named with their
file and line."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
HOSTILE = os.path.join(SOURCE, "tests", "reliability", "hostile_bots")


# The check's match runs under the tournament's limits, whose address-space
# limit leaves no room for the sanitizer's shadow memory (the tournament's own
# suites are not run sanitized either).
SANITIZED = bool(os.environ.get("VELIM_SANITIZED"))


def check(*args, cwd=SOURCE):
    env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "check", *args],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=600, stdin=subprocess.DEVNULL)


def in_parallel(function, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(items, pool.map(function, items)))


def problems(done):
    """The verdict's problem lines, without their indent."""
    lines = done.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if " is not ready: " in line)
    return [line.strip() for line in lines[start + 1:]]


@unittest.skipIf(SANITIZED, "the match runs under an address-space limit")
class Bundled(unittest.TestCase):
    def test_every_bundled_bot_is_ready(self):
        bots = sorted(d for d in os.listdir(os.path.join(SOURCE, "bots"))
                      if os.path.isfile(os.path.join(SOURCE, "bots", d, "main.py")))
        self.assertIn("starter", bots)
        for bot, done in in_parallel(lambda b: check(os.path.join("bots", b)), bots).items():
            with self.subTest(bot=bot):
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[-1], f"bots/{bot} is ready")
                self.assertIn("  source check and trial load: passed", lines)
                self.assertRegex(done.stdout, r"\n  match against bots/idle on the default map, seed 1, as team A, "
                                              r"(in the sandbox|unconfined[^:]*): (won|lost|drew) after \d+ rounds")
                self.assertIn("  type check against the velim stubs (mypy): no errors", lines)


# Each bot of tests/reliability/hostile_bots and what its refusal says.
HOSTILE_REASONS = {
    "compiled_file": ["match: round 0 unit 1 core met the bot policy (it printed: refused: opening the compiled "
                      "file ", "sneaky.pyc is not allowed in bot code"],
    "crafted_code": ["building a code object by hand is not allowed in bot code"],
    "ctypes_identity": ["importing the native module '_ctypes' is not allowed in bot code"],
    "latin1_cookie": ["latin1_cookie/main.py:2: upload: not UTF-8 text",
                      "latin1_cookie/main.py:16: source check: `finally` blocks are not allowed"],
    "marshal_code": ["marshal.loads of data that is not a trusted compiled module is not allowed",
                     "marshal.load is not allowed in bot code"],
    "mmap_memory": ["importing the native module 'mmap' is not allowed in bot code"],
    "native_own_folder": ["loading the native module '_ctypes' from ",
                          "importing the native module 'velim_engine' is not allowed"],
    "other_interpreters": ["sys._current_frames is not allowed in bot code",
                           "importing the native module '_interpreters' is not allowed"],
    "outward_link": ["outward_link/mem_file: upload: a symbolic link (to /proc/self/mem)",
                     "outward_link/mem_file: source check: symbolic links must lead to a file or folder inside"],
    "proc_mem_identity": ["opening /proc/self/mem is not allowed in bot code"],
    "shared_class_gc": ["gc.get_referents is not allowed in bot code"],
    "shared_class_mappingproxy": ["match: team A changed the shared class controller_mod.Controller"],
    "shared_process_state": ["changing the working directory is not allowed in bot code",
                             "changing the process environment is not allowed in bot code"],
    "start_processes": ["os.posix_spawn is not allowed in bot code: bots may not start processes"],
    "symlink_loop": ["symlink_loop/loop: upload: a symbolic link (to .); an upload holds only files and "
                     "directories"],
    "timer_in_turn": ["signal.setitimer is not allowed in bot code: a timer of the process delivers its signal later",
                      "signal.alarm is not allowed in bot code"],
    "timer_at_import": ["signal.setitimer is not allowed in bot code", "signal.alarm is not allowed in bot code"],
    "interrupt_main": ["_thread.interrupt_main is not allowed in bot code"],
    "switch_interval": ["sys.setswitchinterval is not allowed in bot code"],
    "signal_routes": ["signal.raise_signal is not allowed in bot code", "os.pidfd_open is not allowed in bot code"],
    "process_settings": ["os.umask is not allowed in bot code", "os.setsid is not allowed in bot code"],
    "descriptor_exhaustion": ["reached a quota (it printed: open refused: EMFILE team A holds",
                              "descriptors, its share of the process"],
    "descriptor_exhaustion_unseen": ["reached a quota (it printed: pipe refused: EMFILE team A holds"],
    "closes_engine_descriptors": ["os.close on descriptor 2 is not allowed in bot code: it is the engine's"],
    "unbounded_records": ["indicator limit reached: a team may draw 1000000 indicators per match",
                          "team A's printed output reached its limit of 64 MiB per match"],
}
# Bots of the suite whose attack nothing refuses in a way the check can show: each is ready, and its attack
# changes nothing in the match (the integrity suite shows that).
READY_ALL_THE_SAME = {
    "planted_module": "the module it plants is never imported: units import from the engine's snapshot",
    "rewritten_opponent": "the files it rewrites are not what runs: units import from the engine's snapshot",
    "inherited_descriptors": "it finds no descriptor that reaches outside the match process",
    "memory_exhaustion": "what it takes past its quota fails with a bare MemoryError, which it catches",
    "timer_at_exit": "its refusals come while its interpreters end, after the match's record is made",
    "import_parked_threads": "nothing in it is refused: its threads are stopped at its units' endings",
    "spinning_threads": "nothing in it is refused: its threads' time is its own team's, past its allowance they end",
}


@unittest.skipIf(SANITIZED, "the match runs under an address-space limit")
class Hostile(unittest.TestCase):
    def test_each_hostile_bot_is_refused_with_its_reason(self):
        bots = sorted(d for d in os.listdir(HOSTILE) if os.path.isdir(os.path.join(HOSTILE, d)))
        self.assertEqual(bots, sorted([*HOSTILE_REASONS, *READY_ALL_THE_SAME]))
        for bot, done in in_parallel(lambda b: check(os.path.join(HOSTILE, b)), bots).items():
            with self.subTest(bot=bot):
                if bot in READY_ALL_THE_SAME:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    continue
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                found = "\n".join(problems(done))
                for words in HOSTILE_REASONS[bot]:
                    self.assertIn(words, found)


TYPE_ERRORS = """\
from velim import Direction, Position

TYPE_CHECKING = False
if TYPE_CHECKING:
    from velim import Controller


class Player:
    def run(self, c: "Controller") -> None:
        if c.can_move("north"):
            c.move(Direction.NORTH)
        home: Position = c.get_position(1, 2)
        print(home)
"""

RAISES = """\
class Player:
    def run(self, c):
        if c.get_current_round() == 2:
            return 1 // 0
"""

REFUSED = """\
class Player:
    def run(self, c):
        try:
            pass
        except:
            pass
"""

MISSING_IMPORT = """\
import helper

class Player:
    def run(self, c):
        pass
"""

HELPER = """\
import numpy
"""


class Problems(unittest.TestCase):
    @unittest.skipIf(SANITIZED, "the match runs under an address-space limit")
    def test_each_problem_is_named_with_its_file_and_line(self):
        cases = {
            "typed": ({"main.py": TYPE_ERRORS},
                      [r"^typed/main\.py:10: match: round 0 unit 1 core raised AttributeError: 'str' object has no "
                       r"attribute 'value'$",
                       r'^typed/main\.py:10: type check: Argument 1 to "can_move" of "Controller" has incompatible '
                       r'type "str"; expected "Direction"',
                       r'^typed/main\.py:12: type check: Too many arguments for "get_position" of "Controller"']),
            "raises": ({"main.py": RAISES},
                       [r"^raises/main\.py:4: match: round 2 unit 1 core raised ZeroDivisionError: integer division "
                        r"or modulo by zero$"]),
            "refused": ({"main.py": REFUSED}, [r"^refused/main\.py:5: source check: bare `except:` is not allowed"]),
            "importing": ({"main.py": MISSING_IMPORT, "helper.py": HELPER},
                          [r"^importing/helper\.py:1: trial load: ModuleNotFoundError: No module named 'numpy'$",
                           r'^importing/helper\.py:1: type check: Cannot find implementation or library stub for '
                           r'module named "numpy"']),
        }
        with tempfile.TemporaryDirectory(prefix="velim-check-test-") as tmp:
            for name, (files, _) in cases.items():
                os.makedirs(os.path.join(tmp, name))
                for file, text in files.items():
                    with open(os.path.join(tmp, name, file), "w", encoding="utf-8") as f:
                        f.write(textwrap.dedent(text))
            results = in_parallel(lambda n: check(n, cwd=tmp), list(cases))
        for name, (_, wanted) in cases.items():
            done = results[name]
            with self.subTest(bot=name):
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                found = problems(done)
                self.assertEqual(len(found), len(wanted), found)
                for pattern, line in zip(wanted, found):
                    self.assertRegex(line, pattern)
        self.assertIn("  source check and trial load: refused, so no match was played",
                      results["refused"].stdout.splitlines())

    def test_what_is_no_bot_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args in ([tmp], [os.path.join(tmp, "none")]):
                with self.subTest(args=args):
                    done = check(*args)
                    self.assertEqual(done.returncode, 2, done.stdout)
                    self.assertIn("is not a bot folder (a folder with a main.py)", done.stderr)


class EditorSupport(unittest.TestCase):
    def test_the_guides_mypy_commands_work_where_python3_has_no_mypy(self):
        import re
        with open(os.path.join(SOURCE, "docs", "bots.md"), encoding="utf-8") as f:
            guide = f.read()
        section = guide[guide.index("## Editor support"):]
        section = section[:section.index("\n## ", 1)]
        blocks = [b for b in re.findall(r"```\n(.*?)```", section, re.DOTALL) if "mypy" in b]
        self.assertEqual(len(blocks), 1, section)
        with tempfile.TemporaryDirectory(prefix="velim-editor-") as tmp:
            # python3 on PATH is the engine's Python, which has no mypy
            shadow = os.path.join(tmp, "bin")
            os.makedirs(shadow)
            os.symlink(PYTHON, os.path.join(shadow, "python3"))
            bot = os.path.join(tmp, "mine")
            os.makedirs(bot)
            with open(os.path.join(bot, "main.py"), "w", encoding="utf-8") as f:
                f.write(TYPE_ERRORS)
            env = dict(os.environ, PATH=shadow + os.pathsep + os.environ.get("PATH", ""))
            for target, code in ((bot, 1), (os.path.join(SOURCE, "bots", "starter"), 0)):
                with self.subTest(bot=target):
                    script = blocks[0].replace("bots/mine/", target + "/").replace("build/engine/py", os.path.join(
                        BUILD, "engine", "py"))
                    done = subprocess.run(["bash", "-e", "-c", script], cwd=SOURCE, env=env, capture_output=True,
                                          text=True, timeout=600, stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                    if code:
                        self.assertIn('main.py:10: error: Argument 1 to "can_move" of "Controller"', done.stdout)


if __name__ == "__main__":
    unittest.main()
