"""Enforced deadlines: overrunning turns are interrupted, hanging imports and
constructors fail after 5 s, a bot stuck out of reach ends the host, and a
bot's leftover threads never keep the match from finishing."""

import concurrent.futures
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

import velim_match as vm

RESIGNS_AT = """
class Player:
    def run(self, c):
        if c.get_current_round() == {round}:
            c.resign()
"""


class Tmp(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.addCleanup(self._tmp.cleanup)
        self.map = vm.small_map(self.tmp / "m.map26")
        self.replay = self.tmp / "r.replay26"
        self.idle = vm.write_bot(self.tmp / "idle", vm.IDLE_BOT)

    def bot(self, name, main):
        return vm.write_bot(self.tmp / name, main)

    def timed_play(self, a, b, **kw):
        start = time.monotonic()
        match = vm.play(a, b, self.map, replay=str(self.replay), **kw)
        return match, time.monotonic() - start


class TurnDeadline(Tmp):
    def test_an_endless_run_is_interrupted_every_turn_and_the_match_ends(self):
        endless = self.bot("endless", """
            class Player:
                def run(self, c):
                    print("start")
                    while True:
                        pass
            """)
        match, elapsed = self.timed_play(endless, self.bot("quits", RESIGNS_AT.format(round=5)), turn_timeout_ms=50)
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.result["turns"], 6)
        logs = [turn[0] for turn in vm.unit_logs(self.replay)]
        self.assertEqual([(log["id"], log["text"], log["interrupted"]) for log in logs], [(1, "start\n", True)] * 6)
        self.assertEqual(match.stderr, "")
        self.assertLess(elapsed, 5)

    def test_an_endless_turn_after_many_quick_ones_is_interrupted_at_its_own_deadline(self):
        # Quick turns do not wake the watchdog's thread; the first endless
        # one must still be stopped 1.1025 x 200 ms after it began.
        late = self.bot("late", """
            import time
            began = []
            class Player:
                def run(self, c):
                    if c.get_current_round() == 301:
                        print(round(time.monotonic() - began[0], 2))
                    if c.get_current_round() == 300:
                        began.append(time.monotonic())
                        while True:
                            pass
            """)
        match = vm.play(late, self.bot("quits", RESIGNS_AT.format(round=301)), self.map, replay=str(self.replay),
                        turn_timeout_ms=200)
        self.assertEqual(match.rc, 0, match)
        logs = [turn[0] for turn in vm.unit_logs(self.replay)]
        self.assertEqual([i for i, log in enumerate(logs) if log["interrupted"]], [300])
        self.assertGreaterEqual(float(logs[301]["text"]), 0.21)
        self.assertLess(float(logs[301]["text"]), 0.5)

    def test_a_bot_out_of_reach_of_the_interrupt_ends_the_host_at_the_hard_deadline(self):
        stuck_in_c = """
            class Player:
                def run(self, c):
                    sum(range(10 ** 12))
            """
        swallows = """
            import contextlib
            class Player:
                def run(self, c):
                    while True:
                        with contextlib.suppress(SystemExit):
                            while True:
                                pass
            """
        for name, source in (("stuck_in_c", stuck_in_c), ("swallows", swallows)):
            with self.subTest(name):
                match, elapsed = self.timed_play(self.idle, self.bot(name, source), turn_timeout_ms=50)
                self.assertEqual(match.rc, 11, match)
                self.assertEqual(match.stderr,
                                 "[runner] unit 2 (team B) did not stop by its hard deadline; ending the host process\n")
                self.assertEqual(match.report, {})
                # 50 times the armed 55 ms, give or take the reaper's period.
                self.assertGreater(elapsed, 2.5)
                self.assertLess(elapsed, 10)


