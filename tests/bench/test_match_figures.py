"""The crowd match's figures from its bot's records: a synthetic match with
known per-turn, round-end, preparation and ending times must give them back."""

import os
import sys
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
import match_bench  # noqa: E402

TURN, ROUND_END, PREPARE, END = 100, 1000, 50_000, 7_000
WRITE = 300  # a released Player writing its record
ROUNDS = 20


def synthetic_records(cores):
    """What crowd_bot.py would write for `cores` cores and the builder, on the clock above."""
    builder = cores + 1
    records = {uid: {"id": uid, "starts": [], "ends": []} for uid in range(1, builder + 1)}
    t = 0
    # Round 0: each core prepared, then its first turn (no time in run).
    for uid in range(1, cores + 1):
        t += PREPARE + TURN
        records[uid]["first_start"] = records[uid]["first_end"] = t
    t += ROUND_END
    for _ in range(1, ROUNDS):
        records[1]["starts"].append(t)
        t += TURN * (cores - 1)
        records[cores]["ends"].append(t)
        t += TURN + ROUND_END  # the builder's turn, then the round end
    records[1].update(rss_first=1000 + 2790, rss_all=1000 + 2790 * builder)  # one unit live, then all
    for key in match_bench.BUILDER_KEYS:
        records[builder][key] = len(key)
    # The match's end: every Player released in turn.
    for uid in range(1, builder + 1):
        records[uid]["released"] = t
        records[uid]["written"] = t + WRITE
        t += WRITE + END
    return records


class Figures(unittest.TestCase):
    def test_a_synthetic_match_gives_back_its_times(self):
        cores = 5
        saved = match_bench.CORES
        match_bench.CORES = cores
        self.addCleanup(setattr, match_bench, "CORES", saved)
        f = match_bench.figures(synthetic_records(cores))
        self.assertEqual(f["turn"], TURN)
        self.assertEqual(f["round_end"], ROUND_END)
        self.assertEqual(f["prepare"], PREPARE)
        self.assertEqual(f["end"], END)  # the records' own writing left out
        self.assertEqual(f["rss_kib"], 2790)
        self.assertEqual(f["get_hp_floor"], len("get_hp_floor"))


if __name__ == "__main__":
    unittest.main()
