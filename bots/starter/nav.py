"""What one unit remembers of the board, and how it finds its way.

Every unit runs in its own interpreter, so each builder bot keeps its own
picture of the map: terrain never changes, so a tile is asked about once;
buildings come and go, so the tiles in sight are refreshed every turn.
Positions are plain (x, y) tuples here; the Controller accepts them
wherever it takes a position.
"""

import heapq
from collections import deque

from velim import Direction, EntityType, Environment

STEPS = ((Direction.NORTH, 0, -1), (Direction.EAST, 1, 0), (Direction.SOUTH, 0, 1), (Direction.WEST, -1, 0))
STEP_OF = {d: (dx, dy) for d, dx, dy in STEPS}
WALKABLE_BUILDINGS = (EntityType.CONVEYOR, EntityType.SPLITTER)

FLOOR, WALL, ORE = 0, 1, 2
_ENV_CODE = {Environment.EMPTY: FLOOR, Environment.WALL: WALL, Environment.ORE_TITANIUM: ORE}


def neighbours(x, y):
    return ((x, y - 1), (x + 1, y), (x, y + 1), (x - 1, y))


def manhattan(a, b):
    return abs(a[0] - b[0]) + abs(a[1] - b[1])


def direction_between(a, b):
    """The cardinal direction of one step from a to the neighbouring tile b."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    for d, sx, sy in STEPS:
        if (sx, sy) == (dx, dy):
            return d
    raise ValueError(f"{a} and {b} are not neighbours")


class Building:
    __slots__ = ("id", "kind", "team", "pos", "direction")

    def __init__(self, id, kind, team, pos, direction):
        self.id, self.kind, self.team, self.pos, self.direction = id, kind, team, pos, direction


class Memory:
    """Terrain seen so far, and the buildings and bots seen in the last look."""

    def __init__(self, c):
        self.width = c.get_map_width()
        self.height = c.get_map_height()
        self.team = c.get_team()
        self.terrain = {}      # (x, y) -> FLOOR, WALL or ORE, for every tile ever seen
        self.buildings = {}    # (x, y) -> Building, as last seen (a core is entered on all four tiles)
        self.bots = {}         # (x, y) -> (id, team) of builder bots seen this turn
        self.cores = {}        # team -> anchor of a core of that team seen so far

    def on_map(self, p):
        return 0 <= p[0] < self.width and 0 <= p[1] < self.height

    def look(self, c):
        """Refreshes everything the unit can see now."""
        visible = [(p.x, p.y) for p in c.get_nearby_tiles()]
        terrain = self.terrain
        for p in visible:
            if p not in terrain:
                terrain[p] = _ENV_CODE[c.get_tile_env(p)]
            self.buildings.pop(p, None)
        self.bots = {}
        for uid in c.get_nearby_entities():
            kind = c.get_entity_type(uid)
            pos = c.get_position(uid)
            p = (pos.x, pos.y)
            team = c.get_team(uid)
            if kind is EntityType.BUILDER_BOT:
                self.bots[p] = (uid, team)
                continue
            direction = c.get_direction(uid) if kind in (EntityType.CONVEYOR, EntityType.SPLITTER) else None
            building = Building(uid, kind, team, p, direction)
            if kind is EntityType.CORE:
                self.cores[team] = p
                for tile in ((p[0], p[1]), (p[0] + 1, p[1]), (p[0], p[1] + 1), (p[0] + 1, p[1] + 1)):
                    self.buildings[tile] = building
            else:
                self.buildings[p] = building
        return visible

    def walkable(self, p):
        """True unless the tile is off the map, a known wall or a known building that blocks."""
        if not self.on_map(p) or self.terrain.get(p) == WALL:
            return False
        building = self.buildings.get(p)
        return building is None or building.kind in WALKABLE_BUILDINGS

    def buildable(self, p):
        """True when the tile is known floor or ore with no building seen on it."""
        return self.terrain.get(p, WALL) != WALL and p not in self.buildings

    def path(self, start, goals, avoid=()):
        """Shortest walk from start to any tile of goals, as the list of tiles after start.

        Unknown tiles count as walkable: the unit finds out when it gets
        there and plans again. None when no goal can be reached.
        """
        goals = set(goals)
        if start in goals:
            return []
        came = {start: None}
        queue = deque([start])
        while queue:
            p = queue.popleft()
            for q in neighbours(*p):
                if q in came or not self.walkable(q) or q in avoid:
                    continue
                came[q] = p
                if q in goals:
                    route = [q]
                    while came[route[-1]] != start:
                        route.append(came[route[-1]])
                    route.reverse()
                    return route
                queue.append(q)
        return None

    def would_cut(self, p, reach=6):
        """True when a building on p would cut a way through: two of its walkable
        neighbours could no longer reach each other near p without it. A
        harvester in a narrow corridor would shut our own bots out."""
        sides = [q for q in neighbours(*p) if q in self.terrain and self.walkable(q)]
        if len(sides) <= 1:
            return False
        seen = {sides[0]}
        queue = deque([sides[0]])
        while queue:
            x, y = queue.popleft()
            for q in neighbours(x, y):
                # Only ways through tiles seen to be open count here.
                if q in seen or q == p or manhattan(q, p) > reach or q not in self.terrain or not self.walkable(q):
                    continue
                seen.add(q)
                queue.append(q)
        return not all(q in seen for q in sides[1:])

    def nearest_unknown(self, start):
        """The closest tile on foot that the unit has never seen, or None when it has seen them all."""
        seen = {start}
        queue = deque([start])
        while queue:
            p = queue.popleft()
            for q in neighbours(*p):
                if q in seen or not self.on_map(q):
                    continue
                seen.add(q)
                if q not in self.terrain:
                    return q
                if self.walkable(q):
                    queue.append(q)
        return None

    def conveyor_route(self, sources, is_sink_next_to):
        """Cheapest line of new conveyors from one of `sources` to a tile next to a sink.

        Returns (tiles, sink) or None. Conveyors may go on known floor (cost
        1), unknown tiles (3) or ore (6: ore is worth keeping for harvesters).
        `is_sink_next_to(p)` gives the sink tile that a conveyor on p could
        feed, or None.
        """
        frontier = []
        cost = {}
        came = {}
        for s in sources:
            if self._conveyor_cost(s) is not None:
                cost[s] = self._conveyor_cost(s)
                came[s] = None
                heapq.heappush(frontier, (cost[s], s))
        while frontier:
            spent, p = heapq.heappop(frontier)
            if spent > cost[p]:
                continue
            sink = is_sink_next_to(p)
            if sink is not None:
                route = [p]
                while came[route[-1]] is not None:
                    route.append(came[route[-1]])
                route.reverse()
                return route, sink
            for q in neighbours(*p):
                step = self._conveyor_cost(q)
                if step is None:
                    continue
                if q not in cost or spent + step < cost[q]:
                    cost[q] = spent + step
                    came[q] = p
                    heapq.heappush(frontier, (spent + step, q))
        return None

    def _conveyor_cost(self, p):
        if not self.on_map(p) or p in self.buildings:
            return None
        terrain = self.terrain.get(p)
        if terrain == WALL:
            return None
        return 3 if terrain is None else (6 if terrain == ORE else 1)


def symmetric_guesses(anchor, width, height):
    """Where the enemy core is on a board that is symmetric for both teams.

    Bundled maps are symmetric by rotation or by a mirror; each gives one
    guess for the anchor of the core opposite ours. The rotation comes
    first because it is the most common.
    """
    x, y = anchor
    guesses = [(width - 2 - x, height - 2 - y), (width - 2 - x, y), (x, height - 2 - y)]
    return [g for i, g in enumerate(guesses) if g != anchor and g not in guesses[:i]]
