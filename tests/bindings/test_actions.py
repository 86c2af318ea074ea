"""Movement, building, destroying, spawning, ammo conversion, the unit cap and
resignation through real matches, with the replay's events."""

import os
import tempfile
import unittest

import scenario
import velim_match

# A core at (1, 1), B core at (5, 2); a wall at (3, 1), ore at (4, 2).
# A's builder bot 3 stands at (3, 2), B's builder bot 4 at (4, 1), A's second
# builder bot 5 at (3, 3).
MAP = [
    "..........",
    ".AA#......",
    ".AA.oBB...",
    ".....BB...",
    "..........",
    "..........",
]

BOT_A = '''
import types

class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                probe("can_convert", c.can_convert_ammo, 5)
                probe("convert_0", c.convert_ammo, 0)
                probe("convert_too_much", c.convert_ammo, 501)
                probe("convert", c.convert_ammo, 5)
                probe("convert_again", c.convert_ammo, 5)
                probe("can_convert_again", c.can_convert_ammo, 5)
                probe("ammo", c.get_global_ammo)
                probe("titanium", c.get_global_resources)
                probe("spawn", c.spawn_builder, (3, 2))
                probe("spawn_again", c.spawn_builder, (3, 3))
            elif r == 1:
                probe("can_convert_next_round", c.can_convert_ammo, 5)
                probe("spawn_occupied", c.can_spawn, (3, 2))
                probe("spawn_second", c.spawn_builder, (3, 3))
            elif r == 4:
                c.resign("\\u00e9" * 300 + "x" * 300)
            return
        if c.get_id() != 3:
            probe("builder_convert", c.convert_ammo, 1)
            return
        if r == 1:
            probe("move_centre", c.move, Direction.CENTRE)
            probe("move_diagonal", c.move, Direction.NORTHEAST)
            probe("can_move_centre", c.can_move, Direction.CENTRE)
            probe("can_move_wall", c.can_move, Direction.NORTH)
            probe("move_wall", c.move, Direction.NORTH)
            probe("barrier_own_tile", c.can_build_barrier, (3, 2))
            probe("barrier_diagonal", c.can_build_barrier, (4, 3))
            probe("barrier_wall", c.can_build_barrier, (3, 1))
            probe("build_barrier_wall", c.build_barrier, (3, 1))
            probe("conveyor_diagonal_dir", c.can_build_conveyor, (4, 2), Direction.NORTHEAST)
            probe("gunner_diagonal_dir", c.can_build_gunner, (4, 2), Direction.NORTHEAST)
            probe("gunner_centre", c.can_build_gunner, (4, 2), Direction.CENTRE)
            probe("harvester_ore", c.can_build_harvester, (4, 2))
            probe("harvester_floor", c.can_build_harvester, (3, 3))
            probe("sentinel_ore", c.can_build_sentinel, (4, 2), Direction.SOUTH)
            probe("launcher_ore", c.can_build_launcher, (4, 2))
            probe("splitter_ore", c.can_build_splitter, (4, 2), Direction.WEST)
            probe("generic_ok", c.can_build, EntityType.GUNNER, (4, 2), Direction.NORTHEAST)
            probe("generic_wall", c.can_build, EntityType.BARRIER, (3, 1))
            probe("generic_no_dir", c.build, EntityType.GUNNER, (4, 2))
            probe("generic_no_dir_can", c.can_build, EntityType.CONVEYOR, (4, 2))
            probe("generic_extra", c.build, EntityType.BARRIER, (4, 2), Direction.NORTH)
            probe("generic_extra_can", c.can_build, EntityType.HARVESTER, (4, 2), Direction.NORTH)
            probe("generic_core", c.build, EntityType.CORE, (4, 2))
            probe("generic_bad_dir", c.build, EntityType.GUNNER, (4, 2), types.SimpleNamespace(value="up"))
            probe("generic_no_value", c.build, object(), (4, 2))
            probe("generic_refused", c.build, EntityType.BARRIER, (3, 1))
            probe("generic_position", c.build, EntityType.BARRIER, 7)
            probe("gunner", c.build_gunner, (4, 2), Direction.EAST)
            probe("cooldowns_after_build", lambda: (c.get_action_cooldown(), c.get_move_cooldown()))
            probe("move_after_build", c.can_move, Direction.SOUTH)
            probe("build_after_build", c.can_build_barrier, (3, 3))
        elif r == 2:
            probe("barrier_under_bot", c.can_build_barrier, (3, 3))
            probe("conveyor_under_bot", c.can_build_conveyor, (3, 3), Direction.NORTH)
            probe("conveyor", c.build_conveyor, (3, 3), Direction.SOUTH)
            probe("gunner_cost_before", c.get_gunner_cost)
            probe("destroy_own_gunner_on_cooldown", c.can_destroy, (4, 2))
            probe("destroy", c.destroy, (4, 2))
            probe("cooldowns_after_destroy", lambda: (c.get_action_cooldown(), c.get_move_cooldown()))
            probe("gunner_cost_after", c.get_gunner_cost)
            probe("destroy_own_core", c.can_destroy, (2, 2))
            probe("destroy_nothing", c.destroy, (3, 1))
            probe("destroy_diagonal", c.can_destroy, (4, 3))
        elif r == 3:
            probe("destroy_enemy", c.can_destroy, (4, 2))
            probe("destroy_enemy_action", c.destroy, (4, 2))
'''

