"""Tournaments on this machine through the front door, with real matches:
failures as results, no winning by faking a failure or a result, resume after an
interrupt and after a killed runner, matches at once, planned jobs run one by
one, standings of an existing database."""

import os
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import fixture

BROKEN = "class Player(:\n"
HANG = "import time\nclass Player:\n    def run(self, c):\n        time.sleep(600)\n"
FRAMER = "import os\nclass Player:\n    def run(self, c):\n        os._exit(11)\n"
FORGER = """\
import json, os
class Player:
    def run(self, c):
        keys = ('a_titanium', 'a_titanium_collected', 'b_titanium', 'b_titanium_collected',
                'a_units', 'a_buildings', 'b_units', 'b_buildings')
        fake = dict(replay='r', winner=str(c.get_team()).split('.')[-1], turns=1, win_condition='x',
                    resign_message=None, **{k: 0 for k in keys})
        os.write(1, ('velim-result ' + json.dumps(fake) + '\\n').encode())
        os._exit(0)
"""

# Logs its match folder (the process's working directory) and the time span
# of a pause on its core's first turn, then plays like resigning_bot(after).
LOGGING = """\
import os, time
LOG = {log!r}
class Player:
    def __init__(self):
        self.turns = 0
    def run(self, c):
        if self.turns == 0:
            start = time.time()
            time.sleep(0.3)
            with open(LOG, "a") as f:
                f.write(os.getcwd() + " " + str(start) + " " + str(time.time()) + "\\n")
        if self.turns == {after!r}:
            c.resign("done")
        self.turns += 1
"""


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

    def test_failures_are_results_and_a_rerun_plays_nothing_again(self):
        bots = self.bots({"strong": fixture.resigning_bot(None), "weak": fixture.resigning_bot(0),
                          "broken": BROKEN, "hang": HANG})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", "4", "--out", self.out, "--timeout", "3000",
                "--jobs", "8"]
        started = time.monotonic()
        r = fixture.run_cli(args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 60)
        rows = fixture.rows(self.db)
        self.assertEqual(len(rows), 12)

        def expected(a, b):
            if a == "broken":
                return "bot_failed", "B"  # exit 10: checked before the map, whatever the opponent
            if b == "broken":
                return "bot_failed", "A"
            if "hang" in (a, b):
                return "bot_failed", "B" if a == "hang" else "A"  # its steps used the clock up to the limit
            return "ok", "A" if a == "strong" else "B"

        for key, row in rows.items():
            a, b = row["bot_a"], row["bot_b"]
            with self.subTest(key=key):
                self.assertEqual((row["status"], row["winner"]), expected(a, b))
                if row["status"] == "ok":
                    self.assertTrue(os.path.isfile(os.path.join(self.out, row["replay"])))
                    self.assertEqual((row["win_condition"], row["turns"]), ("resigned", 1))
                    self.assertIsNone(row["stderr_tail"])
                elif "hang" in (a, b) and "broken" not in (a, b):
                    team = "A" if a == "hang" else "B"
                    # Its steps used the clock, whoever ran at the stop.
                    self.assertRegex(row["win_condition"], rf"^bot {team} ended the match: its steps used [0-9.]+ s "
                                                           r"of the match's [0-9.]+ s when the match ran over its "
                                                           r"wall-clock limit$")
                    self.assertLess(row["wall_time"], 10)
                    self.assertIsNone(row["replay"])
                else:
                    team = "A" if a == "broken" else "B"
                    self.assertIn(f"Bot {team} failed validation: SyntaxError", row["stderr_tail"])
                    self.assertEqual(row["exit_code"], 10 if team == "A" else 11)
        self.assertEqual(fixture.processes_mentioning(os.path.join(self.dir, "bots")), [])
        # Nothing is written into the bots' folders: units run what the source check read, no bytecode of them.
        for bot in bots:
            self.assertEqual(os.listdir(bot), ["main.py"], bot)
        table = r.stdout.splitlines()
        self.assertEqual(table[2].split()[1], "strong")
        self.assertIn("12 matches recorded\n", r.stdout)
        for name in ("standings.csv", "standings_maps.csv", "standings.json", "plan.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)), name)

        again = fixture.run_cli(args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("12 matches, 12 already recorded, 0 to play", again.stderr)
        self.assertEqual(fixture.rows(self.db), rows)
        standings = fixture.run_cli(["--standings", self.db])
        self.assertEqual(standings.returncode, 0, standings.stderr)
        self.assertEqual(standings.stdout, r.stdout[r.stdout.index("rank"):])

    def test_maps_in_every_form_play_has_and_a_map_that_cannot_be_read_is_refused_first(self):
        bots = self.bots({"strong": fixture.resigning_bot(None), "weak": fixture.resigning_bot(0)})
        text_map = os.path.join(self.dir, "maps", "drawn.txt")
        with open(text_map, "w", encoding="utf-8") as f:
            f.write("A.....\n......\n......\n......\n....B.\n......\n")
        walled = os.path.join(self.dir, "maps", "walled.txt")
        with open(walled, "w", encoding="utf-8") as f:
            f.write("A.#...\n..#...\n..#...\n..#...\n..#.B.\n..#...\n")
        corrupt = fixture.make_map(os.path.join(self.dir, "maps"), "corrupt", b"\xff\xff\xff not a map")
        for maps, words in [([self.map, corrupt], f"map corrupt ({corrupt}) could not be read: "),
                            ([walled], f"map walled ({walled}) cannot be played: "),
                            ([os.path.join(self.dir, "maps", "none.txt")], "no map")]:
            with self.subTest(maps=maps):
                refused = fixture.run_cli(["--bots", *bots, "--maps", *maps, "--out", self.out])
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertIn(words, refused.stderr)
                self.assertFalse(os.path.exists(self.db), "a match was played")

        played = fixture.run_cli(["--bots", *bots, "--maps", text_map, "--out", self.out])
        self.assertEqual(played.returncode, 0, played.stderr)
        rows = fixture.rows(self.db)
        self.assertEqual(sorted(rows), ["strong|weak|drawn|1", "weak|strong|drawn|1"])
        self.assertEqual({(r["status"], r["win_condition"]) for r in rows.values()}, {("ok", "resigned")})
        self.assertTrue(os.path.isfile(os.path.join(self.out, "maps", "drawn.map26")))

    def test_an_engine_error_is_reported_with_its_reason_and_played_again_on_retry(self):
        bots = self.bots({"strong": fixture.resigning_bot(None), "weak": fixture.resigning_bot(0)})
        args = ["--bots", *bots, "--maps", self.map, "--out", self.out]
        planned = fixture.run_cli(args + ["--plan"])
        self.assertEqual(planned.returncode, 0, planned.stderr)
        # The map spoils after the plan was checked: the engine cannot read it.
        with open(self.map, "rb") as f:
            sound = f.read()
        with open(self.map, "wb") as f:
            f.write(b"\xff\xff\xff not a map")
        for index in (0, 1):
            self.assertEqual(fixture.run_cli(["--run-job", str(index), "--out", self.out]).returncode, 0)
        collected = fixture.run_cli(["--collect", "--out", self.out])
        self.assertEqual(collected.returncode, 0, collected.stderr)
        self.assertEqual({r["status"] for r in fixture.rows(self.db).values()}, {"engine_error"})
        self.assertIn("not counted 2 engine error\n", collected.stdout)
        self.assertIn("  2 uncounted: map flat could not be read: failed to decode Protobuf message", collected.stdout)

        with open(self.map, "wb") as f:
            f.write(sound)
        retry = fixture.run_cli(args + ["--retry-failed"])
        self.assertEqual(retry.returncode, 0, retry.stderr)
        self.assertIn("0 already recorded, 2 to play", retry.stderr)
        self.assertEqual({r["status"] for r in fixture.rows(self.db).values()}, {"ok"})
        self.assertNotIn("uncounted", retry.stdout)

    def test_a_bot_cannot_win_by_faking_its_opponents_failure_or_a_result(self):
        bots = self.bots({"honest": fixture.resigning_bot(None), "framer": FRAMER, "forger": FORGER,
                          "broken": BROKEN})
        r = fixture.run_cli(["--bots", *bots, "--maps", self.map, "--seeds", "1", "--out", self.out])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(self.db)
        for a, b, status, winner in [
            # Exit 11 (or 10) from its own turn: its code ran when the process ended, so it lost.
            ("framer", "honest", "bot_failed", "B"),
            ("honest", "framer", "bot_failed", "A"),
            ("forger", "honest", "bot_failed", "B"),  # its printed result is no result: it ended the match
            ("honest", "forger", "bot_failed", "A"),
            ("broken", "framer", "bot_failed", "B"),  # a real failure is still one
            ("framer", "broken", "bot_failed", "A"),
        ]:
            with self.subTest(a=a, b=b):
                row = rows[f"{a}|{b}|flat|1"]
                self.assertEqual((row["status"], row["winner"]), (status, winner))

    def run_until(self, args, rows_at_least):
        """Starts the runner and returns it once the database has that many rows."""
        proc = subprocess.Popen(fixture.cli_command(args), env=fixture.cli_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if os.path.exists(self.db) and len(fixture.rows(self.db)) >= rows_at_least:
                    return proc
            except sqlite3.OperationalError:
                pass  # the runner is creating the table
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
        bots = os.path.join(self.dir, "bots")
        deadline = time.monotonic() + 10
        while fixture.processes_mentioning(bots) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(fixture.processes_mentioning(bots), [])

    def test_interrupted_and_killed_runs_resume_without_playing_a_recorded_match_again(self):
        bots = self.bots({n: LOGGING.format(log=self.log, after=after) for n, after in
                          (("a", None), ("b", 1), ("c", 0))})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", "1", "2", "3", "4", "--out", self.out,
                "--jobs", "4", "--no-sandbox"]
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

        third = fixture.run_cli(args)
        self.assertEqual(third.returncode, 0, third.stderr)
        final = fixture.rows(self.db)
        self.assertEqual(len(final), 24)
        for key, row in recorded_second.items():
            self.assertEqual(final[key], row)
        with open(self.log) as f:
            plays = [line.split() for line in f]
        # Both bots of a match log it; a match is its folder .../<map>/<a>_vs_<b>/seed<N>/play.
        played = {}
        for folder, *_ in plays:
            parts = folder.split(os.sep)
            a, b = parts[-3].split("_vs_")
            key = f"{a}|{b}|{parts[-4]}|{parts[-2][len('seed'):]}"
            played[key] = played.get(key, 0) + 1
        self.assertEqual(set(played), set(final))
        for key in recorded_second:
            self.assertEqual(played[key], 2, key)  # once, by its two bots
        # Matches ran side by side, never more than --jobs at once.
        spans = {}
        for folder, start, end in plays:
            s, e = spans.get(folder, (float(start), float(end)))
            spans[folder] = (min(s, float(start)), max(e, float(end)))
        most = max(sum(1 for s, e in spans.values() if s <= t < e) for t, _ in spans.values())
        self.assertTrue(2 <= most <= 4, most)
        self.assertEqual(third.stdout.splitlines()[2].split()[1], "a")

    def test_planned_jobs_run_one_by_one_by_index_and_are_collected(self):
        bots = self.bots({"strong": fixture.resigning_bot(None), "weak": fixture.resigning_bot(0)})
        config = os.path.join(self.dir, "tournament.ini")
        with open(config, "w") as f:
            f.write(f"[tournament]\nbots = {' '.join(bots)}\nmaps = {self.map}\nseeds = 1\nout = out\n")
        r = fixture.run_cli(["--config", config, "--plan"])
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
        self.assertGreater(os.path.getsize(os.path.join(self.out, rows["strong|weak|flat|1"]["replay"])), 0)

    def test_a_second_runner_on_the_same_results_is_refused(self):
        bots = self.bots({n: LOGGING.format(log=self.log, after=after) for n, after in (("a", None), ("b", 0))})
        args = ["--bots", *bots, "--maps", self.map, "--seeds", *map(str, range(1, 21)), "--out", self.out,
                "--jobs", "1", "--no-sandbox"]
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
