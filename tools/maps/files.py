"""Map files on disk: the bundled maps and reading either form by its name."""

import os

from maps.text import format_text, parse_text
from maps.wire import decode_map, encode_map

BUNDLED_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "maps")
MAP_SUFFIX = ".map26"
TEXT_SUFFIX = ".txt"
DEFAULT_MAP = "default"


def bundled_names():
    """The names of the bundled maps (their file names without the suffix), sorted."""
    return sorted(name[:-len(MAP_SUFFIX)] for name in os.listdir(BUNDLED_DIR) if name.endswith(MAP_SUFFIX))


def is_map_file(path):
    return path.endswith(MAP_SUFFIX)


def read_map(path):
    """The board in `path`: a map file (`.map26`) or, under any other name, the text form."""
    if is_map_file(path):
        with open(path, "rb") as f:
            board, _, _ = decode_map(f.read())
        return board
    with open(path, encoding="utf-8") as f:
        return parse_text(f.read())


def write_map(board, path):
    """Writes `board` to `path` in the form its name asks for."""
    if is_map_file(path):
        data = encode_map(board)
        with open(path, "wb") as f:
            f.write(data)
    else:
        text = format_text(board)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def resolve_map(name_or_path):
    """The path of a map given by file path or by the name of a bundled map, or None."""
    if os.path.isfile(name_or_path):
        return name_or_path
    bundled = os.path.join(BUNDLED_DIR, name_or_path + MAP_SUFFIX)
    if os.path.sep not in name_or_path and os.path.isfile(bundled):
        return bundled
    return None
