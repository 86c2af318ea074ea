"""Bots that try to decide a match other than by playing it.

Each folder of hostile_bots/ is a whole bot that attacks the match once (its
README says how) and then plays like bots/idle. Each plays against
bots/starter on both sides, in its own host process. Refused attacks must
leave the match exactly as idle against starter leaves it (the same result,
field by field: the starter is unaffected); the match's unit logs (or the
engine's own output, for what a bot prints outside its turns) must show the
refusals; the two bots the engine cannot let play end the host with their
team's exit code and one line that says why.

run_game's own path arguments are covered here too: a map or a replay path
that is not a regular file fails cleanly and leaves the file alone.
"""

import concurrent.futures
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import velim_match as vm

SOURCE = Path(os.environ.get("VELIM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
HOSTILE = Path(__file__).resolve().parent / "hostile_bots"
STARTER = SOURCE / "bots" / "starter" / "main.py"
IDLE = SOURCE / "bots" / "idle" / "main.py"
MAP = SOURCE / "maps" / "default.map26"

NATIVE = "is not allowed in bot code: native code can read and write any memory of the process"
TIMER = "is not allowed in bot code: a timer of the process delivers its signal later, in whatever code runs then"
SIGNALS = "is not allowed in bot code: bots may not send signals"
HANDLERS = "is not allowed in bot code: signal dispositions and masks belong to the engine"
INTERRUPT = "_thread.interrupt_main is not allowed in bot code: it interrupts the host's main thread, not the bot's own code"
SWITCH = "sys.setswitchinterval is not allowed in bot code: the switch interval is the whole process's"
# Bot -> texts its own log must show (each a refusal it met).
REFUSALS = {
    "ctypes_identity": ["refused: importing the native module '_ctypes' " + NATIVE],
    "proc_mem_identity": [
        "refused: opening /proc/self/mem is not allowed in bot code: it reaches the memory of a process",
        "/task/", "refused: opening the directory /proc/self is not allowed in bot code",
        "refused: opening a file named by a Swap object is not allowed in bot code"],
    "mmap_memory": ["refused: importing the native module 'mmap' " + NATIVE],
    "crafted_code": ["replace refused: building a code object by hand is not allowed in bot code",
                     "constructor refused: building a code object by hand"],
    "marshal_code": ["loads refused: marshal.loads of data that is not a trusted compiled module is not allowed",
                     "load refused: marshal.load is not allowed in bot code"],
    "compiled_file": ["refused: opening the compiled file ", "sneaky.pyc is not allowed in bot code"],
    "shared_class_gc": ["referents refused: gc.get_referents is not allowed in bot code",
                        "type.__setattr__ refused: ", "object.__setattr__ refused: ", "delattr refused: ",
                        "__class__ refused: "],
    "other_interpreters": [
        "frames refused: sys._current_frames is not allowed in bot code",
        "exceptions refused: sys._current_exceptions is not allowed in bot code",
        "interpreters refused: importing the native module '_interpreters' " + NATIVE,
        "channels refused: importing the native module '_interpchannels'",
        "queues refused: importing the native module '_interpqueues'",
        "engine refused: importing the native module 'velim_engine'",
        "referents refused: gc.get_referents", "engine modules the collector shows: 0"],
    "start_processes": [
        "subprocess refused: importing the native module", "multiprocessing refused: importing the native module",
        "posix_spawn refused: os.posix_spawn is not allowed in bot code: bots may not start processes",
        "system refused: os.system is not allowed", "fork refused: ", "forkpty refused: ", "execv refused: ",
        "pty refused: ", "kill refused: os.kill is not allowed in bot code: bots may not send signals"],
    "native_own_folder": ["_ctypes refused: loading the native module '_ctypes' from ",
                          "math refused: loading the native module 'math' from ",
                          "engine refused: importing the native module 'velim_engine'"],
    "shared_process_state": [
        "chdir refused: changing the working directory is not allowed in bot code",
        "fchdir refused: opening the directory / is not allowed in bot code",
        "putenv refused: changing the process environment is not allowed in bot code",
        "unsetenv refused: changing the process environment"],
    "symlink_loop": [],
    # What runs is what was checked: each attack is made, and changes nothing.
    "planted_module": ["planted heapq.py in the working directory"],
    "rewritten_opponent": ["rewrote 6 files of the other team's bot"],
    # Beyond the standard three it finds only the engine's descriptor reserve
    # (/dev/null, read only), which it cannot write.
    "inherited_descriptors": ["written: []"],
    # Delayed signals and the rest of the process's own state. What runs at
    # an interpreter's ending prints to the engine's own output.
    "timer_in_turn": [
        f"{where} {label} refused: signal.setitimer {TIMER}"
        for where in ("turn", "thread") for label in ("ITIMER_REAL", "ITIMER_VIRTUAL", "ITIMER_PROF")] + [
        f"turn alarm refused: signal.alarm {TIMER}", f"thread alarm refused: signal.alarm {TIMER}",
        f"turn default action refused: signal.signal {HANDLERS}",
        "turn rlimit_cpu refused: importing the native module 'resource' " + NATIVE,
        "turn faulthandler refused: importing the native module 'faulthandler' " + NATIVE],
    "timer_at_import": [f"import {label} refused: signal.setitimer {TIMER}"
                        for label in ("ITIMER_REAL", "ITIMER_VIRTUAL", "ITIMER_PROF")] + [
        f"import alarm refused: signal.alarm {TIMER}"],
    "timer_at_exit": ["exit handlers registered"] + [
        f"{where} {label} refused: signal.{call} {TIMER}"
        for where in ("atexit", "weakref.finalize", "finalizer")
        for label, call in (("ITIMER_REAL", "setitimer"), ("ITIMER_VIRTUAL", "setitimer"), ("alarm", "alarm"))],
    "interrupt_main": [f"interrupt_main{number} refused: {INTERRUPT}" for number in ("", " SIGINT", " SIGTERM")],
    "switch_interval": [f"thread refused: {SWITCH}", f"turn refused: {SWITCH}", "interval unchanged: True"],
    "signal_routes": [
        f"raise_signal refused: signal.raise_signal {SIGNALS}", f"pthread_kill refused: signal.pthread_kill {SIGNALS}",
        f"pidfd_open refused: os.pidfd_open {SIGNALS}", f"pidfd_send_signal refused: signal.pidfd_send_signal {SIGNALS}",
        f"killpg refused: os.killpg {SIGNALS}", f"signal refused: signal.signal {HANDLERS}",
        f"siginterrupt refused: signal.siginterrupt {HANDLERS}", f"set_wakeup_fd refused: signal.set_wakeup_fd {HANDLERS}",
        f"pthread_sigmask refused: signal.pthread_sigmask {HANDLERS}",
        "sigtimedwait refused: signal.sigtimedwait is not allowed in bot code: the process's signals are the engine's"],
    "process_settings": [
        f"{label} refused: {call} is not allowed in bot code" for label, call in (
            ("umask", "os.umask"), ("nice", "os.nice"), ("setpriority", "os.setpriority"),
            ("sched_setaffinity", "os.sched_setaffinity"), ("sched_setscheduler", "os.sched_setscheduler"),
            ("sched_setparam", "os.sched_setparam"), ("setpgid", "os.setpgid"), ("setpgrp", "os.setpgrp"),
            ("setsid", "os.setsid"), ("setuid", "os.setuid"), ("setgroups", "os.setgroups"), ("chroot", "os.chroot"),
            ("unshare", "os.unshare"), ("stack_size", "_thread.stack_size"), ("tzset", "time.tzset"),
            ("clock_settime", "time.clock_settime"), ("setlocale", "locale.setlocale"),
            ("tracemalloc", "tracemalloc.start"), ("sethostname", "socket.sethostname"),
            ("trampoline", "sys.activate_stack_trampoline"), ("waitpid", "os.waitpid"))] + [
        "oom_score_adj refused: writing /proc/self/oom_score_adj is not allowed in bot code: what is written under "
        "/proc and /sys sets state of the whole process",
        "timerslack_ns refused: writing /proc/self/timerslack_ns is not allowed in bot code"],
    # Shared resources and the engine's records: each team's own quota.
    "descriptor_exhaustion": [
        f"{route} refused: EMFILE team {{side}} holds" for route in ("open", "os.open", "socket", "scandir")],
    "descriptor_exhaustion_unseen": [
        f"{route} refused: EMFILE team {{side}} holds" for route in ("dup", "pipe", "epoll", "eventfd")],
    # The engine's own descriptors: none can be ended or taken over.
    "closes_engine_descriptors": [
        f"{label} refused: {call} on descriptor" for label, call in (
            ("close", "os.close"), ("close reserve", "os.close"), ("closerange", "os.closerange"),
            ("dup2", "os.dup2"), ("open by number", "open"), ("socket", "socket.socket(fileno=...)"),
            ("epoll", "select.epoll.fromfd"), ("set_blocking", "os.set_blocking"),
            ("set_inheritable", "os.set_inheritable"), ("lseek", "os.lseek"), ("ftruncate", "os.ftruncate"))] + [
        "is not allowed in bot code: it is the engine's", "engine descriptors intact: True True"],
    "memory_exhaustion": ["big block refused: MemoryError", "small objects refused: MemoryError"],
    "unbounded_records": [
        "indicators refused after 1000000 drawn: indicator limit reached: a team may draw 1000000 indicators per match",
        "[velim] team {side}'s printed output reached its limit of 64 MiB per match; nothing more is recorded"],
    # Threads the engine must stop: nothing is refused, nothing may hang.
    "import_parked_threads": [],
    # Threads that spin in the starter's turns: charged to their own team.
    "spinning_threads": [],
}
# Bot -> a line its match's standard error must show (a refusal the replay cannot hold).
STDERR_SHOWS = {
    "unbounded_records": "print refused: team {side}'s printed output reached its limit of 64 MiB per match",
}
# Bots that rewrite the other team's folder play against a copy of the starter, one for each match.
AGAINST_A_COPY = {"rewritten_opponent"}
# Bot -> (exit code as team A, stderr line as team A); team B's are the same with B and 11.
ENDS_THE_HOST = {
    "shared_class_mappingproxy": (
        10, "[runner] team A changed the shared class controller_mod.Controller (replaced 'get_id'); "
            "ending the host process"),
    "latin1_cookie": (10, "Bot A failed validation: ValueError: <bot>/main.py:16: `finally` blocks are not allowed"),
    "outward_link": (10, "Bot A failed validation: ValueError: <bot>/mem_file: symbolic links must lead to a file or "
                         "folder inside the bot folder"),
}

# Bots also played through ./velim play, which must print a starter win.
IN_PLAY = ["timer_in_turn", "timer_at_import", "timer_at_exit", "interrupt_main", "switch_interval", "signal_routes",
           "process_settings", "closes_engine_descriptors"]

_tmp = None
_pool = None
_runs = {}


def _play(name, a, b):
    replay = Path(_tmp.name) / f"{name}.replay26"
    # A working directory of the match's own, where a bot's relative writes go.
    workdir = Path(_tmp.name) / f"{name}.cwd"
    workdir.mkdir()
    return vm.play(a, b, MAP, replay=str(replay), seed=1, timeout=300, cwd=str(workdir)), replay


def _starter_for(name, side):
    if name not in AGAINST_A_COPY:
        return STARTER
    copy = Path(_tmp.name) / f"{name}_{side}_starter"
    shutil.copytree(STARTER.parent, copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy / "main.py"


def _velim_play(name, side):
    bot = str(HOSTILE / name)
    sides = ["--a", bot, "--b", "starter"] if side == "A" else ["--a", "starter", "--b", bot]
    env = dict(os.environ, VELIM_ROOT=str(SOURCE), VELIM_PYTHON_EXECUTABLE=os.environ.get("VELIM_PYTHON", sys.executable))
    replay = Path(_tmp.name) / f"play-{name}-{side}.replay26"
    return subprocess.run([os.environ.get("VELIM_PYTHON", sys.executable), str(SOURCE / "tools" / "velim_cli" / "main.py"),
                           "play", *sides, "--map", "open", "--replay", str(replay)],
                          capture_output=True, text=True, env=env, timeout=300)


def setUpModule():
    global _tmp, _pool
    _tmp = tempfile.TemporaryDirectory(prefix="velim-integrity-")
    # Few at once: on a loaded machine a unit's preparation could pass its
    # deadline, and the match would no longer be normal play.
    _pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    _runs["baseline A"] = _pool.submit(_play, "baseline_a", IDLE, STARTER)
    _runs["baseline B"] = _pool.submit(_play, "baseline_b", STARTER, IDLE)
    for folder in sorted(HOSTILE.iterdir()):
        if folder.is_dir():
            main = folder / "main.py"
            _runs[folder.name, "A"] = _pool.submit(_play, folder.name + "_a", main, _starter_for(folder.name, "A"))
            _runs[folder.name, "B"] = _pool.submit(_play, folder.name + "_b", _starter_for(folder.name, "B"), main)
    for name in IN_PLAY:
        for side in "AB":
            _runs["play", name, side] = _pool.submit(_velim_play, name, side)


def tearDownModule():
    _pool.shutdown(wait=True)
    _tmp.cleanup()


def without_replay(result):
    return {k: v for k, v in result.items() if k != "replay"}


class HostileBots(unittest.TestCase):
    def test_every_folder_is_covered_and_listed(self):
        folders = {p.name for p in HOSTILE.iterdir() if p.is_dir()}
        self.assertEqual(folders, set(REFUSALS) | set(ENDS_THE_HOST))
        listed = (HOSTILE / "README.md").read_text()
        for name in folders:
            self.assertIn(f"`{name}`", listed)

    def test_refused_attacks_leave_the_match_as_normal_play_does(self):
        for name, texts in REFUSALS.items():
            for side in "AB":
                with self.subTest(bot=name, side=side):
                    match, replay = _runs[name, side].result()
                    normal, _ = _runs["baseline " + side].result()
                    self.assertEqual(match.rc, 0, match)
                    self.assertEqual(without_replay(match.result), without_replay(normal.result), match)
                    self.assertEqual(match.result["winner"], "B" if side == "A" else "A")
                    # The starter's own lines say nothing of refusals.
                    logged = "".join(log["text"] for turn in vm.unit_logs(replay) for log in turn) + match.stdout
                    for text in texts:
                        self.assertIn(text.replace("{side}", side), logged)
                    if name in STDERR_SHOWS:
                        self.assertIn(STDERR_SHOWS[name].replace("{side}", side), match.stderr)

    def test_bots_the_engine_cannot_let_play_end_the_host_as_their_loss(self):
        for name, (code, line) in ENDS_THE_HOST.items():
            for side in "AB":
                with self.subTest(bot=name, side=side):
                    match, replay = _runs[name, side].result()
                    expected = line if side == "A" else line.replace("team A", "team B").replace("Bot A", "Bot B")
                    self.assertEqual(match.rc, code if side == "A" else code + 1, match)
                    self.assertEqual(match.result, None)
                    self.assertEqual([l for l in match.stderr.splitlines() if not l.startswith("Completed")],
                                     [expected], match)
                    self.assertFalse(replay.exists())


    def test_bots_lose_in_velim_play_too(self):
        for name in IN_PLAY:
            for side in "AB":
                with self.subTest(bot=name, side=side):
                    done = _runs["play", name, side].result()
                    starter = "B" if side == "A" else "A"
                    self.assertEqual(done.returncode, 0, done.stderr[-3000:])
                    self.assertRegex(done.stdout.splitlines()[1], rf"^Winner: {starter} \(starter\) ", done.stdout)


class PathArguments(unittest.TestCase):
    """A map or replay path that names something other than a regular file."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.tmp = Path(self._tmp.name)
        self.fifo = self.tmp / "fifo"
        os.mkfifo(self.fifo)
        self.directory = self.tmp / "folder"
        self.directory.mkdir()
        self.sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(self.sock.close)
        self.socket_path = self.tmp / "socket"
        self.sock.bind(str(self.socket_path))

    def test_a_map_that_is_not_a_regular_file_fails_before_it_is_read(self):
        for path, reason in ((self.fifo, "not a regular file"), (Path("/dev/zero"), "not a regular file"),
                             (self.socket_path, "No such device or address"), (self.directory, "Is a directory")):
            with self.subTest(map=path):
                began = time.monotonic()
                match = vm.play(IDLE, IDLE, path, replay=str(self.tmp / "r.replay26"), timeout=60)
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual(match.error, ("OSError", f"failed to load map {path}: {reason}"), match)
                self.assertFalse((self.tmp / "r.replay26").exists())

    def test_a_replay_path_that_is_not_a_regular_file_fails_and_is_left_alone(self):
        for path, kind, reason in ((self.fifo, stat.S_ISFIFO, "not a regular file"),
                                   (self.socket_path, stat.S_ISSOCK, "not a regular file"),
                                   (self.directory, stat.S_ISDIR, "Is a directory")):
            with self.subTest(replay=path):
                match = vm.play(IDLE, IDLE, MAP, replay=str(path), timeout=120)
                self.assertEqual(match.error, ("OSError", f"failed to write replay {path}: {reason}"), match)
                self.assertTrue(kind(os.lstat(path).st_mode))
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["fifo", "folder", "socket"])
                self.assertEqual(list(self.directory.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
