"""The engine's per-unit figures, measured in real matches of run_game.

A crowd match: 99 cores (49 of team A, then 50 of team B: ids 1..99 in
turn order) packed on a 40x40 board, every one driven by the instrumented bot crowd_bot.py, plus the
one builder bot that core 1 spawns, which brings team A to the unit cap and
the match to 100 live units. Nothing ends the match early, so it
plays all 1000 rounds. The bot's timestamps (see crowd_bot.py) give:

- turn: engine time per idle unit turn, (end of core 99's turn - start of
  core 1's turn) / 98 in every round from SETTLED on; each of those turns
  switches in, calls a run that does nothing and switches back, so this is
  the same work as the floor's switch_call plus everything the engine adds.
- round_end: from core 99's turn to core 1's next one, less one turn (the
  builder's): round-end processing, the home collection, the sandbox check.
- prepare: the gap before each core's first turn in round 0, less one idle
  turn: interpreter creation, its preparation, the bot module and Player().
- end: from one Player's release to the next at the end of the match, less
  the time the bot spends writing its record: one sandbox's ending.
- resident memory per live unit: resident memory in round 2, with all 100
  units' interpreters live, less in round 0 with one, over 99.
- the Controller calls and nearby queries, timed by the builder bot.

Each match runs in a fresh child process, so resident memory starts from
the same state every time.
"""

import ast
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORES = 99
TEAM_A_CORES = 49
SETTLED = 10  # rounds after which no unit is prepared and the builder is done
MARGIN, PITCH, PER_ROW = 5, 3, 10

CHILD = """
import sys
engine_root, bot, map_path, replay = sys.argv[1:]
sys.path.insert(0, engine_root)
import velim_engine
velim_engine.run_game(bot, bot, engine_root, map_path, replay=replay, seed=1)
"""


def child_env():
    """The environment of a measured match process: byte-code caches written and read, as in play."""
    return {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}


def crowd_board():
    """The text form of the crowd map: team A's cores first."""
    size = 2 * MARGIN + PITCH * PER_ROW
    rows = [["."] * size for _ in range(size)]
    for k in range(CORES):
        j, i = divmod(k, PER_ROW)
        rows[MARGIN + PITCH * j][MARGIN + PITCH * i] = "A" if k < TEAM_A_CORES else "B"
    return "\n".join("".join(r) for r in rows) + "\n"


def write_crowd_map(path, tools_dir):
    sys.path.insert(0, tools_dir)
    import maps
    maps.write_map(maps.parse_text(crowd_board()), path)


def write_bot(directory, out_dir, busy=False):
    """The crowd bot with its output directory filled in; returns its main file."""
    with open(os.path.join(HERE, "crowd_bot.py"), encoding="utf-8") as f:
        source = f.read()
    source = source.replace('OUT_DIR = "OUT_DIR"', f"OUT_DIR = {out_dir!r}", 1)
    source = source.replace("BUSY = False", f"BUSY = {busy!r}", 1)
    source = source.replace("CORES = 100", f"CORES = {CORES}", 1)
    os.makedirs(directory, exist_ok=True)
    main = os.path.join(directory, "main.py")
    with open(main, "w", encoding="utf-8") as f:
        f.write(source)
    return main


def read_records(out_dir):
    records = {}
    for name in os.listdir(out_dir):
        if not name.endswith(".txt"):
            continue
        path = os.path.join(out_dir, name)
        with open(path, encoding="utf-8") as f:
            record = ast.literal_eval(f.read())
        with open(path + ".w", encoding="utf-8") as f:
            record["written"] = int(f.read())
        records[record["id"]] = record
    return records


def play(python, engine_root, bot, map_path, scratch):
    """Plays one crowd match in a child process; its records by unit id."""
    out_dir = os.path.join(scratch, "records")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    with open(bot, encoding="utf-8") as f:
        source = f.read()
    marker = "OUT_DIR = "
    start = source.index(marker)
    end = source.index("\n", start)
    with open(bot, "w", encoding="utf-8") as f:
        f.write(source[:start] + f"OUT_DIR = {out_dir!r}" + source[end:])
    # Started as ./velim play starts a match: without site.
    subprocess.run([python, "-S", "-c", CHILD, engine_root, bot, map_path, os.path.join(scratch, "crowd.replay26")],
                   check=True, cwd=scratch, stdout=subprocess.DEVNULL, env=child_env())
    return read_records(out_dir)


# The builder bot's measurements (crowd_bot.measure), passed on as they are.
BUILDER_KEYS = ("empty_loop", "get_id", "get_id_floor", "get_hp", "get_hp_floor", "can_move", "can_move_floor",
                "get_nearby_tiles", "get_nearby_tiles_floor", "get_nearby_units", "get_nearby_units_floor",
                "nearby_tiles_count", "nearby_units_count", "late_empty_loop", "late_get_id", "late_get_hp",
                "late_can_move", "get_hp_site", "late_get_hp_site")


def figures(records):
    """The figures of one crowd match, in nanoseconds and KiB."""
    first, last = records[1], records[CORES]
    builder = next(r for uid, r in records.items() if uid > CORES)
    starts, ends = first["starts"], last["ends"]
    # starts[k] and ends[k] are of round k + 1 (round 0 was the first turn).
    rounds = range(SETTLED, min(len(starts), len(ends)) - 1)
    turn = statistics.median((ends[k] - starts[k]) / (CORES - 1) for k in rounds)
    round_end = statistics.median(starts[k + 1] - ends[k] for k in rounds) - turn
    cores = [records[uid] for uid in range(1, CORES + 1)]
    prepare = statistics.median(cores[k]["first_start"] - cores[k - 1]["first_end"] - turn
                                for k in range(1, CORES))
    released = sorted(records.values(), key=lambda r: r["released"])
    end = statistics.median(b["released"] - a["written"] for a, b in zip(released, released[1:]))
    rss = (first["rss_all"] - first["rss_first"]) / CORES
    out = {"turn": turn, "round_end": round_end, "prepare": prepare, "end": end, "rss_kib": rss}
    for key in BUILDER_KEYS:
        out[key] = builder[key]
    return out


def run(python, engine_root, tools_dir, runs, busy=False):
    """Figures of `runs` crowd matches (busy: see crowd_bot.py), each figure the median over the runs."""
    with tempfile.TemporaryDirectory(prefix="velim-bench-") as scratch:
        map_path = os.path.join(scratch, "crowd.map26")
        write_crowd_map(map_path, tools_dir)
        bot = write_bot(os.path.join(scratch, "crowd"), os.path.join(scratch, "records"), busy)
        results = [figures(play(python, engine_root, bot, map_path, scratch)) for _ in range(runs)]
    return {key: statistics.median(r[key] for r in results) for key in results[0]}


if __name__ == "__main__":
    import json
    print(json.dumps(run(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:] == ["busy"]), indent=1))
