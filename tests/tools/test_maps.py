"""The map tools: text form, map file codec, validator, generator, bundled maps, ./velim map."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import maps  # noqa: E402
from maps.board import Board, Core, EMPTY, WALL, ORE  # noqa: E402
from maps.wire import MapFormatError  # noqa: E402
from velim_cli import map as map_command  # noqa: E402

PROTO_DIR = os.path.join(SOURCE, "src", "formats")
SMALL = ".....\n.A*..\n..#..\n...B.\n.....\n"


def run_map_command(*argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = map_command.main(list(argv))
    return code, out.getvalue(), err.getvalue()


class BundledMaps(unittest.TestCase):
    def test_every_bundled_map_round_trips_and_matches_its_text(self):
        names = maps.bundled_names()
        self.assertIn("default", names)
        # A drawn map that was never encoded is no bundled map at all.
        drawn = sorted(f[:-len(".txt")] for f in os.listdir(maps.BUNDLED_DIR) if f.endswith(".txt"))
        self.assertEqual(drawn, names, "every maps/NAME.txt has its maps/NAME.map26: ./velim map encode maps/NAME.txt")
        self.assertGreaterEqual(len(names), 5)
        sizes = set()
        for name in names:
            with self.subTest(map=name):
                with open(os.path.join(maps.BUNDLED_DIR, name + ".txt"), encoding="utf-8") as f:
                    text = f.read()
                with open(os.path.join(maps.BUNDLED_DIR, name + ".map26"), "rb") as f:
                    data = f.read()
                board = maps.parse_text(text)
                self.assertEqual(maps.encode_map(board), data, "the .map26 is stale: ./velim map encode maps/*.txt")
                decoded, width, height = maps.decode_map(data)
                self.assertEqual(maps.format_text(decoded), text)
                self.assertEqual((width, height), (board.width, board.height))
                self.assertEqual(maps.problems(board), [])
                self.assertIsNotNone(maps.symmetry(board), "a bundled map must favour neither team")
                self.assertTrue(20 <= board.width <= 60 and 20 <= board.height <= 60)
                sizes.add(board.width * board.height)
        self.assertGreaterEqual(len(sizes), 4, "bundled maps should differ in size")

    def test_cli_round_trip_through_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(maps.BUNDLED_DIR, "open.txt")
            text_in = os.path.join(tmp, "open.txt")
            shutil.copy(source, text_in)
            self.assertEqual(run_map_command("encode", text_in)[0], 0)
            text_out = os.path.join(tmp, "back.txt")
            self.assertEqual(run_map_command("decode", os.path.join(tmp, "open.map26"), "-o", text_out)[0], 0)
            with open(source, encoding="utf-8") as a, open(text_out, encoding="utf-8") as b:
                self.assertEqual(a.read(), b.read())


@unittest.skipUnless(shutil.which("protoc"), "protoc is not installed")
class AgainstTheSchema(unittest.TestCase):
    """Our pure-Python encoder must write exactly what protoc writes for velim.proto's Map."""

    def protoc(self, mode, data):
        return subprocess.run(["protoc", "-I", PROTO_DIR, f"--{mode}=velim.schema.Map", "velim.proto"],
                              input=data, capture_output=True, check=True).stdout

    def test_encoder_bytes_equal_protoc_and_decoder_reads_protoc_output(self):
        odd = Board([[WALL, EMPTY, ORE], [], [EMPTY, EMPTY, EMPTY]],
                    [Core(0, 0, 0), Core(1, -3, 7), Core(1, 2, 1)])
        boards = [odd] + [maps.read_map(os.path.join(maps.BUNDLED_DIR, n + ".map26")) for n in maps.bundled_names()]
        for board in boards:
            with self.subTest(size=(board.width, board.height)):
                ours = maps.encode_map(board)
                text = self.protoc("decode", ours)
                self.assertEqual(self.protoc("encode", text), ours)
                self.assertEqual(maps.decode_map(ours)[0], board)
        self.assertIn(b"x: -3", self.protoc("decode", maps.encode_map(odd)))
        self.assertIn(b"team: B", self.protoc("decode", maps.encode_map(odd)))


