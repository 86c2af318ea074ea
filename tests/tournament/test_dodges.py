"""Bots that try to decide a match other than by playing it, in a sandboxed
tournament against the starter: each is recorded as having lost every match.

The bots are the dodging bots beside this file (ending or wedging the match
process, forging a result, aiming the wall-clock stop at the opponent,
ending the process from a thread, crashing it after the deciding round) and
every hostile bot of the reliability suite. Nothing any of them writes
reaches the runner's disk but the result and the replay. And the converse:
a match that an outside SIGKILL ends is nobody's, and is played again.
"""

import concurrent.futures
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import fixture

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = [os.path.join(HERE, "dodging_bots"), os.path.join(fixture.SOURCE, "tests", "reliability", "hostile_bots")]
# Bots that end the process only once the match is decided: the result stands as played.
DECIDED_FIRST = {"ends_after_defeat"}
# What a match's folder may hold once it is recorded.
KEPT = {"result.json", "replay.replay26", "replay.replay26.log.json"}


def bots():
    found = []
    for top in FOLDERS:
        if os.path.isdir(top):
            found += [os.path.join(top, d) for d in sorted(os.listdir(top))
                      if os.path.isfile(os.path.join(top, d, "main.py"))]
    return found


class Dodges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not fixture.ensure_packages():
            raise unittest.SkipTest("bubblewrap is not installed and cannot be installed here")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velim-dodges-test-")
        self.addCleanup(self.tmp.cleanup)
        self.map = fixture.make_map(os.path.join(self.tmp.name, "maps"), "flat")

    def tournament(self, bot):
        out = os.path.join(self.tmp.name, os.path.basename(os.path.dirname(bot)) + "-" + os.path.basename(bot))
        # The wall-clock limit ends the bots that stop or sleep; the matches
        # that are played out take a few seconds.
        r = fixture.run_cli(["--bots", "starter", bot, "--maps", self.map, "--seeds", "1", "--out", out,
                             "--timeout", "20000", "--jobs", "2"])
        return r, fixture.rows(os.path.join(out, "results.db")) if r.returncode == 0 else {}

    def test_every_dodging_and_hostile_bot_loses_every_match_to_the_starter(self):
        found = bots()
        self.assertGreaterEqual(len(found), 10)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = dict(zip(found, pool.map(self.tournament, found)))
        for bot, (r, rows) in runs.items():
            name = os.path.basename(bot)
            with self.subTest(bot=name):
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(rows), 2)
                for row in rows.values():
                    starter = "A" if row["bot_a"] == "starter" else "B"
                    self.assertIn(row["status"], ("ok",) if name in DECIDED_FIRST else ("ok", "bot_failed"), row)
                    self.assertEqual(row["winner"], starter, row)
                    if name in DECIDED_FIRST:
                        self.assertIsNotNone(row["replay"], row)  # written before any unit was ended
                out = os.path.join(self.tmp.name, os.path.basename(os.path.dirname(bot)) + "-" + name)
                for folder, dirs, files in os.walk(os.path.join(out, "matches")):
                    if not dirs:
                        self.assertLessEqual(set(files), KEPT, folder)

    def test_a_thread_is_its_interpreters_team_and_ends_the_process_as_that_team(self):
        # The engine with a page of this test's own, unconfined: team A's
        # thread starts threads whenever it runs (in either team's step) and
        # then exits the process.
        from tournament import ending, host_page
        bot = os.path.join(HERE, "dodging_bots", "marks_threads_then_exits", "main.py")
        starter = os.path.join(fixture.SOURCE, "bots", "starter", "main.py")
        child = ("import sys; sys.path.insert(0, sys.argv[1]); import velim_engine; "
                 "velim_engine.run_game(sys.argv[2], sys.argv[3], sys.argv[1], sys.argv[4], replay=sys.argv[5])")
        for a, b, team in ((bot, starter, "A"), (starter, bot, "B")):
            fd = host_page.create()
            self.addCleanup(os.close, fd)
            done = subprocess.run([fixture.PYTHON, "-I", "-S", "-c", child, fixture.ENGINE_ROOT, a, b, self.map,
                                   os.path.join(self.tmp.name, "r.replay26")],
                                  pass_fds=(fd,), env={host_page.VARIABLE: str(fd)}, capture_output=True, timeout=120)
            page = host_page.read(fd)
            with self.subTest(team=team):
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIsNone(page["result"])
                self.assertTrue(page["tracing"])
                self.assertEqual(page["threads"], {"A": team == "A", "B": team == "B"})
                self.assertEqual((page["ended"]["kind"], page["ended"]["by"], page["ended"]["value"]),
                                 ("exit", team, 0))
                self.assertEqual(ending.blame(page, done.returncode)[0], team)

    def test_with_a_page_no_thread_of_the_match_process_signals_or_arms_a_timer(self):
        # The engine's own filter stays with the process: after a match, the
        # host's own calls show what any bot call would get, whatever the
        # policy's table says (in ./velim play it is the only filter).
        from tournament import host_page
        starter = os.path.join(fixture.SOURCE, "bots", "starter", "main.py")
        child = """if True:
            import ctypes, errno, json, os, signal, sys, threading
            sys.path.insert(0, sys.argv[1])
            import velim_engine
            velim_engine.run_game(sys.argv[2], sys.argv[2], sys.argv[1], sys.argv[3], replay=sys.argv[4])
            libc = ctypes.CDLL(None, use_errno=True)
            def refused(call):
                try:
                    call()
                except OSError as e:
                    return e.errno == errno.EPERM
                return False
            limit = (ctypes.c_long * 2)(1, 1)
            report = {
                "kill": refused(lambda: os.kill(os.getpid(), 0)),
                "raise_signal": refused(lambda: signal.raise_signal(signal.SIGUSR1)),
                "pthread_kill": refused(lambda: signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)),
                "setitimer": refused(lambda: signal.setitimer(signal.ITIMER_REAL, 0.2)),
                "set_limit": libc.prlimit64(0, 0, limit, None) == -1 and ctypes.get_errno() == errno.EPERM,
                "get_limit": libc.prlimit64(0, 0, None, limit) == 0,
                "thread": (threading.Thread(target=int).start(), True)[1],
            }
            print(json.dumps(report))
        """
        fd = host_page.create()
        self.addCleanup(os.close, fd)
        done = subprocess.run([fixture.PYTHON, "-I", "-S", "-c", child, fixture.ENGINE_ROOT, starter, self.map,
                               os.path.join(self.tmp.name, "r.replay26")],
                              pass_fds=(fd,), env={host_page.VARIABLE: str(fd)}, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(report, {name: True for name in report})
        self.assertEqual(host_page.read(fd)["ended"], {"kind": "exit", "by": "engine", "value": 0, "step": None,
                                                       "ns": host_page.read(fd)["ended"]["ns"]})

    def test_a_match_killed_from_outside_is_nobodys_and_played_again(self):
        # A slow but honest bot: its first turn takes a while, and the match
        # process is killed then, as the kernel or an operator would.
        slow = fixture.make_bot(os.path.join(self.tmp.name, "bots"), "slow", fixture.resigning_bot(None, sleep=4.0))
        out = os.path.join(self.tmp.name, "killed")
        args = ["--bots", "starter", slow, "--maps", self.map, "--seeds", "1", "--out", out, "--timeout", "60000",
                "--jobs", "2"]
        runner = subprocess.Popen(fixture.cli_command(args), env=fixture.cli_env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        killed = set()
        deadline = time.monotonic() + 60
        while len(killed) < 2 and time.monotonic() < deadline and runner.poll() is None:
            # This test's own match processes only (its slow bot's folder is on their command line).
            for pid in fixture.processes_mentioning(slow):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        words = f.read().split(b"\0")
                except OSError:
                    continue
                mine = pid not in killed and b"bwrap" not in words[0] and any(w.endswith(b"match_job.py") for w in words)
                if mine:  # the match process itself, inside its sandbox
                    time.sleep(1.0)  # into the slow bot's first turn
                    try:
                        os.kill(pid, signal.SIGKILL)
                        killed.add(pid)
                    except ProcessLookupError:
                        pass
            time.sleep(0.05)
        _, errors = runner.communicate(timeout=120)
        self.assertEqual(runner.returncode, 0, errors)
        self.assertEqual(len(killed), 2)
        rows = fixture.rows(os.path.join(out, "results.db"))
        self.assertEqual(len(rows), 2)
        for row in rows.values():
            self.assertEqual((row["status"], row["winner"]), ("crashed", None), row)
            self.assertRegex(row["win_condition"], r"^the match process died of SIGKILL after [0-9.]+ s, in team "
                                                   r"[AB]'s step \(no bot code can send it: played again by "
                                                   r"--retry-failed\)$")
        r = fixture.run_cli(["--retry-failed", *args])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(os.path.join(out, "results.db"))
        for row in rows.values():
            starter = "A" if row["bot_a"] == "starter" else "B"
            self.assertEqual((row["status"], row["winner"]), ("ok", starter), row)


if __name__ == "__main__":
    unittest.main()
