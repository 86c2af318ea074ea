"""The bundled bots: they pass the engine's source check and play whole matches cleanly."""

import ast
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
BOTS = os.path.join(SOURCE, "bots")
MAPS = os.path.join(SOURCE, "maps")

# The exception names the engine lets a bot catch.
ALLOWED = set("""ArithmeticError AssertionError AttributeError BaseExceptionGroup BlockingIOError BrokenPipeError
BufferError BytesWarning ChildProcessError ConnectionAbortedError ConnectionError ConnectionRefusedError
ConnectionResetError DeprecationWarning EOFError EncodingWarning EnvironmentError Exception ExceptionGroup
FileExistsError FileNotFoundError FloatingPointError FutureWarning GeneratorExit IOError ImportError
ImportWarning IndentationError IndexError InterruptedError IsADirectoryError KeyError LookupError MemoryError
ModuleNotFoundError NameError NotADirectoryError NotImplementedError OSError OverflowError
PendingDeprecationWarning PermissionError ProcessLookupError RecursionError ReferenceError ResourceWarning
RuntimeError RuntimeWarning StopAsyncIteration StopIteration SyntaxError SyntaxWarning SystemError TabError
TimeoutError TypeError UnboundLocalError UnicodeDecodeError UnicodeEncodeError UnicodeError
UnicodeTranslateError UnicodeWarning UserWarning ValueError Warning ZeroDivisionError GameError""".split())


def source_check_violations(path):
    """What the engine's pre-match check would refuse in one file."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Try) and node.finalbody:
            found.append(f"{path}:{node.finalbody[0].lineno}: finally")
        if isinstance(node, ast.ExceptHandler):
            kinds = node.type.elts if isinstance(node.type, ast.Tuple) else [node.type]
            for kind in kinds:
                if not isinstance(kind, ast.Name) or kind.id not in ALLOWED:
                    found.append(f"{path}:{node.lineno}: except {ast.unparse(kind) if kind else '(bare)'}")
    return found


def play(a, b, map_name, seed=1):
    """Plays one match through ./velim play: (result, stderr, replay path)."""
    env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    replay = os.path.join(tempfile.gettempdir(), f"velim-bots-{os.getpid()}-{os.path.basename(a)}-{b}-{map_name}-{seed}.replay26")
    done = subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "play", "--a", a,
                           "--b", b, "--map", map_name, "--seed", str(seed), "--replay", replay, "--json"],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"{a} vs {b} on {map_name}: exit {done.returncode}\n{done.stderr}")
    return json.loads(done.stdout), done.stderr, replay


def printed_by_units(replay):
    """The text the units printed during the match, read back from the replay."""
    decoded = subprocess.run(["protoc", "-I", os.path.join(SOURCE, "src", "formats"),
                              "--decode=velim.schema.Replay", "velim.proto"],
                             stdin=open(replay, "rb"), capture_output=True, check=True).stdout
    return decoded.decode("utf-8", "replace")


class SourceCheck(unittest.TestCase):
    def test_every_bundled_bot_passes_the_engine_check(self):
        bots = sorted(os.listdir(BOTS))
        self.assertLessEqual({"starter", "idle", "rusher"}, set(bots))
        for bot in bots:
            for folder, _, files in os.walk(os.path.join(BOTS, bot)):
                for name in files:
                    if name.endswith(".py"):
                        with self.subTest(file=os.path.join(folder, name)):
                            self.assertEqual(source_check_violations(os.path.join(folder, name)), [])

    def test_the_check_here_finds_what_the_engine_refuses(self):
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write("try:\n    pass\nexcept velim.GameError:\n    pass\nexcept:\n    pass\n"
                    "try:\n    pass\nexcept (KeyError, SystemExit):\n    pass\nfinally:\n    pass\n")
        self.addCleanup(os.remove, f.name)
        self.assertEqual(sorted(v.split(": ", 1)[1] for v in source_check_violations(f.name)),
                         ["except (bare)", "except SystemExit", "except velim.GameError", "finally"])


class Matches(unittest.TestCase):
    """Whole matches through the real engine, a few at a time in parallel."""

    @classmethod
    def setUpClass(cls):
        cls.maps = sorted(name[:-6] for name in os.listdir(MAPS) if name.endswith(".map26"))
        games = [("starter", "idle", m) for m in cls.maps]
        games += [("rusher", "starter", "open"), ("starter", "rusher", "default"), ("idle", "rusher", "open")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.process_cpu_count() or 2)) as pool:
            cls.results = dict(zip(games, pool.map(lambda g: play(*g), games)))

    @classmethod
    def tearDownClass(cls):
        for _, _, replay in cls.results.values():
            if os.path.exists(replay):
                os.remove(replay)

    def test_no_unit_fails_to_start_or_raises_in_any_match(self):
        for (a, b, m), (_, stderr, replay) in self.results.items():
            with self.subTest(match=f"{a} vs {b} on {m}"):
                self.assertNotIn("failed to init", stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertNotIn("turn setup failed", stderr)
                if shutil.which("protoc"):
                    # The starter reports a refused action or its own slip as
                    # text instead of losing the unit; there should be none.
                    printed = printed_by_units(replay)
                    self.assertNotIn("bug: ", printed)
                    self.assertNotIn("refused: ", printed)

    def test_starter_beats_idle_on_every_bundled_map(self):
        for m in self.maps:
            with self.subTest(map=m):
                result = self.results[("starter", "idle", m)][0]
                self.assertEqual(result["winner"], "A")
                self.assertGreater(result["a_titanium_collected"], 0)

    def test_matches_between_playing_bots_are_decided_by_play(self):
        for game in [("rusher", "starter", "open"), ("starter", "rusher", "default"), ("idle", "rusher", "open")]:
            with self.subTest(match=game):
                result = self.results[game][0]
                self.assertIn(result["win_condition"], ("core_destroyed", "titanium_collected", "harvesters"))
        self.assertEqual(self.results[("idle", "rusher", "open")][0]["winner"], "B")


if __name__ == "__main__":
    unittest.main()
