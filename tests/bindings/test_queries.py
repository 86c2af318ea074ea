"""Controller queries through real matches: the acting unit's values, entity
values behind the vision rule (with the core's 3x3 special case), argument
conversion, a kept Controller, and what a Controller of a destroyed unit
answers."""

import unittest

import scenario

# A core at (1, 1), B core at (9, 1); the A builder starts at (3, 1).
VISION_MAP = [
    "............",
    ".AA......BB.",
    ".AA......BB.",
    "............",
    "............",
    "............",
]

VISION_BOT_A = '''
import types

class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                probe("team", lambda: c.get_team().name)
                probe("position", lambda: pos(c.get_position()))
                probe("type", lambda: c.get_entity_type().name)
                probe("vision", c.get_vision_radius_sq)
                probe("hp", c.get_hp)
                probe("max_hp", c.get_max_hp)
                probe("acd", c.get_action_cooldown)
                probe("mcd", c.get_move_cooldown)
                probe("can_act", c.can_act)
                probe("direction", c.get_direction)
                probe("stored", c.get_stored_resource)
                probe("stored_id", c.get_stored_resource_id)
                probe("units", c.get_unit_count)
                probe("scale", c.get_scale_percent)
                probe("costs", lambda: [c.get_conveyor_cost(), c.get_splitter_cost(), c.get_harvester_cost(),
                                        c.get_barrier_cost(), c.get_gunner_cost(), c.get_sentinel_cost(),
                                        c.get_launcher_cost(), c.get_builder_bot_cost()])
                probe("titanium", c.get_global_resources)
                probe("ammo", c.get_global_ammo)
                probe("size", lambda: (c.get_map_width(), c.get_map_height()))
                probe("cpu", c.get_cpu_time_elapsed)
                probe("enemy_core_hp", c.get_hp, 2)
                probe("sees_se36", c.is_in_vision, (8, 2))
                probe("sees_se49", c.is_in_vision, (9, 2))
                probe("spawn", c.spawn_builder, (3, 1))
                probe("units_after", c.get_unit_count)
                probe("scale_after", c.get_scale_percent)
                probe("costs_after", lambda: [c.get_conveyor_cost(), c.get_splitter_cost(), c.get_gunner_cost(),
                                              c.get_builder_bot_cost()])
                probe("titanium_after", c.get_global_resources)
                probe("acd_after", c.get_action_cooldown)
                probe("can_act_after", c.can_act)
            if r == 7:
                c.resign()
            return
        # The builder bot, id 3.
        if r == 1:
            self.kept = c
            probe("round", c.get_current_round)
            probe("hp_default", lambda: (c.get_hp(), c.get_hp(None), c.get_hp(id=None), c.get_hp(c.get_id())))
            probe("hp_unknown", c.get_hp, id=-5)
            probe("hp_str", c.get_hp, "x")
            probe("hp_huge", c.get_hp, 2 ** 40)
            probe("own_core_vision", c.get_vision_radius_sq, 1)
            probe("my_vision", c.get_vision_radius_sq)
            probe("core_unseen", c.get_hp, 2)
            probe("core_team_unseen", c.get_team, 2)
            probe("bot_unseen", c.get_hp, 4)
            probe("env_int", c.get_tile_env, 5)
            probe("env_triple", c.get_tile_env, (3, 1, 0))
            probe("env_ns", lambda: c.get_tile_env(types.SimpleNamespace(x=3, y=1)).name)
            probe("env_x_only", c.get_tile_env, types.SimpleNamespace(x=3))
            probe("env_float", c.get_tile_env, (3.0, 1))
            probe("dir_case", c.can_move, types.SimpleNamespace(value="Centre"))
            probe("dir_centre", c.can_move, types.SimpleNamespace(value="centre"))
            probe("dir_int", c.can_move, types.SimpleNamespace(value=5))
            probe("dir_none", c.can_move, 5)
            probe("turret_barrier", c.get_attackable_tiles_from, (3, 1), Direction.EAST, EntityType.BARRIER)
            probe("tiles_from_off_map", c.get_attackable_tiles_from, (-1, 0), Direction.EAST, EntityType.GUNNER)
            probe("tiles_from_gunner", lambda: positions(c.get_attackable_tiles_from((3, 3), Direction.EAST,
                                                                                   EntityType.GUNNER)))
            probe("tiles_from_launcher", lambda: positions(c.get_attackable_tiles_from((5, 3), Direction.CENTRE,
                                                                                     EntityType.LAUNCHER)))
            probe("tiles_from_sentinel", lambda: positions(c.get_attackable_tiles_from((5, 3), Direction.SOUTHWEST,
                                                                                     EntityType.SENTINEL)))
            c.move(Direction.EAST)
        elif r == 2:
            probe("kept_id", self.kept.get_id)
            probe("kept_position", lambda: pos(self.kept.get_position()))
            probe("core_seen", c.get_hp, 2)
            probe("core_position", lambda: pos(c.get_position(2)))
            probe("core_tile_unseen", c.get_tile_env, (9, 1))
            probe("sees_west_tile", c.is_in_vision, (8, 1))
            probe("bot_seen", c.get_hp, 4)
        elif r == 3:
            with catch("sd"):
                c.self_destruct()
            probe("gone_id", c.get_id)
            probe("gone_hp", c.get_hp)
            probe("gone_acd", c.get_action_cooldown)
            probe("gone_units", c.get_unit_count)
            probe("gone_store", c.read_store, 0)
            probe("gone_can_move", c.can_move, Direction.EAST)
            probe("gone_nearby", c.get_nearby_tiles)
            with catch("gone_titanium"):
                c.get_global_resources()
            with catch("gone_sd"):
                c.self_destruct()
            with catch("gone_resign"):
                c.resign()
            probe("gone_dot", c.draw_indicator_dot, (0, 0), 1, 2, 3)
'''

