"""The velim package as bots and the engine see it."""

import os
import subprocess
import sys
import unittest

ENGINE_PY = os.path.join(os.environ["VELIM_ENGINE_ROOT"], "py")
sys.path.insert(0, ENGINE_PY)

import velim  # noqa: E402,F401 -- the package itself imports
from velim import Direction, EntityType, Environment, GameError, Position, ResourceType, Team  # noqa: E402


class MemberValues(unittest.TestCase):
    def test_members_and_values_the_engine_reads(self):
        self.assertEqual([m.name for m in Team], ["A", "B"])
        self.assertEqual(
            [(m.name, m.value) for m in Direction],
            [("NORTH", "north"), ("NORTHEAST", "northeast"), ("EAST", "east"),
             ("SOUTHEAST", "southeast"), ("SOUTH", "south"), ("SOUTHWEST", "southwest"),
             ("WEST", "west"), ("NORTHWEST", "northwest"), ("CENTRE", "centre")])
        self.assertEqual([m.name for m in Environment], ["EMPTY", "WALL", "ORE_TITANIUM"])
        self.assertEqual([m.name for m in ResourceType], ["TITANIUM"])
        self.assertEqual([m.name for m in EntityType],
                         ["BUILDER_BOT", "CORE", "GUNNER", "SENTINEL", "LAUNCHER",
                          "CONVEYOR", "SPLITTER", "HARVESTER", "BARRIER"])
        for name in ("gunner", "sentinel", "launcher", "conveyor", "splitter", "harvester", "barrier"):
            self.assertEqual(EntityType[name.upper()].value, name)
        self.assertTrue(issubclass(GameError, Exception))
        self.assertEqual(str(GameError("not your turn")), "not your turn")

    def test_import_imports_nothing_else(self):
        # Imported in every unit interpreter before the bot's own code: any
        # module it pulled in would cost every unit, bot or not.
        code = ("import sys; before = set(sys.modules); import velim; "
                "print(' '.join(sorted(set(sys.modules) - before)))")
        out = subprocess.run([sys.executable, "-S", "-c", code], env={"PYTHONPATH": ENGINE_PY},
                             capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(out, ["velim"])


class PositionSemantics(unittest.TestCase):
    def test_value_semantics(self):
        p = Position(3, 4)
        self.assertEqual((p.x, p.y), (3, 4))
        x, y = p
        self.assertEqual((x, y), (3, 4))
        self.assertEqual(p, Position(3, 4))
        self.assertNotEqual(p, Position(4, 3))
        self.assertFalse(p != Position(3, 4))
        self.assertEqual(len({p, Position(3, 4), Position(4, 3)}), 2)
        self.assertEqual({p: "here"}[Position(3, 4)], "here")
        self.assertEqual(sorted([Position(2, 9), Position(3, 0), Position(2, 1)]),
                         [Position(2, 1), Position(2, 9), Position(3, 0)])
        self.assertTrue(Position(1, 5) < Position(2, 0) <= Position(2, 0) < Position(2, 1))
        self.assertEqual(repr(Position(-1, 7)), "Position(-1, 7)")
        self.assertNotEqual(p, (3, 4))

    def test_helpers(self):
        p = Position(5, 5)
        cases = [
            (Direction.NORTH, (5, 4)), (Direction.NORTHEAST, (6, 4)), (Direction.EAST, (6, 5)),
            (Direction.SOUTHEAST, (6, 6)), (Direction.SOUTH, (5, 6)), (Direction.SOUTHWEST, (4, 6)),
            (Direction.WEST, (4, 5)), (Direction.NORTHWEST, (4, 4)), (Direction.CENTRE, (5, 5)),
        ]
        for d, (x, y) in cases:
            with self.subTest(d=d):
                self.assertEqual(p.add(d), Position(x, y))
                self.assertEqual(d.delta(), (x - 5, y - 5))
                self.assertIs(p.direction_to(Position(x, y)), d)
        self.assertIs(p.direction_to(Position(9, 3)), Direction.NORTHEAST)
        self.assertEqual(Position(0, 0).distance_squared(Position(3, -4)), 25)

    def test_direction_helpers(self):
        self.assertIs(Direction.NORTH.opposite(), Direction.SOUTH)
        self.assertIs(Direction.SOUTHEAST.opposite(), Direction.NORTHWEST)
        self.assertIs(Direction.CENTRE.opposite(), Direction.CENTRE)
        self.assertIs(Direction.NORTH.rotate_left(), Direction.NORTHWEST)
        self.assertIs(Direction.NORTHWEST.rotate_right(), Direction.NORTH)
        self.assertIs(Direction.CENTRE.rotate_right(), Direction.CENTRE)
        self.assertEqual([d.name for d in Direction if d.is_cardinal()], ["NORTH", "EAST", "SOUTH", "WEST"])
        self.assertIs(Team.A.opponent(), Team.B)


if __name__ == "__main__":
    unittest.main()
