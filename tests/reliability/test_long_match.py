"""A full 1000-round match in which units keep dying and being replaced.

Both cores spawn a builder bot whenever they can afford one, and every
builder bot destroys itself in its first turn, so hundreds of unit
interpreters are created and ended during the match. Every one of them must
be ended, and the match must leave nothing behind: a leaked interpreter,
Player, Controller (which keeps the whole game and its replay alive) or
type-cache entry would make the host's memory grow from match to match.

CPython 3.13 itself keeps about 3300 object blocks (some 170 kB of resident
memory) of every interpreter that ends, so the host's resident memory
cannot come back to where it was. The host therefore measures CPython's
share too: after a warm-up match (the first call imports the engine's
standard modules into the host) it plays the long match, then creates and
ends as many bare interpreters as the match made, loading the same bot and
making its Player, then plays the long match again. A match may keep no more
object blocks than the bare interpreters do, and next to nothing of the C
heap (where the game and its replay live). Resident memory is reported, not
checked: the blocks CPython keeps end up spread over more of its arenas in a
match than in the bare loop.
"""

import os
import tempfile
import unittest

import matches

SPAWNER = """
from velim import EntityType, Position

RING = ((-1, -1), (2, -1), (-1, 2), (2, 2), (-1, 0), (2, 0), (-1, 1), (2, 1), (0, -1), (1, -1), (0, 2), (1, 2))


class Player:
    def __init__(self):
        # Enough objects that a Player left behind shows in the block count.
        self.ballast = [str(n) for n in range(100)]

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

# How much more a long match may add than the same number of bare
# interpreters: object blocks (a leaked type-cache entry keeps a whole velim
# module, a leaked Player its ballast), and C heap (a leaked Controller keeps
# the game state with its recorder of 1000 rounds).
MARGIN_BLOCKS = 5000
MARGIN_HEAP_KB = 256

# What every unit interpreter runs besides the bot's turns: the engine's
# imports, the bot's main module and its Player.
BARE_CODE = """
import gc, io, sys, importlib.util
gc.disable()
sys.path[0:0] = [{py!r}, {root!r}]
import velim
spec = importlib.util.spec_from_file_location("player_mod", {bot!r})
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
player = module.Player()
"""


class LongMatch(unittest.TestCase):
    def test_thousand_rounds_of_dying_units(self):
        with tempfile.TemporaryDirectory(prefix="velim-long-") as workdir:
            long_args = matches.prepare(workdir, SPAWNER, SPAWNER, matches.small_map(10, 10, ((1, 1, 0), (7, 7, 1))))
            warm_up = dict(long_args, player_b=matches.write_bot(os.path.join(workdir, "quitter"), QUITTER),
                           replay=os.path.join(workdir, "warm-up.replay26"))
            again = dict(long_args, replay=os.path.join(workdir, "again.replay26"))
            probe = {"measure": "rss"}
            run = matches.run_host(workdir, [warm_up, probe, long_args, probe, again, probe], timeout=600)
            self.assertEqual(run.returncode, 0, run.describe())
            o = run.outcomes
            for outcome in (o[2], o[4]):
                self.assertIn("result", outcome, run.describe())
                self.assertEqual(outcome["result"]["turns"], 1000)
                self.assertEqual(outcome["interpreters"], 1, "bot interpreters left alive")
                self.assertTrue(outcome["current_is_main"])
            units = len({unit for _, unit, _, _ in matches.unit_logs(long_args["replay"])})
            self.assertGreater(units, 150, "too few units came and went to exercise the sandboxes")
            interpreters = units + 2  # and one trial load per bot
            # CPython's share, in a host warmed up the same way.
            bare = {"bare_interpreters": interpreters,
                    "code": BARE_CODE.format(py=os.path.join(matches.ENGINE_ROOT, "py"), root=matches.ENGINE_ROOT,
                                             bot=long_args["player_a"])}
            calibration = matches.run_host(workdir, [warm_up, probe, bare, probe], timeout=600)
            self.assertEqual(calibration.returncode, 0, calibration.describe())
            start, after_match, after_again = o[1], o[3], o[5]
            bare_start, after_bare = calibration.outcomes[1], calibration.outcomes[3]
            grow = lambda a, b, key: b[key] - a[key]
            steps = [("the match", start, after_match), ("the match again", after_match, after_again),
                     (f"{interpreters} bare interpreters", bare_start, after_bare)]
            print(f"\nlong match: {units} units took turns, {interpreters} interpreters; "
                  f"{o[2]['seconds']:.1f} s and {o[4]['seconds']:.1f} s. At the start: {start['rss_kb']} kB resident, "
                  f"{start['heap_kb']} kB C heap, {start['blocks']} object blocks. Added by "
                  + "; by ".join(f"{what}: {grow(a, b, 'rss_kb')} kB resident, {grow(a, b, 'heap_kb')} kB C heap, "
                                 f"{grow(a, b, 'blocks')} blocks" for what, a, b in steps))
            if os.environ.get("VELIM_SANITIZED"):
                return  # the sanitizers hold freed memory back and allocate through malloc
            cpython_blocks = grow(bare_start, after_bare, "blocks")
            for before, after in ((start, after_match), (after_match, after_again)):
                self.assertLess(grow(before, after, "blocks") - cpython_blocks, MARGIN_BLOCKS,
                                f"a match keeps {grow(before, after, 'blocks')} blocks, bare interpreters {cpython_blocks}")
                self.assertLess(grow(before, after, "heap_kb"), MARGIN_HEAP_KB)

if __name__ == "__main__":
    unittest.main()
