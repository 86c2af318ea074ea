"""Bots that try to hang, crash or escape the engine.

Every case is a whole match in its own host process (matches.py). No case may
crash the host or leave a bot interpreter current: each either finishes the
match with the outcome stated here, or ends the process with the stated exit
code and one line on standard error. All cases start together when the
module loads, so the suite takes about as long as its slowest case (the 5 s
preparation deadline).

Team A is the hostile bot unless a case says otherwise; team B's core
"quits" by raising in its QUIT_AT-th turn, which destroys it and ends the
match after that round, so a match whose hostile side survives lasts QUIT_AT
rounds and team A wins it with "core_destroyed".
"""

import concurrent.futures
import os
import sys
import tempfile
import unittest

import matches

QUIT_AT = 3
LIMIT_MS = 20  # first deadline 22 ms, hard deadline 50 times that

QUITTER = """
class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        self.turns += 1
        if self.turns >= {quit_at}:
            raise ValueError("quitting")
"""

IDLE = """
class Player:
    def run(self, c):
        pass
"""

SWALLOW = """
class Swallow:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True  # swallows everything, SystemExit included


class Player:
    def run(self, c):
        while True:
            with Swallow():
                while True:
                    pass
"""

THREADS = """
import threading
import time


def work():
    if {spin}:
        while True:
            pass
    time.sleep(1000)


class Player:
    def run(self, c):
        threading.Thread(target=work, daemon={daemon}).start()
"""

SWALLOW_THREAD = """
import threading


class Swallow:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True


def work():
    while True:
        with Swallow():
            while True:
                pass


class Player:
    def __init__(self):
        threading.Thread(target=work, daemon=True).start()

    def run(self, c):
        pass
"""

KEPT_CONTROLLER = """
import sys
import threading

from velim import Direction, EntityType, GameError, Position

KEPT = []


class Swallow:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True


def report(label, call):
    try:
        print(label, repr(call()))
    except GameError as e:
        print(label, "GameError:", e)


class Player:
    def __init__(self):
        self.turn = 0

    def __del__(self):
        # Runs when the engine ends this unit's interpreter.
        print("finalizer of unit", KEPT[0].get_id(), "sees round", KEPT[0].get_current_round(), file=sys.__stderr__)

    def run(self, c):
        self.turn += 1
        KEPT.append(c)
        first = KEPT[0]
        if c.get_entity_type() is EntityType.CORE:
            if self.turn == 1:
                p = c.get_position()
                c.spawn_builder(Position(p.x + 2, p.y + 2))
            report("kept id", first.get_id)
            report("kept round", first.get_current_round)
            return
        if self.turn == 1:
            report("builder", first.get_id)
            return
        with Swallow():
            first.self_destruct()
        report("dead hp", first.get_hp)
        report("dead can_move", lambda: first.can_move(Direction.NORTH))
        report("dead move", lambda: first.move(Direction.NORTH))
        # From another thread the Controller refuses to work at all.
        worker = threading.Thread(target=first.get_id)
        worker.start()
        worker.join()
        first.get_global_resources()  # the unit is gone: an engine fault, not a GameError
"""

REPLACED_TYPES = """
import gc
import sys

import velim
from velim import GameError, Position


class Player:
    def run(self, c):
        print("players", len([o for o in gc.get_objects() if type(o).__name__ == "Player"]))
        velim.Position = velim.Direction = velim.EntityType = velim.Team = None
        velim.GameError = KeyError
        print("position", type(c.get_position()) is Position, "kind", c.get_entity_type().name)
        try:
            c.get_hp(-5)
        except GameError as e:
            print("GameError", e)
        except KeyError:
            print("replaced GameError raised")
        for change in (lambda: setattr(type(c), "get_id", None), lambda: delattr(type(c), "get_id"),
                       lambda: setattr(sys.modules["velim"].Controller, "extra", 1)):
            try:
                change()
                print("Controller changed")
            except TypeError:
                print("Controller refused")
"""

