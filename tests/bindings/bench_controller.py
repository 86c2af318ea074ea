"""Per-call cost of hot Controller methods, measured inside a real match.

Run by hand against a built engine root:
    VELIM_ENGINE_ROOT=build/engine VELIM_PYTHON=... python3.13 tests/bindings/bench_controller.py

A builder bot in the middle of a large open map times each call in a loop
(best of several repeats, nanoseconds per call) beside a trivial C method of
the same argument shape, and the list queries beside building as many
Position objects in Python. The bot prints the figures; this script shows
them.
"""

import sys

import scenario

ROWS = ["." * 30 for _ in range(30)]
ROWS[1] = ".AA" + "." * 27
ROWS[2] = ".AA" + "." * 27
ROWS[27] = "." * 27 + "BB."
ROWS[28] = "." * 27 + "BB."

BENCH_BOT = '''
import time

N = 20000
REPEATS = 7

def per_call(fn):
    best = None
    for _ in range(REPEATS):
        t0 = time.perf_counter_ns()
        fn()
        t = (time.perf_counter_ns() - t0) / N
        best = t if best is None or t < best else best
    return best

class Player:
    def run(self, c):
        r = c.get_current_round()
        if kind(c) == "core":
            if r == 0:
                c.spawn_builder((3, 1))
            if r == 12:
                c.resign()
            return
        if r < 10:
            c.move(Direction.EAST if r % 2 == 0 else Direction.SOUTH)
            return
        if r != 10:
            return
        me = c.get_id()
        here = c.get_position()
        p = Position(here.x + 1, here.y)
        d = Direction.NORTH
        n = 5
        empty = []
        text = ""
        tiles = c.get_nearby_tiles()
        count = len(tiles)
        coords = [(t.x, t.y) for t in tiles]
        ids = c.get_nearby_entities()
        rng = range(N)

        def get_id():
            for _ in rng: c.get_id()
        def bit_length():
            for _ in rng: n.bit_length()
        def get_hp():
            for _ in rng: c.get_hp(me)
        def list_count():
            for _ in rng: empty.count(me)
        def get_position():
            for _ in rng: c.get_position()
        def make_position():
            for _ in rng: Position(9, 6)
        def can_build_conveyor():
            for _ in rng: c.can_build_conveyor(p, d)
        def can_build_generic():
            for _ in rng: c.can_build(EntityType.CONVEYOR, p, d)
        def str_find():
            for _ in rng: text.find("a", 0)
        def nearby_tiles():
            for _ in rng: c.get_nearby_tiles()
        def python_positions():
            for _ in rng: [Position(x, y) for x, y in coords]
        def nearby_entities():
            for _ in rng: c.get_nearby_entities()

        rows = [
            ("get_id()", per_call(get_id), "int.bit_length()", per_call(bit_length)),
            ("get_hp(id)", per_call(get_hp), "list.count(x)", per_call(list_count)),
            ("get_position()", per_call(get_position), "Position(x, y) in Python", per_call(make_position)),
            ("can_build_conveyor(p, d)", per_call(can_build_conveyor), "str.find(s, i)", per_call(str_find)),
            ("can_build(CONVEYOR, p, d)", per_call(can_build_generic), "str.find(s, i)", per_call(str_find)),
            (f"get_nearby_tiles() [{count} tiles]", per_call(nearby_tiles),
             f"{count} Position objects in Python", per_call(python_positions)),
            (f"get_nearby_entities() [{len(ids)} ids]", per_call(nearby_entities),
             f"{count} Position objects in Python", per_call(python_positions)),
        ]
        for name, ns, ref_name, ref_ns in rows:
            print(f"BENCH {name:38s} {ns:8.1f} ns   | {ref_name:32s} {ref_ns:8.1f} ns")
'''


def main():
    match = scenario.play(BENCH_BOT, scenario.IDLE_BOT, ROWS)
    lines = [line for line in match.lines() if line.startswith("BENCH ")]
    if not lines:
        print(match.stderr, file=sys.stderr)
        return 1
    for line in lines:
        print(line[len("BENCH "):])
    return 0


if __name__ == "__main__":
    sys.exit(main())
