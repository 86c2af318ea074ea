"""Unit turns: output capture, the outcomes of run, spawned units, and the
sandboxes' lifecycle."""

import ast
import os
import sys
import tempfile
import unittest
from pathlib import Path

import velim_match as vm

IDLE = vm.IDLE_BOT
# Team B's core resigns in the given round, ending the match after it.
RESIGNS_AT = """
class Player:
    def run(self, c):
        if c.get_current_round() == {round}:
            c.resign("enough")
"""


class Tmp(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.addCleanup(self._tmp.cleanup)
        self.map = vm.small_map(self.tmp / "m.map26")
        self.replay = self.tmp / "r.replay26"

    def bot(self, name, main, files=None):
        return vm.write_bot(self.tmp / name, main, files)

    def play(self, a, b, **kw):
        match = vm.play(a, b, self.map, replay=str(self.replay), **kw)
        self.assertEqual(match.rc, 0, match)
        return match


class Output(Tmp):
    def test_run_output_is_captured_per_turn_and_other_output_is_not(self):
        talker = self.bot("talker", """
            print("at import")
            class Player:
                def __init__(self):
                    print("in init")
                def run(self, c):
                    print("round", c.get_current_round())
                    if c.get_current_round() == 1:
                        print("no newline", end="")
            """)
        match = self.play(talker, self.bot("quits", RESIGNS_AT.format(round=2)))
        logs = vm.unit_logs(self.replay)
        self.assertEqual([log["text"] for log in logs[0]], ["round 0\n", ""])
        self.assertEqual(logs[1][0]["text"], "round 1\nno newline")
        self.assertEqual(match.result["resign_message"], "enough")
        self.assertEqual(match.result["winner"], "A")
        # Module code runs in the trial load and in the unit; __init__ once.
        self.assertEqual(match.stdout.count("at import\n"), 2, match.stdout)
        self.assertEqual(match.stdout.count("in init\n"), 1, match.stdout)
        self.assertNotIn("round", match.stdout)


class Outcomes(Tmp):
    def test_an_exception_in_run_destroys_the_unit_after_logging_its_turn(self):
        failing = self.bot("failing", """
            class Player:
                def run(self, c):
                    print("before")
                    if c.get_current_round() == 2:
                        raise ValueError("boom")
            """)
        match = self.play(vm.write_bot(self.tmp / "idle", IDLE), failing)
        self.assertEqual(match.result["turns"], 3)
        self.assertEqual(match.result["winner"], "A")
        self.assertEqual((match.result["b_units"], match.result["b_buildings"]), (0, 0))
        self.assertIn("Traceback (most recent call last):", match.stderr)
        self.assertIn("ValueError: boom", match.stderr)
        last = vm.unit_logs(self.replay)[2]
        self.assertEqual(last, [{"id": 1, "text": "", "interrupted": False},
                                {"id": 2, "text": "before\n", "interrupted": False}])

    def test_system_exit_keeps_the_unit_and_counts_as_interrupted_only_with_a_limit(self):
        exits = self.bot("exits", "import sys\nclass Player:\n    def run(self, c):\n        sys.exit(3)\n")
        quits = self.bot("quits", RESIGNS_AT.format(round=3))
        for limit, flag in ((0, False), (10_000, True)):
            with self.subTest(limit=limit):
                match = self.play(exits, quits, turn_timeout_ms=limit)
                self.assertEqual(match.result["turns"], 4)
                self.assertEqual(match.stderr, "")
                logs = vm.unit_logs(self.replay)
                self.assertEqual([t[0]["interrupted"] for t in logs], [flag] * 4)
                # The resigning bot's own SystemExit never counts.
                self.assertFalse(logs[3][1]["interrupted"])

    def test_keyboard_interrupt_abandons_the_match_without_a_replay(self):
        stops = self.bot("stops", """
            class Player:
                def run(self, c):
                    if c.get_current_round() == 150:
                        raise KeyboardInterrupt("stop now")
            """)
        match = self.play(stops, vm.write_bot(self.tmp / "idle", IDLE),
                          after="import _interpreters; EXTRA['interpreters'] = len(_interpreters.list_all())")
        self.assertEqual(match.error, ("KeyboardInterrupt", "stop now"))
        self.assertFalse(self.replay.exists())
        self.assertEqual(match.stdout, "Completed turn 0\nCompleted turn 100\n")
        self.assertEqual(match.extra["interpreters"], 1)

    def test_an_interrupt_signal_abandons_the_match_at_the_round_end(self):
        # Bots may not signal the process: a host thread sends SIGINT while
        # the bot waits in its turn of round 150.
        signals = self.bot("signals", """
            import os, time
            HERE = os.path.dirname(__file__)
            class Player:
                def run(self, c):
                    if c.get_current_round() == 150:
                        open(os.path.join(HERE, "in_turn"), "w").close()
                        give_up = time.monotonic() + 30
                        while not os.path.exists(os.path.join(HERE, "sent")) and time.monotonic() < give_up:
                            pass
                        print("still in my turn")
            """)
        sender = f"""
            import os, signal, threading, time
            def send(here={str(Path(signals).parent)!r}):
                while not os.path.exists(os.path.join(here, "in_turn")):
                    time.sleep(0.001)
                os.kill(os.getpid(), signal.SIGINT)
                open(os.path.join(here, "sent"), "w").close()
            threading.Thread(target=send, daemon=True).start()
            """
        match = self.play(signals, vm.write_bot(self.tmp / "idle", IDLE), before=sender)
        self.assertEqual(match.error[0], "KeyboardInterrupt")
        self.assertFalse(self.replay.exists())
        self.assertEqual(match.stdout, "Completed turn 0\nCompleted turn 100\n")

    def test_a_failed_turn_setup_destroys_the_unit_without_a_log(self):
        breaks_io = self.bot("breaks_io", """
            import io
            class Player:
                def run(self, c):
                    if c.get_current_round() == 2:
                        io.StringIO = None
            """)
        match = self.play(breaks_io, vm.write_bot(self.tmp / "idle", IDLE))
        self.assertEqual(match.stderr,
                         "[runner] unit 1 turn setup failed: TypeError: 'NoneType' object is not callable\n")
        self.assertEqual((match.result["turns"], match.result["winner"]), (4, "B"))
        self.assertEqual([log["id"] for log in vm.unit_logs(self.replay)[3]], [2])


class Units(Tmp):
    def test_a_spawned_unit_acts_from_the_next_round_in_its_own_interpreter(self):
        spawner = self.bot("spawner", """
            from velim import Position
            made = 0
            class Player:
                def __init__(self):
                    global made
                    made += 1
                def run(self, c):
                    kind = c.get_entity_type().name
                    print(kind, c.get_current_round(), made, id(__import__("sys").modules))
                    if kind == "CORE" and c.get_current_round() == 0:
                        c.spawn_builder(Position(2, 2))
            """)
        self.play(spawner, self.bot("quits", RESIGNS_AT.format(round=2)))
        logs = vm.unit_logs(self.replay)
        team_a = [[log for log in turn if log["id"] != 2] for turn in logs]
        self.assertEqual([len(t) for t in team_a], [1, 2, 2])
        core0 = team_a[0][0]["text"].split()
        self.assertEqual(core0[:3], ["CORE", "0", "1"])
        builder = team_a[1][1]["text"].split()
        # First turn in round 1; its own module globals; another interpreter.
        self.assertEqual(builder[:3], ["BUILDER_BOT", "1", "1"])
        self.assertNotEqual(builder[3], core0[3])
        self.assertEqual(team_a[2][1]["text"].split()[3], builder[3])

    def test_bot_collectors_are_off_and_run_every_200_rounds(self):
        collected = self.bot("collected", """
            import gc
            state = {"round": None, "collections": []}
            def note(phase, info):
                if phase == "stop":
                    state["collections"].append(state["round"])
            gc.callbacks.append(note)
            class Player:
                def run(self, c):
                    state["round"] = c.get_current_round()
                    if state["round"] in (0, 200, 400):
                        print(gc.isenabled(), state["collections"])
            """)
        self.play(collected, vm.write_bot(self.tmp / "idle", IDLE))
        logs = vm.unit_logs(self.replay)
        self.assertEqual([logs[r][0]["text"] for r in (0, 200, 400)],
                         ["False []\n", "False [199]\n", "False [199, 399]\n"])

    def test_a_unit_interpreter_sees_the_engine_class_and_paths_and_cannot_change_the_class_or_fork(self):
        patcher = self.bot("patcher", """
            import os
            import sys
            import velim
            class Player:
                def run(self, c):
                    try:
                        velim.Controller.move = None
                    except TypeError as e:
                        print("refused:", e)
                    print(type(c) is velim.Controller)
                    print(sys.path)
                    for refused in (os.fork, lambda: os.execv(sys.executable, [sys.executable, "-c", ""])):
                        try:
                            refused()
                        except RuntimeError as e:
                            print("RuntimeError")
            """)
        self.play(patcher, self.bot("quits", RESIGNS_AT.format(round=0)))
        lines = vm.unit_logs(self.replay)[0][0]["text"].split("\n")
        self.assertTrue(lines[0].startswith("refused: "), lines)
        self.assertIn("immutable", lines[0])
        self.assertEqual(lines[1], "True")
        # The bot's folder, the installation's folders, the engine's: never
        # the working directory or the host's own script folder.
        root = vm.ENGINE_ROOT
        path = ast.literal_eval(lines[2])
        self.assertEqual(path[0], str(Path(patcher).parent))
        self.assertEqual(path[-2:], [str(Path(root) / "py"), root])
        for entry in path[1:-2]:
            self.assertTrue(os.path.realpath(entry).startswith(os.path.realpath(sys.base_prefix) + os.sep), path)
        self.assertEqual(lines[3:5], ["RuntimeError", "RuntimeError"], "fork and exec are refused")

    def test_controller_calls_stay_specialised_for_the_whole_match(self):
        # CPython gives a class at most 1000 version tags and specialises an
        # attribute look-up only for a class that has one. Two units play
        # nearly 2000 turns; in round 990 the call site of a Controller
        # method must still be specialised.
        prober = self.bot("prober", """
            import dis
            def probe(c):
                return c.get_id()
            class Player:
                def run(self, c):
                    probe(c)
                    if c.get_current_round() == 990 and c.get_team().name == "A":
                        ops = [i.opname for i in dis.get_instructions(probe, adaptive=True)
                               if i.opname.startswith("LOAD_ATTR")]
                        c.resign(" ".join(ops))
            """)
        match = self.play(prober, prober)
        self.assertEqual((match.result["turns"], match.result["resign_message"]), (991, "LOAD_ATTR_METHOD_NO_DICT"))

    def test_sandboxes_end_with_their_units_and_finalizers_run_inside(self):
        # Team B's builder dies in round 1 and its core resigns in round 3;
        # each Player's finalizer writes where it ran.
        finalizing = self.bot("finalizing", """
            import os
            from velim import Position
            OUT = os.path.join(os.path.dirname(__file__), "finalized")
            def interpreter():  # the modules of the interpreter running the caller
                return id(__import__("sys").modules)
            class Player:
                def __init__(self):
                    self.home = interpreter()
                def run(self, c):
                    self.id = c.get_id()
                    r = c.get_current_round()
                    if c.get_entity_type().name == "CORE":
                        if r == 0:
                            c.spawn_builder(Position(5, 5))
                        if r == 3:
                            c.resign()
                    elif r == 1:
                        c.self_destruct()
                def __del__(self):
                    with open(OUT, "a") as f:
                        f.write(f"{self.id} {self.home} {interpreter()}\\n")
            """)
        match = self.play(vm.write_bot(self.tmp / "idle", IDLE), finalizing,
                          before="EXTRA['host'] = str(id(sys.modules))",
                          after="import _interpreters; EXTRA['interpreters'] = len(_interpreters.list_all())")
        self.assertEqual(match.result["turns"], 4)
        lines = (Path(finalizing).parent / "finalized").read_text().split("\n")[:-1]
        by_unit = {int(u): (h, c) for u, h, c in (line.split() for line in lines)}
        self.assertEqual(set(by_unit), {2, 3})
        for unit, (home, current) in by_unit.items():
            self.assertEqual(home, current, unit)
            self.assertNotEqual(current, match.extra["host"])
        # The builder's interpreter ended at the end of its round, before the core's.
        self.assertEqual([int(line.split()[0]) for line in lines], [3, 2])
        self.assertEqual(match.extra["interpreters"], 1)


if __name__ == "__main__":
    unittest.main()
