"""The match's log: the engine's turn marks read into entries, the sidecar
that ./velim play writes beside the replay, play's per-team counts, and
./velim logs with its filters."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from match_log import marks  # noqa: E402


def velim(*args, cwd=None):
    env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), *args],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=300)


def mark(token, what, round_, unit, team="A", kind="core"):
    return f"\x1evelim-mark {token} {what} {round_} {unit} {team} {kind}"


class StderrMarks(unittest.TestCase):
    def test_lines_are_tagged_and_kept_by_the_mark_before_them(self):
        t = "c0ffee"
        stream = [
            "Bot A failed validation? no: a line before any mark",
            mark(t, "turn", 0, 1),
            "plain stderr",
            "half a line" + mark(t, "turn", 0, 2, "B", "core"),
            "[runner] unit 2 failed to init: RuntimeError: nope",
            mark(t, "turn", 1, 3, "A", "builder_bot"),
            mark("forged", "raised", 1, 2, "B", "core"),
            mark(t, "late", 1, 3, "A", "builder_bot"),
            "[runner] unit 1 failed to init: written by unit 3, not about it",
            mark(t, "raised", 1, 3, "A", "builder_bot"),
            "Traceback (most recent call last):",
            "ZeroDivisionError: division by zero",
            mark(t, "round_end", 1, -1, "-", "-"),
            "after the round",
        ]
        log = marks.StderrLog(t)
        shown = [s for line in stream for s in log.line(line)]
        self.assertEqual(shown, [
            "Bot A failed validation? no: a line before any mark",
            "[round 0 unit 1 A core] plain stderr",
            "[round 0 unit 1 A core] half a line",
            "[round 0 unit 2 B core] [runner] unit 2 failed to init: RuntimeError: nope",
            "[round 1 unit 3 A builder_bot] " + mark("forged", "raised", 1, 2, "B", "core"),
            "[round 1 unit 3 A builder_bot] ran out of time",
            "[round 1 unit 3 A builder_bot] [runner] unit 1 failed to init: written by unit 3, not about it",
            "[round 1 unit 3 A builder_bot] Traceback (most recent call last):",
            "[round 1 unit 3 A builder_bot] ZeroDivisionError: division by zero",
            "after the round",
        ])
        self.assertEqual([(e["round"], e["unit"], e["team"], e["kind"], e["what"], e["text"]) for e in log.entries], [
            (0, 1, "A", "core", "stderr", "plain stderr\nhalf a line\n"),
            (0, 2, "B", "core", "failed_init", "[runner] unit 2 failed to init: RuntimeError: nope\n"),
            (1, 3, "A", "builder_bot", "stderr", mark("forged", "raised", 1, 2, "B", "core") + "\n"),
            (1, 3, "A", "builder_bot", "out_of_time", "ran out of time\n"),
            (1, 3, "A", "builder_bot", "stderr", "[runner] unit 1 failed to init: written by unit 3, not about it\n"),
            (1, 3, "A", "builder_bot", "exception",
             "Traceback (most recent call last):\nZeroDivisionError: division by zero\n"),
        ])
        self.assertEqual(log.summary, {
            "A": {"units_lost_to_exceptions": 1, "turns_out_of_time": 1, "failed_inits": 0},
            "B": {"units_lost_to_exceptions": 0, "turns_out_of_time": 0, "failed_inits": 1}})


# Team A: its core writes to stderr in round 0 and spawns a builder bot, runs
# out of time in round 1 and resigns in round 3; the builder bot raises in its
# first turn. Team B: its core spawns a builder bot, whose Player() fails.
TROUBLED_A = """
import sys
from velim import Direction

class Player:
    def run(self, c):
        r = c.get_current_round()
        if c.get_entity_type().value == "builder_bot":
            1 / 0
        print(f"core round {r}")
        if r == 0:
            print("core says hi", file=sys.stderr)
            for d in Direction:
                p = c.get_position().add(d)
                if c.can_spawn(p):
                    c.spawn_builder(p)
                    break
        elif r == 1:
            while True:
                pass
        elif r == 3:
            c.resign("enough")
"""

REFUSING_B = """
import os
from velim import Direction

FLAG = {flag!r}

