"""Plays matches in child processes, the way a tournament host does.

A hostile bot may end the process, hang it or crash it, so every match runs
in a fresh Python 3.13 process that imports velim_engine, calls run_game and
writes what happened to a JSON file: the result dict or the exception, how
long the call took, and which interpreters were left afterwards. The parent
sees the exit code, both output streams and that file.

The map and replay wire helpers are those of tests/support/velim_match.py;
the host here differs from its run_match in playing several matches in one
process and in reporting the interpreters left and the host's memory.
"""

import json
import os
import subprocess
import sys
import textwrap
import time

import velim_match
from velim_match import write_bot  # noqa: F401 (used by the suites through this module)

ENGINE_ROOT = os.environ["VELIM_ENGINE_ROOT"]
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
SOURCE_DIR = os.environ.get("VELIM_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
# The sanitized build runs everything several times slower.
SLOW = 3.0 if os.environ.get("VELIM_SANITIZED") else 1.0

HOST = textwrap.dedent("""\
    import ctypes, gc, json, pathlib, resource, signal, sys, time
    plan = json.load(open(sys.argv[1]))
    sys.path.insert(0, plan["engine_root"])
    import _interpreters
    import velim_engine
    # A write beyond RLIMIT_FSIZE fails with EFBIG instead of killing the host.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


    def play(match):
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        if "fsize_limit" in match:
            resource.setrlimit(resource.RLIMIT_FSIZE, (match["fsize_limit"], limits[1]))
        space = resource.getrlimit(resource.RLIMIT_AS)
        if "as_limit" in match:
            resource.setrlimit(resource.RLIMIT_AS, (match["as_limit"], space[1]))
        began = time.monotonic()
        try:
            if "call" in match:
                # A Python expression, for arguments that JSON cannot carry.
                names = {"run_game": velim_engine.run_game, "pathlib": pathlib, **match["names"]}
                outcome = {"result": eval(match["call"], names)}
            else:
                outcome = {"result": velim_engine.run_game(**match["args"])}
        except BaseException as e:
            outcome = {"raised": type(e).__qualname__, "message": str(e)}
        outcome["seconds"] = time.monotonic() - began
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        resource.setrlimit(resource.RLIMIT_AS, space)
        outcome["interpreters"] = len(_interpreters.list_all())
        outcome["current_is_main"] = _interpreters.get_current() == _interpreters.get_main()
        return outcome


    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


    def memory():
        # With the host's garbage collected and the free heap handed back:
        # resident kB, kB of the C heap in use, allocated Python object blocks.
        gc.collect()
        libc = ctypes.CDLL(None)
        libc.malloc_trim(0)
        libc.mallinfo2.restype = MallInfo2
        heap = libc.mallinfo2()
        return {"rss_kb": int(open("/proc/self/statm").read().split()[1]) * 4,
                "heap_kb": (heap.uordblks + heap.hblkhd) // 1024, "blocks": sys.getallocatedblocks()}


    def bare_interpreters(count, code):
        # What interpreters cost CPython itself: created with the engine's
        # configuration, running `code`, then ended, `count` times.
        config = _interpreters.new_config(
            "legacy", use_main_obmalloc=True, allow_fork=False, allow_exec=False, allow_threads=True,
            allow_daemon_threads=True, check_multi_interp_extensions=False, gil="shared")
        for _ in range(count):
            interp = _interpreters.create(config)
            _interpreters.exec(interp, code)
            _interpreters.destroy(interp)
        return {"bare_interpreters": count}


    outcomes = []
    for match in plan["matches"]:
        if match.get("measure") == "rss":
            outcome = memory()
        elif "bare_interpreters" in match:
            outcome = bare_interpreters(match["bare_interpreters"], match["code"])
        else:
            outcome = play(match)
        outcomes.append(outcome)
        with open(sys.argv[2], "w") as f:
            json.dump(outcomes, f)
    """)


class MatchRun:
    """One host process: its exit code, output and the outcome of each match."""

    def __init__(self, returncode, stdout, stderr, outcomes, seconds, hung):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.outcomes = outcomes
        self.seconds = seconds
        self.hung = hung

    @property
    def outcome(self):
        return self.outcomes[0] if self.outcomes else None

    @property
    def result(self):
        return (self.outcome or {}).get("result")

    def describe(self):
        return (f"exit {self.returncode}{' (hung, killed)' if self.hung else ''} after {self.seconds:.1f} s\n"
                f"outcomes: {self.outcomes}\nstderr (last 3000 chars):\n{self.stderr[-3000:]}")


def run_host(workdir, matches, timeout=120.0, env=None, engine_root=ENGINE_ROOT):
    """Runs the host script over a list of matches. A match is a dict of
    run_game keywords, or {"call": expression, "names": {name: value}} for
    a call with arguments that JSON cannot carry; either may also hold
    "fsize_limit" (bytes), the largest file the match may write. The host
    imports velim_engine from engine_root. {"measure": "rss"} reads the
    host's memory instead (resident kB, C heap in use, object blocks);
    {"bare_interpreters": n, "code": text} creates and ends n interpreters
    without the engine. "as_limit" (bytes) is the address-space limit the
    match is played under."""
    matches = [m if {"call", "args", "measure", "bare_interpreters"} & set(m) else {"args": m} for m in matches]
    spec_path = os.path.join(workdir, "host.json")
    out_path = os.path.join(workdir, "host-out.json")
    host_path = os.path.join(workdir, "host.py")
    with open(host_path, "w", encoding="utf-8") as f:
        f.write(HOST)
    with open(spec_path, "w", encoding="utf-8") as f:
        json.dump({"engine_root": engine_root, "matches": matches}, f)
    began = time.monotonic()
    hung = False
    process = subprocess.Popen([PYTHON, host_path, spec_path, out_path], cwd=workdir, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, stderr = process.communicate(timeout=timeout * SLOW)
    except subprocess.TimeoutExpired:
        hung = True
        process.kill()
        stdout, stderr = process.communicate()
    seconds = time.monotonic() - began
    outcomes = []
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as f:
            outcomes = json.load(f)
    return MatchRun(process.returncode, stdout.decode("utf-8", "replace"),
                    stderr.decode("utf-8", "replace"), outcomes, seconds, hung)


def prepare(workdir, bot_a, bot_b, map_bytes=None, **run_game_args):
    """Writes both bots and the map under workdir; returns run_game's keywords."""
    os.makedirs(workdir, exist_ok=True)
    map_path = os.path.join(workdir, "board.map26")
    with open(map_path, "wb") as f:
        f.write(map_bytes if map_bytes is not None else small_map())
    args = {
        "player_a": write_bot(os.path.join(workdir, "a"), bot_a),
        "player_b": write_bot(os.path.join(workdir, "b"), bot_b),
        "engine_root": ENGINE_ROOT,
        "map_path": map_path,
        "replay": os.path.join(workdir, "match.replay26"),
    }
    args.update(run_game_args)
    return args


def play(workdir, bot_a, bot_b, map_bytes=None, timeout=120.0, **run_game_args):
    """Plays one match between two bot sources in a fresh host process."""
    return run_host(workdir, [prepare(workdir, bot_a, bot_b, map_bytes, **run_game_args)], timeout=timeout)


# --- Boards and replays, on the wire helpers of tests/support --------------

def small_map(width=8, height=8, cores=((1, 1, 0), (5, 5, 1))):
    """An empty board; cores are (x, y, team), team A's first so it is id 1."""
    return velim_match.encode_map(["." * width] * height, cores)


def unit_logs(replay_path):
    """Every UnitLog of a replay as (round, unit id, text, interrupted)."""
    return [(r, log["id"], log["text"], log["interrupted"])
            for r, logs in enumerate(velim_match.unit_logs(replay_path)) for log in logs]