class PreparationDeadline(Tmp):
    def test_an_endless_player_constructor_fails_to_init_after_five_seconds(self):
        slow = self.bot("slow", """
            class Player:
                def __init__(self):
                    while True:
                        pass
                def run(self, c):
                    pass
            """)
        match, elapsed = self.timed_play(self.idle, slow)
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.stderr, "[runner] unit 2 failed to init: SystemExit: \n")
        self.assertEqual((match.result["winner"], match.result["turns"]), ("A", 1))
        self.assertGreater(elapsed, 4.9)
        self.assertLess(elapsed, 9)

    def test_an_endless_import_fails_the_trial_load(self):
        hangs = self.bot("hangs", "while True:\n    pass\n")
        match, elapsed = self.timed_play(hangs, self.idle)
        self.assertEqual(match.rc, 10, match)
        self.assertEqual(match.stderr, "Bot A failed to load: SystemExit: \n")
        self.assertGreater(elapsed, 4.9)

    def test_an_endless_finalizer_or_exit_handler_does_not_hang_the_match(self):
        for name, hook in (("finalizer", "def __del__(self):\n        while True:\n            pass\n"),
                           ("exit_handler", "def __init__(self):\n        import atexit\n"
                                            "        atexit.register(lambda: all(True for _ in iter(int, 1)))\n")):
            with self.subTest(name):
                bot = self.bot(name, f"""
class Player:
    {hook}
    def run(self, c):
        c.resign()
""")
                match, elapsed = self.timed_play(self.idle, bot)
                self.assertEqual(match.rc, 0, match)
                self.assertEqual(match.result["win_condition"], "resigned")
                self.assertGreater(elapsed, 4.9)
                self.assertLess(elapsed, 9)

    def test_endless_finalizers_of_module_globals_and_garbage_are_interrupted(self):
        # A module global's finalizer runs when its interpreter ends (after
        # the trial load and after the unit's end: 5 s each); garbage with a
        # finalizer made in round 198 is collected at the end of round 199.
        endless = "class Endless:\n    def __del__(self):\n        while True:\n            pass\n"
        cases = [
            ("global", endless + "kept = Endless()\n" + RESIGNS_AT.format(round=0), 1, 9.9, 15),
            ("garbage", endless + """
class Player:
    def run(self, c):
        if c.get_current_round() == 198:
            e = Endless()
            e.cycle = e
        if c.get_current_round() == 201:
            c.resign()
""", 202, 4.9, 12),
        ]
        for name, source, turns, least, most in cases:
            with self.subTest(name):
                match, elapsed = self.timed_play(self.idle, self.bot(name, source))
                self.assertEqual(match.rc, 0, match)
                self.assertEqual((match.result["win_condition"], match.result["turns"]), ("resigned", turns))
                self.assertIn("in __del__", match.stderr)
                self.assertGreater(elapsed, least)
                self.assertLess(elapsed, most)


class BotCodeOutsideRun(Tmp):
    def test_bot_code_the_engine_runs_around_a_turn_cannot_hang_the_match(self):
        # Each bot makes the engine run its endless code outside `run`: while
        # printing its error, reading its error's text, setting up the output
        # capture it replaced, or freeing what `run` returned.
        endless = "class Endless(Exception):\n    def __init__(self, *a):\n        pass\n" \
                  "    def __str__(self):\n        while True:\n            pass\n" \
                  "    __del__ = __str__\n"
        cases = [
            ("excepthook", endless + """
import sys
sys.excepthook = lambda *info: str(Endless())
class Player:
    def run(self, c):
        raise ValueError("printed by a hook that never returns")
""", {}, "core_destroyed", 1, 4.9),
            ("error_text", endless + """
class Player:
    def __init__(self):
        raise Endless()
""", {}, "core_destroyed", 1, 4.9),
            ("excepthook_exits", """
import sys
sys.excepthook = lambda *info: sys.exit(0)
class Player:
    def run(self, c):
        raise ValueError("printed by a hook that exits")
""", {}, "core_destroyed", 1, 0),
            ("replaced_capture", """
import io
class Capture:
    def __init__(self):
        while True:
            pass
class Player:
    def run(self, c):
        io.StringIO = Capture
""", {"turn_timeout_ms": 50}, "core_destroyed", 2, 0),
            ("returned", endless + """
class Player:
    def run(self, c):
        if c.get_current_round() == 1:
            c.resign()
        return Endless()
""", {}, "resigned", 2, 4.9),
        ]

        def run(name, source, kwargs):
            return self.timed_play(self.idle, self.bot(name, source), **kwargs)

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(run, *case[:3]) for case in cases]
            for (name, _, _, condition, turns, least), future in zip(cases, runs):
                with self.subTest(name):
                    match, elapsed = future.result()
                    self.assertEqual(match.rc, 0, match)
                    self.assertEqual((match.result["win_condition"], match.result["turns"]), (condition, turns))
                    self.assertGreater(elapsed, least)
                    self.assertLess(elapsed, least + 5)


