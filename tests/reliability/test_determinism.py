"""The same bots, map and seed give the same match, byte for byte.

A match is played several times: twice in one host process, once more in
another process with a different hash seed (so no order of a hashed
container of the host or of a bot can leak into the match), and, where the
other build of the engine is there, once with that build. Every replay file
must be identical and so must every result dict. Different seeds must change
the seeded draws: the coin flip that decides a match in which every other
tie-break is equal, and the order of equal transfers in the resource flow.
"""

import concurrent.futures
import glob
import os
import tempfile
import unittest

import matches
import velim_match

BOTS = {os.path.basename(os.path.dirname(p)): p for p in sorted(glob.glob(os.path.join(matches.SOURCE_DIR, "bots", "*", "main.py")))}
MAPS = sorted(glob.glob(os.path.join(matches.SOURCE_DIR, "maps", "*.map26")))


def pairing(index):
    """The bots of the index-th map: every bundled bot plays, as either team."""
    names = sorted(BOTS)
    return names[index % len(names)], names[(index + 1) % len(names)]


def match_args(workdir, map_path, bot_a, bot_b, seed, tag, engine_root=matches.ENGINE_ROOT):
    return {"player_a": BOTS[bot_a], "player_b": BOTS[bot_b], "engine_root": engine_root,
            "map_path": map_path, "seed": seed, "replay": os.path.join(workdir, tag + ".replay26")}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Determinism(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-determinism-")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_bundled_bots_on_every_bundled_map(self):
        self.assertTrue(MAPS and BOTS, "the bundled maps and bots are missing")
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(2 * len(MAPS)) as pool:
            for index, map_path in enumerate(MAPS):
                workdir = os.path.join(self.tmp.name, os.path.basename(map_path))
                os.makedirs(workdir)
                bot_a, bot_b = pairing(index)
                same = [match_args(workdir, map_path, bot_a, bot_b, 7, tag) for tag in ("first", "second")]
                other = [match_args(workdir, map_path, bot_a, bot_b, 7, "other process")]
                elsewhere = os.path.join(workdir, "elsewhere")
                os.makedirs(elsewhere)
                jobs.append((map_path, workdir, (bot_a, bot_b),
                             pool.submit(matches.run_host, workdir, same, 600, dict(os.environ, PYTHONHASHSEED="1")),
                             pool.submit(matches.run_host, elsewhere, other, 600, dict(os.environ, PYTHONHASHSEED="2"))))
            for map_path, workdir, bots, here, there in jobs:
                with self.subTest(map=os.path.basename(map_path), bots=bots):
                    here, there = here.result(), there.result()
                    self.assertEqual(here.returncode, 0, here.describe())
                    self.assertEqual(there.returncode, 0, there.describe())
                    results = [o["result"] for o in here.outcomes + there.outcomes]
                    replays = [read(r["replay"]) for r in results]
                    for r in results:
                        del r["replay"]
                    self.assertEqual(results[0], results[1])
                    self.assertEqual(results[0], results[2])
                    self.assertEqual(replays[0], replays[1], "two matches in one process differ")
                    self.assertEqual(replays[0], replays[2], "two processes played different matches")
                    # The progress lines are part of what a host sees, too.
                    self.assertEqual(here.stdout.count("Completed turn "), 2 * there.stdout.count("Completed turn "))

    def test_seeds_decide_the_coin_flip(self):
        self.assertIn("idle", BOTS)
        workdir = os.path.join(self.tmp.name, "coinflip")
        os.makedirs(workdir)
        # Two idle bots on an empty symmetric board tie on everything else.
        board = os.path.join(workdir, "board.map26")
        with open(board, "wb") as f:
            f.write(matches.small_map(8, 8, ((1, 1, 0), (5, 5, 1))))
        seeds = list(range(1, 9)) + [2 ** 64 - 1, 1]
        run = matches.run_host(workdir, [match_args(workdir, board, "idle", "idle", s, f"seed{i}")
                                         for i, s in enumerate(seeds)])
        self.assertEqual(run.returncode, 0, run.describe())
        results = [o["result"] for o in run.outcomes]
        self.assertEqual({(r["win_condition"], r["turns"]) for r in results}, {("coinflip", 1000)})
        winners = [r["winner"] for r in results]
        self.assertEqual(set(winners[:8]), {"A", "B"}, winners)
        self.assertEqual(winners[-1], winners[0], "seed 1 decided differently the second time")
        replays = [read(r["replay"]) for r in results]
        self.assertEqual(replays[-1], replays[0])
        # The replay carries the winner, and nothing else depends on the seed here.
        for side in ("A", "B"):
            self.assertEqual(len({r for r, w in zip(replays, winners) if w == side}), 1)

    def test_seeds_decide_the_resource_flow_draws(self):
        # The starter bot ships titanium from its first rounds on; candidates
        # of equal priority are ordered by the seeded draws.
        self.assertIn("starter", BOTS)
        workdir = os.path.join(self.tmp.name, "flow")
        os.makedirs(workdir)
        run = matches.run_host(workdir, [match_args(workdir, MAPS[0], "starter", "idle", s, f"seed{s}") for s in (1, 2)])
        self.assertEqual(run.returncode, 0, run.describe())
        paths = [o["result"]["replay"] for o in run.outcomes]
        for path in paths:
            self.assertIn(4, {kind for turn in velim_match.replay_turns(path) for kind, _ in turn}, "no titanium moved")
        replays = [read(path) for path in paths]
        self.assertNotEqual(replays[0], replays[1])

    def test_same_match_with_the_other_build(self):
        # The sanitized Debug build and the ordinary optimized build must play
        # the same match; run from either, this compares it with the other.
        here = os.path.realpath(matches.ENGINE_ROOT)
        candidates = [os.path.join(matches.SOURCE_DIR, d, "engine") for d in ("build", "build-sanitize")]
        others = [c for c in candidates if os.path.realpath(c) != here and os.path.isdir(c)]
        if not others or not os.environ.get("VELIM_SANITIZED"):
            # Only the sanitized run can load both modules (the sanitized one
            # needs the sanitizer runtime preloaded).
            self.skipTest("needs the sanitized test run and the ordinary build")
        self.assertTrue(MAPS and BOTS)
        workdir = os.path.join(self.tmp.name, "builds")
        os.makedirs(workdir)
        bot_a, bot_b = pairing(0)
        runs = []
        for tag, root in (("this", matches.ENGINE_ROOT), ("other", others[0])):
            os.makedirs(os.path.join(workdir, tag))
            runs.append(matches.run_host(os.path.join(workdir, tag),
                                         [match_args(workdir, MAPS[0], bot_a, bot_b, 3, tag, root)],
                                         600, engine_root=root))
        for run in runs:
            self.assertEqual(run.returncode, 0, run.describe())
        results = [run.result for run in runs]
        replays = [read(r.pop("replay")) for r in results]
        self.assertEqual(results[0], results[1])
        self.assertEqual(replays[0], replays[1])


if __name__ == "__main__":
    unittest.main()
