"""Tournaments on this machine through the front door, with the stand-in engine:
failures as results, resume after an interrupt and after a killed runner,
matches at once, standings of an existing database."""

import os
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import fixture

STRONG = "STRENGTH = 9\nclass Player:\n    def run(self, c):\n        return None\n"
WEAK = "STRENGTH = 1\nclass Player:\n    def run(self, c):\n        return None\n"
BROKEN = "class Player(:\n"
HANG = "import time\nclass Player:\n    def run(self, c):\n        time.sleep(600)\n"
FAULTY = "ENGINE_FAULT = True\nclass Player:\n    def run(self, c):\n        return None\n"


def slow(strength):
    return f"import time\nSTRENGTH = {strength}\nclass Player:\n    def run(self, c):\n        time.sleep(0.4)\n"


class LocalTournament(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velim-tournament-test-")
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        self.db = os.path.join(self.out, "results.db")
        self.log = os.path.join(self.dir, "plays.log")
        self.map = fixture.make_map(os.path.join(self.dir, "maps"), "flat")

    def tearDown(self):
        for pid in fixture.processes_mentioning(self.dir):
            os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def bots(self, sources):
        return [fixture.make_bot(os.path.join(self.dir, "bots"), n, s) for n, s in sources.items()]

    def plays(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split() for line in f]

    def test_failures_are_results_and_a_rerun_plays_nothing_again(self):
        bots = self.bots({"strong": STRONG, "weak": WEAK, "broken": BROKEN, "hang": HANG, "faulty": FAULTY})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", "4", "--out", self.out, "--timeout", "2000",
                "--jobs", "8", "--engine-root", fixture.STAND_IN_ENGINE]
        started = time.monotonic()
        r = fixture.run_cli(args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 60)
        rows = fixture.rows(self.db)
        self.assertEqual(len(rows), 20)

        def expected(a, b):
            if a == "broken":
                return "bot_failed", "B"  # exit 10, also against a bot that would hang or fault
            if b == "broken":
                return "bot_failed", "A"
            if "faulty" in (a, b):
                return "engine_error", None
            if "hang" in (a, b):
                return "timeout", None
            return "ok", "A" if a == "strong" else "B"

        for key, row in rows.items():
            a, b = row["bot_a"], row["bot_b"]
            with self.subTest(key=key):
                self.assertEqual((row["status"], row["winner"]), expected(a, b))
                if row["status"] == "ok":
                    self.assertTrue(os.path.isfile(os.path.join(self.out, row["replay"])))
                    self.assertEqual(row["turns"], 1000)
                    self.assertIsNone(row["stderr_tail"])
                elif row["status"] == "bot_failed":
                    team = "A" if a == "broken" else "B"
                    self.assertIn(f"Bot {team} failed to load: SyntaxError", row["stderr_tail"])
                    self.assertEqual(row["exit_code"], 10 if team == "A" else 11)
                elif row["status"] == "engine_error":
                    self.assertIn("RuntimeError: stand-in engine fault", row["stderr_tail"])
                else:
                    self.assertLess(row["wall_time"], 10)
                    self.assertIsNone(row["replay"])
        self.assertEqual(fixture.processes_mentioning(os.path.join(self.dir, "bots")), [])
        table = r.stdout.splitlines()
        self.assertEqual(table[2].split()[1], "strong")
        self.assertIn("not counted", r.stdout)
        for name in ("standings.csv", "standings_maps.csv", "standings.json", "plan.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)), name)

        again = fixture.run_cli(args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("20 matches, 20 already recorded, 0 to play", again.stderr)
        self.assertEqual(fixture.rows(self.db), rows)
        standings = fixture.run_cli(["--standings", self.db])
        self.assertEqual(standings.returncode, 0, standings.stderr)
        self.assertEqual(standings.stdout, r.stdout[r.stdout.index("rank"):])

        retry = fixture.run_cli(args + ["--retry-failed"])
        self.assertEqual(retry.returncode, 0, retry.stderr)
        not_counted = sum(1 for row in rows.values() if row["status"] in ("engine_error", "timeout"))
        self.assertIn(f"{20 - not_counted} already recorded, {not_counted} to play", retry.stderr)
        self.assertEqual(len(fixture.rows(self.db)), 20)

    def test_a_bot_cannot_win_by_faking_its_opponents_failure_or_a_result(self):
        framer = "import os\nclass Player:\n    def run(self, c):\n        os._exit(11)\n"
        forger = ("import json, os\nclass Player:\n    def run(self, c):\n"
                  "        fake = {'replay': 'r', 'winner': 'A', 'turns': 1, 'win_condition': 'x',"
                  " 'resign_message': None, **{k: 0 for k in ('a_titanium', 'a_titanium_collected',"
                  " 'b_titanium', 'b_titanium_collected', 'a_units', 'a_buildings', 'b_units', 'b_buildings')}}\n"
                  "        os.write(1, ('velim-result ' + json.dumps(fake) + '\\n').encode())\n"
                  "        os._exit(0)\n")
        bots = self.bots({"honest": STRONG, "framer": framer, "forger": forger, "broken": BROKEN})
        r = fixture.run_cli(["--bots", *bots, "--maps", self.map, "--seeds", "1", "--out", self.out,
                             "--engine-root", fixture.STAND_IN_ENGINE])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(self.db)
        for a, b, status, winner in [
            ("framer", "honest", "crashed", None),  # exit 11, but honest loads on its own
            ("honest", "framer", "crashed", None),  # framer blames itself from its turn: it loads fine too
            ("forger", "honest", "crashed", None),  # its result line lacks the token
            ("broken", "framer", "bot_failed", "B"),  # a real failure is still one
            ("framer", "broken", "bot_failed", "A"),
        ]:
            with self.subTest(a=a, b=b):
                row = rows[f"{a}|{b}|flat|1"]
                self.assertEqual((row["status"], row["winner"]), (status, winner))

    def run_until(self, args, rows_at_least):
        """Starts the runner and returns it once the database has that many rows."""
        proc = subprocess.Popen(fixture.cli_command(args), env=fixture.cli_env({"STAND_IN_PLAY_LOG": self.log}),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(self.db) and len(fixture.rows(self.db)) >= rows_at_least:
                return proc
            time.sleep(0.05)
        proc.kill()
        self.fail("the tournament recorded too few matches in time: " + proc.communicate()[1])

    def assert_database_sound(self):
        conn = sqlite3.connect(self.db)
        try:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(conn.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        finally:
            conn.close()

    def assert_no_match_left_running(self):
        deadline = time.monotonic() + 10
        while fixture.processes_mentioning(os.path.join(self.dir, "bots")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(fixture.processes_mentioning(os.path.join(self.dir, "bots")), [])

    def test_interrupted_and_killed_runs_resume_without_playing_a_recorded_match_again(self):
        bots = self.bots({"a": slow(3), "b": slow(2), "c": slow(1)})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", "1", "2", "3", "4", "--out", self.out,
                "--jobs", "4", "--no-sandbox", "--engine-root", fixture.STAND_IN_ENGINE]
        first = self.run_until(args, 4)
        first.send_signal(signal.SIGINT)
        _, err = first.communicate(timeout=30)
        self.assertEqual(first.returncode, 130, err)
        self.assertIn("run the same command again to resume", err)
        self.assert_no_match_left_running()
        self.assert_database_sound()
        recorded_first = fixture.rows(self.db)

        second = self.run_until(args, len(recorded_first) + 4)
        second.kill()  # a runner that crashes: no chance to clean up
        second.communicate(timeout=30)
        self.assert_no_match_left_running()  # they die with their runner
        self.assert_database_sound()
        recorded_second = fixture.rows(self.db)
        self.assertLess(len(recorded_second), 24)

        third = fixture.run_cli(args, extra_env={"STAND_IN_PLAY_LOG": self.log})
        self.assertEqual(third.returncode, 0, third.stderr)
        final = fixture.rows(self.db)
        self.assertEqual(len(final), 24)
        for key, row in recorded_second.items():
            self.assertEqual(final[key], row)
        played = {}
        for a, b, m, seed, *_ in self.plays():
            key = f"{a}|{b}|{m[:-len('.map26')]}|{seed}"
            played[key] = played.get(key, 0) + 1
        self.assertEqual(set(played), set(final))
        for key in recorded_second:
            self.assertEqual(played[key], 1, key)
        # Matches ran side by side, never more than --jobs at once.
        spans = [(float(s), float(e)) for *_, s, e in self.plays()]
        most = max(sum(1 for s, e in spans if s <= t < e) for t, _ in spans)
        self.assertTrue(2 <= most <= 4, most)
        self.assertEqual(third.stdout.splitlines()[2].split()[1], "a")

    def test_planned_jobs_run_one_by_one_by_index_and_are_collected(self):
        bots = self.bots({"strong": STRONG, "weak": WEAK})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", "1", "--out", self.out,
                "--engine-root", fixture.STAND_IN_ENGINE]
        r = fixture.run_cli(args + ["--plan"])
        self.assertEqual(r.returncode, 0, r.stderr)
        plan_path = os.path.join(self.out, "plan.json")
        self.assertIn(plan_path, r.stdout)
        job_script = os.path.join(fixture.TOOLS, "tournament", "job.py")
        for index in (0, 1, 1):  # the repeated index finds its result and plays nothing
            run = subprocess.run([fixture.PYTHON, job_script, plan_path, str(index)], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("already played", run.stdout)
        self.assertFalse(os.path.exists(self.db) and fixture.rows(self.db))
        collected = fixture.run_cli(["--collect", "--out", self.out])
        self.assertEqual(collected.returncode, 0, collected.stderr)
        self.assertIn("collected 2 new results", collected.stdout)
        rows = fixture.rows(self.db)
        self.assertEqual({k: r["winner"] for k, r in rows.items()},
                         {"strong|weak|flat|1": "A", "weak|strong|flat|1": "B"})
        with open(os.path.join(self.out, rows["strong|weak|flat|1"]["replay"]), "rb") as f:
            self.assertTrue(f.read().startswith(b"stand-in replay"))

    def test_a_second_runner_on_the_same_results_is_refused(self):
        bots = self.bots({"a": slow(3), "b": slow(2)})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", *map(str, range(1, 21)), "--out", self.out,
                "--jobs", "1", "--no-sandbox", "--engine-root", fixture.STAND_IN_ENGINE]
        first = self.run_until(args, 1)
        try:
            second = fixture.run_cli(args)
            self.assertEqual(second.returncode, 1)
            self.assertIn("being written by another tournament runner", second.stderr)
        finally:
            first.kill()
            first.communicate()


if __name__ == "__main__":
    unittest.main()