class LeftoverThreads(Tmp):
    def test_threads_a_bot_never_ends_do_not_stop_the_match(self):
        spinner = self.bot("spinner", """
            import threading, time
            def spin():
                while True:
                    pass
            def nap():
                while True:
                    time.sleep(0.001)
            class Player:
                def __init__(self):
                    threading.Thread(target=spin).start()
                    threading.Thread(target=nap, daemon=True).start()
                def run(self, c):
                    if c.get_current_round() == 3:
                        c.resign()
            """)
        match, elapsed = self.timed_play(self.idle, spinner, after="""
            import _interpreters, threading
            EXTRA["interpreters"] = len(_interpreters.list_all())
            EXTRA["threads"] = threading.active_count()
            """)
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.result["turns"], 4)
        self.assertEqual(match.extra, {"interpreters": 1, "threads": 1})
        self.assertEqual(match.stderr, "")
        self.assertLess(elapsed, 10)

    def test_the_host_exits_normally_after_an_interpreter_was_left_alive(self):
        # Each bot leaves a thread that nothing can stop; the host then ends
        # in its own way. It must exit as it would have without the bot: its
        # status, its exit handlers, and the file it never closed.
        host = textwrap.dedent("""
            import atexit, sys
            sys.path.insert(0, sys.argv[1])
            import velim_engine
            atexit.register(print, "exit handler from before the match")
            result = velim_engine.run_game(*sys.argv[2:6], replay=sys.argv[6])
            atexit.register(print, "exit handler from after the match")
            kept = open(sys.argv[7], "w")
            kept.write(result["win_condition"])
            ending = sys.argv[8]
            if ending == "exit 3":
                sys.exit(3)
            if ending == "exit text":
                sys.exit("bye")
            if ending == "raise":
                raise RuntimeError("host fails")
            if ending == "interrupt":
                raise KeyboardInterrupt
            try:
                raise SystemExit(9)
            except SystemExit:
                pass
            """)
        stuck = {
            "daemon waiting": "threading.Thread(target=threading.Event().wait, daemon=True).start()",
            "sleeping": "threading.Thread(target=time.sleep, args=(3600,)).start()",
            "waiting": "threading.Thread(target=threading.Event().wait).start()",
            "daemon sleeping": "threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()",
        }
        cases = [("daemon waiting", "end", 0), ("sleeping", "exit 3", 3), ("waiting", "exit text", 1),
                 ("daemon sleeping", "raise", 1), ("sleeping", "interrupt", -signal.SIGINT)]

        def run(i, thread, ending):
            bot = self.bot(f"stuck{i}", f"""
                import threading, time
                class Player:
                    def __init__(self):
                        {stuck[thread]}
                    def run(self, c):
                        c.resign()
                """)
            kept = self.tmp / f"kept{i}.txt"
            start = time.monotonic()
            proc = subprocess.run([vm.PYTHON, "-c", host, vm.ENGINE_ROOT, self.idle, bot, vm.ENGINE_ROOT, self.map,
                                   str(self.tmp / f"r{i}.replay26"), str(kept), ending],
                                  capture_output=True, text=True, timeout=60)
            return proc, kept, time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = [pool.submit(run, i, *case[:2]) for i, case in enumerate(cases)]
            for (thread, ending, code), future in zip(cases, runs):
                with self.subTest(thread=thread, ending=ending):
                    proc, kept, elapsed = future.result()
                    self.assertEqual(proc.returncode, code, proc.stderr)
                    self.assertEqual(proc.stdout, "Completed turn 0\n" "exit handler from after the match\n"
                                                  "exit handler from before the match\n")
                    self.assertNotIn("Fatal Python error", proc.stderr)
                    self.assertEqual(kept.read_text(), "resigned")
                    self.assertLess(elapsed, 30)


if __name__ == "__main__":
    unittest.main()