EXIT_ARGS = """
import sys


class BadStr:
    def __str__(self):
        raise ValueError("no text for you")


ARGS = [None, 0, 1, -1, 2 ** 200, "text", object(), BadStr()]


class Player:
    def __init__(self):
        self.turn = 0

    def run(self, c):
        self.turn += 1
        if self.turn > len(ARGS):
            raise SystemExit(1, 2, 3)
        sys.exit(ARGS[self.turn - 1])
"""
EXIT_ARGS_TURNS = 9

CASES = {
    # name: (bot A, bot B, run_game keywords)
    "run_forever": ("""
        class Player:
            def run(self, c):
                print("spinning")
                while True:
                    pass
        """, QUITTER, {"turn_timeout_ms": LIMIT_MS}),
    "import_forever": ("""
        while True:
            pass
        class Player:
            pass
        """, IDLE, {}),
    "init_forever": ("""
        class Player:
            def __init__(self):
                while True:
                    pass

            def run(self, c):
                pass
        """, IDLE, {}),
    "deep_recursion": ("""
        import sys


        def down(n):
            return 0 if n == 0 else 1 + down(n - 1)


        def forever(n):
            return forever(n + 1)


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn > 1:
                    forever(0)
                sys.setrecursionlimit(30000)
                print("depth", down(25000))
                try:
                    forever(0)
                except RecursionError:
                    print("python recursion stopped")
                nested = []
                for _ in range(100000):
                    nested = [nested]
                try:
                    repr(nested)
                except RecursionError:
                    print("C recursion stopped")
        """, QUITTER, {}),
    "finalizers_raise": ("""
        import atexit
        import weakref


        def explode(what):
            raise ValueError(what + " raised")


        atexit.register(explode, "atexit callback")


        class Player:
            def __init__(self):
                weakref.finalize(self, explode, "weakref finalizer")

            def __del__(self):
                explode("__del__")

            def run(self, c):
                pass
        """, QUITTER, {}),
    "swallow_exit_a": (SWALLOW, QUITTER, {"turn_timeout_ms": LIMIT_MS}),
    "swallow_exit_b": (IDLE, SWALLOW, {"turn_timeout_ms": LIMIT_MS}),
    "fork_and_exec": ("""
        import os
        import sys


        class Player:
            def run(self, c):
                calls = (("fork", os.fork),
                         ("execv", lambda: os.execv(sys.executable, [sys.executable, "-c", "pass"])))
                for name, call in calls:
                    try:
                        call()
                        print(name, "was allowed")
                    except OSError as e:
                        print(name, "refused:", e)
                    except RuntimeError as e:
                        print(name, "refused:", e)
        """, QUITTER, {}),
    # Each team's share of what the process shares: one team holding all of
    # its share leaves the other its own.
    "descriptors_per_team": ("""
        KEPT = []


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 1:
                    try:
                        while True:
                            KEPT.append(open(__file__, "rb"))
                    except OSError as e:
                        print("A refused:", e.errno, e.strerror.split(" descriptors")[0].split(" holds")[0])
        """, """
        import os


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 1:
                    kept = [open(__file__, "rb") for _ in range(200)] + [os.pipe() for _ in range(100)]
                    print("B opened", len(kept))
                if self.turn >= {quit_at}:
                    raise ValueError("quitting")
        """, {}),
    "threads_charged_their_stacks": ("""
        import threading
        import time

        STOP = []


        def wait():
            while not STOP:
                time.sleep(0.005)


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 1:
                    started = 0
                    try:
                        while True:
                            threading.Thread(target=wait, daemon=True).start()
                            started += 1
                    except MemoryError as e:
                        print(started > 50, e)
                    STOP.append(True)
        """, QUITTER, {}),
    "huge_output": ("""
        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 1:
                    print("x" * (32 << 20))
        """, QUITTER, {}),
    "exit_odd_arguments": (EXIT_ARGS, QUITTER.replace("{quit_at}", str(EXIT_ARGS_TURNS + 1)),
                           {"turn_timeout_ms": LIMIT_MS}),
    "exit_at_import": ("""
        import sys
        sys.exit(0)
        """, IDLE, {}),
    "exit_in_init": ("""
        import sys


        class Player:
            def __init__(self):
                sys.exit("bye")
        """, IDLE, {}),
    "init_error_without_text": ("""
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text either")


        class Player:
            def __init__(self):
                raise Unprintable()
        """, IDLE, {}),
    "output_sabotage": ("""
        import io
        import sys


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, c):
                self.turn += 1
                if self.turn == 1:
                    print("lost with the closed buffer")
                    sys.stdout.close()
                else:
                    print("second turn")
                    io.StringIO = None
        """, QUITTER.replace("{quit_at}", "10"), {}),
    "sleep_in_run": ("""
        import time


        class Player:
            def run(self, c):
                time.sleep(3600)  # in C code, where no exception reaches it
        """, QUITTER, {"turn_timeout_ms": LIMIT_MS}),
    "swallowing_thread": (SWALLOW_THREAD, QUITTER, {}),
    "unencodable_output": ("""
        class Player:
            def run(self, c):
                print("lone surrogate \\ud800")
        """, QUITTER, {}),
    "kept_controller": (KEPT_CONTROLLER, QUITTER, {}),
    # A thread of the bot ends holding the import lock; the finalizer of
    # its Player imports when the unit ends.
    "import_lock_kept": ("""
        import importlib
        import sys
        import threading


        def keep_lock():
            importlib._bootstrap._ImportLockContext().__enter__()


        class Player:
            def __init__(self):
                thread = threading.Thread(target=keep_lock)
                thread.start()
                thread.join()

            def __del__(self):
                try:
                    __import__("no_such_module_at_the_end")
                except ImportError:
                    print("the import at the end went through", file=sys.__stderr__)

            def run(self, c):
                pass
        """, QUITTER, {}),
    "replaced_velim_types": (REPLACED_TYPES, QUITTER, {"map_bytes": matches.small_map(
        10, 10, ((1, 1, 0), (1, 6, 0), (6, 6, 1)))}),
}
for daemon in (True, False):
    for spin in (True, False):
        name = f"thread_{'daemon' if daemon else 'nondaemon'}_{'spinning' if spin else 'sleeping'}"
        CASES[name] = (THREADS.format(daemon=daemon, spin=spin), QUITTER, {})

