"""Ratings and standings from recorded matches."""

import csv
import json
import math
import os
import tempfile
import unittest

import fixture  # noqa: F401 -- puts tools/ on the path
from tournament import ratings


def row(a, b, winner, status="ok", map_name="m", seed=1):
    return {"key": f"{a}|{b}|{map_name}|{seed}", "bot_a": a, "bot_b": b, "map": map_name, "seed": seed,
            "status": status, "winner": winner}


class BradleyTerry(unittest.TestCase):
    def test_two_bots_match_the_posterior_mode_found_by_bisection(self):
        # A wins 7 of 10. With the prior N(0, sd^2) on each strength, symmetry
        # gives s_A = -s_B = x where 7 - 10 p(2x) - x / sd^2 = 0.
        games = [(0, 1, 1.0)] * 7 + [(0, 1, 0.0)] * 3
        strength, sd = ratings.bradley_terry(2, games)
        lo, hi = 0.0, 5.0
        for _ in range(200):
            mid = (lo + hi) / 2
            if 7 - 10 / (1 + math.exp(-2 * mid)) - mid / ratings.PRIOR_SD ** 2 > 0:
                lo = mid
            else:
                hi = mid
        self.assertAlmostEqual(strength[0], lo, places=9)
        self.assertAlmostEqual(strength[1], -lo, places=9)
        self.assertGreater(sd[0], 0.0)
        # More games of the same kind: the same ordering, less uncertainty.
        _, sd_more = ratings.bradley_terry(2, games * 10)
        self.assertLess(sd_more[0], sd[0])

    def test_unbeaten_bot_stays_finite(self):
        strength, sd = ratings.bradley_terry(2, [(0, 1, 1.0)] * 50)
        self.assertTrue(math.isfinite(strength[0]) and 0 < strength[0] < 10)
        self.assertTrue(all(math.isfinite(v) for v in sd))


class Standings(unittest.TestCase):
    def test_ranking_tallies_and_what_is_not_counted(self):
        rows = []
        for seed in (1, 2, 3):
            for a, b in (("ace", "mid"), ("mid", "ace")):
                rows.append(row(a, b, "A" if a == "ace" else "B", seed=seed))
            for a, b in (("mid", "low"), ("low", "mid")):
                rows.append(row(a, b, "A" if a == "mid" else "B", map_name="n", seed=seed))
            rows.append(row("ace", "low", "draw", seed=seed))
        rows += [
            row("low", "mid", "A", status="bot_failed", seed=9),   # mid failed to load (exit 11)
            row("ace", "mid", "none", status="bot_failed", seed=9),  # both failed (exit 12)
            row("ace", "low", None, status="engine_error", seed=9),
            row("mid", "low", None, status="timeout", seed=9),
            row("low", "ace", None, status="crashed", seed=9),
        ]
        st = ratings.standings(rows)
        by = {e["bot"]: e for e in st["bots"]}
        self.assertEqual([e["bot"] for e in st["bots"]], ["ace", "mid", "low"])
        self.assertEqual([e["rank"] for e in st["bots"]], [1, 2, 3])
        self.assertEqual((by["ace"]["wins"], by["ace"]["losses"], by["ace"]["draws"]), (6, 1, 3))
        self.assertEqual((by["mid"]["wins"], by["mid"]["losses"], by["mid"]["bot_failures"]), (6, 8, 2))
        self.assertEqual((by["low"]["wins"], by["low"]["losses"], by["low"]["draws"]), (1, 6, 3))
        self.assertEqual(by["ace"]["not_counted"], 2)
        self.assertEqual(st["not_counted"], {"engine_error": 1, "timeout": 1, "crashed": 1})
        self.assertEqual(st["matches"], len(rows))
        maps = {m: {e["bot"]: (e["wins"], e["losses"], e["draws"]) for e in es} for m, es in st["maps"].items()}
        self.assertEqual(maps["n"], {"mid": (6, 0, 0), "low": (0, 6, 0)})
        self.assertEqual(maps["m"]["ace"], (6, 1, 3))
        for e in st["bots"]:
            self.assertGreater(e["uncertainty"], 0)

    def test_a_double_failure_moves_no_rating(self):
        base = [row("x", "y", "A"), row("y", "x", "A", seed=2)]
        with_double = base + [row("x", "y", "none", status="bot_failed", seed=3)]
        r1 = {e["bot"]: e["rating"] for e in ratings.standings(base)["bots"]}
        r2 = {e["bot"]: e["rating"] for e in ratings.standings(with_double)["bots"]}
        self.assertEqual(r1, r2)
        self.assertEqual(r1["x"], r1["y"])

    def test_table_and_exports(self):
        st = ratings.standings([row("ace", "low", "A"), row("low", "ace", "B", seed=2),
                                row("ace", "low", None, status="timeout", seed=3)])
        text = ratings.format_table(st)
        lines = text.splitlines()
        self.assertIn("rating", lines[0])
        self.assertTrue(lines[2].split()[:2] == ["1", "ace"] and lines[3].split()[:2] == ["2", "low"])
        self.assertIn("not counted 1 timeout", text)
        with tempfile.TemporaryDirectory() as d:
            ratings.write_csv(st, os.path.join(d, "s.csv"), os.path.join(d, "m.csv"))
            ratings.write_json(st, os.path.join(d, "s.json"))
            with open(os.path.join(d, "s.csv")) as f:
                table = list(csv.DictReader(f))
            self.assertEqual([(r["rank"], r["bot"], r["wins"]) for r in table], [("1", "ace", "2"), ("2", "low", "0")])
            with open(os.path.join(d, "m.csv")) as f:
                self.assertEqual(list(csv.reader(f))[1:], [["m", "ace", "2", "0", "0"], ["m", "low", "0", "2", "0"]])
            with open(os.path.join(d, "s.json")) as f:
                self.assertEqual(json.load(f), json.loads(json.dumps(st)))