# B's builder bot 4 spawns at (4, 1) and, once A's gunner is gone, walls (4, 2).
BOT_B = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                c.spawn_builder((4, 1))
        elif r == 2:
            probe("b_barrier", c.build_barrier, (4, 2))
'''


class MovementBuildingAndTheCore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, BOT_B, MAP)

    def test_match_and_resignation(self):
        m = self.match
        self.assertEqual(m.returncode, 0, m.stderr)
        self.assertEqual(m.result["winner"], "B")
        self.assertEqual(m.result["win_condition"], "resigned")
        self.assertEqual(m.result["resign_message"], "\u00e9" * 300 + "x" * 200)
        self.assertEqual(m.result["turns"], 5)
        self.assertEqual(m.events("EntityRemoved")[-1][0:1], (4,))
        self.assertEqual(m.events("EntityRemoved")[-1][2], {"id": 1})

    def test_ammo_conversion_once_per_round(self):
        p = self.match.probes(unit_id=1, round_=0)
        expected = {
            "can_convert": "=True", "convert_0": "!GameError: Cannot convert ammo",
            "convert_too_much": "!GameError: Cannot convert ammo", "convert": "=None",
            "convert_again": "!GameError: Cannot convert ammo", "can_convert_again": "=False",
            "ammo": "=5", "titanium": "=495", "spawn": "=3", "spawn_again": "!GameError: Cannot spawn",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertEqual([(r, f) for r, _, f in self.match.events("AmmoConverted")], [(0, {"team": "A", "amount": 5})])
        p1 = self.match.probes(unit_id=1, round_=1)
        self.assertEqual(p1["can_convert_next_round"], "=True")
        self.assertEqual(p1["spawn_occupied"], "=False")
        self.assertEqual(p1["spawn_second"], "=5")
        self.assertEqual(self.match.probes(unit_id=5, round_=2)["builder_convert"],
                         "!GameError: Only the core can convert ammo")

    def test_movement_and_build_predicates(self):
        p = self.match.probes(unit_id=3, round_=1)
        diag = "!GameError: Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)"
        expected = {
            "move_centre": diag, "move_diagonal": diag, "can_move_centre": "=False", "can_move_wall": "=False",
            "move_wall": "!GameError: Cannot move",
            "barrier_own_tile": "=False", "barrier_diagonal": "=False", "barrier_wall": "=False",
            "build_barrier_wall": "!GameError: Cannot build barrier",
            "conveyor_diagonal_dir": "=False", "gunner_diagonal_dir": "=True", "gunner_centre": "=False",
            "harvester_ore": "=True", "harvester_floor": "=False", "sentinel_ore": "=True", "launcher_ore": "=True",
            "splitter_ore": "=True", "generic_ok": "=True", "generic_wall": "=False",
            "gunner": "=6", "cooldowns_after_build": "=(1, 0)", "move_after_build": "=False",
            "build_after_build": "=False",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        # A refused move records nothing; the build records its three events in order.
        self.assertEqual([f for r, _, f in self.match.events("UnitMoved") if r == 1], [])
        round1 = [(name, f) for name, f in self.match.turns[1] if name != "UnitLog"]
        start = round1.index(("ActionCooldownSet", {"id": 3, "value": 1}))
        self.assertEqual([name for name, _ in round1[start:start + 3]],
                         ["ActionCooldownSet", "BuildingBuilt", "EntitySnapshot"])
        self.assertEqual(round1[start + 1][1], {"builder_id": 3, "position": (4, 2)})
        self.assertEqual(round1[start + 2][1]["kind"], "gunner")
        self.assertEqual(round1[start + 2][1]["direction"], "east")

    def test_generic_build_rewraps_its_errors(self):
        p = self.match.probes(unit_id=3, round_=1)
        expected = {
            "generic_no_dir": "!GameError: GameError: build: direction required for gunner",
            "generic_no_dir_can": "!GameError: GameError: can_build: direction required for conveyor",
            "generic_extra": "!GameError: GameError: build: barrier does not take an extra argument",
            "generic_extra_can": "!GameError: GameError: can_build: harvester does not take an extra argument",
            "generic_core": "!GameError: GameError: build: unsupported entity type 'core'",
            "generic_bad_dir": "!GameError: ValueError: invalid direction",
            "generic_refused": "!GameError: GameError: Cannot build barrier",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertTrue(p["generic_no_value"].startswith("!GameError: AttributeError: "), p["generic_no_value"])
        self.assertTrue(p["generic_position"].startswith("!TypeError: argument 'position': "), p["generic_position"])

    def test_bot_on_tile_destroy_rules_and_scale(self):
        p = self.match.probes(unit_id=3, round_=2)
        expected = {
            "barrier_under_bot": "=False", "conveyor_under_bot": "=True", "conveyor": "=7",
            # A's scale: 1000 + two bots (400) + gunner (200) + conveyor (10) = 1610; without the gunner 1410.
            "gunner_cost_before": "=32", "destroy_own_gunner_on_cooldown": "=True", "destroy": "=None",
            "cooldowns_after_destroy": "=(1, 0)", "gunner_cost_after": "=28",
            "destroy_own_core": "=False", "destroy_nothing": "!GameError: Cannot destroy",
            "destroy_diagonal": "=False",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertIn((2, "EntityRemoved", {"id": 6}), self.match.events("EntityRemoved"))
        self.assertEqual(self.match.probes(unit_id=4, round_=2)["b_barrier"], "=8")
        p3 = self.match.probes(unit_id=3, round_=3)
        self.assertEqual(p3["destroy_enemy"], "=False")
        self.assertEqual(p3["destroy_enemy_action"], "!GameError: Cannot destroy")


# 49 cores for A (ids 1 to 49, a 7 x 7 block) and one for B (id 50).
CAP_MAP = ["".join("A" if (x < 14 and y < 14) else "." for x in range(18)) for y in range(14)] + \
          ["................BB", "................BB"]

CAP_BOT_A = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        me = c.get_id()
        if kind(c) == "core":
            if r == 0 and me == 1:
                probe("units_49", c.get_unit_count)
            if r == 0 and me == 49:
                probe("can_spawn_49", c.can_spawn, (14, 12))
                probe("spawn", c.spawn_builder, (14, 12))
                probe("units_50", c.get_unit_count)
            if r == 1 and me == 42:
                probe("can_spawn_50", c.can_spawn, (14, 10))
            return
        if r == 1:
            probe("gunner_at_cap", c.can_build_gunner, (15, 12), Direction.EAST)
            probe("launcher_at_cap", c.can_build, EntityType.LAUNCHER, (15, 12))
            probe("build_gunner_at_cap", c.build_gunner, (15, 12), Direction.EAST)
            probe("barrier_at_cap", c.can_build_barrier, (15, 12))
            probe("harvester_floor", c.can_build_harvester, (15, 12))
            probe("barrier", c.build_barrier, (15, 12))
'''

