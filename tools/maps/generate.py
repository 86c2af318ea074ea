"""Random boards that are symmetric for both teams, reproducible from a seed."""

import random

from maps.board import Board, Core, EMPTY, WALL, ORE, TEAM_A, TEAM_B
from maps.check import SYMMETRIES, _partner_anchor, problems

MIN_SIDE, MAX_SIDE = 12, 100


def generate(width, height, seed, symmetry="rotate", walls=0.10, ore=0.06):
    """A playable board of width x height tiles with one core per team.

    `walls` and `ore` are the rough shares of the board covered by wall
    segments and by ore clusters. Every tile placed on one team's side is
    placed on the partner tile too, so the board is exactly symmetric; one
    ore cluster always lies a few steps from each core. The same arguments
    always give the same board.
    """
    if not (MIN_SIDE <= width <= MAX_SIDE and MIN_SIDE <= height <= MAX_SIDE):
        raise ValueError(f"map sides must be from {MIN_SIDE} to {MAX_SIDE} tiles, not {width}x{height}")
    if symmetry not in SYMMETRIES:
        raise ValueError(f"unknown symmetry {symmetry!r}; use one of {', '.join(SYMMETRIES)}")
    if not (0 <= walls <= 0.4 and 0 <= ore <= 0.3):
        raise ValueError("walls must be from 0 to 0.4 and ore from 0 to 0.3")
    for attempt in range(100):
        rng = random.Random(f"velim-map:{width}x{height}:{seed}:{symmetry}:{walls}:{ore}:{attempt}")
        board = _attempt(rng, width, height, SYMMETRIES[symmetry], walls, ore)
        if not problems(board):
            return board
    raise ValueError("no playable board found for these settings; try fewer walls")


def _attempt(rng, width, height, partner, walls, ore):
    rows = [[EMPTY] * width for _ in range(height)]

    def put(x, y, code):
        rows[y][x] = code
        px, py = partner(x, y, width, height)
        rows[py][px] = code

    ax, ay = _anchor(rng, width, height, partner)
    bx, by = _partner_anchor(partner, ax, ay, width, height)
    # Keep the ground around each core open so that it can always spawn and
    # build; the partner core's surroundings are kept free by symmetry.
    keep = {(x, y) for x in range(ax - 2, ax + 4) for y in range(ay - 2, ay + 4)}
    keep |= {(x, y) for x in range(bx - 2, bx + 4) for y in range(by - 2, by + 4)}

    def free(x, y):
        return 0 <= x < width and 0 <= y < height and (x, y) not in keep

    area = width * height
    placed = 0
    while placed < walls * area:
        placed += _wall_segment(rng, width, height, free, put)
    # The first cluster sits four to seven steps from the core, so that every
    # team has ore within reach of its first builder bots.
    angle_x, angle_y = rng.choice([(1, 0), (0, 1), (1, 1), (-1, 1), (1, -1)])
    reach = rng.randint(4, 7)
    _ore_cluster(rng, ax + angle_x * reach, ay + angle_y * reach, rng.randint(4, 7), free, put, rows)
    while sum(row.count(ORE) for row in rows) < ore * area:
        _ore_cluster(rng, rng.randrange(width), rng.randrange(height), rng.randint(3, 8), free, put, rows)
    return Board(rows, [Core(TEAM_A, ax, ay), Core(TEAM_B, bx, by)])


def _anchor(rng, width, height, partner):
    """Team A's core anchor: well inside the board and far from its partner
    (eight tiles or more where the board allows it, else as far as it can)."""
    best, best_gap = None, -1
    for _ in range(200):
        if partner(0, 0, width, height) == (width - 1, 0):      # mirror-x: west half
            x, y = rng.randint(2, max(2, width // 4)), rng.randint(height // 3, max(height // 3, height - height // 3 - 2))
        elif partner(0, 0, width, height) == (0, height - 1):   # mirror-y: north half
            x, y = rng.randint(width // 3, max(width // 3, width - width // 3 - 2)), rng.randint(2, max(2, height // 4))
        else:                                                   # rotate: north-west quarter
            x, y = rng.randint(2, max(2, width // 4)), rng.randint(2, max(2, height // 4))
        bx, by = _partner_anchor(partner, x, y, width, height)
        gap = (bx - x) ** 2 + (by - y) ** 2
        if gap >= 64:
            return x, y
        if gap > best_gap and max(abs(bx - x), abs(by - y)) >= 2:   # the two footprints must not touch
            best, best_gap = (x, y), gap
    return best


def _wall_segment(rng, width, height, free, put):
    x, y = rng.randrange(width), rng.randrange(height)
    dx, dy = rng.choice([(1, 0), (0, 1), (-1, 0), (0, -1)])
    count = 0
    for _ in range(rng.randint(3, 9)):
        if free(x, y):
            put(x, y, WALL)
            count += 2
        if rng.random() < 0.25:
            dx, dy = dy, dx
        x, y = x + dx, y + dy
    return max(count, 1)


def _ore_cluster(rng, cx, cy, size, free, put, rows):
    x, y = cx, cy
    for _ in range(size * 3):
        if size <= 0:
            return
        if free(x, y) and rows[y][x] == EMPTY:
            put(x, y, ORE)
            size -= 1
        dx, dy = rng.choice([(1, 0), (0, 1), (-1, 0), (0, -1)])
        x, y = x + dx, y + dy