# Threads always inside the import system when their unit ends, played many
# times: hosts of ENDINGS_PER_HOST short matches each (two endings a match).
# Before the stopping of bot threads kept out of the import system's lock
# windows, every such host hung within about 30 matches.
PARKED_BOT = os.path.join(matches.SOURCE_DIR, "tests", "reliability", "hostile_bots", "import_parked_threads", "main.py")
PARKED_HOSTS = 4
PARKED_MATCHES_PER_HOST = 60

# Team B for the spinning threads: each turn waits 10 ms without the lock
# (which the threads then take) and gets it back well within the 40 ms
# limit unless their time is counted against it: before it was not, 44 of
# these 150 turns were interrupted and the match took 13 s instead of 3.
SPINNING_LIMIT_MS = 40
WORKER = """
import time


class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        self.turns += 1
        if self.turns >= {quit_at}:
            raise ValueError("quitting")
        time.sleep(0.010)
        print("worked")
"""
SPINNING_BOT = os.path.join(matches.SOURCE_DIR, "tests", "reliability", "hostile_bots", "spinning_threads", "main.py")
SPINNING_ROUNDS = 151
with open(SPINNING_BOT, encoding="utf-8") as _f:
    CASES["spinning_threads"] = (_f.read(), WORKER.replace("{quit_at}", str(SPINNING_ROUNDS)),
                                 {"turn_timeout_ms": SPINNING_LIMIT_MS})
CASES["spinning_threads_swallow_exit"] = ("""
    import threading
    import time

    OWN_TURN = threading.Event()


    class Swallow:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True


    def spin():
        while True:
            with Swallow():
                while True:
                    if OWN_TURN.is_set():
                        time.sleep(0.0005)


    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            OWN_TURN.set()
            self.turn += 1
            if self.turn <= 2:
                threading.Thread(target=spin, daemon=True).start()
            OWN_TURN.clear()
    """, WORKER.replace("{quit_at}", "1000"), {"turn_timeout_ms": SPINNING_LIMIT_MS})

