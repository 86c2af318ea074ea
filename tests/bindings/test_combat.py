"""Attacks, shots, repair, rotation and launching through a real match: the
numbers, the order of the replay events, the launcher texts of can_fire and
fire, and the turret geometry of can_fire_from."""

import unittest

import scenario

# A core at (1, 1); B core at (9, 0) behind a wall at (7, 0). B's core comes
# first in the map's core list, so it is entity 1 and A's core entity 2.
MAP = [
    ".......#.BB.",
    ".AA......BB.",
    ".AA.........",
    "............",
    "............",
    "............",
    "............",
    "............",
]

# Builder 3 at (3, 2) builds barrier 4 at (4, 2), gunner 5 at (3, 3) facing
# east, launcher 6 at (3, 1); is thrown to (3, 5); builds sentinel 7 at
# (4, 5) facing north.
BOT_A = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        k = kind(c)
        if k == "core":
            if r == 0:
                c.convert_ammo(100)
                c.spawn_builder((3, 2))
            if r == 6:
                probe("core_can_fire", c.can_fire, (0, 0))
                probe("core_fire", c.fire, (0, 0))
            if r == 9:
                c.convert_ammo(c.get_global_resources() - 1)
            if r == 10:
                c.resign()
            return
        if k == "builder_bot":
            if r == 1:
                probe("fire_empty_tile", c.can_fire, (4, 2))
                probe("barrier", c.build_barrier, (4, 2))
                probe("from_wall", c.can_fire_from, (6, 0), Direction.EAST, EntityType.GUNNER, (9, 0))
                probe("from_clear", c.can_fire_from, (6, 1), Direction.EAST, EntityType.GUNNER, (9, 1))
                probe("from_unoccupied", c.can_fire_from, (6, 2), Direction.EAST, EntityType.GUNNER, (9, 2))
                probe("from_four_east", c.can_fire_from, (5, 1), Direction.EAST, EntityType.GUNNER, (9, 1))
                probe("from_sentinel_32", c.can_fire_from, (5, 7), Direction.NORTHEAST, EntityType.SENTINEL, (9, 3))
                probe("from_sentinel_50", c.can_fire_from, (5, 7), Direction.NORTHEAST, EntityType.SENTINEL, (10, 2))
                probe("from_sentinel_centre", c.can_fire_from, (5, 7), Direction.CENTRE, EntityType.SENTINEL, (5, 6))
                probe("from_launcher_26", c.can_fire_from, (0, 7), Direction.CENTRE, EntityType.LAUNCHER, (5, 6))
                probe("from_launcher_29", c.can_fire_from, (0, 7), Direction.NORTH, EntityType.LAUNCHER, (5, 5))
                probe("from_launcher_self", c.can_fire_from, (0, 7), Direction.NORTH, EntityType.LAUNCHER, (0, 7))
                probe("from_off_map", c.can_fire_from, (-1, 1), Direction.EAST, EntityType.GUNNER, (0, 1))
            elif r == 2:
                probe("titanium_before", c.get_global_resources)
                probe("can_fire_own_barrier", c.can_fire, (4, 2))
                probe("fire", c.fire, (4, 2))
                probe("titanium_after", c.get_global_resources)
                probe("acd_after", c.get_action_cooldown)
                probe("fire_again", c.fire, (4, 2))
            elif r == 3:
                probe("can_heal_nothing", c.can_heal, (3, 3))
                probe("can_heal", c.can_heal, (4, 2))
                probe("heal", c.heal, (4, 2))
                probe("healed_hp", c.get_hp, 4)
                probe("heal_again", c.heal, (4, 2))
            elif r == 4:
                probe("gunner", c.build_gunner, (3, 3), Direction.EAST)
            elif r == 5:
                probe("launcher", c.build_launcher, (3, 1))
            elif r == 6:
                probe("bot_rotate_centre", c.rotate, Direction.CENTRE)
                probe("bot_can_rotate", c.can_rotate, Direction.NORTH)
                probe("bot_launch", c.launch, (3, 2), (3, 5))
            elif r == 7:
                probe("position", lambda: pos(c.get_position()))
                probe("sentinel", c.build_sentinel, (4, 5), Direction.NORTH)
            elif r == 8:
                probe("fire_own_sentinel", c.fire, (4, 5))
            elif r == 9:
                probe("one_titanium", c.get_global_resources)
                probe("can_fire_poor", c.can_fire, (4, 5))
                probe("can_heal_poor", c.can_heal, (4, 5))
                probe("heal_poor", c.heal, (4, 5))
                probe("sentinel_hp", c.get_hp, 7)
            return
        if k == "gunner":
            if r == 5:
                probe("target_none", c.get_gunner_target)
                probe("attackable", lambda: positions(c.get_attackable_tiles()))
                probe("can_fire_nothing", c.can_fire, (5, 3))
                probe("rotate_same", c.rotate, Direction.EAST)
                probe("rotate_centre", c.rotate, Direction.CENTRE)
                probe("can_rotate_same", c.can_rotate, Direction.EAST)
                probe("can_rotate", c.can_rotate, Direction.NORTHEAST)
                probe("rotate", c.rotate, Direction.NORTHEAST)
                probe("rotate_cooldown", c.rotate, Direction.NORTH)
                probe("can_fire_cooldown", c.can_fire, (4, 2))
                probe("gunner_launch", c.launch, (3, 2), (3, 5))
            elif r == 6:
                probe("target", lambda: pos(c.get_gunner_target()))
                probe("can_fire_wrong", c.can_fire, (5, 1))
                probe("can_fire", c.can_fire, (4, 2))
                probe("fire", c.fire, (4, 2))
                probe("ammo_after", c.get_global_ammo)
            return
        if k == "launcher":
            if r == 6:
                probe("can_fire_ready", c.can_fire, (0, 0))
                probe("fire_ready", c.fire, (0, 0))
                probe("can_launch_far_bot", c.can_launch, (3, 4), (3, 6))
                probe("can_launch", c.can_launch, (3, 2), (3, 5))
                probe("launch", c.launch, (3, 2), (3, 5))
                probe("can_fire_cooldown", c.can_fire, (0, 0))
                probe("launch_again", c.launch, (3, 5), (3, 6))
                probe("gunner_target_by_launcher", c.get_gunner_target)
            return
        if k == "sentinel" and r == 8:
            probe("can_fire", c.can_fire, (4, 2))
            probe("can_fire_off_ray", c.can_fire, (5, 2))
            probe("fire", c.fire, (4, 2))
            probe("ammo_after", c.get_global_ammo)
            probe("acd_after", c.get_action_cooldown)
