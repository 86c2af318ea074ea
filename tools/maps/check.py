"""Checks that a board can be played, and whether it is fair to both teams."""

from collections import deque

from maps.board import EMPTY, WALL, ORE, TEAM_A, TEAM_B, TEAM_NAMES

# How a symmetric board maps a tile of one team's half onto the other's.
SYMMETRIES = {
    "rotate": lambda x, y, w, h: (w - 1 - x, h - 1 - y),
    "mirror-x": lambda x, y, w, h: (w - 1 - x, y),
    "mirror-y": lambda x, y, w, h: (x, h - 1 - y),
}


def problems(board):
    """What keeps the board from being played, one readable sentence each; [] when none.

    Checked: a non-empty rectangular grid of known tiles; at least one core
    per team; every core's 2x2 footprint on the board and free of walls; no
    two cores overlapping; and a way on foot from every core to every other.
    """
    found = []
    if not board.rows or not board.rows[0]:
        return ["the map has no tiles"]
    width, height = board.width, board.height
    for y, row in enumerate(board.rows):
        if len(row) != width:
            found.append(f"row {y} has {len(row)} tiles, but row 0 has {width}")
    if found:
        return found
    for y, row in enumerate(board.rows):
        for x, code in enumerate(row):
            if code not in (EMPTY, WALL, ORE):
                found.append(f"tile ({x}, {y}) has unknown environment value {code}")
    for team in (TEAM_A, TEAM_B):
        if not any(core.team == team for core in board.cores):
            found.append(f"team {TEAM_NAMES[team]} has no core")
    owner = {}
    for core in board.cores:
        where = core.describe()
        if core.team not in TEAM_NAMES:
            found.append(f"{where}: unknown team value {core.team}")
        for x, y in core.footprint():
            if not board.on_board(x, y):
                found.append(f"{where}: footprint tile ({x}, {y}) is off the {width}x{height} board")
            elif board.tile(x, y) == WALL:
                found.append(f"{where}: footprint tile ({x}, {y}) is a wall")
            elif (x, y) in owner:
                found.append(f"{where}: footprint tile ({x}, {y}) is also covered by {owner[(x, y)].describe()}")
            else:
                owner[(x, y)] = core
    if not found:
        found += _unreachable(board)
    return found


def _unreachable(board):
    """Cores that builder bots of another core could never walk to."""
    cores = board.cores
    start = cores[0]
    reached = set(start.footprint())
    queue = deque(reached)
    while queue:
        x, y = queue.popleft()
        for nx, ny in ((x, y - 1), (x + 1, y), (x, y + 1), (x - 1, y)):
            if (nx, ny) not in reached and board.on_board(nx, ny) and board.tile(nx, ny) != WALL:
                reached.add((nx, ny))
                queue.append((nx, ny))
    return [f"{core.describe()} cannot be reached on foot from {start.describe()}"
            for core in cores[1:] if (core.x, core.y) not in reached]


def symmetry(board):
    """The name of a symmetry that swaps the two teams' halves exactly, or None.

    A fair board looks the same to both teams: every tile matches its partner
    tile and every core of one team has a core of the other at the partner
    anchor.
    """
    width, height = board.width, board.height
    if any(len(row) != width for row in board.rows):
        return None
    for name, partner in SYMMETRIES.items():
        if not all(board.rows[y][x] == board.rows[py][px]
                   for y in range(height) for x in range(width)
                   for px, py in [partner(x, y, width, height)]):
            continue
        anchors = {(core.team, core.x, core.y) for core in board.cores}
        if all((1 - team, *_partner_anchor(partner, x, y, width, height)) in anchors for team, x, y in anchors):
            return name
    return None


def _partner_anchor(partner, x, y, width, height):
    # The partner of a 2x2 footprint is a 2x2 footprint; its anchor is the
    # north-west-most of the four partner tiles.
    tiles = [partner(tx, ty, width, height) for tx, ty in ((x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1))]
    return min(tx for tx, _ in tiles), min(ty for _, ty in tiles)
