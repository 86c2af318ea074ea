"""The board of one match: a grid of tile codes and the starting cores.

Tile and team codes are the engine's own (and the map file's): tiles 0 floor,
1 wall, 2 titanium ore; teams 0 = A, 1 = B. A core's position is the
north-west tile of its 2x2 footprint, its anchor.
"""

from dataclasses import dataclass, field

EMPTY, WALL, ORE = 0, 1, 2
TEAM_A, TEAM_B = 0, 1
TEAM_NAMES = {TEAM_A: "A", TEAM_B: "B"}


@dataclass
class Core:
    team: int
    x: int
    y: int

    def footprint(self):
        """The four tiles the core covers, anchor first, in the engine's order."""
        return [(self.x, self.y), (self.x + 1, self.y), (self.x, self.y + 1), (self.x + 1, self.y + 1)]

    def describe(self):
        return f"core {TEAM_NAMES.get(self.team, self.team)} at ({self.x}, {self.y})"


@dataclass
class Board:
    """Rows of tile codes (row 0 is the north edge) and the cores in file order."""

    rows: list = field(default_factory=list)
    cores: list = field(default_factory=list)

    @property
    def width(self):
        return len(self.rows[0]) if self.rows else 0

    @property
    def height(self):
        return len(self.rows)

    def on_board(self, x, y):
        return 0 <= y < len(self.rows) and 0 <= x < len(self.rows[y])

    def tile(self, x, y):
        return self.rows[y][x]

    def count(self, code):
        return sum(row.count(code) for row in self.rows)