if __name__ == "__main__":
    unittest.main()


class UncountedReasons(unittest.TestCase):
    def test_every_uncounted_match_has_a_reason_grouped_in_the_standings_and_the_gauntlet(self):
        from tournament import gauntlet

        map_error = ("Traceback (most recent call last):\n  ...\nOSError: failed to load map /x/g.map26: "
                     "failed to decode Protobuf message: invalid wire type value: 6\n"
                     "engine error: OSError: failed to load map /x/g.map26: failed to decode Protobuf message: "
                     "invalid wire type value: 6\n")
        cases = [
            (dict(status="engine_error", stderr_tail=map_error),
             "map g could not be read: failed to decode Protobuf message: invalid wire type value: 6"),
            (dict(status="engine_error", stderr_tail="bot noise\nengine error: RuntimeError: replay too big\nmore\n"),
             "engine error: RuntimeError: replay too big"),
            (dict(status="engine_error", stderr_tail=None), "engine error"),
            (dict(status="timeout", win_condition="wall-clock limit"), "over the wall-clock limit of one match"),
            (dict(status="crashed", win_condition="exit code 10, but the blamed bot loads on its own"),
             "crashed: exit code 10, but the blamed bot loads on its own"),
            (dict(status="crashed", exit_code=-9), "crashed: the match process was ended by signal 9"),
            (dict(status="crashed", exit_code=3),
             "crashed: the match process ended without a result (exit code 3)"),
        ]
        for fields, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(ratings.uncounted_reason(dict(row("x", "y", None, map_name="g"), **fields)), reason)

        rows = [dict(row(a, b, None, map_name="g", seed=s), status="engine_error", stderr_tail=map_error)
                for s in (1, 2, 3) for a, b in (("x", "y"), ("y", "x"))]
        played = dict(turns=120, win_condition="core_destroyed")
        rows += [dict(row("x", "y", None, seed=9), status="timeout"), dict(row("x", "z", "A"), **played),
                 dict(row("z", "x", "A"), replay="matches/m/z_vs_x/seed1/replay.replay26", **played)]
        text = ratings.format_not_counted(rows)
        self.assertEqual(text.splitlines()[2:], [
            "  6 uncounted: map g could not be read: failed to decode Protobuf message: invalid wire type value: 6",
            "  1 uncounted: over the wall-clock limit of one match"])
        table = gauntlet.table("x", ["y", "z"], rows, "/out")
        self.assertEqual([(t["not_counted"], t["uncounted"]) for t in table], [
            (7, [{"count": 6, "reason": "map g could not be read: failed to decode Protobuf message: invalid wire "
                                        "type value: 6"},
                 {"count": 1, "reason": "over the wall-clock limit of one match"}]),
            (0, [])])
        shown = gauntlet.format_table("x", table).splitlines()
        at = shown.index("against y:")
        self.assertEqual(shown[at + 1:], [
            "  6 uncounted: map g could not be read: failed to decode Protobuf message: invalid wire type value: 6",
            "  1 uncounted: over the wall-clock limit of one match",
            "",
            "against z:",
            "  lost   map m  seed 1  as B  rounds 120  core_destroyed  replay: /out/matches/m/z_vs_x/seed1/replay.replay26"])
