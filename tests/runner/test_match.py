"""Whole matches: the result, the replay, the progress lines, what the call
leaves in the calling interpreter, and the errors of map and replay."""

import json
import random
import shutil
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

import velim_match as vm

KEYS = ["replay", "winner", "turns", "win_condition", "resign_message", "a_titanium", "a_titanium_collected",
        "b_titanium", "b_titanium_collected", "a_units", "a_buildings", "b_units", "b_buildings"]
RESIGNS_AT_12 = "class Player:\n    def run(self, c):\n        if c.get_current_round() == 12:\n            c.resign()\n"
PROGRESS = "".join(f"Completed turn {i}\n" for i in range(0, 1000, 100))

# Run in the child after run_game: what the call left in the calling interpreter.
INSPECT_HOME = """
import gc, sys, os, _interpreters
import velim
EXTRA["path_head"] = sys.path[:4]
EXTRA["bound"] = {n: type(globals().get(n)).__name__ for n in
                  ("traceback", "json", "time", "os", "warnings", "inspect", "decimal", "pathlib")}
EXTRA["os_path"] = globals().get("os") is not None and os.path.__name__
EXTRA["random"] = random.random()
EXTRA["frozen"] = gc.get_freeze_count()
EXTRA["gc_enabled"] = gc.isenabled()
EXTRA["controller"] = velim.Controller.__name__
try:
    velim.Controller.move = None
    EXTRA["assign"] = "allowed"
except TypeError as e:
    EXTRA["assign"] = str(e)
EXTRA["interpreters"] = len(_interpreters.list_all())
"""


class Tmp(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.addCleanup(self._tmp.cleanup)
        self.idle = vm.write_bot(self.tmp / "idle", vm.IDLE_BOT)
        self.map = vm.small_map(self.tmp / "m.map26")


class IdleMatch(Tmp):
    def test_two_idle_bots_play_1000_rounds_and_leave_a_replay(self):
        replay = self.tmp / "out" / "deeper" / "r.replay26"
        match = vm.play(self.idle, self.idle, self.map, replay=str(replay), seed=7,
                        before="json = 'mine'; time = 5", after=INSPECT_HOME)
        self.assertEqual(match.rc, 0, match)
        r = match.result
        self.assertEqual(list(r), KEYS)
        self.assertEqual(r["replay"], str(replay))
        self.assertEqual(r["turns"], 1000)
        self.assertIn(r["winner"], ("A", "B", "draw"))
        self.assertIsNone(r["resign_message"])
        self.assertEqual((r["a_units"], r["a_buildings"], r["b_units"], r["b_buildings"]), (0, 1, 0, 1))
        self.assertEqual(match.stdout, PROGRESS)
        self.assertEqual(match.stderr, "")
        self.assertEqual(len(vm.replay_turns(replay)), 1000)
        # Each round, each core's turn left a UnitLog without text or flag.
        logs = vm.unit_logs(replay)
        self.assertEqual(logs[0], [{"id": 1, "text": "", "interrupted": False},
                                   {"id": 2, "text": "", "interrupted": False}])
        self.assertTrue(all(len(turn) == 2 for turn in logs))

        e = match.extra
        root = vm.ENGINE_ROOT
        self.assertEqual(e["path_head"][:2], [str(Path(root) / "py"), root])
        self.assertEqual(e["bound"], {"traceback": "module", "json": "module", "time": "module", "os": "module",
                                      "warnings": "module", "inspect": "module", "decimal": "module",
                                      "pathlib": "module"})
        self.assertEqual(e["os_path"], "posixpath")
        random.seed(7)
        self.assertEqual(e["random"], random.random())
        self.assertGreater(e["frozen"], 0)
        self.assertTrue(e["gc_enabled"])
        self.assertEqual(e["controller"], "Controller")
        self.assertIn("immutable", e["assign"])
        self.assertEqual(e["interpreters"], 1, "no bot interpreter may outlive the match")

    def test_a_second_call_adds_the_engine_paths_again(self):
        match = vm.play(self.idle, self.idle, self.map, replay=str(self.tmp / "a.replay26"), after=f"""
            velim_engine.run_game({self.idle!r}, {self.idle!r}, {vm.ENGINE_ROOT!r}, {self.map!r},
                                  replay={str(self.tmp / 'b.replay26')!r})
            import sys
            EXTRA["path_head"] = sys.path[:4]
            """)
        self.assertEqual(match.rc, 0, match)
        py = str(Path(vm.ENGINE_ROOT) / "py")
        self.assertEqual(match.extra["path_head"], [py, vm.ENGINE_ROOT, py, vm.ENGINE_ROOT])

    def test_velim_found_directly_under_the_engine_root(self):
        root = self.tmp / "root"
        shutil.copytree(Path(vm.ENGINE_ROOT) / "py" / "velim", root / "velim")
        match = vm.run_match(self.idle, self.idle, str(root), self.map, replay=str(self.tmp / "r.replay26"))
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.result["turns"], 1000)


