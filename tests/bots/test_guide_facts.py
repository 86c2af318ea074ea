"""Facts docs/bots.md states that bots depend on, each played in a small match.

Each test finds the guide's sentence and plays what it says: turn order,
passive income, what one conveyor line carries, how a core is seen, what a
far off-map tile answers, and what the trial load leaves out.
"""

import os
import re
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(SOURCE, "docs", "bots.md")
sys.path.insert(0, os.path.join(SOURCE, "tests", "bindings"))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import maps  # noqa: E402
import scenario  # noqa: E402
import velim_match  # noqa: E402


def guide():
    with open(GUIDE, encoding="utf-8") as f:
        return " ".join(f.read().split())      # one line: sentences may wrap anywhere


class GuideFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = guide()

    def says(self, *phrases):
        for phrase in phrases:
            self.assertTrue(phrase in self.text, f"docs/bots.md no longer says: {phrase}")

    def test_units_take_turns_by_id_so_team_a_core_moves_first(self):
        self.says("Units take their turns in the order of their ids",
                  "on every bundled map team A's core is the first, so it moves first")
        bot = """
        class Player:
            def run(self, c):
                print(c.get_id(), c.get_team().name, kind(c))
                if kind(c) == "core" and at(c, 0):
                    for tile in c.get_nearby_tiles(2):
                        if c.can_spawn(tile):
                            c.spawn_builder(tile)
                            break
                if kind(c) == "core" and at(c, 3) and c.get_team() == Team.B:
                    c.resign()
        """
        m = scenario.play(bot, bot, ["A.......", "........", "........", "........", "......B.", "........"])
        self.assertEqual(m.returncode, 0, m.stderr)
        turns = [[line.split() for line in m.lines(round_=r)] for r in range(3)]
        self.assertEqual(turns[0], [["1", "A", "core"], ["2", "B", "core"]])
        for r in (1, 2):
            self.assertEqual(turns[r], [["1", "A", "core"], ["2", "B", "core"], ["3", "A", "builder_bot"],
                                        ["4", "B", "builder_bot"]])
        for name in maps.bundled_names():
            with self.subTest(map=name):
                board = maps.read_map(os.path.join(maps.BUNDLED_DIR, name + maps.MAP_SUFFIX))
                self.assertEqual(board.cores[0].team, 0, "the first core of the map is team B's")

    def test_passive_income_is_paid_after_every_fourth_round(self):
        self.says("Every team also gets 10 titanium at the end of every fourth round "
                  "(the rounds whose `get_current_round()` is 3, 7, 11, …")
        bot = """
        class Player:
            def run(self, c):
                print(c.get_current_round(), c.get_global_resources())
                if at(c, 13):
                    c.resign()
        """
        m = scenario.play(bot, scenario.IDLE_BOT, ["A.......", "........", "........", "......B.", "........"])
        seen = [tuple(int(v) for v in line.split()) for line in m.lines(unit_id=1)]
        self.assertEqual(seen, [(r, 500 + 10 * (r // 4)) for r in range(14)])

    def line_collects(self, harvesters):
        """Titanium collected in rounds 60 to 99 through one conveyor line fed by that many harvesters.

        The builder bot walks east along row 2 building harvesters on the ore
        of row 1, then lays the line along row 0 back west into the core:
        conveyors (7, 0) to (2, 0), all facing west."""
        steps = [("move", "EAST")]
        for x in range(3, 8):
            if x - 3 < harvesters:
                steps.append(("harvester", (x, 1)))
            steps.append(("move", "EAST"))
        steps += [("move", "NORTH"), ("move", "NORTH")]
        for x in range(7, 1, -1):
            steps.append(("conveyor", (x, 0)))
            if x > 2:
                steps.append(("move", "WEST"))
        bot = f"""
        STEPS = {steps!r}

        class Player:
            def __init__(self):
                self.step = 0

            def run(self, c):
                if at(c, 100):
                    c.resign()
                if kind(c) == "core":
                    # A builder bot that failed to start (a loaded machine) is
                    # replaced; the next one walks the same way and skips what stands.
                    if c.get_unit_count() == 1 and c.can_spawn(Position(2, 2)):
                        c.spawn_builder(Position(2, 2))
                    return
                if self.step == len(STEPS):
                    return
                what, arg = STEPS[self.step]
                if what != "move" and c.get_tile_building_id(arg) is not None:
                    pass
                elif what == "move" and c.can_move(Direction[arg]):
                    c.move(Direction[arg])
                elif what == "harvester" and c.can_build_harvester(arg):
                    c.build_harvester(arg)
                elif what == "conveyor" and c.can_build_conveyor(arg, Direction.WEST):
                    c.build_conveyor(arg, Direction.WEST)
                else:
                    return
                self.step += 1
                if self.step == len(STEPS):
                    print("line built")
        """
        rows = ["A.........", "...ooooo..", "..........", "..........", "........B.", ".........."]
        m = scenario.play(bot, scenario.IDLE_BOT, rows)
        self.assertEqual(m.returncode, 0, m.stderr)
        built = [r for r, _, text in m.logs() if "line built" in text]
        self.assertTrue(built and built[0] < 50, "the builder bot did not finish the line in time")
        collected = {r: f["A"]["titanium_collected"] for r, _, f in m.events("RoundStats")}
        return collected[99] - collected[59]

    def test_one_conveyor_line_carries_four_harvesters(self):
        self.says("A conveyor line moves at most one unit per round into the core, so one line carries "
                  "the output of four harvesters")
        rates = {n: self.line_collects(n) for n in (3, 4, 5)}
        # 40 rounds: a harvester gives one unit (10 titanium) every 4 rounds.
        self.assertEqual(rates[3], 300, rates)
        self.assertEqual(rates[4], 400, rates)
        self.assertEqual(rates[5], 400, rates)       # the fifth harvester adds nothing

    def test_a_core_seen_through_its_block_is_answered_but_listed_nearby_only_from_its_tiles(self):
        self.says("direct queries about a core answer as soon as one of the nine tiles is seen, but the "
                  "`get_nearby_*` lists include a core only when one of its own four tiles is in range")
        # The builder bot spawns on (2, 2): (6, 4), the tile north-west of the
        # enemy core's footprint, is at squared distance 20 (in sight), its
        # nearest footprint tile (7, 5) at 34. Two steps later (3, 3) it is at 20.
        bot = """
        class Player:
            def run(self, c):
                if kind(c) == "core":
                    if at(c, 0):
                        c.spawn_builder(Position(2, 2))
                    if at(c, 4):
                        c.resign()
                    return
                if at(c, 1) or at(c, 3):
                    r = c.get_current_round()
                    probe(f"hp{r}", c.get_hp, 2)
                    probe(f"position{r}", lambda: pos(c.get_position(2)))
                    probe(f"listed{r}", lambda: 2 in c.get_nearby_units())
                    probe(f"buildings{r}", lambda: 2 in c.get_nearby_buildings())
                    probe(f"footprint{r}", c.is_in_vision, Position(7, 5))
                if at(c, 1):
                    c.move(Direction.EAST)
                if at(c, 2):
                    c.move(Direction.SOUTH)
        """
        rows = ["A.........", "..........", "..........", "..........", "..........", ".......B..",
                "..........", ".........."]
        m = scenario.play(bot, scenario.IDLE_BOT, rows)
        self.assertEqual(m.returncode, 0, m.stderr)
        said = m.probes(unit_id=3)
        self.assertEqual({k: said[k] for k in ("hp1", "position1", "listed1", "buildings1", "footprint1")},
                         {"hp1": "=500", "position1": "=(7, 5)", "listed1": "=False", "buildings1": "=False",
                          "footprint1": "=False"})
        self.assertEqual({k: said[k] for k in ("hp3", "listed3", "buildings3", "footprint3")},
                         {"hp3": "=500", "listed3": "=True", "buildings3": "=True", "footprint3": "=True"})

    def test_a_far_off_map_tile_is_out_of_vision_not_impassable(self):
        self.says("`is_tile_passable` answers `False` for an off-map tile only when it is within vision; "
                  "farther off the map it raises \"Position out of vision range\" like any tile out of sight")
        bot = """
        class Player:
            def run(self, c):
                if kind(c) == "core":
                    if at(c, 0):
                        c.spawn_builder(Position(2, 2))
                    if at(c, 2):
                        c.resign()
                    return
                probe("near_passable", c.is_tile_passable, Position(-1, 2))
                probe("near_env", c.get_tile_env, Position(-1, 2))
                probe("far_passable", c.is_tile_passable, Position(-10, -10))
                probe("far_env", c.get_tile_env, Position(-10, -10))
                probe("far_in_vision", c.is_in_vision, Position(-10, -10))
        """
        m = scenario.play(bot, scenario.IDLE_BOT, ["A.......", "........", "........", "......B.", "........"])
        self.assertEqual(m.returncode, 0, m.stderr)
        self.assertEqual(m.probes(unit_id=3, round_=1), {
            "near_passable": "=False",
            "near_env": "!GameError: Position out of bounds",
            "far_passable": "!GameError: Position out of vision range",
            "far_env": "!GameError: Position out of vision range",
            "far_in_vision": "=False",
        })

    def test_velim_controller_is_not_set_while_the_engine_trial_loads_a_bot(self):
        self.says("`velim.Controller` is not set while the engine trial-loads the bot",
                  "`from velim import Controller` at the top of a module fails that load")
        with tempfile.TemporaryDirectory() as tmp:
            looks = velim_match.write_bot(os.path.join(tmp, "looks"), """
                import sys
                import velim
                print("Controller set:", hasattr(velim, "Controller"), file=sys.stderr)

                class Player:
                    def run(self, c):
                        if c.get_entity_type() is velim.EntityType.CORE:
                            c.resign()
                """)
            imports = velim_match.write_bot(os.path.join(tmp, "imports"), """
                from velim import Controller

                class Player:
                    def run(self, c: Controller):
                        pass
                """)
            hinted = velim_match.write_bot(os.path.join(tmp, "hinted"), """
                TYPE_CHECKING = False
                if TYPE_CHECKING:
                    from velim import Controller


                class Player:
                    def run(self, c: "Controller") -> None:
                        if c.get_team().name == "B":
                            c.resign()
                """)
            board = velim_match.small_map(os.path.join(tmp, "m.map26"))
            m = velim_match.play(looks, velim_match.write_bot(os.path.join(tmp, "idle"), velim_match.IDLE_BOT), board,
                                 replay=os.path.join(tmp, "r.replay26"))
            self.assertEqual(m.rc, 0, m)
            # The trial load first, then the core's interpreter.
            self.assertEqual(re.findall(r"Controller set: (\w+)", m.stderr), ["False", "True"])
            m = velim_match.play(imports, hinted, board, replay=os.path.join(tmp, "r.replay26"))
            self.assertEqual(m.rc, 10, m)
            self.assertIn("Bot A failed to load: ImportError: cannot import name 'Controller' from 'velim'", m.stderr)
            m = velim_match.play(hinted, hinted, board, replay=os.path.join(tmp, "r.replay26"))
            self.assertEqual(m.rc, 0, m)
            self.assertEqual((m.result["winner"], m.result["win_condition"]), ("A", "resigned"))


if __name__ == "__main__":
    unittest.main()
