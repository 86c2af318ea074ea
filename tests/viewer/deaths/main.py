"""A scripted match for the viewer's tests in which every removal has a known cause.

Team A: the core spawns builder bot a1 (round 0), which builds a barrier
east of itself and destroys it again (destroyed by its owner), then stays
in the line of B's gunner until it is shot down; the core spawns a2
(round 1), which self-destructs in its first turn; the core resigns in
round 20. Team B: the core spawns b1 (round 0), which walks north and
builds a gunner facing west along row 1, three tiles from a1; the core spawns b2 (round 1),
whose first turn raises ZeroDivisionError; the core buys ammo every round.
"""

from velim import Direction, EntityType, Position

RESIGN_ROUND = 20


class Player:
    def __init__(self):
        self.turns = 0
        self.role = None

    def run(self, c):
        self.turns += 1
        kind = c.get_entity_type()
        team = c.get_team().value
        r = c.get_current_round()
        if kind is EntityType.CORE:
            self.core_a(c, r) if team == "a" else self.core_b(c, r)
            return
        if kind is not EntityType.BUILDER_BOT:
            if kind is EntityType.GUNNER:
                target = c.get_gunner_target()
                if target is not None and c.can_fire(target):
                    c.fire(target)
            return
        if self.role is None:
            # the first bot of a team stands next to its core's east or north side
            p = c.get_position()
            self.role = {(3, 1): "a1", (0, 1): "a2", (7, 3): "b1", (9, 4): "b2"}.get((p.x, p.y), "other")
            print("I am", self.role)
        getattr(self, self.role)(c)

    def core_a(self, c, r):
        if r == 0:
            c.spawn_builder(Position(3, 1))
        elif r == 1:
            c.spawn_builder(Position(0, 1))
        elif r == RESIGN_ROUND:
            c.resign("done here")

    def core_b(self, c, r):
        if r == 0:
            c.spawn_builder(Position(7, 3))
        elif r == 1:
            c.spawn_builder(Position(9, 4))
        if c.can_convert_ammo(10):
            c.convert_ammo(10)

    def a1(self, c):
        if self.turns == 1:
            c.build_barrier(Position(4, 1))
        elif self.turns == 2:
            c.destroy(Position(4, 1))
            print("barrier destroyed")

    def a2(self, c):
        print("self-destructing")
        c.self_destruct()

    def b1(self, c):
        if self.turns in (1, 2):
            c.move(Direction.NORTH)
        elif self.turns == 3:
            c.build_gunner(Position(6, 1), Direction.WEST)

    def b2(self, c):
        print("about to fail")
        return 1 // 0

    def other(self, c):
        pass
