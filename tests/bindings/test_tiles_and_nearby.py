"""Tile queries and the nearby lists through a real match: row-major order,
de-duplication of the core, the dist_sq rules, off-map tiles inside vision,
and the per-kind errors of the entity queries."""

import unittest

import scenario

# A core at (1, 1) with ore at (0, 0) and (2, 0) and a wall at (3, 1); B far
# away at (10, 6). The builder bot (id 3) is spawned on the corner (0, 0).
MAP = [
    "o.o...........",
    ".AA#..........",
    ".AA...........",
    "..............",
    "..............",
    "..............",
    "..........BB..",
    "..........BB..",
    "..............",
]

BOT_A = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                probe("core_tiles_0", lambda: positions(c.get_nearby_tiles(0)))
                probe("spawn_own_tile", c.can_spawn, (2, 2))
                probe("spawn_corner", c.can_spawn, (0, 0))
                probe("spawn_far", c.can_spawn, (4, 1))
                probe("spawn", c.spawn_builder, (0, 0))
            if r == 6:
                c.resign()
            return
        if r == 1:
            probe("tiles", lambda: positions(c.get_nearby_tiles()))
            probe("tiles_20_same", lambda: positions(c.get_nearby_tiles(20)) == positions(c.get_nearby_tiles()))
            probe("tiles_21", c.get_nearby_tiles, 21)
            probe("tiles_neg", c.get_nearby_tiles, -1)
            probe("tiles_0", lambda: positions(c.get_nearby_tiles(dist_sq=0)))
            probe("ore_with_bot_empty", c.is_tile_empty, (0, 0))
            probe("ore_env", lambda: c.get_tile_env((0, 0)).name)
            probe("bot_id", c.get_tile_builder_bot_id, (0, 0))
            probe("no_building", c.get_tile_building_id, (0, 0))
            probe("core_tile_ids", lambda: [c.get_tile_building_id(p) for p in ((1, 1), (2, 1), (1, 2), (2, 2))])
            probe("wall_env", lambda: c.get_tile_env((3, 1)).name)
            probe("wall_empty", c.is_tile_empty, (3, 1))
            probe("wall_passable", c.is_tile_passable, (3, 1))
            probe("core_passable", c.is_tile_passable, (1, 1))
            probe("off_map_passable", c.is_tile_passable, (-1, 0))
            probe("off_map_env", c.get_tile_env, (-1, 0))
            probe("off_map_empty", c.is_tile_empty, (-1, 0))
            probe("off_map_building", c.get_tile_building_id, (-1, 0))
            probe("far_off_map_env", c.get_tile_env, (-5, 0))
            probe("far_off_map_passable", c.is_tile_passable, (-5, 0))
            probe("in_vision_off_map", c.is_in_vision, (-4, -2))
            probe("conveyor", c.build_conveyor, (1, 0), Direction.EAST)
        elif r == 2:
            probe("conveyor_passable", c.is_tile_passable, (1, 0))
            c.move(Direction.EAST)
        elif r == 3:
            probe("entities", c.get_nearby_entities)
            probe("buildings", c.get_nearby_buildings)
            probe("units", c.get_nearby_units)
            probe("units_0", c.get_nearby_units, 0)
            probe("buildings_neg", c.get_nearby_buildings, -1)
            probe("units_21", c.get_nearby_units, 21)
            probe("bot_on_conveyor_passable", c.is_tile_passable, (1, 0))
            probe("conveyor_stored", c.get_stored_resource, 4)
            probe("conveyor_stored_id", c.get_stored_resource_id, 4)
            probe("conveyor_direction", lambda: c.get_direction(4).name)
            probe("conveyor_vision", c.get_vision_radius_sq, 4)
            probe("conveyor_team", lambda: c.get_team(4).name)
            self.harvester = probe("harvester", c.build_harvester, (2, 0))
        elif r == 4:
            self.gunner = probe("gunner", c.build_gunner, (0, 0), Direction.NORTHEAST)
        elif r == 5:
            probe("gunner_direction", lambda: c.get_direction(self.gunner).name)
            probe("gunner_vision", c.get_vision_radius_sq, self.gunner)
            probe("gunner_type", lambda: c.get_entity_type(self.gunner).name)
            probe("harvester_direction", c.get_direction, self.harvester)
            probe("harvester_stored", c.get_stored_resource, self.harvester)
            probe("harvester_hp", lambda: (c.get_hp(self.harvester), c.get_max_hp(self.harvester)))
            probe("harvester_position", lambda: pos(c.get_position(self.harvester)))