CAP_BOT_B = '''
class Player:
    def run(self, c):
        if c.get_current_round() == 2:
            c.resign()
'''


class UnitCap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(CAP_BOT_A, CAP_BOT_B, CAP_MAP)

    def test_fifty_units_stop_units_but_not_buildings(self):
        m = self.match
        self.assertEqual(m.returncode, 0, m.stderr)
        self.assertEqual(m.result["winner"], "A")
        self.assertEqual(m.probes(unit_id=1, round_=0)["units_49"], "=49")
        p49 = m.probes(unit_id=49, round_=0)
        self.assertEqual((p49["can_spawn_49"], p49["spawn"], p49["units_50"]), ("=True", "=51", "=50"))
        self.assertEqual(m.probes(unit_id=42, round_=1)["can_spawn_50"], "=False")
        p = m.probes(unit_id=51, round_=1)
        expected = {
            "gunner_at_cap": "=False", "launcher_at_cap": "=False",
            "build_gunner_at_cap": "!GameError: Cannot build gunner",
            "barrier_at_cap": "=True", "harvester_floor": "=False", "barrier": "=52",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)


# Each core resigns in round 0 with the message given (None: no message).
RESIGNING_CORE = """
class Player:
    def run(self, c):
        c.resign({message!r})
"""


class BothTeamsResign(unittest.TestCase):
    def test_the_last_message_stored_is_the_result_and_the_replay(self):
        # Both cores go in round 0 (A's core moves first): the tie-breaks end
        # the match, and the message B left last is how it ended.
        cases = [("A gives up", "B too", "B too"), ("A gives up", None, None), (None, "only B said", "only B said")]
        for message_a, message_b, expected in cases:
            with self.subTest(a=message_a, b=message_b), tempfile.TemporaryDirectory() as tmp:
                replay = os.path.join(tmp, "r.replay26")
                m = scenario.play(RESIGNING_CORE.format(message=message_a), RESIGNING_CORE.format(message=message_b),
                                  MAP, replay_copy=replay)
                self.assertEqual(m.returncode, 0, m.stderr)
                self.assertEqual((m.result["turns"], m.result["win_condition"]), (1, "coinflip"))
                self.assertEqual(m.result["resign_message"], expected)
                with open(replay, "rb") as f:
                    stored = [v.decode() for n, v in velim_match.decode_fields(f.read()) if n == 5]
                self.assertEqual(stored, [] if expected is None else [expected])


if __name__ == "__main__":
    unittest.main()