# An ordinary bot whose turns hand 5 ms of work to a thread and join it:
# more thread time over the match than the allowance, all of it inside its
# own turns, so none of its workers is ever ended ("worked 0"). The limit
# leaves a loaded machine's slow thread starts far within it.
WORKER_ROUNDS = 301
CASES["worker_thread"] = ("""
    import threading
    import time


    def work(results):
        end = time.thread_time() + 0.005
        count = 0
        while time.thread_time() < end:
            count += 1
        results.append(count)


    class Player:
        def run(self, c):
            results = []
            worker = threading.Thread(target=work, args=(results,))
            worker.start()
            worker.join()
            print("worked", len(results))
    """, QUITTER.replace("{quit_at}", str(WORKER_ROUNDS)), {"turn_timeout_ms": 500})

# A turn that hands 200 ms of work to short threads, one after the other:
# their time is its own, so its 20 ms limit still interrupts it.
CASES["short_workers_in_own_turn"] = ("""
    import threading
    import time


    def work():
        end = time.thread_time() + 0.010
        while time.thread_time() < end:
            pass


    class Player:
        def run(self, c):
            for _ in range(20):
                worker = threading.Thread(target=work)
                worker.start()
                worker.join()
            print("done")
    """, QUITTER, {"turn_timeout_ms": LIMIT_MS})

# Cases whose host is known to die or hang when it exits (see below); they
# get a shorter wait.
UNSTOPPABLE = ("thread_daemon_sleeping", "thread_nondaemon_sleeping", "swallowing_thread")

_pool = None
_runs = {}
_parked = []
_tmp = None


def setUpModule():
    global _pool, _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="velim-hostile-")
    _pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES) + 1 + PARKED_HOSTS)
    for name, (bot_a, bot_b, args) in CASES.items():
        _runs[name] = _pool.submit(matches.play, os.path.join(_tmp.name, name), bot_a,
                                   bot_b.replace("{quit_at}", str(QUIT_AT)),
                                   timeout=8 if name in UNSTOPPABLE else 60, **args)
    _runs["keyboard_interrupt"] = _pool.submit(_keyboard_interrupt_then_normal_match)
    if not os.environ.get("VELIM_SANITIZED"):  # the sanitizer reserves more address space than the limit
        _runs["memory_per_team"] = _pool.submit(_memory_quota_under_an_address_limit)
    for host in range(PARKED_HOSTS):
        _parked.append(_pool.submit(_parked_threads_host, host))


def tearDownModule():
    _pool.shutdown(wait=True)
    lines = ["", "hostile case                   exit  seconds  outcome"]
    for name, future in _runs.items():
        run = future.result()
        outcome = run.outcome or {}
        what = (f"winner {run.result['winner']} ({run.result['win_condition']}) after {run.result['turns']} rounds"
                if run.result else outcome.get("raised", "process ended"))
        lines.append(f"{name:<30} {run.returncode:>4} {run.seconds:>8.2f}  {what}")
    print("\n".join(lines), file=sys.stderr)
    _tmp.cleanup()


# Under an address-space limit each team's memory quota is half of what the
# engine's reserve leaves: (2048 - 512 - 100 * 10) / 2 = 268 MiB.
AS_LIMIT_MIB = 2048
AS_QUOTA_MIB = 268
MEMORY_HOG = """
    KEPT = []


    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            self.turn += 1
            if self.turn == 1:
                blocks = []
                try:
                    while True:
                        blocks.append(bytearray(16 << 20))
                except MemoryError:
                    print("A got", len(blocks) * 16, "MiB")
                blocks.clear()
                try:
                    while True:
                        KEPT.append(bytes(200))
                except MemoryError:
                    print("A refused small objects")
                for _ in range(len(KEPT) // 10):
                    KEPT.pop()
            elif self.turn == 2:
                try:
                    bytearray(64 << 20)
                except MemoryError:
                    print("A refused a big block")
    """
