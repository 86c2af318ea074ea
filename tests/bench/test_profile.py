"""The per-match profile: the phase analysis of the host's events, and ./velim play --profile end to end."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from velim_cli import profile  # noqa: E402

HOME, TRIAL, U1, U2 = 10, 20, 30, 40

# A match as the host records it: a trial load, two units prepared in round
# 0, unit 2 gone after round 0 and ended then, unit 1 ended at the match end.
EVENTS = [
    (0, "start", 0, "-"),
    (100, "new", 0, "-"), (150, "made", TRIAL, "-"), (180, "end", TRIAL, "-"), (200, "ended", 0, "-"),
    (210, "swap", HOME, "-"),
    # round 0: unit 1 prepared (1000..1400), its turn; then unit 2
    (1000, "new", 0, "-"), (1300, "made", U1, "-"), (1400, "swap", HOME, "-"),
    (1410, "swap", U1, "-"), (1420, "run", U1, "1:A"), (1520, "ran", U1, "-"), (1530, "swap", HOME, "-"),
    (2000, "new", 0, "-"), (2500, "made", U2, "-"), (2600, "swap", HOME, "-"),
    (2610, "swap", U2, "-"), (2620, "run", U2, "2:B"), (2920, "ran", U2, "-"), (2940, "swap", HOME, "-"),
    # round end with unit 2's sandbox ended inside it
    (3000, "swap", U2, "-"), (3010, "end", U2, "-"), (3400, "ended", 0, "-"), (3410, "swap", HOME, "-"),
    (3500, "signals", 0, "-"),
    # round 1: unit 1 alone
    (3600, "swap", U1, "-"), (3610, "run", U1, "-"), (3810, "ran", U1, "-"), (3820, "swap", HOME, "-"),
    (3900, "signals", 0, "-"),
    # the match end: unit 1 ended, then the replay
    (4000, "swap", U1, "-"), (4010, "end", U1, "-"), (4300, "ended", 0, "-"), (4310, "swap", HOME, "-"),
    (4800, "renamed", 0, "-"),
    (5000, "exit", 0, "-"),
]


class Analysis(unittest.TestCase):
    def test_phases_of_a_recorded_match(self):
        p = profile.analyse_events(f"{t} {k} {a} {b}\n" for t, k, a, b in EVENTS)
        self.assertEqual(p["wall"], 5000)
        self.assertEqual(p["setup"], 1000)  # up to the first unit's creation; the trial load is set-up
        self.assertEqual(p["prepare"], [400, 600])
        self.assertEqual(p["turns"], {"1:A": [100, 200], "2:B": [300]})
        self.assertEqual(p["run_total"], 600)
        self.assertEqual(p["turn_total"], (1530 - 1410) + (2940 - 2610) + (3820 - 3600))
        # Round ends: after the last turn to the signal check, less the whole sandbox ending inside.
        self.assertEqual(p["rounds"], 2)
        self.assertEqual(p["round_end"], (3500 - 2940 - 410) + (3900 - 3820))
        self.assertEqual((p["endings"], p["ending"]), (2, 390 + 290))  # the trial load's is set-up
        # A whole ending runs from the switch into the unit to the switch home.
        self.assertEqual(p["whole_endings"], {"2:B": (410, 390), "1:A": (310, 290)})
        self.assertEqual(p["ending_whole"], 410 + 310)
        self.assertEqual(p["replay"], 4800 - 4300)

    def test_report_names_every_phase_and_the_slowest_units(self):
        text = profile.report(profile.analyse_events(f"{t} {k} {a} {b}\n" for t, k, a, b in EVENTS))
        for needle in ("unit preparation (2 units)", "bot turns, team A (2 turns)", "bot turns, team B (1 turns)",
                       "round-end processing (2 rounds)", "ending unit sandboxes (2)",
                       "of which Py_EndInterpreter 0.000 s", "replay writing", "slowest units of team A: unit 1",
                       "slowest units of team B: unit 2"):
            self.assertIn(needle, text)


class EndingFloor(unittest.TestCase):
    def test_whole_endings_pair_with_the_bare_ending_of_the_same_unit(self):
        from velim_cli import bench
        # (whole ending, Py_EndInterpreter) by unit, two repetitions of each engine.
        ours = [{"whole_endings": {"1:A": (900, 600), "2:B": (1000, 700), "4:B": (3000, 2900), "3:A": (9000, 1)}},
                {"whole_endings": {"1:A": (1100, 800), "2:B": (1200, 900), "4:B": (1300, 1000)}}]
        bare = [{"whole_endings": {"1:A": (0, 850), "2:B": (0, 100), "4:B": (0, 2990)}},  # unit 3 did not end here
                {"whole_endings": {"1:A": (0, 1050), "2:B": (0, 1100), "4:B": (0, 1150)}}]
        f = bench.ending_figures(ours, bare)
        self.assertEqual(f["whole_one"], (1000 + 1200) / 2)
        self.assertEqual(f["bare_end_one"], (850 + 1100) / 2)  # End alone, of the bare engine's match
        # Each unit's whole ending less its own bare End (medians 50 and 100),
        # not the difference of the medians (150 and 100).
        self.assertEqual(f["added_one"], (50 + 100) / 2)


class PlayProfile(unittest.TestCase):
    def test_profile_follows_the_summary_and_counts_what_the_match_played(self):
        env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
        with tempfile.TemporaryDirectory() as tmp:
            done = subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "play",
                                   "--a", "starter", "--b", "idle", "--map", "open", "--profile"],
                                  capture_output=True, text=True, env=env, cwd=tmp, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        summary, _, rest = done.stdout.partition("\nProfile (wall time ")
        self.assertIn("View it: ./velim view", summary)
        rounds = int(re.search(r"after (\d+) rounds", summary).group(1))
        # The idle bot has one unit, its core, which takes one turn a round.
        self.assertIn(f"bot turns, team B ({rounds} turns)", rest)
        self.assertIn(f"round-end processing ({rounds} rounds)", rest)
        self.assertRegex(rest, r"unit preparation \(\d+ units\) +\d+\.\d+ s")
        self.assertRegex(rest, r"slowest units of team A: unit \d+ ")


if __name__ == "__main__":
    unittest.main()
