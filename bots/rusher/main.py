"""The rusher: no economy, all in on an early attack.

The core spends the starting titanium on builder bots and ammo; every
builder bot walks straight to the enemy core (on a symmetric map it stands
opposite ours), builds gunners on the tiles touching the core, facing it,
and hits the core itself while titanium lasts. Gunners shoot what is in
front of them when it is an enemy.

One file on purpose: a whole bot can be this small.
"""

from collections import deque

from velim import Direction, EntityType, Environment, GameError

# Team store slots.
ENEMY_CORE, GUNNERS = 0, 1
MAX_BOTS = 8
STEPS = ((Direction.NORTH, 0, -1), (Direction.EAST, 1, 0), (Direction.SOUTH, 0, 1), (Direction.WEST, -1, 0))


def pack(p):
    return ((p[1] + 1) << 8) | (p[0] + 1)


def unpack(v):
    return ((v & 0xFF) - 1, ((v >> 8) & 0xFF) - 1) if v else None


def touching(anchor):
    """The eight tiles next to a core's sides, each with the facing that looks into the core."""
    x, y = anchor
    return [((x, y - 1), Direction.SOUTH), ((x + 1, y - 1), Direction.SOUTH),
            ((x + 2, y), Direction.WEST), ((x + 2, y + 1), Direction.WEST),
            ((x, y + 2), Direction.NORTH), ((x + 1, y + 2), Direction.NORTH),
            ((x - 1, y), Direction.EAST), ((x - 1, y + 1), Direction.EAST)]


class Player:
    def __init__(self):
        self.kind = None
        self.walls = set()
        self.blocked = set()
        self.guess = 0
        self.home = None        # our core's anchor, found on a builder bot's first turn

    def run(self, c):
        if self.kind is None:
            self.kind = c.get_entity_type()
            self.team = c.get_team()
            p = c.get_position()
            self.start = (p.x, p.y)
        try:
            if self.kind is EntityType.CORE:
                self.run_core(c)
            elif self.kind is EntityType.BUILDER_BOT:
                self.run_builder(c)
            elif self.kind is EntityType.GUNNER:
                self.run_gunner(c)
        except GameError as error:
            print("refused:", error)

    # The core: builder bots first, then ammo for the gunners.
    def run_core(self, c):
        titanium = c.get_global_resources()
        if c.read_store(GUNNERS) and c.get_global_ammo() < 30 and c.can_convert_ammo(min(40, titanium)):
            c.convert_ammo(min(40, titanium))
        if c.get_unit_count() - 1 - c.read_store(GUNNERS) >= MAX_BOTS:
            return
        x, y = self.start
        for dx, dy in ((2, 2), (2, 0), (0, 2), (2, 1), (1, 2), (-1, -1), (-1, 0), (0, -1), (2, -1), (-1, 2)):
            if c.can_spawn((x + dx, y + dy)):
                c.spawn_builder((x + dx, y + dy))
                return

    # Builder bots: find the enemy core, then gunners, then hit it.
    def target(self, c, me):
        known = unpack(c.read_store(ENEMY_CORE))
        if known:
            return known, True
        for uid in c.get_nearby_buildings():
            if c.get_entity_type(uid) is EntityType.CORE and c.get_team(uid) != self.team:
                p = c.get_position(uid)
                c.write_store(ENEMY_CORE, pack((p.x, p.y)))
                return (p.x, p.y), True
        w, h = c.get_map_width(), c.get_map_height()
        # Our spawn tile is next to our core; the core is within one tile of it.
        x, y = self.home
        guesses = [(w - 2 - x, h - 2 - y), (w - 2 - x, y), (x, h - 2 - y)]
        while self.guess < len(guesses):
            g = guesses[self.guess]
            if c.is_in_vision(g) and c.get_tile_building_id(g) is None:
                self.guess += 1
                continue
            return g, False
        return None, False

    def run_builder(self, c):
        p = c.get_position()
        me = (p.x, p.y)
        if self.home is None:
            self.home = self.find_home(c)
        # Walls stay walls; buildings and bots in the way are looked at afresh.
        self.blocked = set()
        for q in c.get_nearby_tiles():
            if (q.x, q.y) in self.walls or c.is_tile_passable(q):
                continue
            if c.get_tile_env(q) is Environment.WALL:
                self.walls.add((q.x, q.y))
            elif (q.x, q.y) != me:
                self.blocked.add((q.x, q.y))
        if c.get_action_cooldown() > 0 or c.get_move_cooldown() > 0:
            return
        anchor, known = self.target(c, me)
        if anchor is None:
            return
        slots = touching(anchor)
        if known:
            for slot, facing in slots:
                if abs(slot[0] - me[0]) + abs(slot[1] - me[1]) == 1 and c.can_build_gunner(slot, facing):
                    c.build_gunner(slot, facing)
                    c.write_store(GUNNERS, c.read_store(GUNNERS) + 1)
                    return
            x, y = anchor
            for f in ((x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)):
                if abs(f[0] - me[0]) + abs(f[1] - me[1]) == 1 and c.can_fire(f):
                    c.fire(f)
                    return
        goals = {(sx + dx, sy + dy) for (sx, sy), _ in slots for _, dx, dy in STEPS} - {s for s, _ in slots}
        x, y = anchor
        goals -= {(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)}
        if me in goals and known:
            goals = {s for s, _ in slots}
        self.walk(c, me, goals)

    def find_home(self, c):
        for uid in c.get_nearby_buildings():
            if c.get_entity_type(uid) is EntityType.CORE and c.get_team(uid) == self.team:
                p = c.get_position(uid)
                return (p.x, p.y)
        return self.start

    def walk(self, c, me, goals):
        """One step on a shortest way to goals through tiles not known to be walls."""
        w, h = c.get_map_width(), c.get_map_height()
        came = {me: None}
        queue = deque([me])
        while queue:
            p = queue.popleft()
            if p in goals:
                while came[p] != me and came[p] is not None:
                    p = came[p]
                for d, dx, dy in STEPS:
                    if (me[0] + dx, me[1] + dy) == p and c.can_move(d):
                        c.move(d)
                        return
                return
            for _, dx, dy in STEPS:
                q = (p[0] + dx, p[1] + dy)
                if q in came or not (0 <= q[0] < w and 0 <= q[1] < h) or q in self.walls:
                    continue
                if q in self.blocked:
                    continue
                came[q] = p
                queue.append(q)

    # Gunners: shoot the first thing in front when it is an enemy.
    def run_gunner(self, c):
        t = c.get_gunner_target()
        if t is None or not c.can_fire(t):
            return
        bot = c.get_tile_builder_bot_id(t)
        hit = bot if bot is not None else c.get_tile_building_id(t)
        if hit is not None and c.get_team(hit) != self.team:
            c.fire(t)
