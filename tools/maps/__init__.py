"""Maps for velim: the board model, the map file's wire format, the text form,
the validator and a generator of symmetric random maps.

Standard library only: the front door's commands, the tests and any host
script can use it without installing anything.
"""

from maps.board import Board, Core, EMPTY, WALL, ORE, TEAM_A, TEAM_B, TEAM_NAMES
from maps.wire import MapFormatError, decode_map, encode_map
from maps.text import TextFormatError, parse_text, format_text
from maps.check import problems, symmetry
from maps.generate import generate
from maps.files import BUNDLED_DIR, MAP_SUFFIX, TEXT_SUFFIX, bundled_names, read_map, resolve_map, write_map

__all__ = [
    "Board", "Core", "EMPTY", "WALL", "ORE", "TEAM_A", "TEAM_B", "TEAM_NAMES",
    "MapFormatError", "decode_map", "encode_map",
    "TextFormatError", "parse_text", "format_text",
    "problems", "symmetry", "generate",
    "BUNDLED_DIR", "MAP_SUFFIX", "TEXT_SUFFIX", "bundled_names", "read_map", "resolve_map", "write_map",
]
