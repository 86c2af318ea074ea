"""A scripted match for the viewer's tests, played by both teams.

Team A's builder bot builds a harvester on the ore at (4, 2) and a conveyor
that carries its titanium into the core, then keeps healing them; team B's
builder bot builds a gunner that shoots the harvester, walks up to it and
hits it too. Every core prints what it sees at the start of its turn as one
JSON line: the cores act first in every round, so that is the board as the
previous round left it, which the viewer's reconstruction must match.
Team A resigns in round 45.
"""

import json

from velim import Direction, EntityType, Position

RESIGN_ROUND = 45
HARVESTER = Position(4, 2)
CONVEYOR = Position(3, 2)


def seen_by(c):
    seen = []
    for i in c.get_nearby_entities():
        kind = c.get_entity_type(i)
        held = c.get_stored_resource_id(i) if kind in (EntityType.CONVEYOR, EntityType.SPLITTER) else None
        facing = c.get_direction(i) if kind in (EntityType.CONVEYOR, EntityType.SPLITTER, EntityType.GUNNER, EntityType.SENTINEL) else None
        p = c.get_position(i)
        seen.append([i, kind.value, p.x, p.y, c.get_hp(i), held, facing.value if facing else None])
    return seen


class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        kind = c.get_entity_type()
        team = c.get_team().value
        r = c.get_current_round()
        if kind is EntityType.CORE:
            print(json.dumps({"round": r, "titanium": c.get_global_resources(), "ammo": c.get_global_ammo(), "seen": seen_by(c)}))
            if team == "a":
                if r == 0 and c.can_spawn(Position(3, 2)):
                    c.spawn_builder(Position(3, 2))
                if r == RESIGN_ROUND:
                    c.resign("seen enough")
            else:
                if r == 0 and c.can_spawn(Position(7, 4)):
                    c.spawn_builder(Position(7, 4))
                if c.can_convert_ammo(10):
                    c.convert_ammo(10)
        elif kind is EntityType.BUILDER_BOT:
            self.turns += 1
            (self.builder_a if team == "a" else self.builder_b)(c, self.turns)
        elif kind is EntityType.GUNNER:
            target = c.get_gunner_target()
            if target is not None and c.can_fire(target):
                c.fire(target)
                print("fired at", target.x, target.y)

    def builder_a(self, c, turn):
        if turn == 1:
            c.build_harvester(HARVESTER)
        elif turn == 2:
            c.move(Direction.SOUTH)
        elif turn == 3:
            c.build_conveyor(CONVEYOR, Direction.WEST)
        else:
            for p in (HARVESTER, CONVEYOR):
                if c.can_heal(p):
                    c.heal(p)
                    print("healed", p.x, p.y)
                    break
        c.draw_indicator_line(c.get_position(), HARVESTER, 80, 220, 120)
        c.draw_indicator_dot(HARVESTER, 250, 220, 60)

    def builder_b(self, c, turn):
        script = {1: Direction.NORTH, 2: Direction.NORTH, 4: Direction.SOUTH, 5: Direction.WEST, 6: Direction.WEST, 7: Direction.WEST}
        if turn in script:
            c.move(script[turn])
        elif turn == 3:
            c.build_gunner(Position(6, 2), Direction.WEST)
        elif turn >= 8:
            if c.can_fire(HARVESTER):
                c.fire(HARVESTER)
                print("hit the harvester")
            elif c.can_move(Direction.NORTH):
                c.move(Direction.NORTH)
            if c.can_fire(CONVEYOR):
                c.fire(CONVEYOR)
                print("hit the conveyor")