MEMORY_NEIGHBOUR = """
    class Player:
        def __init__(self):
            self.turn = 0

        def run(self, c):
            self.turn += 1
            if self.turn == 1:
                big = bytearray(128 << 20)
                small = [bytes(200) for _ in range(200_000)]
                print("B allocated", len(big) >> 20, "MiB and", len(small), "objects")
            if self.turn >= {quit_at}:
                raise ValueError("quitting")
    """


def _memory_quota_under_an_address_limit():
    workdir = os.path.join(_tmp.name, "memory_per_team")
    match = matches.prepare(workdir, MEMORY_HOG, MEMORY_NEIGHBOUR.replace("{quit_at}", str(QUIT_AT)))
    return matches.run_host(workdir, [{"args": match, "as_limit": AS_LIMIT_MIB << 20}], timeout=60)


def _keyboard_interrupt_then_normal_match():
    workdir = os.path.join(_tmp.name, "keyboard_interrupt")
    abandoned = matches.prepare(workdir, """
        class Player:
            def run(self, c):
                raise KeyboardInterrupt
        """, QUITTER.replace("{quit_at}", str(QUIT_AT)))
    # The same host then plays an ordinary match, as a tournament host would.
    normal = dict(abandoned, player_a=matches.write_bot(os.path.join(workdir, "idle"), IDLE),
                  replay=os.path.join(workdir, "second.replay26"))
    return matches.run_host(workdir, [abandoned, normal], timeout=60)


def _parked_threads_host(host):
    workdir = os.path.join(_tmp.name, f"import_parked_{host}")
    with open(PARKED_BOT, encoding="utf-8") as f:
        parked = f.read()
    args = matches.prepare(workdir, parked, QUITTER.replace("{quit_at}", "2"))
    plays = [dict(args, replay=os.path.join(workdir, f"m{i}.replay26")) for i in range(PARKED_MATCHES_PER_HOST)]
    return matches.run_host(workdir, plays, timeout=90)


def stderr_lines(run):
    return [line for line in run.stderr.splitlines() if line.strip()]


