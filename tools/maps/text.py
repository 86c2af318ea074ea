"""The text form of a map: one line per row, one character per tile.

    .  floor          #  wall          *  titanium ore
    A  the anchor (north-west tile) of a team A core, on floor
    B  the same for team B

Row 0 (the first line) is the north edge, column 0 the west edge, so the
character at line y + 1, column x + 1 is tile (x, y). Every line has the same
length. A core covers its anchor and the tiles east, south and south-east of
it; those three are written as what lies under the core (floor or ore).
Cores are listed in reading order (row by row, west to east).
"""

from maps.board import Board, Core, EMPTY, WALL, ORE, TEAM_A, TEAM_B

TILE_CHARS = {".": EMPTY, "#": WALL, "*": ORE}
CORE_CHARS = {"A": TEAM_A, "B": TEAM_B}
_CHAR_OF_TILE = {code: char for char, code in TILE_CHARS.items()}
_CHAR_OF_TEAM = {team: char for char, team in CORE_CHARS.items()}


class TextFormatError(ValueError):
    """A text map that cannot be read or written; the text says where."""


def parse_text(text):
    """The board described by `text`; raises TextFormatError naming the line and column."""
    lines = text.replace("\r\n", "\n").split("\n")
    while lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise TextFormatError("the map has no rows")
    board = Board()
    width = len(lines[0])
    for y, line in enumerate(lines):
        if len(line) != width:
            raise TextFormatError(f"line {y + 1}: {len(line)} tiles, but the first line has {width}")
        row = []
        for x, char in enumerate(line):
            if char in TILE_CHARS:
                row.append(TILE_CHARS[char])
            elif char in CORE_CHARS:
                row.append(EMPTY)
                board.cores.append(Core(CORE_CHARS[char], x, y))
            else:
                raise TextFormatError(
                    f"line {y + 1}, column {x + 1}: unknown tile {char!r} "
                    "(use . floor, # wall, * ore, A or B for a core's north-west tile)")
        board.rows.append(row)
    return board


def format_text(board):
    """The text form of `board`; raises TextFormatError for what the text cannot show."""
    if not board.rows:
        raise TextFormatError("the map has no rows")
    width = board.width
    lines = []
    for y, row in enumerate(board.rows):
        if len(row) != width:
            raise TextFormatError(f"row {y} has {len(row)} tiles, but row 0 has {width}")
        chars = []
        for x, code in enumerate(row):
            if code not in _CHAR_OF_TILE:
                raise TextFormatError(f"tile ({x}, {y}) has unknown environment value {code}")
            chars.append(_CHAR_OF_TILE[code])
        lines.append(chars)
    seen = set()
    for core in board.cores:
        where = core.describe()
        if core.team not in _CHAR_OF_TEAM:
            raise TextFormatError(f"{where}: unknown team value {core.team}")
        if not board.on_board(core.x, core.y):
            raise TextFormatError(f"{where}: the anchor is off the {width}x{board.height} board")
        if (core.x, core.y) in seen:
            raise TextFormatError(f"{where}: two cores share this anchor")
        if board.tile(core.x, core.y) != EMPTY:
            raise TextFormatError(f"{where}: the text form needs floor under a core's anchor")
        seen.add((core.x, core.y))
        lines[core.y][core.x] = _CHAR_OF_TEAM[core.team]
    return "".join("".join(chars) + "\n" for chars in lines)
