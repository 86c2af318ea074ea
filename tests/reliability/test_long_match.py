"""A full 1000-round match in which units keep dying and being replaced.

Both cores spawn a builder bot whenever they can afford one, and every
builder bot destroys itself in its first turn, so hundreds of unit
interpreters are created and ended during the match. The host plays a short
warm-up match first (the engine's first call imports its standard modules
into the host), then the long match twice, and reads its resident set size
after each: a leaked interpreter, Player, Controller (which keeps the whole
game and its replay alive) or type-cache entry would make it grow from match
to match.
"""

import os
import tempfile
import unittest

import matches

SPAWNER = """
from velim import EntityType, Position

RING = ((-1, -1), (2, -1), (-1, 2), (2, 2), (-1, 0), (2, 0), (-1, 1), (2, 1), (0, -1), (1, -1), (0, 2), (1, 2))


class Player:
    def run(self, c):
        if c.get_entity_type() is not EntityType.CORE:
            c.self_destruct()
        p = c.get_position()
        for dx, dy in RING:
            spot = Position(p.x + dx, p.y + dy)
            if c.can_spawn(spot):
                c.spawn_builder(spot)
                return
"""

QUITTER = """
class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        self.turns += 1
        if self.turns >= 3:
            raise ValueError("quitting")
"""

# How much the resident set may differ between the start and the end.
MARGIN_KB = 8 * 1024


class LongMatch(unittest.TestCase):
    def test_thousand_rounds_of_dying_units(self):
        with tempfile.TemporaryDirectory(prefix="velim-long-") as workdir:
            long_args = matches.prepare(workdir, SPAWNER, SPAWNER, matches.small_map(10, 10, ((1, 1, 0), (7, 7, 1))))
            warm_up = dict(long_args, player_b=matches.write_bot(os.path.join(workdir, "quitter"), QUITTER),
                           replay=os.path.join(workdir, "warm-up.replay26"))
            probe = {"measure": "rss"}
            plan = [probe, warm_up, probe, long_args, probe, dict(long_args, replay=os.path.join(workdir, "again.replay26")), probe]
            run = matches.run_host(workdir, plan, timeout=600)
            self.assertEqual(run.returncode, 0, run.describe())
            rss = [o["rss_kb"] for o in run.outcomes[0::2]]
            first, second = run.outcomes[3], run.outcomes[5]
            for outcome in (first, second):
                self.assertIn("result", outcome, run.describe())
                self.assertEqual(outcome["result"]["turns"], 1000)
                self.assertEqual(outcome["interpreters"], 1, "bot interpreters left alive")
                self.assertTrue(outcome["current_is_main"])
            with open(long_args["replay"], "rb") as f:
                units = {unit for _, unit, _, _ in matches.unit_logs(f.read())}
            self.assertGreater(len(units), 150, "too few units came and went to exercise the sandboxes")
            print(f"\nlong match: {len(units)} units took turns; {first['seconds']:.1f} s and "
                  f"{second['seconds']:.1f} s; RSS before warm-up {rss[0]} kB, start {rss[1]} kB, "
                  f"after the first long match {rss[2]} kB, after the second {rss[3]} kB")
            if os.environ.get("VELIM_SANITIZED"):
                return  # the sanitizers hold freed memory back on purpose
            self.assertLess(abs(rss[2] - rss[1]), MARGIN_KB, rss)
            self.assertLess(abs(rss[3] - rss[1]), MARGIN_KB, rss)


if __name__ == "__main__":
    unittest.main()
