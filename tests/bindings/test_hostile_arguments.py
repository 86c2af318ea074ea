"""Hostile arguments from bot code: coordinates at the ends of the 32-bit
range, huge ints, __index__ that raises, str subclasses, strings without a
UTF-8 form, and attribute reads or GameError / Position constructors that
call back into the Controller. None may crash the match, break the vision
rule or meet a held borrow."""

import unittest

import scenario

# A core at (1, 1); its builder bot (id 3) is spawned at (3, 1).
MAP = [
    "........",
    ".AA.....",
    ".AA.....",
    "........",
    "......BB",
    "......BB",
]

EXTREMES = [(-2 ** 31, -2 ** 31), (2 ** 31 - 1, 2 ** 31 - 1), (2 ** 31 - 1, -2 ** 31), (-2 ** 31, 2 ** 31 - 1)]

BOT_A = '''
EXTREMES = %r

class S(str):
    pass

class Holder:
    def __init__(self, value):
        self.value = value

class RaisingIndex:
    def __init__(self, kind):
        self.kind = kind
    def __index__(self):
        raise self.kind("no index")

def shown(label, fn, *args):
    # Like probe, but the text may hold lone surrogates, which no printed
    # line may carry.
    try:
        value = fn(*args)
    except Exception as e:
        print(f"{label}!{type(e).__name__}: {ascii(str(e))}")
        return
    print(f"{label}={ascii(value)}")

class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                for i, p in enumerate(EXTREMES):
                    probe(f"core_sees{i}", c.is_in_vision, p)
                    probe(f"core_env{i}", c.get_tile_env, p)
                    probe(f"core_spawn{i}", c.can_spawn, p)
                c.spawn_builder((3, 1))
            if r == 3:
                # The message is kept to 500 code points, whatever their UTF-8 length.
                c.resign("\U0001d11e" * 499 + "\u00e9\u00e9x")
            return
        if r != 1:
            return
        for i, p in enumerate(EXTREMES):
            probe(f"bot_sees{i}", c.is_in_vision, p)
            probe(f"bot_passable{i}", c.is_tile_passable, p)
            probe(f"bot_fire{i}", c.can_fire, p)
        # str subclasses are strings like any other.
        probe("sub_direction", c.can_build_conveyor, (4, 1), Holder(S("east")))
        probe("sub_generic", c.can_build, Holder(S("conveyor")), (4, 1), Holder(S("east")))
        # Texts holding the bot's own unencodable strings.
        shown("surrogate_can_build", c.can_build, Holder("\\ud800"), (4, 1))
        shown("surrogate_build", c.build, Holder("\\ud800"), (4, 1))
        class LoudValue:
            @property
            def value(self):
                raise ValueError("bad \\udcff")
        shown("surrogate_rewrap", c.build, LoudValue(), (4, 1))
        # A resignation text that cannot be stored is refused before anything happens.
        shown("surrogate_resign", c.resign, "\\ud800")
        # Conversion failures of every kind.
        probe("index_runtime", c.get_hp, RaisingIndex(RuntimeError))
        probe("index_type", c.get_hp, RaisingIndex(TypeError))
        probe("huge_id", c.get_hp, 2 ** 100)
        probe("huge_colour", c.draw_indicator_dot, (0, 0), 2 ** 31, 0, 0)
        probe("store_top", c.read_store, 2 ** 64 - 1)
        probe("store_over", c.read_store, 2 ** 64)
        # Python code run by a conversion may call back into the Controller,
        # queries and actions alike: no borrow is held while it runs.
        class Reentrant:
            @property
            def x(self):
                print("inner_hp=" + repr(c.get_hp()))
                c.write_store(0, 5)
                c.draw_indicator_dot((0, 0), 1, 2, 3)
                return 3
            y = 2
        with catch("reentrant_build"):
            print("reentrant_id=" + repr(c.build_barrier(Reentrant())))
        # So may the GameError constructor and the Position constructor,
        # which the engine calls to make its results.
        original_error_init = GameError.__init__
        def error_init(self, text):
            print("error_init_hp=" + repr(c.get_hp()))
            original_error_init(self, text)
        GameError.__init__ = error_init
        with catch("reentrant_error"):
            c.build_harvester((3, 0))
        GameError.__init__ = original_error_init
        original_position_init = Position.__init__
        def position_init(self, x, y):
            c.get_global_resources()
            original_position_init(self, x, y)
        Position.__init__ = position_init
        with catch("reentrant_position"):
            print("nearby=" + repr(len(c.get_nearby_tiles(0))))
        Position.__init__ = original_position_init
''' % (EXTREMES,)


class HostileArgumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.match = scenario.play(BOT_A, rows=MAP)
        cls.core = cls.match.probes(1, 0)
        cls.bot = cls.match.probes(3, 1)
        cls.bot_lines = cls.match.lines(3, 1)

    def test_match_ran(self):
        self.assertEqual(self.match.returncode, 0, self.match.stderr)
        self.assertEqual(self.match.result["win_condition"], "resigned")
        self.assertEqual(self.match.result["turns"], 4)
        self.assertEqual(self.match.result["resign_message"], "\U0001d11e" * 499 + "\u00e9")

    def test_far_off_coordinates_are_out_of_vision(self):
        # A squared distance that wraps around in 64 bits would put these in
        # range; the tile queries would then answer for them.
        for i in range(len(EXTREMES)):
            with self.subTest(position=EXTREMES[i]):
                self.assertEqual(self.core[f"core_sees{i}"], "=False")
                self.assertEqual(self.core[f"core_env{i}"], "!GameError: Position out of vision range")
                self.assertEqual(self.core[f"core_spawn{i}"], "=False")
                self.assertEqual(self.bot[f"bot_sees{i}"], "=False")
                self.assertEqual(self.bot[f"bot_passable{i}"], "!GameError: Position out of vision range")
                self.assertEqual(self.bot[f"bot_fire{i}"], "=False")

    def test_str_subclasses_and_unencodable_texts(self):
        p = self.bot
        self.assertEqual(p["sub_direction"], "=True")
        self.assertEqual(p["sub_generic"], "=True")
        for label, text in (("surrogate_can_build", "GameError: can_build: unsupported entity type '\ud800'"),
                            ("surrogate_build", "GameError: build: unsupported entity type '\ud800'"),
                            ("surrogate_rewrap", "ValueError: bad \udcff")):
            self.assertEqual(p[label], "!GameError: " + ascii(text), label)
        self.assertTrue(p["surrogate_resign"].startswith("!UnicodeEncodeError: "), p["surrogate_resign"])

    def test_conversion_failures(self):
        p = self.bot
        self.assertEqual(p["index_runtime"], "!RuntimeError: no index")
        self.assertEqual(p["index_type"], "!TypeError: argument 'id': no index")
        self.assertTrue(p["huge_id"].startswith("!OverflowError: "), p["huge_id"])
        self.assertTrue(p["huge_colour"].startswith("!OverflowError: "), p["huge_colour"])
        self.assertEqual(p["store_top"], "!GameError: store index 18446744073709551615 out of range (0..16)")
        self.assertTrue(p["store_over"].startswith("!OverflowError: "), p["store_over"])

    def test_reentrant_calls_meet_no_borrow(self):
        p = self.bot
        self.assertEqual(p["inner_hp"], "=40")
        self.assertEqual(p["reentrant_build"], "=ok")
        self.assertEqual(p["reentrant_id"], "=4")
        self.assertEqual(p["error_init_hp"], "=40")
        self.assertEqual(p["reentrant_error"], "!GameError: Cannot build harvester")
        self.assertEqual(p["reentrant_position"], "=ok")
        self.assertEqual(p["nearby"], "=1")
        built = [f for _, _, f in self.match.events("BuildingBuilt")]
        self.assertEqual(built, [{"builder_id": 3, "position": (3, 2)}])
        dots = [f for r, _, f in self.match.events("IndicatorDot") if r == 1]
        self.assertEqual(dots, [{"id": 3, "position": (0, 0), "rgb": (1, 2, 3)}])


if __name__ == "__main__":
    unittest.main()