class Decoding(unittest.TestCase):
    def test_decoder_accepts_what_other_writers_may_produce(self):
        data = bytes(
            [0xA0, 0x06, 0x05]                                  # unknown field 100 (varint)
            + [0x22, 0x0A, 0x1A, 0x02, 0x08, 0x04,              # core: position {x: 4},
               0x10, 0x01, 0x1A, 0x02, 0x10, 0x02]              # team B, position {y: 2} (merged)
            + [0x08, 0x09, 0x08, 0x03]                          # width 9, then width 3 (last wins)
            + [0x1A, 0x07, 0x08, 0x01, 0x08, 0x02,              # a row of unpacked tiles WALL, ORE
               0x4A, 0x01, 0x00]                                # with an unknown field inside
            + [0x7D, 1, 2, 3, 4])                               # unknown fixed32 field
        board, width, _ = maps.decode_map(data)
        self.assertEqual(board.rows, [[WALL, ORE]])
        self.assertEqual(board.cores, [Core(1, 4, 2)])
        self.assertEqual(width, 3)

    def test_malformed_files_are_refused_with_where(self):
        cases = [
            (bytes([0x08]), "Map: truncated varint"),
            (bytes([0x1A, 0x05, 0x0A]), "Map: delimited length exceeded"),
            (bytes([0x0F]), "Map: invalid wire type value: 7"),
            (bytes([0x00]), "Map: invalid field number 0"),
            (bytes([0x0A, 0x00]), "Map.width: wrong wire type 2"),
            (bytes([0x22, 0x02, 0x10, 0x01]), "Map.cores: core missing position"),
            (bytes([0x1A, 0x03, 0x0A, 0x01, 0x80]), "TileRow.tiles: truncated varint"),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(MapFormatError) as raised:
                    maps.decode_map(data)
                self.assertIn(message, str(raised.exception))


class TextForm(unittest.TestCase):
    def test_parse_and_format(self):
        board = maps.parse_text(SMALL)
        self.assertEqual(board.cores, [Core(0, 1, 1), Core(1, 3, 3)])
        self.assertEqual(board.rows[1], [EMPTY, EMPTY, ORE, EMPTY, EMPTY])
        self.assertEqual(board.rows[2][2], WALL)
        self.assertEqual(maps.format_text(board), SMALL)

    def test_unreadable_text_names_line_and_column(self):
        for text, message in [("..\n.x\n", "line 2, column 2: unknown tile 'x'"),
                              ("...\n..\n", "line 2: 2 tiles, but the first line has 3"),
                              ("\n\n", "the map has no rows")]:
            with self.subTest(text=text):
                with self.assertRaises(maps.TextFormatError) as raised:
                    maps.parse_text(text)
                self.assertIn(message, str(raised.exception))

    def test_what_text_cannot_show_is_refused(self):
        on_ore = Board([[ORE, EMPTY], [EMPTY, EMPTY]], [Core(0, 0, 0)])
        with self.assertRaisesRegex(maps.TextFormatError, r"core A at \(0, 0\): the text form needs floor"):
            maps.format_text(on_ore)


class Validation(unittest.TestCase):
    def board(self, text, extra=()):
        board = maps.parse_text(text)
        board.cores += list(extra)
        return board

    def test_problems_say_where(self):
        cases = [
            ("core on a wall", self.board("....\n.A#.\n..B.\n....\n"),
             "core A at (1, 1): footprint tile (2, 1) is a wall"),
            ("footprint off the board", self.board("....\n...A\n....\n.B..\n"),
             "core A at (3, 1): footprint tile (4, 1) is off the 4x4 board"),
            ("anchor off the board", self.board("....\n.A..\n....\n....\n", [Core(1, -2, 9)]),
             "core B at (-2, 9): footprint tile (-2, 9) is off the 4x4 board"),
            ("a team without a core", self.board("....\n.A..\n....\n....\n"), "team B has no core"),
            ("overlapping cores", self.board(".....\n.AB..\n.....\n.....\n"),
             "core B at (2, 1): footprint tile (2, 1) is also covered by core A at (1, 1)"),
            ("walled off", self.board("A.#...\n..#...\n###...\n....B.\n......\n"),
             "core B at (4, 3) cannot be reached on foot from core A at (0, 0)"),
        ]
        for label, board, message in cases:
            with self.subTest(label):
                self.assertIn(message, maps.problems(board))
        self.assertEqual(maps.problems(maps.parse_text(SMALL.replace("#", "."))), [])

    def test_check_command_refuses_with_the_reason_and_accepts_good_maps(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.txt")
            with open(bad, "w", encoding="utf-8") as f:
                f.write("....\n.A#.\n..B.\n....\n")
            code, _, err = run_map_command("check", bad)
            self.assertEqual(code, 1)
            self.assertIn("bad.txt: core A at (1, 1): footprint tile (2, 1) is a wall", err)
            bad_file = os.path.join(tmp, "bad.map26")
            with open(bad_file, "wb") as f:
                f.write(maps.encode_map(Board([[EMPTY] * 4] * 4, [Core(0, 0, 0), Core(1, 3, 3)])))
            code, _, err = run_map_command("check", bad_file)
            self.assertEqual(code, 1)
            self.assertIn("core B at (3, 3): footprint tile (4, 3) is off the 4x4 board", err)
            self.assertEqual(run_map_command("encode", bad)[0], 1)
            self.assertFalse(os.path.exists(os.path.join(tmp, "bad.map26.map26")))
            code, out, _ = run_map_command("check", os.path.join(maps.BUNDLED_DIR, "default.map26"))
            self.assertEqual(code, 0)
            self.assertIn("symmetric (rotate)", out)

    def test_symmetry_needs_terrain_and_cores_to_match(self):
        board = maps.parse_text("......\n.A....\n...*..\n..*B..\n......\n......\n")
        self.assertEqual(maps.symmetry(board), "rotate")
        board.rows[0][0] = WALL
        self.assertIsNone(maps.symmetry(board))
        mirrored = maps.parse_text("......\n.A.B..\n......\n")
        self.assertEqual(maps.symmetry(mirrored), "mirror-x")
        mirrored.cores[1].team = 0
        self.assertIsNone(maps.symmetry(mirrored))


class Generation(unittest.TestCase):
    def test_generated_maps_are_playable_symmetric_and_reproducible(self):
        # The smallest boards leave little room to keep the cores apart.
        for symmetry, size in [("rotate", (30, 30)), ("mirror-x", (40, 24)), ("mirror-y", (21, 33)),
                               ("mirror-x", (12, 12)), ("mirror-y", (12, 12)), ("rotate", (12, 40))]:
            with self.subTest(symmetry=symmetry):
                board = maps.generate(*size, seed=5, symmetry=symmetry, walls=0.2, ore=0.1)
                self.assertEqual((board.width, board.height), size)
                self.assertEqual(maps.problems(board), [])
                self.assertEqual(maps.symmetry(board), symmetry)
                self.assertEqual([c.team for c in board.cores], [0, 1])
                self.assertGreater(board.count(ORE), 0)
                self.assertEqual(maps.generate(*size, seed=5, symmetry=symmetry, walls=0.2, ore=0.1), board)
        self.assertNotEqual(maps.generate(30, 30, seed=1), maps.generate(30, 30, seed=2))

    def test_bad_settings_are_refused(self):
        for args in [(5, 30, 1), (30, 300, 1)]:
            with self.assertRaises(ValueError):
                maps.generate(*args)
        with self.assertRaises(ValueError):
            maps.generate(30, 30, 1, symmetry="spiral")
        code, out, _ = run_map_command("generate", "24x20", "--seed", "9")
        self.assertEqual(code, 0)
        self.assertEqual(maps.parse_text(out), maps.generate(24, 20, 9))


if __name__ == "__main__":
    unittest.main()
