"""The instrumented bot of the crowd match (bench/match_bench.py).

Every unit of the crowd map is a core (ids 1..CORES, in turn order) and core
1 spawns one builder bot (the last unit in turn order, from round 1 on). Units keep
timestamps of the match thread's CPU-time clock, which every interpreter of
the process shares, and write them to OUT_DIR when the engine releases their Player at
the end of the match, so that nothing but the clock read runs while the
engine is being timed:

- module execution and Player() time, and the first turn's start and end:
  the gap before a unit's first turn is its preparation;
- unit 1 keeps the start of each of its turns, the last core the end of
  each of its turns: between them lie the idle turns of every other core,
  whose run does nothing, and from one round to the next the round end;
- unit 1 reads the process's resident memory at its first turn (one live
  unit interpreter) and in round 2 (every unit's interpreter live);
- the builder times Controller calls against trivial C methods of the same
  argument shape, and the nearby queries against building the same lists
  in Python, in round BENCH_ROUND, and the calls again in round LATE_ROUND,
  after some 90,000 turns of the 100 units, to show they stay as fast;
- every unit's release: the gap between one unit's release and the next is
  the ending of one sandbox.

With BUSY, every other core looks a Controller method up once a turn
(c.get_id()) instead of doing nothing, as real bots do: then CPython's limit
of 1000 version tags per class would be reached within the first rounds if
turns spent them, and the builder's round-LATE_ROUND calls show whether they
stay as fast.

The harness replaces the constants below when it writes the bot.
"""

import os
import time

from velim import Direction, Position

OUT_DIR = "OUT_DIR"
CORES = 99
BUSY = False
BENCH_ROUND = 3
LATE_ROUND = 900
LOOPS = 20000
REPEATS = 7

# CPU time of the match's one thread (every interpreter runs on it): on a
# shared, busy machine it leaves out the time the thread waited for a CPU.
clock = time.thread_time_ns
LOADED = clock()


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGESIZE") // 1024)


def per_call(fn, arg, with_arg):
    """Median nanoseconds of one loop step calling fn (with arg or with none)."""
    steps = range(LOOPS)
    times = []
    for _ in range(REPEATS):
        start = clock()
        if with_arg:
            for _ in steps:
                fn(arg)
        else:
            for _ in steps:
                fn()
        times.append((clock() - start) / LOOPS)
    times.sort()
    return times[REPEATS // 2]


def empty_loop():
    steps = range(LOOPS)
    times = []
    for _ in range(REPEATS):
        start = clock()
        for _ in steps:
            pass
        times.append((clock() - start) / LOOPS)
    times.sort()
    return times[REPEATS // 2]


def median_ns(fn, batch=200):
    """Median nanoseconds of one fn() call, over REPEATS batches of calls
    (the clock costs far more than the calls timed)."""
    calls = range(batch)
    spans = []
    for _ in range(REPEATS):
        start = clock()
        for _ in calls:
            fn()
        spans.append((clock() - start) / batch)
    spans.sort()
    return spans[REPEATS // 2]


def spawn(c, record):
    """Core 1 spawns the builder bot on the first free tile around it."""
    x, y = c.get_position().x, c.get_position().y
    for dx, dy in ((2, 0), (2, 1), (-1, 0), (-1, 1), (0, -1), (1, -1), (0, 2), (1, 2)):
        p = Position(x + dx, y + dy)
        if c.can_spawn(p):
            record["spawned"] = c.spawn_builder(p)
            return


def measure(c, r):
    """The builder's measurements, in round BENCH_ROUND (nanoseconds)."""
    r["empty_loop"] = empty_loop()
    r["get_id"] = per_call(c.get_id, None, False)
    r["get_id_floor"] = per_call((12345).bit_length, None, False)
    r["get_hp"] = per_call(c.get_hp, 1, True)
    r["get_hp_floor"] = per_call([].count, 1, True)
    r["can_move"] = per_call(c.can_move, Direction.NORTH, True)
    r["can_move_floor"] = per_call([].count, Direction.NORTH, True)
    r["get_hp_site"] = get_hp_at_its_call_site(c)
    tiles = c.get_nearby_tiles()
    coords = tuple((p.x, p.y) for p in tiles)
    units = c.get_nearby_units()
    ids = tuple(units)
    r["nearby_tiles_count"] = len(tiles)
    r["nearby_units_count"] = len(units)
    r["get_nearby_tiles"] = median_ns(c.get_nearby_tiles)
    r["get_nearby_tiles_floor"] = median_ns(lambda: [Position(x, y) for x, y in coords])
    r["get_nearby_units"] = median_ns(c.get_nearby_units)
    r["get_nearby_units_floor"] = median_ns(lambda: [i for i in ids])


def get_hp_at_its_call_site(c):
    """Median nanoseconds of one loop step of `c.get_hp(1)`: the method is
    looked up on the Controller at every call, as bots write it."""
    steps = range(LOOPS)
    times = []
    for _ in range(REPEATS):
        start = clock()
        for _ in steps:
            c.get_hp(1)
        times.append((clock() - start) / LOOPS)
    times.sort()
    return times[REPEATS // 2]


def measure_late(c, r):
    """The Controller calls again, in round LATE_ROUND."""
    r["late_empty_loop"] = empty_loop()
    r["late_get_id"] = per_call(c.get_id, None, False)
    r["late_get_hp"] = per_call(c.get_hp, 1, True)
    r["late_can_move"] = per_call(c.can_move, Direction.NORTH, True)
    r["late_get_hp_site"] = get_hp_at_its_call_site(c)


def builder_turn(c, record):
    at = c.get_current_round()
    if at == BENCH_ROUND:
        measure(c, record)
    elif at == LATE_ROUND:
        measure_late(c, record)


class Player:
    def __init__(self):
        self.made = clock()
        self.record = {"loaded": LOADED, "made": self.made}
        self.starts = []
        self.ends = []
        # The first turn goes to first_run, which replaces it.
        self.run = self.first_run

    if BUSY:
        def run(self, c):
            c.get_id()
    else:
        def run(self, c):
            pass

    def first_run(self, c):
        start = clock()
        del self.run  # later turns find the class's run, unless replaced below
        uid = c.get_id()
        record, starts, ends = self.record, self.starts, self.ends
        record["id"] = uid
        record["first_start"] = start
        # Closures over this unit's lists rather than bound methods: a
        # Player that referred to itself would be freed by the interpreter's
        # shutdown instead of by the engine's release.
        if uid == 1:
            record["rss_first"] = resident_kib()
            spawn(c, record)

            def track_start(c):
                starts.append(clock())
                if len(starts) == 2:  # round 2: the builder is live too
                    record["rss_all"] = resident_kib()
            self.run = track_start
        elif uid == CORES:
            self.run = lambda c: ends.append(clock())
        elif uid > CORES:
            self.run = lambda c: builder_turn(c, record)
        record["first_end"] = clock()

    def __del__(self):
        record = self.record
        if "id" not in record:
            return  # never took a turn (the floors' bare preparation): nothing to report
        record["released"] = clock()
        record["starts"] = self.starts
        record["ends"] = self.ends
        name = os.path.join(OUT_DIR, "%s.txt" % record["id"])
        with open(name, "w") as f:
            f.write(repr(record))
        record["written"] = clock()
        with open(name + ".w", "w") as f:
            f.write(repr(record["written"]))
