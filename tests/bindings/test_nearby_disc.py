"""get_nearby_tiles for every dist_sq a unit may ask, against the definition
tile by tile: a core in the middle of the board, its builder bot beside it,
and a builder bot on the board's west edge, so the disc is clipped on one side."""

import unittest

import scenario

WIDTH, HEIGHT = 16, 14
MAP = ["." * WIDTH for _ in range(HEIGHT)]
MAP[6] = "......AA........"
MAP[7] = "......AA........"
MAP[12] = "BB.............."
MAP[13] = "BB.............."

BOT_A = '''
class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                probe("core", lambda: [positions(c.get_nearby_tiles(d)) for d in range(c.get_vision_radius_sq() + 1)])
                c.spawn_builder(Position(8, 6))
            elif r == 1:
                c.spawn_builder(Position(5, 8))
            return
        if r >= 2 and not hasattr(self, "done"):
            here = c.get_position()
            if here.x == 8:
                probe("builder", lambda: [positions(c.get_nearby_tiles(d)) for d in range(c.get_vision_radius_sq() + 1)])
                self.done = True
            elif here.x > 0:
                c.move(Direction.WEST)
            else:
                probe("edge", lambda: [positions(c.get_nearby_tiles(d)) for d in range(c.get_vision_radius_sq() + 1)])
                self.done = True
'''


def expected(footprint, d):
    """Every board tile whose squared distance to the nearest footprint tile is at most d, row-major."""
    return [(x, y) for y in range(HEIGHT) for x in range(WIDTH)
            if min((x - fx) ** 2 + (y - fy) ** 2 for fx, fy in footprint) <= d]


class NearbyDisc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, scenario.IDLE_BOT, MAP)
        cls.probes = cls.match.probes()

    def check(self, label, footprint):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)
        self.assertIn(label, self.probes)
        lists = eval(self.probes[label][1:])
        self.assertGreater(len(lists), 1)
        for d, got in enumerate(lists):
            with self.subTest(label=label, dist_sq=d):
                self.assertEqual([tuple(p) for p in got], expected(footprint, d))

    def test_core_sees_from_its_whole_footprint(self):
        self.check("core", [(6, 6), (7, 6), (6, 7), (7, 7)])

    def test_builder_bot_in_the_open(self):
        self.check("builder", [(8, 6)])

    def test_builder_bot_on_the_edge(self):
        self.check("edge", [(0, 8)])


if __name__ == "__main__":
    unittest.main()