class Player:
    def __init__(self):
        if os.path.exists(FLAG):
            raise RuntimeError("the second unit refuses")
        open(FLAG, "w").close()

    def run(self, c):
        print("b core here")
        for d in Direction if c.get_current_round() == 0 else ():
            p = c.get_position().add(d)
            if c.can_spawn(p):
                c.spawn_builder(p)
                break
"""

EXPECTED_ENTRIES = [
    (0, 1, "A", "core", "stderr"),
    (1, 1, "A", "core", "out_of_time"),
    (1, 3, "A", "builder_bot", "exception"),
    (1, 4, "B", "builder_bot", "failed_init"),
]
EXPECTED_SUMMARY = {"A": {"units_lost_to_exceptions": 1, "turns_out_of_time": 1, "failed_inits": 0},
                    "B": {"units_lost_to_exceptions": 0, "turns_out_of_time": 0, "failed_inits": 1}}


class PlayKeepsTheLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        for name, source in (("troubled", TROUBLED_A),
                             ("refusing", REFUSING_B.format(flag=os.path.join(root, "flag")))):
            os.makedirs(os.path.join(root, name))
            with open(os.path.join(root, name, "main.py"), "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(source))
        cls.replay = os.path.join(root, "m.replay26")
        cls.done = velim("play", "--a", os.path.join(root, "troubled"), "--b", os.path.join(root, "refusing"),
                         "--map", "open", "--timeout", "500", "--replay", cls.replay, "--json")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_sidecar_keeps_each_units_troubles(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        with open(self.replay + ".log.json", encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual((doc["format"], doc["bots"], doc["map"], doc["seed"]),
                         ("velim-match-log/1", {"A": "troubled", "B": "refusing"}, "open", 1))
        self.assertEqual(doc["summary"], EXPECTED_SUMMARY)
        got = [(e["round"], e["unit"], e["team"], e["kind"], e["what"]) for e in doc["entries"]]
        self.assertEqual(got, EXPECTED_ENTRIES)
        texts = [e["text"] for e in doc["entries"]]
        self.assertEqual(texts[0], "core says hi\n")
        self.assertEqual(texts[1], "ran out of time\n")
        self.assertTrue(texts[2].startswith("Traceback (most recent call last):\n"), texts[2])
        self.assertTrue(texts[2].endswith("ZeroDivisionError: division by zero\n"), texts[2])
        self.assertEqual(texts[3], "[runner] unit 4 failed to init: RuntimeError: the second unit refuses\n")

    def test_json_is_the_result_with_the_counts_and_the_terminal_lines_are_tagged(self):
        result = json.loads(self.done.stdout)
        self.assertEqual((result["winner"], result["win_condition"], result["turns"]), ("B", "resigned", 4))
        self.assertEqual(result["summary"], EXPECTED_SUMMARY)
        self.assertIn("[round 0 unit 1 A core] core says hi\n", self.done.stderr)
        self.assertIn("[round 1 unit 1 A core] ran out of time\n", self.done.stderr)
        self.assertIn("[round 1 unit 3 A builder_bot] ZeroDivisionError: division by zero\n", self.done.stderr)
        self.assertNotIn("velim-mark", self.done.stderr)

    def test_the_summary_counts_per_team(self):
        done = velim("play", "--a", os.path.join(self.tmp.name, "troubled"), "--b", "idle", "--map", "open",
                     "--timeout", "500", "--replay", os.path.join(self.tmp.name, "s.replay26"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"\n  units lost to exceptions +1 +0\n  turns out of time +1 +0\n"
                                      r"  units that failed to init +0 +0\n")
        self.assertIn("./velim logs " + os.path.join(self.tmp.name, "s.replay26"), done.stdout)

    def test_logs_prints_tagged_lines_and_filters_them(self):
        everything = [
            "[round 0 unit 1 A core] (stderr) core says hi",
            "[round 0 unit 1 A core] core round 0",
            "[round 0 unit 2 B core] b core here",
            "[round 1 unit 1 A core] (out_of_time) ran out of time",
            "[round 1 unit 1 A core] core round 1",
            "[round 1 unit 2 B core] b core here",
            "[round 1 unit 3 A builder_bot] (exception) Traceback (most recent call last):",
        ]
        cases = [
            (("--unit", "2"), lambda line: " unit 2 " in line),
            (("--team", "A", "--round", "1"), lambda line: "round 1 " in line and " A " in line),
            (("--round", "2-3"), lambda line: line.startswith(("[round 2 ", "[round 3 "))),
            (("--unit", "4"), lambda line: " unit 4 " in line),
        ]
        full = velim("logs", self.replay)
        self.assertEqual(full.returncode, 0, full.stderr)
        lines = full.stdout.splitlines()
        self.assertEqual(lines[:len(everything)], everything)
        self.assertIn("[round 1 unit 4 B builder_bot] (failed_init) [runner] unit 4 failed to init: "
                      "RuntimeError: the second unit refuses", lines)
        self.assertIn("[round 3 unit 1 A core] core round 3", lines)
        for args, keep in cases:
            with self.subTest(args=args):
                done = velim("logs", self.replay, *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                expected = [line for line in lines if keep(line)]
                self.assertTrue(expected)
                self.assertEqual(done.stdout.splitlines(), expected)

    def test_logs_without_a_sidecar_and_its_refusals(self):
        bare = os.path.join(self.tmp.name, "bare.replay26")
        with open(self.replay, "rb") as src, open(bare, "wb") as dst:
            dst.write(src.read())
        done = velim("logs", bare, "--unit", "1", "--round", "0")
        self.assertEqual((done.returncode, done.stdout), (0, "[round 0 unit 1 A core] core round 0\n"))
        garbage = os.path.join(self.tmp.name, "garbage.replay26")
        with open(garbage, "wb") as f:
            f.write(b"not a replay\n")
        missing = os.path.join(self.tmp.name, "none.replay26")
        for path, args, code, words in [(bare, ("--round", "5-2"), 2, "ends before it starts"),
                                        (bare, ("--round", "x"), 2, "is not a round"),
                                        (missing, (), 1, "No such file"),
                                        (garbage, (), 1, "is not a replay")]:
            with self.subTest(path=path, args=args):
                done = velim("logs", path, *args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(words, done.stderr)

    def test_a_match_log_that_is_not_one_is_one_line_naming_the_file(self):
        bad = os.path.join(self.tmp.name, "bad.replay26")
        with open(self.replay, "rb") as src, open(bad, "wb") as dst:
            dst.write(src.read())
        log = bad + ".log.json"
        for content, words in [
            (b'{"entries": null}', '"entries" is null, not a list'),
            (b'{"entries": [1]}', "entry 0 is a number, not an object"),
            (b'{"entries": [{"round": 1, "text": 5}]}', 'entry 0: "text" is a number'),
            (b'{"bots": ["a"]}', '"bots" is a list, not an object'),
            (b'{"summary": {"A": 3}}', "\"summary\" of team 'A' is not an object of counts"),
            (b"[]", "a JSON object is expected, not a list"),
            (b"[" * 100000 + b"]" * 100000, "nested too deeply"),
            (b'{"entries": [', "not valid JSON"),
            (b'\xff{}', "not UTF-8"),
        ]:
            with self.subTest(content=content[:30]):
                with open(log, "wb") as f:
                    f.write(content)
                done = velim("logs", bad)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertEqual(done.stderr, f"velim logs: {log}: not a match log: " + done.stderr.split(
                    ": not a match log: ", 1)[1])
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(words, done.stderr)

    def test_a_replay_where_no_unit_printed_says_so(self):
        quiet = os.path.join(self.tmp.name, "quiet.replay26")
        done = velim("play", "--a", "idle", "--b", "idle", "--map", "open", "--replay", quiet)
        self.assertEqual(done.returncode, 0, done.stderr)
        for args, words in [((), f"velim logs: no unit printed anything in {quiet}, and its match log has no "
                                 "entries\n"),
                            (("--unit", "1"), "no unit printed anything that the filters keep")]:
            with self.subTest(args=args):
                logs = velim("logs", quiet, *args)
                self.assertEqual((logs.returncode, logs.stdout), (0, ""), logs.stderr)
                self.assertIn(words, logs.stderr)


if __name__ == "__main__":
    unittest.main()