# B spawns builder bot 4 at (8, 3); from round 3 it walks to (6, 4), which
# is (x + 5, y + 3) from A's core anchor (1, 1).
VISION_BOT_B = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                c.spawn_builder((8, 3))
            return
        if r == 3:
            c.move(Direction.WEST)
        elif r == 4:
            probe("core_from_7_3", c.get_hp, 1)
            c.move(Direction.WEST)
        elif r == 5:
            c.move(Direction.SOUTH)
        elif r == 6:
            probe("at", lambda: pos(c.get_position()))
            probe("core_from_6_4", c.get_hp, 1)
            probe("core_tile_from_6_4", c.is_in_vision, (2, 2))
            probe("anchor_from_6_4", c.is_in_vision, (1, 1))
'''


class VisionAndEntityQueries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(VISION_BOT_A, VISION_BOT_B, VISION_MAP)

    def test_match_ran(self):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)
        self.assertEqual(self.match.result["win_condition"], "resigned")

    def test_acting_core_values(self):
        p = self.match.probes(unit_id=1, round_=0)
        expected = {
            "team": "='A'", "position": "=(1, 1)", "type": "='CORE'", "vision": "=36", "hp": "=500",
            "max_hp": "=500", "acd": "=0", "mcd": "=0", "can_act": "=True",
            "direction": "!GameError: Entity has no direction",
            "stored": "!GameError: Entity has no stored resource",
            "stored_id": "!GameError: Entity has no stored resource",
            "units": "=1", "scale": "=100.0", "costs": "=[3, 6, 20, 3, 20, 30, 20, 30]", "titanium": "=500",
            "ammo": "=0", "size": "=(12, 6)", "cpu": "=0",
            # The enemy core's west neighbour (8, 1) is 36 from the SE footprint tile.
            "enemy_core_hp": "=500", "sees_se36": "=True", "sees_se49": "=False",
            "spawn": "=3", "units_after": "=2", "scale_after": "=120.0", "costs_after": "=[3, 7, 24, 36]",
            "titanium_after": "=470", "acd_after": "=1", "can_act_after": "=False",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)

    def test_builder_values_and_argument_errors(self):
        p = self.match.probes(unit_id=3, round_=1)
        expected = {
            "round": "=1",
            "hp_default": "=(40, 40, 40, 40)",
            "hp_unknown": "!GameError: Unknown id",
            "hp_str": "!TypeError: argument 'id': 'str' object cannot be interpreted as an integer",
            "own_core_vision": "=36", "my_vision": "=20",
            # (3, 1) is 25 from the enemy anchor's west neighbour: no tile of the 3x3 block is seen.
            "core_unseen": "!GameError: Entity out of vision range",
            "core_team_unseen": "!GameError: Entity out of vision range",
            "bot_unseen": "!GameError: Position out of vision range",
            "env_ns": "='EMPTY'",
            "dir_case": "!ValueError: invalid direction",
            "dir_centre": "=False",
            "turret_barrier": "!ValueError: turret_type must be one of EntityType.GUNNER, EntityType.SENTINEL, "
                              "or EntityType.LAUNCHER",
            "tiles_from_off_map": "=[]",
            "tiles_from_gunner": "=[(4, 3), (5, 3), (6, 3)]",
            # The launcher's ring in row order (north to south, west to east), clipped to the board.
            "tiles_from_launcher": "=" + repr([(x, y) for y in range(6) for x in range(12)
                                               if 1 <= (x - 5) ** 2 + (y - 3) ** 2 <= 26]),
            "tiles_from_sentinel": "=[(4, 4), (3, 5)]",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertTrue(p["hp_huge"].startswith("!OverflowError: "), p["hp_huge"])
        for label in ("env_int", "env_x_only", "env_float", "dir_int"):
            with self.subTest(label=label):
                self.assertTrue(p[label].startswith("!TypeError: argument '"), p[label])
        self.assertTrue(p["env_int"].startswith("!TypeError: argument 'pos': "))
        self.assertTrue(p["env_triple"].startswith("!ValueError: "), p["env_triple"])

    def test_missing_value_attribute_is_an_attribute_error(self):
        p = self.match.probes(unit_id=3, round_=1)
        self.assertTrue(p["dir_none"].startswith("!AttributeError: "), p["dir_none"])

    def test_vision_after_one_step_and_kept_controller(self):
        p = self.match.probes(unit_id=3, round_=2)
        expected = {
            "kept_id": "=3", "kept_position": "=(4, 1)",
            "core_seen": "=500", "core_position": "=(9, 1)",
            "core_tile_unseen": "!GameError: Position out of vision range",
            "sees_west_tile": "=True",
            "bot_seen": "=40",  # (8, 3) is at squared distance 20
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)

    def test_core_seen_through_one_footprint_tile(self):
        p4 = self.match.probes(unit_id=4, round_=4)
        self.assertEqual(p4["core_from_7_3"], "!GameError: Entity out of vision range")
        p6 = self.match.probes(unit_id=4, round_=6)
        expected = {"at": "=(6, 4)", "core_from_6_4": "=500", "core_tile_from_6_4": "=True",
                    "anchor_from_6_4": "=False"}
        self.assertEqual({k: p6.get(k) for k in expected}, expected)

    def test_controller_of_a_destroyed_unit(self):
        p = self.match.probes(unit_id=3, round_=3)
        expected = {
            "sd": "!SystemExit:  [base]",
            "gone_id": "=3",
            "gone_hp": "!GameError: Unknown id",
            "gone_acd": "!GameError: Unknown id",
            "gone_units": "!GameError: Unit is not a unit",
            "gone_store": "!GameError: Unknown unit",
            "gone_can_move": "=False",
            "gone_nearby": "!GameError: Unknown id",
            "gone_titanium": "!EngineFault: unknown unit [base]",
            "gone_sd": "!GameError: Unknown unit",
            "gone_resign": "!GameError: Unknown unit",
            "gone_dot": "=None",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        removed = [f["id"] for r, _, f in self.match.events("EntityRemoved") if r == 3]
        self.assertEqual(removed, [3])
        dots = [f for r, _, f in self.match.events("IndicatorDot") if r == 3]
        self.assertEqual(dots, [{"id": 3, "position": (0, 0), "rgb": (1, 2, 3)}])


if __name__ == "__main__":
    unittest.main()
