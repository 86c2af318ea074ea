"""A scripted match for the viewer's tests with turns that run out of time and a turn that raises.

Played with a turn limit (./velim play --timeout 100). Team A: the core
spawns builder bot a1 (round 0), whose second and fourth turns spin until
the limit stops them. Team B: the core spawns b1 (round 0), whose third
turn raises ValueError. Team A's core resigns in round 6.
"""

import time

from velim import EntityType, Position

RESIGN_ROUND = 6


class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        self.turns += 1
        kind = c.get_entity_type()
        team = c.get_team().value
        r = c.get_current_round()
        if kind is EntityType.CORE:
            if r == 0:
                c.spawn_builder(Position(3, 1) if team == "a" else Position(7, 3))
            elif r == RESIGN_ROUND and team == "a":
                c.resign("enough")
            return
        if team == "a":
            if self.turns in (2, 4):
                print("thinking hard")
                end = time.perf_counter() + 2.0
                while time.perf_counter() < end:
                    pass
        elif self.turns == 3:
            print("about to fail")
            raise ValueError("b1 gives up")