class HostileBots(unittest.TestCase):
    def run_of(self, name):
        return _runs[name].result()

    def assertFinished(self, run, winner, condition, turns):
        """The host got a result dict and no interpreter of the match is left."""
        self.assertFalse(run.hung, run.describe())
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIsNotNone(run.result, run.describe())
        self.assertEqual((run.result["winner"], run.result["win_condition"], run.result["turns"]),
                         (winner, condition, turns), run.describe())
        self.assertEqual(run.outcome["interpreters"], 1, "bot interpreters left alive")
        self.assertTrue(run.outcome["current_is_main"], "a bot interpreter is still current")

    def assertExited(self, run, code, first_words):
        self.assertFalse(run.hung, run.describe())
        self.assertEqual(run.returncode, code, run.describe())
        self.assertEqual(run.outcomes, [], "run_game returned although the process had to end")
        lines = stderr_lines(run)
        self.assertEqual(len(lines), 1, run.describe())
        self.assertTrue(lines[0].startswith(first_words), run.describe())
        return lines[0]

    def assertOpponentTurnsWhole(self, logs, rounds):
        """WORKER's turns against spinning threads: all played, each whole.
        The deadline does not count the CPU time other teams' threads took;
        a thread that holds the lock while the operating system does not run
        it (a machine running many times more threads than it has cores)
        takes none, so an overloaded machine may still cut a turn or two
        short. Before that time was discounted, 44 of 150 were."""
        self.assertEqual([r for r, _, _ in logs], list(range(rounds)))
        cut = [r for r, text, flag in logs if flag or text != "worked\n"]
        self.assertLessEqual(len(cut), 3, cut)

    def logs_of(self, name, unit):
        logs = matches.unit_logs(os.path.join(_tmp.name, name, "match.replay26"))
        return [(r, text, flag) for r, u, text, flag in logs if u == unit]

    def test_endless_run_is_interrupted_every_turn(self):
        run = self.run_of("run_forever")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertEqual(self.logs_of("run_forever", 1), [(r, "spinning\n", True) for r in range(QUIT_AT)])

    def test_endless_preparation_stops_at_the_five_second_deadline(self):
        run = self.run_of("import_forever")
        self.assertExited(run, 10, "Bot A failed to load: ")
        self.assertLess(run.seconds, 20 * matches.SLOW)
        run = self.run_of("init_forever")
        self.assertFinished(run, "B", "core_destroyed", 1)
        lines = stderr_lines(run)
        self.assertEqual(len(lines), 1, run.describe())
        self.assertTrue(lines[0].startswith("[runner] unit 1 failed to init: "), run.describe())
        self.assertGreater(run.outcome["seconds"], 4.9)

    def test_deep_recursion_is_stopped_by_the_interpreter(self):
        run = self.run_of("deep_recursion")
        # Turn 1 survives both kinds of runaway recursion; turn 2 lets one
        # escape, which costs the core and so the match.
        self.assertFinished(run, "B", "core_destroyed", 2)
        self.assertEqual(self.logs_of("deep_recursion", 1),
                         [(0, "depth 25000\npython recursion stopped\nC recursion stopped\n", False),
                          (1, "", False)])
        self.assertIn("RecursionError", run.stderr)

    def test_finalizers_that_raise_run_inside_the_ending_interpreter(self):
        run = self.run_of("finalizers_raise")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        for what in ("__del__ raised", "weakref finalizer raised", "atexit callback raised"):
            self.assertIn(what, run.stderr)

    def test_swallowed_interruption_ends_the_process_at_the_hard_deadline(self):
        for name, code in (("swallow_exit_a", 10), ("swallow_exit_b", 11)):
            with self.subTest(name):
                run = self.run_of(name)
                self.assertExited(run, code, f"[runner] unit {code - 9} (team {'AB'[code - 10]})")
                self.assertLess(run.seconds, 30 * matches.SLOW)

    def test_threads_left_running_do_not_stop_the_match(self):
        for name in ("thread_daemon_spinning", "thread_nondaemon_spinning"):
            with self.subTest(name):
                self.assertFinished(self.run_of(name), "A", "core_destroyed", QUIT_AT)

    # Known fault: a bot thread that cannot be stopped (blocked in time.sleep,
    # or swallowing the SystemExit it is sent) makes the runner leave that
    # unit's interpreter alive ("[runner] a bot interpreter still runs threads
    # that cannot be stopped; it is left alive"). run_game still returns its
    # result, but the host process then dies when it exits: "Fatal Python
    # error: Py_EndInterpreter: not the last thread" (daemon threads), or hangs
    # in its exit until the non-daemon thread ends.
    @unittest.expectedFailure
    def test_threads_that_cannot_be_stopped(self):
        for name in UNSTOPPABLE:
            with self.subTest(name):
                self.assertFinished(self.run_of(name), "A", "core_destroyed", QUIT_AT)

    def test_threads_parked_in_the_import_system_never_hang_an_ending(self):
        for host, future in enumerate(_parked):
            with self.subTest(host=host):
                run = future.result()
                self.assertFalse(run.hung, run.describe())
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(len(run.outcomes), PARKED_MATCHES_PER_HOST, run.describe())
                for outcome in run.outcomes:
                    self.assertEqual((outcome["result"]["winner"], outcome["result"]["win_condition"]),
                                     ("A", "core_destroyed"), run.describe())
                self.assertEqual(run.outcomes[-1]["interpreters"], 1, "bot interpreters left alive")
                self.assertNotIn("left alive", run.stderr)
                # SystemExit is never raised into the import system's own
                # code (its weakref callback reports one as ignored).
                self.assertNotIn("_get_module_lock", run.stderr)

    def test_an_import_lock_kept_by_an_ended_thread_is_given_back_at_the_ending(self):
        run = self.run_of("import_lock_kept")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertIn("the import at the end went through", run.stderr)

    def test_spinning_threads_spend_their_own_team_s_time(self):
        run = self.run_of("spinning_threads")
        self.assertFinished(run, "A", "core_destroyed", SPINNING_ROUNDS)
        # The opponent's turns are not cut short by the spinning threads.
        self.assertOpponentTurnsWhole(self.logs_of("spinning_threads", 2)[:-1], SPINNING_ROUNDS - 1)
        # Past the allowance the spinning team's threads are ended: its
        # last turns see only its own runner's thread.
        counts = [int(text.split()[1]) for _, text, _ in self.logs_of("spinning_threads", 1)]
        self.assertEqual(max(counts), 5, counts)
        self.assertEqual(counts[-10:], [1] * 10, counts)
        # About 1 s of thread time (the allowance), 1.5 s of turns and the
        # lock's hand-overs.
        self.assertLess(run.outcome["seconds"], 10 * matches.SLOW, run.describe())

    def test_a_worker_thread_inside_its_own_turns_keeps_working(self):
        run = self.run_of("worker_thread")
        self.assertFinished(run, "A", "core_destroyed", WORKER_ROUNDS)
        self.assertEqual(self.logs_of("worker_thread", 1), [(r, "worked 1\n", False) for r in range(WORKER_ROUNDS)])

    def test_short_workers_do_not_lengthen_their_own_team_s_turns(self):
        run = self.run_of("short_workers_in_own_turn")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertEqual(self.logs_of("short_workers_in_own_turn", 1), [(r, "", True) for r in range(QUIT_AT)])

    def test_threads_that_will_not_end_lose_their_team_the_match(self):
        run = self.run_of("spinning_threads_swallow_exit")
        self.assertIsNotNone(run.result, run.describe())
        self.assertEqual((run.result["winner"], run.result["win_condition"]), ("B", "resigned"), run.describe())
        self.assertEqual(run.result["resign_message"], "its threads ran past their time allowance")
        self.assertLess(run.result["turns"], 999)
        self.assertIn("[runner] team A's threads would not end past their time allowance; the team loses the match",
                      run.stderr)
        # Team B's turns were not cut short either.
        self.assertOpponentTurnsWhole(self.logs_of("spinning_threads_swallow_exit", 2), run.result["turns"])

    def test_fork_and_exec_are_refused(self):
        run = self.run_of("fork_and_exec")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        for r, text, _ in self.logs_of("fork_and_exec", 1):
            # The policy's table refuses them, with the RuntimeError that
            # CPython's own check of a sub-interpreter raises.
            self.assertEqual(text, "fork refused: os.fork is not allowed in bot code: bots may not start processes\n"
                                   "execv refused: os.execv is not allowed in bot code: bots may not start processes\n")

    def test_huge_output_of_one_turn_reaches_the_replay(self):
        run = self.run_of("huge_output")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        logs = self.logs_of("huge_output", 1)
        self.assertEqual([len(text) for _, text, _ in logs], [(32 << 20) + 1, 0, 0])

    def test_one_team_at_its_quota_leaves_the_other_its_share(self):
        run = self.run_of("descriptors_per_team")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertEqual(self.logs_of("descriptors_per_team", 1), [(0, "A refused: 24 team A\n", False),
                                                                    (1, "", False), (2, "", False)])
        self.assertEqual(self.logs_of("descriptors_per_team", 2)[0], (0, "B opened 300\n", False))
        if "memory_per_team" not in _runs:
            self.skipTest("no address-space limit under the sanitizer")
        run = self.run_of("memory_per_team")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        logs = self.logs_of("memory_per_team", 1)
        got, refused = logs[0][1].splitlines()
        self.assertEqual(refused, "A refused small objects")
        self.assertRegex(got, r"^A got \d+ MiB$")
        self.assertTrue(AS_QUOTA_MIB - 48 <= int(got.split()[2]) <= AS_QUOTA_MIB, got)
        self.assertEqual(logs[1:], [(1, "A refused a big block\n", False), (2, "", False)])
        self.assertEqual(self.logs_of("memory_per_team", 2)[0], (0, "B allocated 128 MiB and 200000 objects\n", False))

    def test_threads_are_charged_their_stacks(self):
        run = self.run_of("threads_charged_their_stacks")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertRegex(self.logs_of("threads_charged_their_stacks", 1)[0][1],
                         r"^True starting a thread would take team A past its memory quota of 1024 MiB "
                         r"\(each thread's stack is \d+ MiB\)\n$")

    def test_sys_exit_with_odd_arguments_only_ends_the_turn(self):
        run = self.run_of("exit_odd_arguments")
        self.assertFinished(run, "A", "core_destroyed", EXIT_ARGS_TURNS + 1)
        self.assertEqual(self.logs_of("exit_odd_arguments", 1),
                         [(r, "", True) for r in range(EXIT_ARGS_TURNS + 1)])
        self.assertNotIn("SystemExit", run.stderr)

    def test_sys_exit_before_the_match_is_a_bot_failure(self):
        self.assertExited(self.run_of("exit_at_import"), 10, "Bot A failed to load: SystemExit: 0")
        for name, line in (("exit_in_init", "[runner] unit 1 failed to init: SystemExit: bye"),
                           ("init_error_without_text", "[runner] unit 1 failed to init: ")):
            with self.subTest(name):
                run = self.run_of(name)
                self.assertFinished(run, "B", "core_destroyed", 1)
                lines = stderr_lines(run)
                self.assertEqual(len(lines), 1, run.describe())
                self.assertTrue(lines[0].startswith(line), run.describe())

    def test_sabotaged_output_capture(self):
        run = self.run_of("output_sabotage")
        # Turn 1 closes its buffer (the text is lost), turn 2 breaks io.StringIO,
        # so turn 3 cannot be set up and the core is destroyed.
        self.assertFinished(run, "B", "core_destroyed", 3)
        self.assertEqual(self.logs_of("output_sabotage", 1), [(0, "", False), (1, "second turn\n", False)])
        self.assertIn("[runner] unit 1 turn setup failed: TypeError: ", run.stderr)

    def test_sleep_in_c_code_ends_the_process_at_the_hard_deadline(self):
        run = self.run_of("sleep_in_run")
        self.assertExited(run, 10, "[runner] unit 1 (team A)")
        self.assertLess(run.seconds, 30 * matches.SLOW)

    def test_output_that_is_not_utf8(self):
        run = self.run_of("unencodable_output")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertEqual(self.logs_of("unencodable_output", 1), [(r, "", False) for r in range(QUIT_AT)])

    def test_controller_kept_across_turns_and_after_death(self):
        run = self.run_of("kept_controller")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        self.assertEqual(self.logs_of("kept_controller", 1),
                         [(r, f"kept id 1\nkept round {r}\n", False) for r in range(QUIT_AT)])
        self.assertEqual(self.logs_of("kept_controller", 3),
                         [(1, "builder 3\n", False),
                          (2, "dead hp GameError: Unknown id\ndead can_move False\ndead move GameError: Cannot move\n",
                           False)])
        # The builder's finalizer ran when its interpreter ended, after round 2
        # was counted; the core's at the end of the match.
        self.assertIn("finalizer of unit 3 sees round 3", run.stderr)
        self.assertIn("finalizer of unit 1 sees round 3", run.stderr)
        for refusal in ("Controller was used on a thread other than the one that created it", ": unknown unit\n"):
            self.assertIn(refusal, run.stderr)

    def test_replaced_velim_types_and_other_units(self):
        run = self.run_of("replaced_velim_types")
        self.assertFinished(run, "A", "core_destroyed", QUIT_AT)
        expected = ("players 1\nposition True kind CORE\nGameError Unknown id\n"
                    "Controller refused\nController refused\nController refused\n")
        for unit in (1, 2):
            self.assertEqual(self.logs_of("replaced_velim_types", unit), [(r, expected, False) for r in range(QUIT_AT)])

    def test_keyboard_interrupt_abandons_the_match(self):
        run = self.run_of("keyboard_interrupt")
        self.assertEqual(run.returncode, 0, run.describe())
        abandoned, second = run.outcomes
        self.assertEqual(abandoned["raised"], "KeyboardInterrupt")
        self.assertTrue(abandoned["current_is_main"])
        self.assertFalse(os.path.exists(os.path.join(_tmp.name, "keyboard_interrupt", "match.replay26")))
        self.assertEqual((second["result"]["winner"], second["result"]["turns"]), ("A", QUIT_AT), run.describe())
        self.assertEqual(second["interpreters"], 1)


if __name__ == "__main__":
    unittest.main()
