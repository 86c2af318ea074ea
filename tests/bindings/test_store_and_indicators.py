"""The team store (publication at the round end, index and value errors),
debug indicators in the replay, and results that belong to the calling
interpreter."""

import unittest

import scenario

MAP = [
    "..........",
    ".AA.......",
    ".AA.......",
    "..........",
    ".......BB.",
    ".......BB.",
]

BOT_A = '''
import velim

class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                probe("write", c.write_store, 3, 7)
                probe("read_same_turn", c.read_store, 3)
                probe("write_max", c.write_store, 0, 4294967295)
                probe("write_too_big", c.write_store, 0, 4294967296)
                probe("write_negative", c.write_store, 0, -1)
                probe("write_str", c.write_store, 1, "x")
                probe("write_index_16", c.write_store, 16, 5)
                probe("write_index_16_bad_value", c.write_store, 16, -1)
                probe("read_15", c.read_store, 15)
                probe("read_16", c.read_store, 16)
                probe("read_huge", c.read_store, 2 ** 40)
                probe("read_negative", c.read_store, -1)
                probe("read_str", c.read_store, "a")
                probe("write_kw", c.write_store, value=9, index=2)
                probe("dot", c.draw_indicator_dot, (-3, 999), 300, -1, 0)
                probe("line", c.draw_indicator_line, (0, 0), Position(5, 5), 1, 2, 3)
                probe("line_bad", c.draw_indicator_line, (0, 0), (1, 1), 1, 2, "x")
                probe("spawn", c.spawn_builder, (3, 1))
                # Results are this interpreter's own objects.
                probe("team_identity", lambda: c.get_team() is Team.A)
                probe("type_identity", lambda: c.get_entity_type() is EntityType.CORE)
                probe("position_type", lambda: type(c.get_position()) is Position)
                probe("tiles_type", lambda: all(type(p) is Position for p in c.get_nearby_tiles(0)))
                # The cache keeps the GameError class it read at set-up.
                original = velim.GameError
                velim.GameError = KeyError
                try:
                    c.read_store(16)
                except Exception as e:
                    print(f"replaced_game_error={type(e) is original}")
                velim.GameError = original
            elif r == 1:
                probe("read_published", c.read_store, 3)
                probe("read_max", c.read_store, 0)
                probe("read_kw", c.read_store, index=2)
                probe("write_5", c.write_store, 5, 111)
            elif r == 2:
                probe("read_last_writer", c.read_store, 5)
                probe("read_kept", c.read_store, 3)
            elif r == 3:
                c.resign()
            return
        if r == 1:
            probe("builder_read", c.read_store, 3)
            probe("builder_write_5", c.write_store, 5, 222)
            probe("builder_team_identity", lambda: c.get_team() is Team.A)
            probe("builder_core_team_identity", lambda: c.get_team(1) is Team.A)
'''

BOT_B = '''
class Player:
    def run(self, c):
        probe("b_read", c.read_store, 3)
        probe("b_read_5", c.read_store, 5)
'''


class TeamStoreAndIndicators(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, BOT_B, MAP)

    def test_match_ran(self):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)

    def test_store_errors_and_same_turn_read(self):
        p = self.match.probes(unit_id=1, round_=0)
        expected = {
            "write": "=None", "read_same_turn": "=0", "write_max": "=None",
            "write_index_16": "!GameError: store index 16 out of range (0..16)",
            "read_15": "=0", "read_16": "!GameError: store index 16 out of range (0..16)",
            "read_huge": "!GameError: store index 1099511627776 out of range (0..16)",
            "write_kw": "=None",
        }
        self.assertEqual({k: p.get(k) for k in expected}, expected)
        for label in ("write_too_big", "write_negative", "write_index_16_bad_value", "read_negative"):
            with self.subTest(label=label):
                self.assertTrue(p[label].startswith("!OverflowError: "), p[label])
        self.assertTrue(p["write_str"].startswith("!TypeError: argument 'value': "), p["write_str"])
        self.assertTrue(p["read_str"].startswith("!TypeError: argument 'index': "), p["read_str"])

    def test_publication_at_round_end(self):
        m = self.match
        p1 = m.probes(unit_id=1, round_=1)
        self.assertEqual((p1["read_published"], p1["read_max"], p1["read_kw"]), ("=7", "=4294967295", "=9"))
        self.assertEqual(m.probes(unit_id=3, round_=1)["builder_read"], "=7")
        # Of two writes to slot 5 in round 1, the later unit's is published.
        p2 = m.probes(unit_id=1, round_=2)
        self.assertEqual((p2["read_last_writer"], p2["read_kept"]), ("=222", "=7"))
        # The other team's store is untouched.
        for r in range(3):
            self.assertEqual(m.probes(unit_id=2, round_=r)["b_read"], "=0")
        stats = [f for _, _, f in m.events("RoundStats")]
        self.assertEqual(stats[0]["A"]["store"][:6], [4294967295, 0, 9, 7, 0, 0])
        self.assertEqual(stats[1]["A"]["store"][5], 222)
        self.assertEqual(stats[0]["B"]["store"], [0] * 16)

    def test_indicators_are_recorded_as_given(self):
        p = self.match.probes(unit_id=1, round_=0)
        self.assertEqual((p["dot"], p["line"]), ("=None", "=None"))
        self.assertTrue(p["line_bad"].startswith("!TypeError: argument 'b': "), p["line_bad"])
        self.assertEqual([(r, f) for r, _, f in self.match.events("IndicatorDot")],
                         [(0, {"id": 1, "position": (-3, 999), "rgb": (300, -1, 0)})])
        self.assertEqual([(r, f) for r, _, f in self.match.events("IndicatorLine")],
                         [(0, {"id": 1, "from": (0, 0), "to": (5, 5), "rgb": (1, 2, 3)})])

    def test_results_belong_to_the_calling_interpreter(self):
        p = self.match.probes(unit_id=1, round_=0)
        for label in ("team_identity", "type_identity", "position_type", "tiles_type", "replaced_game_error"):
            with self.subTest(label=label):
                self.assertEqual(p[label], "=True")
        p3 = self.match.probes(unit_id=3, round_=1)
        self.assertEqual((p3["builder_team_identity"], p3["builder_core_team_identity"]), ("=True", "=True"))


class GameErrorThatIsNoClass(unittest.TestCase):
    def test_refusals_become_value_errors(self):
        bot = """
class Player:
    def run(self, c):
        probe("refusal", c.read_store, 16)
        probe("move", c.move, Direction.NORTH)
        c.resign()
"""
        m = scenario.play(bot, scenario.IDLE_BOT, MAP, velim_suffix="GameError = 'not a class'\n")
        self.assertEqual(m.returncode, 0, m.stderr)
        p = m.probes(unit_id=1, round_=0)
        self.assertEqual(p["refusal"], "!ValueError: store index 16 out of range (0..16)")
        self.assertEqual(p["move"], "!ValueError: Cannot move")


if __name__ == "__main__":
    unittest.main()
