"""./velim bench: the engine's performance figures, each beside its floor.

Builds an optimised engine in build-bench/ (Release), then measures:
- the C++ benchmarks of bench/core_bench.cpp (round end, replay writing),
- the floors of bench/floors_bench.cpp (bare interpreter switch and call,
  bare interpreter creation and ending, resident memory of bare
  interpreters, a pipe round trip to a Python child process),
- the crowd match of bench/match_bench.py (per-unit engine figures and the
  Controller calls, timed by an instrumented bot in real run_game matches),
  and the same match with every unit busy (one Controller look-up a turn),
  whose builder times the calls in round 3 and again in round 900,
- starter against starter on the default map under the profiling host of
  ./velim play --profile (wall time, replay writing, the bots' run calls,
  each unit's preparation and Py_EndInterpreter beside the same floors with
  the starter bot's modules), and each unit's whole ending beside
  Py_EndInterpreter of the same unit in the same match played by the engine
  built without its collection before Py_EndInterpreter (build-bench-bare/,
  a floor only: that collection makes the bot's finalizers run under the
  soft deadline, and about half of it is work Py_EndInterpreter then has
  no more to do, so End alone would flatter the engine),
- with --against ENGINE_ROOT, the CPU time of whole starter-against-starter
  match processes on this engine and on that one (another build, such as the
  parent commit's), played alternately.
Times are CPU time of the measuring thread (the machine may be shared and
busy), except the pipe round trip and the starter match's phases, which are
wall time, beside wall-time floors. Match processes start as ./velim play
starts them (without site, byte-code caches on); an --against engine starts
with site, as the hosts of its time did. Every figure is the median of --runs
repetitions; each repetition measures the floors right before and right after
its crowd match (their mean is its floor), and each ratio is the median of
the repetitions' ratios. Prints one table and writes the same rows as JSON
with --json PATH.

The former target "engine share of starter vs starter <= 10%" is retired:
creating and ending the match's 60 interpreters costs CPython alone about a
third of the match, whatever the engine does, so the share is shown without a
target and the engine is held to its floors instead.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from velim_cli import _builds, packages, paths, profile

BENCH_BUILD = os.path.join(paths.ROOT, "build-bench")
BARE_ENDING_BUILD = os.path.join(paths.ROOT, "build-bench-bare")
ENDING_ALLOWANCE_NS = 500_000  # what the engine may add around Py_EndInterpreter per unit
REAL_TIME = {"pipe_round_trip"}  # the child process's share is part of the round trip
sys.path.insert(0, os.path.join(paths.ROOT, "bench"))
import match_bench  # noqa: E402  (bench/ is on the path only from here)


def build():
    """Builds the optimised engine, and the one whose ending is the floor of a whole ending, as quietly as every
    other build (their output in velim-build.log of each build folder). Returns the exit status."""
    options = {"CMAKE_BUILD_TYPE": "Release", "VELIM_BUILD_TESTS": "OFF"}
    status = _builds.configure_and_build(BENCH_BUILD, options, what="the optimised engine")
    if status != 0:
        return status
    # The floor of a whole ending: only the engine root is needed.
    return _builds.configure_and_build(BARE_ENDING_BUILD, dict(options, VELIM_BENCH_BARE_ENDING="ON"),
                                       targets=("velim_engine", "velim_py"), what="the bare-ending engine")


def google_benchmark(binary, args, runs, min_time):
    """Median real time (ns) and counters of each benchmark, by name."""
    command = [os.path.join(BENCH_BUILD, "bench", binary), *args, "--benchmark_format=json",
               f"--benchmark_repetitions={runs}", "--benchmark_report_aggregates_only=true"]
    if min_time:
        command.append(f"--benchmark_min_time={min_time}")
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=match_bench.child_env()).stdout
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        # CPU time, like the crowd match's clock, except where another
        # process's work is part of the figure.
        name = b["run_name"] if "run_name" in b else b["name"]
        elapsed = b["real_time"] if name in REAL_TIME else b["cpu_time"]
        entry = {"ns": elapsed * scale[b["time_unit"]], "real_ns": b["real_time"] * scale[b["time_unit"]]}
        for key, value in b.items():
            if isinstance(value, (int, float)) and key not in ("real_time", "cpu_time", "iterations"):
                entry[key] = value
        result[name] = entry
    return result


STARTER = os.path.join(paths.ROOT, "bots", "starter", "main.py")
STARTER_CHILD = ("import sys\nsys.path.insert(0, sys.argv[1])\nimport velim_engine\n"
                 "velim_engine.run_game(sys.argv[2], sys.argv[2], sys.argv[1], sys.argv[3], replay=sys.argv[4])\n")


def starter_command(start, engine_root, scratch, site=False):
    """A starter-against-starter match process on the default map, started by `start` (an interpreter)."""
    map_path = os.path.join(paths.ROOT, "maps", "default.map26")
    return [*start, *([] if site else ["-S"]), "-c", STARTER_CHILD, engine_root, STARTER, map_path,
            os.path.join(scratch, "starter.replay26")]


def ending_figures(ours, bare):
    """Per-unit ending figures of paired repetitions (profile analyses of the engine and of the bare-ending
    engine, the same match): medians over the repetitions of the per-unit medians, in ns."""
    whole, bare_end, added = [], [], []
    for o, b in zip(ours, bare):
        o, b = o["whole_endings"], b["whole_endings"]
        both = [u for u in o if u in b]  # the same match: the same units end, with the same objects
        if not both:
            continue
        whole.append(statistics.median(o[u][0] for u in both))
        bare_end.append(statistics.median(b[u][1] for u in both))
        added.append(statistics.median(o[u][0] - b[u][1] for u in both))
    median = lambda values: statistics.median(values) if values else 0  # noqa: E731
    return {"whole_one": median(whole), "bare_end_one": median(bare_end), "added_one": median(added)}


def starter_match(scratch, runs):
    """Starter against starter on the default map under the profiling host: medians of the phases, and the
    same match with the bare-ending engine played alternately for the floor of a whole ending."""
    host = profile.host_path(BENCH_BUILD)
    roots = {"ours": os.path.join(BENCH_BUILD, "engine"), "bare": os.path.join(BARE_ENDING_BUILD, "engine")}
    played = {"ours": [], "bare": []}
    for i in range(runs):
        for name, engine_root in roots.items():
            events = os.path.join(scratch, f"starter-{name}-{i}.txt")
            subprocess.run(starter_command([host, events], engine_root, scratch), check=True, cwd=scratch,
                           stdout=subprocess.DEVNULL, env=match_bench.child_env())
            with open(events, encoding="utf-8") as f:
                played[name].append(profile.analyse_events(f))
    phases = played["ours"]
    pick = lambda key: statistics.median(p[key] for p in phases)  # noqa: E731
    return {"wall": pick("wall"), "replay": pick("replay"), "run_total": pick("run_total"),
            "prepare": statistics.median(sum(p["prepare"]) for p in phases),
            "prepare_one": statistics.median(statistics.median(p["prepare"]) for p in phases),
            "prepared": statistics.median(len(p["prepare"]) for p in phases),
            "ending": pick("ending"), "ending_whole": pick("ending_whole"), "endings": pick("endings"),
            "rounds": pick("rounds"), **ending_figures(played["ours"], played["bare"])}


def process_cpu_ns(command, cwd):
    """CPU time (user + system, ns) of one match process."""
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, env=match_bench.child_env())
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        raise subprocess.CalledProcessError(status, command)
    return (usage.ru_utime + usage.ru_stime) * 1e9


def against(other_root, scratch, runs):
    """Match-process CPU of starter against starter here and with `other_root`, alternately: the medians."""
    ours_root = os.path.join(BENCH_BUILD, "engine")
    ours = starter_command([paths.PYTHON], ours_root, scratch)
    theirs = starter_command([paths.PYTHON], other_root, scratch, site=True)
    for command in (ours, theirs):  # fills the byte-code caches of both
        process_cpu_ns(command, scratch)
    times = {"ours": [], "theirs": []}
    for _ in range(max(runs, 4)):
        times["ours"].append(process_cpu_ns(ours, scratch))
        times["theirs"].append(process_cpu_ns(theirs, scratch))
    return {key: statistics.median(values) for key, values in times.items()}


def rows_of(core, floors, rss_floor, crowd, busy, starter, compared=None):
    """(figure, value, unit, floor, floor's name, ratio, target ratio) rows."""
    net = lambda key: crowd[key] - crowd["empty_loop"]  # noqa: E731  a call less the loop step around it
    # The busy crowd's builder, early and in LATE_ROUND, net of the loop.
    early = lambda key: busy[key] - busy["empty_loop"]  # noqa: E731
    late = lambda key: busy["late_" + key] - busy["late_empty_loop"]  # noqa: E731
    starter_floor = lambda name: floors["starter_" + name]["real_ns"]  # noqa: E731  wall, like the profile
    rows = [
        ("engine time per idle unit turn (100 units)", crowd["turn"], "ns", floors["turn_protocol/100"]["ns"],
         "bare switch + the turn's Python steps (flushes, StringIO)", 1.3),
        ("engine time per idle unit turn (100 units)", crowd["turn"], "ns", floors["switch_call_many/100"]["ns"],
         "bare switch, Python call, switch back; 100 interpreters", None),
        ("engine time per idle unit turn (100 units)", crowd["turn"], "ns", floors["switch_call"]["ns"],
         "the same with one interpreter", None),
        ("engine time per idle unit turn (100 units)", crowd["turn"], "ns", floors["pipe_round_trip"]["ns"],
         "pipe round trip to a Python child", 0.1),
        ("preparing one unit (99 in a row)", crowd["prepare"], "ns", floors["prepare_many/100"]["ns"],
         "bare interpreter + velim + bot module + Player(), in a row", 1.2),
        ("preparing one unit (99 in a row)", crowd["prepare"], "ns", floors["prepare_interpreter"]["ns"],
         "the same, one interpreter at a time", None),
        ("ending one unit's sandbox (100 in a row)", crowd["end"], "ns", floors["end_many/100"]["ns"],
         "bare Py_EndInterpreter, same modules, one of 100 live", 1.3),
        ("ending one unit's sandbox (100 in a row)", crowd["end"], "ns", floors["end_interpreter"]["ns"],
         "the same, one interpreter at a time", None),
        ("resident memory per live unit (100 units)", crowd["rss_kib"], "KiB", rss_floor,
         "bare interpreter, prepared as above, with its Player", 1.1),
        ("get_id() (net of the loop)", net("get_id"), "ns", net("get_id_floor"), "(12345).bit_length()", 1.5),
        ("get_hp(id) (net of the loop)", net("get_hp"), "ns", net("get_hp_floor"), "[].count(1)", 2.0),
        ("can_move(d) (net of the loop)", net("can_move"), "ns", net("can_move_floor"), "[].count(Direction.NORTH)",
         2.0),
        ("c.get_hp(id) looked up and called, round 900", late("get_hp_site"), "ns", early("get_hp_site"),
         "the same in round 3; every unit busy (net)", 1.15),
        ("get_id() in round 900, busy crowd (net)", late("get_id"), "ns", early("get_id"), "the same in round 3",
         None),
        ("get_hp(id) in round 900, busy crowd (net)", late("get_hp"), "ns", early("get_hp"), "the same in round 3",
         None),
        ("can_move(d) in round 900, busy crowd (net)", late("can_move"), "ns", early("can_move"),
         "the same in round 3", None),
        (f"get_nearby_tiles() ({crowd['nearby_tiles_count']:.0f} tiles)", crowd["get_nearby_tiles"], "ns",
         crowd["get_nearby_tiles_floor"], "the same Positions built in Python", 1.25),
        (f"get_nearby_units() ({crowd['nearby_units_count']:.0f} units)", crowd["get_nearby_units"], "ns",
         crowd["get_nearby_units_floor"], "the same ids listed in Python", 1.25),
        ("end_round, 60x60 board, ~600 buildings", core["end_round/12"]["ns"], "ns", None, "absolute", None),
        ("end_round, the same board doubled", core["end_round/24"]["ns"], "ns", core["end_round/12"]["ns"],
         "end_round on the 60x60 board", 2.1),
        ("write_replay, synthetic 1000-round match", core["write_replay"]["ns"], "ns", None, "absolute", None),
        ("starter vs starter: preparing one unit (wall)", starter["prepare_one"], "ns",
         starter_floor("prepare_many/100"), "bare, as above, with the starter's modules (wall)", None),
        ("starter vs starter: Py_EndInterpreter (wall)", starter["ending"] / max(starter["endings"], 1), "ns",
         starter_floor("end_many/100"), "bare, as above, with the starter's modules (wall)", None),
        # The engine's whole ending of a unit (its Player's release, the
        # bot's leftovers, the collection, Py_EndInterpreter and what
        # follows) against Py_EndInterpreter alone of the same unit when
        # nothing is collected before it: the collection's moved work
        # counts on both sides, its added work on the engine's only.
        ("starter vs starter: a unit's whole ending (wall)", starter["whole_one"], "ns", starter["bare_end_one"],
         "Py_EndInterpreter of the same unit, nothing collected before", None),
        ("starter vs starter: added around End, per unit", starter["added_one"], "ns", ENDING_ALLOWANCE_NS,
         "allowed per unit (whole ending less the bare End)", 1.0),
        ("replay writing, starter vs starter", starter["replay"], "ns", starter["wall"], "the match's wall time",
         0.02),
        ("engine share of starter vs starter (no target)", starter["wall"] - starter["run_total"], "ns",
         starter["wall"], "the match's wall time", None),
        ("  of which unit preparation", starter["prepare"], "ns", starter["wall"], "the match's wall time", None),
        ("  of which sandbox endings", starter["ending_whole"], "ns", starter["wall"], "the match's wall time", None),
        # What CPython alone needs for the match's interpreters: a share of
        # the wall time that no engine with one interpreter per unit avoids.
        (f"  CPython floor: {starter['prepared']:.0f} preparations, {starter['endings']:.0f} endings",
         starter["prepared"] * starter_floor("prepare_many/100") + starter["endings"] * starter_floor("end_many/100"),
         "ns", starter["wall"], "the match's wall time", None),
    ]
    if compared:
        rows.append(("starter vs starter: match process CPU", compared["ours"], "ns", compared["theirs"],
                     "the same with the --against engine", 0.8))
    out = []
    for figure, value, unit, floor, floor_name, target in rows:
        ratio = value / floor if floor else None
        out.append({"figure": figure, "value": value, "unit": unit, "floor": floor, "floor_name": floor_name,
                    "ratio": ratio, "target": target, "met": None if target is None else ratio <= target})
    return out


def median_rows(runs):
    """One table from the repetitions' tables: medians of values, floors and ratios."""
    rows = []
    for same in zip(*runs):
        row = dict(same[0])
        for key in ("value", "floor", "ratio"):
            if row[key] is not None:
                row[key] = statistics.median(r[key] for r in same)
        row["met"] = None if row["target"] is None else row["ratio"] <= row["target"]
        rows.append(row)
    return rows


def show(value, unit):
    if value is None:
        return "-"
    if unit == "ns":
        for limit, scale, name in ((1e9, 1e9, "s"), (1e6, 1e6, "ms"), (1e3, 1e3, "us")):
            if abs(value) >= limit:
                return f"{value / scale:.3g} {name}"
        return f"{value:.3g} ns"
    return f"{value:.4g} {unit}"


def table(rows):
    head = f"{'figure':48} {'measured':>10} {'floor':>10} {'ratio':>8} {'target':>8}  floor measured beside it"
    lines = [head, "-" * len(head)]
    for r in rows:
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.3g}"
        target = "-" if r["target"] is None else f"<= {r['target']:g}"
        mark = "" if r["met"] is None else ("  ok" if r["met"] else "  MISSED")
        lines.append(f"{r['figure']:48} {show(r['value'], r['unit']):>10} {show(r['floor'], r['unit']):>10} "
                     f"{ratio:>8} {target:>8}  {r['floor_name']}{mark}")
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON to PATH")
    parser.add_argument("--runs", type=int, default=3, help="repetitions of every measurement (default 3)")
    parser.add_argument("--against", metavar="ENGINE_ROOT",
                        help="also compare the CPU time of starter-vs-starter match processes with this engine root "
                             "(another build, such as the parent commit's)")
    parser.add_argument("--quick", action="store_true",
                        help="one short repetition of everything: checks the machinery, not the figures")
    args = parser.parse_args(argv)
    if not packages.ensure("bench"):
        return 1
    runs = 1 if args.quick else max(1, args.runs)
    min_time = 0.01 if args.quick else None
    status = build()
    if status != 0:
        return status
    with tempfile.TemporaryDirectory(prefix="velim-bench-") as scratch:
        print("velim bench: round end and replay writing", file=sys.stderr)
        core = google_benchmark("velim_bench_core", [], runs, min_time)
        bot = match_bench.write_bot(os.path.join(scratch, "crowd"), os.path.join(scratch, "records"))
        floor_args = [f"--engine_root={os.path.join(BENCH_BUILD, 'engine')}", f"--bot={bot}",
                      f"--python={paths.PYTHON}"]
        # The machine is shared: each repetition measures the floors and
        # then the crowd match right after, and every ratio is the median of
        # the repetitions' own ratios.
        repetitions = []
        for i in range(runs):
            print(f"velim bench: floors and a crowd match ({i + 1} of {runs})", file=sys.stderr)
            before = google_benchmark("velim_bench_floors", floor_args + ["--benchmark_filter=-resident"], 1,
                                      min_time)
            # Resident memory starts from a fresh process.
            rss = google_benchmark("velim_bench_floors", floor_args + ["--benchmark_filter=resident"],
                                   1, None)["resident_memory/100/iterations:1"]["kib_per_interpreter"]
            crowd = match_bench.run(paths.PYTHON, os.path.join(BENCH_BUILD, "engine"),
                                    os.path.join(paths.ROOT, "tools"), 1)
            busy = match_bench.run(paths.PYTHON, os.path.join(BENCH_BUILD, "engine"),
                                   os.path.join(paths.ROOT, "tools"), 1, busy=True)
            after = google_benchmark("velim_bench_floors", floor_args + ["--benchmark_filter=-resident"], 1,
                                     min_time)
            # The floors on both sides of the match, so that a change in the
            # machine's load during the repetition weighs on both alike.
            floors = {name: {key: (before[name][key] + after[name][key]) / 2 for key in ("ns", "real_ns")}
                      for name in before}
            floors["rss"] = rss
            repetitions.append((floors, crowd, busy))
        print("velim bench: starter against starter", file=sys.stderr)
        starter_floors = google_benchmark("velim_bench_floors", [*floor_args[:1], f"--bot={STARTER}", *floor_args[2:],
                                                                 "--benchmark_filter=prepare_many|end_many"],
                                          1, min_time)
        starter = starter_match(scratch, runs)
        for floors, _, _ in repetitions:
            floors.update({"starter_" + name: value for name, value in starter_floors.items()})
        compared = None
        if args.against:
            print(f"velim bench: match process CPU, here and with {args.against}", file=sys.stderr)
            compared = against(os.path.abspath(args.against), scratch, runs)
    rows = median_rows([rows_of(core, floors, floors["rss"], crowd, busy, starter, compared)
                        for floors, crowd, busy in repetitions])
    print(table(rows))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": runs, "rows": rows}, f, indent=1)
    return 0