'''


class TilesAndNearbyLists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, scenario.IDLE_BOT, MAP)

    def test_match_ran(self):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)

    def test_core_footprint_and_spawn_ring(self):
        p = self.match.probes(unit_id=1, round_=0)
        self.assertEqual(p["core_tiles_0"], "=[(1, 1), (2, 1), (1, 2), (2, 2)]")
        self.assertEqual(p["spawn_own_tile"], "=False")
        self.assertEqual(p["spawn_corner"], "=True")
        self.assertEqual(p["spawn_far"], "=False")
        self.assertEqual(p["spawn"], "=3")

    def test_nearby_tiles_row_major_from_the_corner(self):
        p = self.match.probes(unit_id=3, round_=1)
        expected = [(x, 0) for x in range(5)] + [(x, 1) for x in range(5)] + [(x, 2) for x in range(5)] + \
                   [(x, 3) for x in range(4)] + [(x, 4) for x in range(3)]
        self.assertEqual(len(expected), 22)
        self.assertEqual(p["tiles"], "=" + repr(expected))
        self.assertEqual(p["tiles_20_same"], "=True")
        self.assertEqual(p["tiles_21"], "!GameError: dist_sq exceeds vision radius")
        self.assertEqual(p["tiles_neg"], "=[]")
        self.assertEqual(p["tiles_0"], "=[(0, 0)]")

    def test_tile_values(self):
        p = self.match.probes(unit_id=3, round_=1)
        expected = {
            "ore_with_bot_empty": "=True", "ore_env": "='ORE_TITANIUM'", "bot_id": "=3", "no_building": "=None",
            "core_tile_ids": "=[1, 1, 1, 1]", "wall_env": "='WALL'", "wall_empty": "=False",
            "wall_passable": "=False", "core_passable": "=False",
            # Off the map but within vision: passable is False, the other tile reads fail.
            "off_map_passable": "=False",
            "off_map_env": "!GameError: Position out of bounds",
            "off_map_empty": "!GameError: Position out of bounds",
            "off_map_building": "!GameError: Position out of bounds",
            # Off the map and out of sight: the vision check comes first.
            "far_off_map_env": "!GameError: Position out of vision range",
            "far_off_map_passable": "!GameError: Position out of vision range",
            "in_vision_off_map": "=True",
            "conveyor": "=4",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertEqual(self.match.probes(unit_id=3, round_=2)["conveyor_passable"], "=True")

    def test_nearby_ids_order_and_filters(self):
        p = self.match.probes(unit_id=3, round_=3)
        expected = {
            # Row 0: the conveyor, then the bot standing on it; row 1: the core, listed once.
            "entities": "=[4, 3, 1]", "buildings": "=[4, 1]", "units": "=[3, 1]", "units_0": "=[3]",
            "buildings_neg": "=[]", "units_21": "!GameError: dist_sq exceeds vision radius",
            "bot_on_conveyor_passable": "=False",
            "conveyor_stored": "=None", "conveyor_stored_id": "=None", "conveyor_direction": "='EAST'",
            "conveyor_vision": "!GameError: Unit is not a unit", "conveyor_team": "='A'",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)

    def test_kind_specific_errors(self):
        p = self.match.probes(unit_id=3, round_=5)
        expected = {
            "gunner_direction": "='NORTHEAST'", "gunner_vision": "=13", "gunner_type": "='GUNNER'",
            "harvester_direction": "!GameError: Entity has no direction",
            "harvester_stored": "!GameError: Entity has no stored resource",
            "harvester_hp": "=(30, 30)", "harvester_position": "=(2, 0)",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)


# Two cores of A side by side and one of B below them: each of A's rows
# crosses both footprints, so the tiles of one core alternate with the
# other's in row-major order.
SIDE_BY_SIDE_MAP = [
    "........",
    ".AAAA...",
    ".AAAA...",
    ".BB.....",
    ".BB.....",
    "........",
]

SIDE_BY_SIDE_BOT = '''
class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            probe("entities", c.get_nearby_entities)
            probe("units", c.get_nearby_units)
            probe("buildings", c.get_nearby_buildings)
        else:
            c.resign()
'''


class CoresSideBySide(unittest.TestCase):
    def test_each_core_is_listed_once_at_its_first_tile(self):
        match = scenario.play(SIDE_BY_SIDE_BOT, scenario.IDLE_BOT, SIDE_BY_SIDE_MAP)
        self.assertEqual(match.returncode, 0, match.stderr)
        for unit in (1, 2):
            p = match.probes(unit_id=unit, round_=0)
            self.assertEqual({k: p.get(k) for k in ("entities", "units", "buildings")},
                             {"entities": "=[1, 2, 3]", "units": "=[1, 2, 3]", "buildings": "=[1, 2, 3]"}, unit)


if __name__ == "__main__":
    unittest.main()