class Memory(Tmp):
    def test_repeated_matches_keep_nothing_of_their_bots(self):
        # Many matches in one process: resident memory may grow per bot
        # interpreter only by what CPython itself keeps of an ended
        # interpreter of the same configuration (measured here the same
        # way), not by the bots' Players, modules or anything the engine
        # holds for them. Each Player holds about 1 MB.
        churn = vm.write_bot(self.tmp / "churn", """
            from velim import Position
            class Player:
                def __init__(self):
                    self.junk = [[i] for i in range(20000)]
                def run(self, c):
                    if c.get_entity_type().name == "CORE":
                        p = c.get_position()
                        if c.can_spawn(Position(p.x + 2, p.y)):
                            c.spawn_builder(Position(p.x + 2, p.y))
                    else:
                        c.self_destruct()
            """)
        quits = vm.write_bot(self.tmp / "quits", RESIGNS_AT_12)
        host = textwrap.dedent("""
            import json, sys, _interpreters
            sys.path.insert(0, sys.argv[1])
            import velim_engine
            def rss():
                with open("/proc/self/status") as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            def play():
                return velim_engine.run_game(sys.argv[2], sys.argv[3], sys.argv[1], sys.argv[4], replay=sys.argv[5])
            for _ in range(5):
                play()
            start = rss()
            for _ in range(15):
                result = play()
            engine = rss() - start
            config = _interpreters.new_config("legacy")
            config.allow_fork = config.allow_exec = config.check_multi_interp_extensions = False
            start = rss()
            for _ in range(100):
                _interpreters.destroy(_interpreters.create(config))
            print(json.dumps({"engine": engine, "bare": (rss() - start) / 100, "turns": result["turns"]}))
            """)
        replay = self.tmp / "r.replay26"
        proc = subprocess.run([vm.PYTHON, "-c", host, vm.ENGINE_ROOT, churn, quits, self.map, str(replay)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        figures = json.loads(proc.stdout.splitlines()[-1])
        self.assertEqual(figures["turns"], 13)
        # Per match: two trial loads and every unit that took a turn.
        interpreters = 15 * (2 + len({log["id"] for turn in vm.unit_logs(replay) for log in turn}))
        self.assertGreater(interpreters, 15 * 6)
        per_interpreter = figures["engine"] / interpreters
        # Resident memory is noisy on a loaded machine; a leaked Player costs
        # about 2 MB per interpreter, far above this bound.
        self.assertLess(per_interpreter, 2 * figures["bare"] + 128, (per_interpreter, figures))


class MatchErrors(Tmp):
    def test_engine_root_without_velim_fails_before_any_bot_is_checked(self):
        bad = vm.write_bot(self.tmp / "bad", "try:\n    pass\nexcept:\n    pass\n")
        match = vm.run_match(bad, bad, str(self.tmp / "empty-root"), self.map)
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.error[0], "ModuleNotFoundError")
        self.assertIn("velim", match.error[1])

    def test_map_errors_come_after_the_bot_checks(self):
        missing = str(self.tmp / "missing.map26")
        one_team = vm.write_map(self.tmp / "one.map26", ["...."] * 4, [(0, 0, 0)])
        for path, exc_type, prefix in [
            (missing, "OSError", f"failed to load map {missing}: "),
            (one_team, "OSError", f"failed to load map {one_team}: map must have a core for each team"),
        ]:
            with self.subTest(path=path):
                match = vm.play(self.idle, self.idle, path, replay=str(self.tmp / "r.replay26"))
                self.assertEqual(match.rc, 0, match)
                self.assertEqual(match.error[0], exc_type)
                self.assertTrue(match.error[1].startswith(prefix), match.error)
        # A bot that fails its check is reported before a missing map.
        bad = vm.write_bot(self.tmp / "bad", "try:\n    pass\nexcept:\n    pass\n")
        self.assertEqual(vm.play(bad, self.idle, missing).rc, 10)

    def test_an_unwritable_replay_fails_after_all_rounds(self):
        directory = self.tmp / "a-directory"
        directory.mkdir()
        for replay in (str(directory), ""):
            with self.subTest(replay=replay):
                match = vm.play(self.idle, self.idle, self.map, replay=replay)
                self.assertEqual(match.rc, 0, match)
                self.assertEqual(match.error[0], "OSError")
                self.assertTrue(match.error[1].startswith(f"failed to write replay {replay}: "), match.error)
                self.assertEqual(match.stdout, PROGRESS)


if __name__ == "__main__":
    unittest.main()
