"""Builder bots: miners build harvesters and conveyor lines, the guard puts
sentinels and barriers around the core, raiders take the fight to the enemy
core.

A builder bot can do one thing per round: after a move or a build both of
its cooldowns are back to 0 only at the next round. Every turn it looks
around first, then takes the one step its job needs.
"""

from velim import Direction, EntityType

import comms
from nav import Memory, STEPS, direction_between, manhattan, neighbours, symmetric_guesses, ORE

MINER, GUARD, RAIDER = "miner", "guard", "raider"
GUARD_NUMBER = 2                # the second bot spawned guards the core
RAIDER_SHARE = 2                # in attack mode, every second miner without a job raids
# What a step towards a goal came to.
MOVED, BLOCKED, NO_WAY = "moved", "blocked", "no way"
SIDESTEP_AFTER = 3              # rounds blocked by other bots before stepping aside
GIVE_UP_AFTER = 12              # rounds blocked before dropping the job


class BuilderBrain:
    def __init__(self, c):
        self.mem = Memory(c)
        self.team = self.mem.team
        self.number = None
        self.home = None
        self.role = MINER
        self.task = None        # what the bot is doing: see the run_* methods
        self.route = []         # planned steps to its current goal
        self.goal = None
        self.claim = None
        self.not_there = set()  # guesses of the enemy core that turned out wrong
        self.stuck = 0          # rounds in a row that the way was blocked

    # -- every turn ----------------------------------------------------------

    def run(self, c):
        me = self.where(c)
        self.mem.look(c)
        if self.number is None:
            self.start(c)
        self.share_what_we_see(c)
        if c.get_action_cooldown() > 0 or c.get_move_cooldown() > 0:
            return
        if self.fight_back(c, me) or self.defend(c, me):
            return
        if self.role == MINER and self.task is None and c.read_store(comms.MODE) == comms.ATTACK:
            if self.number % RAIDER_SHARE == 0:
                self.role = RAIDER
        if self.role == GUARD:
            self.run_guard(c, me)
        elif self.role == RAIDER:
            self.run_raider(c, me)
        else:
            self.run_miner(c, me)
        self.show_plan(c, self.where(c))

    def show_plan(self, c, me):
        """Draws where the bot is heading into the replay (the viewer shows it;
        the game does not see it): the job's tile in its role's colour."""
        if self.task is not None:
            kind = self.task[0]
            tile = self.task[1] if kind == "harvest" else self.task[1][min(self.task[2], len(self.task[1]) - 1)]
            c.draw_indicator_line(me, tile, 240, 200, 40)
        elif self.goal and self.route:
            colour = (230, 60, 60) if self.role == RAIDER else (80, 160, 240)
            c.draw_indicator_dot(self.route[-1], *colour)

    def start(self, c):
        # The core counts its spawns in the store; a new bot reads its own
        # number there on its first turn (it was spawned in the last round).
        self.number = max(1, c.read_store(comms.SPAWNED))
        self.claim = comms.CLAIMS + self.number % comms.CLAIM_SLOTS
        self.home = comms.position(c, comms.OUR_CORE) or self.mem.cores.get(self.team)
        if self.number == GUARD_NUMBER:
            self.role = GUARD
        elif c.read_store(comms.MODE) == comms.ATTACK and self.number % RAIDER_SHARE == 0:
            self.role = RAIDER

    def where(self, c):
        p = c.get_position()
        return (p.x, p.y)

    def share_what_we_see(self, c):
        enemy = self.enemy_core_seen()
        if enemy is not None and comms.position(c, comms.ENEMY_CORE) != enemy:
            c.write_store(comms.ENEMY_CORE, comms.pack(enemy))

    def enemy_core_seen(self):
        for team, anchor in self.mem.cores.items():
            if team != self.team:
                return anchor
        return None

    def fight_back(self, c, me):
        """Attacks an enemy building next to us when it sits close to our core."""
        if self.home is None or c.get_global_resources() < 6:
            return False
        for q in neighbours(*me):
            b = self.mem.buildings.get(q)
            if b is None or b.team == self.team or b.kind is EntityType.CORE:
                continue
            if manhattan(q, self.home) <= 8 and c.can_fire(q):
                c.fire(q)
                return True
        return False

    def under_threat(self, c):
        _, stamp = comms.unpack(c.read_store(comms.THREAT))
        return stamp >= c.get_current_round() - 3

    def saving(self, c):
        """True while enemies are at our core and titanium is short: sentinels and
        their ammo come first, new harvesters can wait (lines already begun are
        finished: they bring the titanium in)."""
        return self.under_threat(c) and c.get_global_resources() < c.get_sentinel_cost() + 30

    def defend(self, c, me):
        """Walks up to an enemy building near our core while the core reports enemies."""
        if self.home is None or self.role == RAIDER:
            return False
        seen, stamp = comms.unpack(c.read_store(comms.THREAT))
        if seen is None or stamp < c.get_current_round() - 2 or manhattan(me, self.home) > 12:
            return False
        stands = {q for p, b in self.mem.buildings.items()
                  if b.team != self.team and b.kind is not EntityType.CORE and manhattan(p, self.home) <= 8
                  for q in neighbours(*p) if self.mem.walkable(q)}
        return bool(stands) and me not in stands and self.step_towards(c, me, stands) == MOVED

    # -- walking ---------------------------------------------------------------

    def step_towards(self, c, me, goals):
        """One step on a shortest known way to any of `goals`: MOVED, BLOCKED or NO_WAY."""
        goals = set(goals)
        if not goals:
            return NO_WAY
        if self.goal != goals or not self.route or self.route[0] not in neighbours(*me):
            self.goal, self.route = goals, self.mem.path(me, goals) or []
        if not self.route:
            return NO_WAY
        d = direction_between(me, self.route[0])
        if c.can_move(d):
            c.move(d)
            self.route.pop(0)
            self.stuck = 0
            return MOVED
        # Something we had not seen is in the way (the map is learnt as we
        # go), or another bot stands there. Plan around it and around every
        # bot in sight; bots are avoided for this plan only: they walk on.
        detour = self.mem.path(me, goals, avoid={self.route[0], *self.mem.bots})
        if detour is not None:
            self.route = detour
            d = direction_between(me, detour[0])
            if c.can_move(d):
                c.move(d)
                self.route.pop(0)
                self.stuck = 0
                return MOVED
        return self.blocked(c)

    def blocked(self, c):
        """Bots that wait for each other in a narrow place wait forever: after
        a few rounds this one steps aside, each bot to its own side."""
        self.stuck += 1
        if self.stuck >= GIVE_UP_AFTER and self.task is not None:
            self.stuck = 0
            self.finish_task(c)
        if self.stuck % SIDESTEP_AFTER == 0:
            for i in range(4):
                d = STEPS[(self.number + self.stuck + i) % 4][0]
                if c.can_move(d):
                    c.move(d)
                    self.route = []
                    return MOVED
        return BLOCKED

    def explore(self, c, me):
        """Walks towards the nearest tile never seen; False once every reachable tile has been seen."""
        target = self.mem.nearest_unknown(me)
        if target is None:
            return False
        self.step_towards(c, me, [target])
        return True

    # -- miners ----------------------------------------------------------------

    def run_miner(self, c, me):
        if self.task is None:
            self.task = self.pick_ore(c, me)
        if self.task is None:
            if not self.explore(c, me):
                self.role = RAIDER          # nothing left to mine that we know of
            return
        kind = self.task[0]
        if kind == "harvest":
            self.run_harvest(c, me)
        else:
            self.run_chain(c, me)

    def pick_ore(self, c, me):
        """The free ore tile worth most to us: near home (a short conveyor line is
        cheap and quick to lay), best of all touching a line we already have."""
        taken = comms.claimed_ore(c, self.claim)
        best, best_score = None, None
        for p, terrain in self.mem.terrain.items():
            if terrain != ORE or p in self.mem.buildings or p in taken:
                continue
            if not any(self.mem.walkable(q) for q in neighbours(*p)) or self.mem.would_cut(p):
                continue
            score = manhattan(me, p) + (2 * manhattan(p, self.home) if self.home else 0)
            if self.sink_next_to(p) is not None:
                score -= 8
            if best_score is None or score < best_score:
                best, best_score = p, score
        if best is None:
            return None
        c.write_store(self.claim, comms.pack(best))
        return ("harvest", best)

    def run_harvest(self, c, me):
        ore = self.task[1]
        if ore in self.mem.buildings or self.mem.would_cut(ore):
            self.finish_task(c)             # taken, or now seen to block a passage
            return
        if manhattan(me, ore) == 1:
            if not self.saving(c) and c.can_build_harvester(ore):
                c.build_harvester(ore)
                c.write_store(comms.HARVESTERS, c.read_store(comms.HARVESTERS) + 1)
                self.mem.look(c)
                self.plan_chain(c, ore)
            return                          # not enough titanium yet: wait here
        goals = [q for q in neighbours(*ore) if self.mem.walkable(q)]
        if self.step_towards(c, me, goals) == NO_WAY:
            self.finish_task(c)

    def sink_next_to(self, p):
        """The tile that a conveyor on p could deliver into: our core, or our conveyor line."""
        for q in neighbours(*p):
            b = self.mem.buildings.get(q)
            if b is None or b.team != self.team:
                continue
            if b.kind is EntityType.CORE:
                return q
            if b.kind is EntityType.CONVEYOR and _front(b) != p:
                return q
        return None

    def plan_chain(self, c, harvester):
        """Plans the conveyor line that carries the new harvester's titanium home."""
        if self.sink_next_to(harvester) is not None:
            self.finish_task(c)             # it already touches our core or a line
            return
        found = self.mem.conveyor_route([q for q in neighbours(*harvester)], self.sink_next_to)
        if found is None:
            self.finish_task(c)
            return
        tiles, sink = found
        self.task = ("chain", tiles + [sink], 0, harvester)

    def run_chain(self, c, me):
        _, line, i, harvester = self.task
        tile, nxt = line[i], line[i + 1]
        there = self.mem.buildings.get(tile)
        if there is not None:
            # Another bot's line got here first: ours can simply flow into it.
            if there.team == self.team and there.kind is EntityType.CONVEYOR and i > 0 and _front(there) != line[i - 1]:
                self.finish_task(c)
            else:
                self.replan_chain(c, me)
            return
        if not self.mem.buildable(tile) and tile in self.mem.terrain:
            self.replan_chain(c, me)        # the tile turned out to be a wall
            return
        if manhattan(me, tile) == 1:
            d = direction_between(tile, nxt)
            if self.under_threat(c) and c.get_global_resources() < c.get_conveyor_cost() + 10:
                return                      # the core needs 10 for a sentinel shot first
            if c.can_build_conveyor(tile, d):
                c.build_conveyor(tile, d)
                if i + 2 == len(line):
                    self.finish_task(c)
                else:
                    self.task = ("chain", line, i + 1, harvester)
            elif self.mem.terrain.get(tile) is None or not self.mem.buildable(tile):
                self.replan_chain(c, me)
            return                          # short of titanium: wait
        stand = [q for q in neighbours(*tile) if self.mem.walkable(q)]
        if self.step_towards(c, me, stand) == NO_WAY:
            self.replan_chain(c, me)

    def replan_chain(self, c, me):
        """Something blocks the planned line: route the rest of it around the obstacle."""
        _, line, i, harvester = self.task
        if i == 0:
            self.plan_chain(c, harvester)
            return
        # The last conveyor built points at the blocked tile. It is ours and
        # next to us or close: take it down and lay the rest from its tile.
        last = line[i - 1]
        if manhattan(me, last) != 1:
            stand = [q for q in neighbours(*last) if self.mem.walkable(q)]
            if self.step_towards(c, me, stand) == NO_WAY:
                self.finish_task(c)
            return
        if c.can_destroy(last):
            c.destroy(last)
            self.mem.buildings.pop(last, None)
            found = self.mem.conveyor_route([last], self.sink_next_to)
            if found is not None:
                tiles, sink = found
                self.task = ("chain", line[:i - 1] + tiles + [sink], i - 1, harvester)
                return
        self.finish_task(c)

    def finish_task(self, c):
        self.task = None
        c.write_store(self.claim, 0)

    # -- the guard -------------------------------------------------------------

    def run_guard(self, c, me):
        """Puts sentinels on the core's corners, each watching one side of the core."""
        if self.home is None:
            self.role = MINER
            return
        for tile, facing in self.guard_posts():
            if not self.mem.buildable(tile) and tile in self.mem.terrain:
                continue
            if manhattan(me, tile) == 1:
                if c.can_build_sentinel(tile, facing):
                    c.build_sentinel(tile, facing)
                return                      # wait for titanium, or for the tile to clear
            stand = [q for q in neighbours(*tile) if self.mem.walkable(q)]
            if self.step_towards(c, me, stand) != NO_WAY:
                return
        if self.wall_in(c, me):
            return
        self.role = MINER                   # every post is manned or cannot be

    def wall_in(self, c, me):
        """Barriers on the free tiles touching our core, once a conveyor line
        enters it: enemies can no longer build gunners there, and new lines
        join the existing ones. Returns True while there is work left."""
        sides = [slot for slot, _ in _gunner_slots(self.home) if self.mem.on_map(slot)]
        entries = [p for p in sides if (b := self.mem.buildings.get(p)) is not None
                   and b.team == self.team and b.kind is EntityType.CONVEYOR]
        if not entries:
            return False
        free = [p for p in sides if self.mem.buildable(p) and p not in self.mem.bots]
        for tile in free:
            if manhattan(me, tile) == 1:
                if c.can_build_barrier(tile):
                    c.build_barrier(tile)
                return True
        stands = {q for tile in free for q in neighbours(*tile) if self.mem.walkable(q)}
        return bool(stands) and self.step_towards(c, me, stands) != NO_WAY

    def guard_posts(self):
        """Corner tiles of the core and the side each one watches, nearest the enemy first."""
        x, y = self.home
        posts = [((x - 1, y - 1), Direction.EAST), ((x + 2, y - 1), Direction.SOUTH),
                 ((x + 2, y + 2), Direction.WEST), ((x - 1, y + 2), Direction.NORTH)]
        posts = [(p, d) for p, d in posts if self.mem.on_map(p)]
        guesses = symmetric_guesses(self.home, self.mem.width, self.mem.height)
        if guesses:
            ex, ey = guesses[0]
            posts.sort(key=lambda post: (post[0][0] - ex) ** 2 + (post[0][1] - ey) ** 2)
        return posts

    # -- raiders ---------------------------------------------------------------

    def enemy_core(self, c):
        """The enemy core's anchor: known, or the best symmetric guess left; None if out of guesses."""
        known = comms.position(c, comms.ENEMY_CORE) or self.enemy_core_seen()
        if known is not None:
            return known, True
        if self.home is None:
            return None, False
        wrong = c.read_store(comms.NOT_THERE)
        for i, guess in enumerate(symmetric_guesses(self.home, self.mem.width, self.mem.height)):
            if wrong & (1 << i) or guess in self.not_there:
                continue
            if c.is_in_vision(guess) and self.mem.buildings.get(guess) is None:
                self.not_there.add(guess)
                c.write_store(comms.NOT_THERE, wrong | (1 << i))
                continue
            return guess, False
        return None, False

    def run_raider(self, c, me):
        target, known = self.enemy_core(c)
        if target is None:
            self.explore(c, me)
            return
        if not known:
            self.step_towards(c, me, [q for q in _ring(target)] + [target])
            return
        footprint = _footprint(target)
        # 1. A gunner right next to the enemy core, facing it: 7 damage a
        #    round. Where the enemy has closed the core's sides, a gunner one
        #    tile further out shoots its way through what stands in between.
        spots = self.gunner_spots(target)
        for spot, facing in spots:
            if manhattan(me, spot) == 1:
                if c.get_global_resources() >= c.get_gunner_cost() + 10 and c.can_build_gunner(spot, facing):
                    c.build_gunner(spot, facing)
                    return
        # 2. Hit the core ourselves: 2 damage for 2 titanium.
        for f in footprint:
            if manhattan(me, f) == 1 and c.get_global_resources() >= 6 and c.can_fire(f):
                c.fire(f)
                return
        # 3. Walk to where a gunner can go, else to where we can hit the core.
        taken = {spot for spot, _ in spots}
        stands = {q for spot in taken for q in neighbours(*spot)
                  if q not in footprint and q not in taken and self.mem.walkable(q)}
        if not stands:
            stands = {slot for slot, _ in _gunner_slots(target) if self.mem.walkable(slot)}
        if me in stands:
            return
        self.step_towards(c, me, stands)

    def gunner_spots(self, target):
        """Free tiles from which a new gunner would hit the enemy core, with its facing."""
        spots = []
        for slot, facing in _gunner_slots(target):
            if not self.mem.on_map(slot):
                continue
            if self.mem.buildable(slot) and slot not in self.mem.bots:
                spots.append((slot, facing))
                continue
            blocker = self.mem.buildings.get(slot)
            if blocker is None or blocker.team == self.team:
                continue
            dx, dy = facing.delta()
            behind = (slot[0] - dx, slot[1] - dy)
            if self.mem.on_map(behind) and self.mem.buildable(behind) and behind not in self.mem.bots:
                spots.append((behind, facing))
        return spots


def _front(building):
    dx, dy = building.direction.delta()
    return (building.pos[0] + dx, building.pos[1] + dy)


def _footprint(anchor):
    x, y = anchor
    return [(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)]


def _ring(anchor):
    x, y = anchor
    return [(x + dx, y + dy) for dx in range(-1, 3) for dy in range(-1, 3) if not (0 <= dx <= 1 and 0 <= dy <= 1)]


def _gunner_slots(anchor):
    """The eight tiles touching a core's sides, with the facing that points into the core."""
    x, y = anchor
    return [((x, y - 1), Direction.SOUTH), ((x + 1, y - 1), Direction.SOUTH),
            ((x + 2, y), Direction.WEST), ((x + 2, y + 1), Direction.WEST),
            ((x, y + 2), Direction.NORTH), ((x + 1, y + 2), Direction.NORTH),
            ((x - 1, y), Direction.EAST), ((x - 1, y + 1), Direction.EAST)]