'''


def events_of_round(match, r):
    return [(name, f) for name, f in match.turns[r] if name not in ("UnitLog", "RoundStats")]


class Combat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, scenario.IDLE_BOT, MAP)

    def test_match_ran(self):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)
        self.assertEqual(self.match.result["win_condition"], "resigned")

    def test_turret_geometry(self):
        p = self.match.probes(unit_id=3, round_=1)
        expected = {
            "fire_empty_tile": "=False", "barrier": "=4",
            "from_wall": "=False", "from_clear": "=True", "from_unoccupied": "=False", "from_four_east": "=False",
            "from_sentinel_32": "=True", "from_sentinel_50": "=False", "from_sentinel_centre": "=False",
            "from_launcher_26": "=True", "from_launcher_29": "=False", "from_launcher_self": "=False",
            "from_off_map": "=False",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)

    def test_builder_attack_and_its_events(self):
        p = self.match.probes(unit_id=3, round_=2)
        expected = {
            # 500 - 100 converted - 30 for the bot - 3 for the barrier
            "titanium_before": "=367", "can_fire_own_barrier": "=True", "fire": "=None",
            "titanium_after": "=365", "acd_after": "=1", "fire_again": "!GameError: Cannot fire",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertEqual(events_of_round(self.match, 2), [
            ("HpChanged", {"id": 4, "delta": -2}),
            ("UnitFired", {"id": 3, "target": (4, 2)}),
            ("ActionCooldownSet", {"id": 3, "value": 1}),
        ])

    def test_heal_and_its_events(self):
        p = self.match.probes(unit_id=3, round_=3)
        expected = {"can_heal_nothing": "=False", "can_heal": "=True", "heal": "=None", "healed_hp": "=30",
                    "heal_again": "!GameError: Cannot heal"}
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        self.assertEqual(events_of_round(self.match, 3), [
            ("HpChanged", {"id": 4, "delta": 2}),
            ("UnitHealed", {"id": 3, "target": (4, 2)}),
            ("ActionCooldownSet", {"id": 3, "value": 1}),
        ])

    def test_gunner_rotation_and_shot(self):
        p = self.match.probes(unit_id=5, round_=5)
        same = "!GameError: Rotate direction must be a different compass direction"
        expected = {
            "target_none": "=None", "attackable": "=[(4, 3), (5, 3), (6, 3)]", "can_fire_nothing": "=False",
            "rotate_same": same, "rotate_centre": same, "can_rotate_same": "=False", "can_rotate": "=True",
            "rotate": "=None", "rotate_cooldown": "!GameError: Cannot rotate", "can_fire_cooldown": "=False",
            "gunner_launch": "!GameError: Unit is not a launcher",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        rotation = [(n, f) for n, f in events_of_round(self.match, 5) if n in ("EntitySnapshot", "ActionCooldownSet")
                    and f.get("id") == 5]
        self.assertEqual([n for n, _ in rotation], ["EntitySnapshot", "ActionCooldownSet"])
        self.assertEqual(rotation[0][1]["direction"], "northeast")
        p6 = self.match.probes(unit_id=5, round_=6)
        expected6 = {"target": "=(4, 2)", "can_fire_wrong": "=False", "can_fire": "=True", "fire": "=None",
                     "ammo_after": "=96"}
        self.assertEqual({k: p6.get(k) for k in expected6}, expected6)
        shot = [e for e in events_of_round(self.match, 6) if e[0] in ("HpChanged", "TurretFired")][:2]
        self.assertEqual(shot, [("HpChanged", {"id": 4, "delta": -7}), ("TurretFired", {"from": (3, 3), "to": (4, 2)})])

    def test_launcher_texts_and_launch(self):
        p = self.match.probes(unit_id=6, round_=6)
        expected = {
            "can_fire_ready": "!GameError: Use can_launch() for launchers, not can_fire()",
            "fire_ready": "!GameError: Use launch() for launchers, not fire()",
            "can_launch_far_bot": "=False", "can_launch": "=True", "launch": "=None",
            "can_fire_cooldown": "=False", "launch_again": "!GameError: Cannot launch",
            "gunner_target_by_launcher": "!GameError: Unit is not a gunner",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        launched = [(n, f) for n, f in events_of_round(self.match, 6) if n == "UnitMoved" or
                    (n == "ActionCooldownSet" and f["id"] == 6)]
        self.assertEqual(launched, [("UnitMoved", {"id": 3, "position": (3, 5)}),
                                    ("ActionCooldownSet", {"id": 6, "value": 1})])
        self.assertEqual(self.match.probes(unit_id=3, round_=7)["position"], "=(3, 5)")

    def test_kind_checks_of_the_other_units(self):
        core = self.match.probes(unit_id=2, round_=6)
        self.assertEqual(core["core_can_fire"], "=False")
        self.assertEqual(core["core_fire"], "!GameError: Unit cannot fire")
        bot = self.match.probes(unit_id=3, round_=6)
        self.assertEqual(bot["bot_rotate_centre"], "!GameError: Unit is not a gunner")
        self.assertEqual(bot["bot_can_rotate"], "=False")
        self.assertEqual(bot["bot_launch"], "!GameError: Unit is not a turret")

    def test_sentinel_shot_fires_before_the_damage(self):
        p = self.match.probes(unit_id=7, round_=8)
        expected = {"can_fire": "=True", "can_fire_off_ray": "=False", "fire": "=None", "ammo_after": "=86",
                    "acd_after": "=2"}
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        shot = [e for e in events_of_round(self.match, 8) if e[0] in ("HpChanged", "TurretFired") and
                e[1].get("id", 4) == 4]
        self.assertEqual(shot, [("TurretFired", {"from": (4, 5), "to": (4, 2)}), ("HpChanged", {"id": 4, "delta": -18})])

    def test_one_titanium_heals_but_does_not_attack(self):
        p = self.match.probes(unit_id=3, round_=9)
        expected = {"one_titanium": "=1", "can_fire_poor": "=False", "can_heal_poor": "=True", "heal_poor": "=None",
                    "sentinel_hp": "=40"}
        self.assertEqual({k: p.get(k) for k in expected}, expected)


# A core 1 at (1, 1), B core 2 at (4, 1); A's builder bot 3 at (3, 2), B's
# builder bot 4 at (4, 3), A's launcher 5 at (3, 3), B's conveyor 6 at (5, 3).
ENEMY_MAP = [
    "........",
    ".AA.BB..",
    ".AA.BB..",
    "........",
    "........",
    "........",
]

ENEMY_BOT_A = """
class Player:
    def run(self, c):
        r = c.get_current_round()
        k = kind(c)
        if k == "core":
            if r == 0:
                c.spawn_builder((3, 2))
            if r == 3:
                c.resign()
        elif k == "builder_bot":
            if r == 1:
                probe("launcher", c.build_launcher, (3, 3))
            if r == 2:
                probe("enemy_conveyor_passable", c.is_tile_passable, (5, 3))
                probe("enemy_conveyor_team", lambda: c.get_team(6).name)
        elif k == "launcher" and r == 2:
            probe("can_launch_enemy", c.can_launch, (4, 3), (3, 5))
            probe("launch_enemy", c.launch, (4, 3), (3, 5))
"""

ENEMY_BOT_B = """
class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                c.spawn_builder((4, 3))
        elif r == 1:
            probe("conveyor", c.build_conveyor, (5, 3), Direction.EAST)
"""


class EnemyTargets(unittest.TestCase):
    def test_enemy_conveyor_is_passable_and_an_enemy_bot_can_be_launched(self):
        m = scenario.play(ENEMY_BOT_A, ENEMY_BOT_B, ENEMY_MAP)
        self.assertEqual(m.returncode, 0, m.stderr)
        self.assertEqual(m.probes(unit_id=3, round_=1)["launcher"], "=5")
        self.assertEqual(m.probes(unit_id=4, round_=1)["conveyor"], "=6")
        p = m.probes(unit_id=3, round_=2)
        self.assertEqual((p["enemy_conveyor_passable"], p["enemy_conveyor_team"]), ("=True", "='B'"))
        p = m.probes(unit_id=5, round_=2)
        self.assertEqual((p["can_launch_enemy"], p["launch_enemy"]), ("=True", "=None"))
        self.assertIn((2, "UnitMoved", {"id": 4, "position": (3, 5)}), m.events("UnitMoved"))


if __name__ == "__main__":
    unittest.main()
