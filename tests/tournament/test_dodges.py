"""Bots that try to decide a match other than by playing it, in a sandboxed
tournament against the starter: each is recorded as having lost every match.

The bots are the dodging bots beside this file (ending or wedging the match
process, forging a result) and every hostile bot of the reliability suite.
"""

import concurrent.futures
import os
import tempfile
import unittest

import fixture

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = [os.path.join(HERE, "dodging_bots"), os.path.join(fixture.SOURCE, "tests", "reliability", "hostile_bots")]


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
                    self.assertIn(row["status"], ("ok", "bot_failed"), row)
                    self.assertEqual(row["winner"], starter, row)


if __name__ == "__main__":
    unittest.main()
