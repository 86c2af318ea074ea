"""Plays one match in this process.

Runs inside the match sandbox, as the only code before the engine, so it
imports nothing of the tournament package (it is run by its path). The
engine module comes from the engine root. The result goes to the host page
that the runner named in VELIM_HOST_PAGE_FD (tools/tournament/host_page.py),
which the engine takes before any bot code runs; what this process prints is
only for people. The engine's turn marks on standard error, from which the
runner makes the match's log, are asked for by a token in a descriptor the
runner named in VELIM_TURN_MARKS_FD. A bot that fails validation or loading
ends this process with exit code 10, 11 or 12 inside run_game; an exception
from run_game is printed and ends it with ENGINE_ERROR_EXIT
(tools/tournament/ending.py says what each ending means).

With --result-file (./velim play) the outcome goes to that file as JSON
instead: {"result": run_game's dictionary} or {"error": "Type: text"} for an
exception from run_game (still ENGINE_ERROR_EXIT), and nothing is printed of
it; standard output carries only the engine's "Completed turn N" lines then.
Such a match shares its terminal with the host, so Ctrl-C reaches it: a
KeyboardInterrupt from run_game ends it with INTERRUPTED_EXIT and no file.
The host page still decides whether a bot raised it.

In the sandbox the replay is written inside the sandbox's own small file
system, which the runner holds from outside and reads once this process has
ended: no descriptor of the runner's is open in here while bot code runs.
"""

import argparse
import json
import sys
import traceback

ENGINE_ERROR_EXIT = 3
INTERRUPTED_EXIT = 130


def arguments(engine_root, player_a, player_b, map_path, replay, seed, turn_timeout_ms, result_file=None):
    """The command line after this script's path for one match, as main() reads it."""
    args = ["--engine-root", engine_root, "--player-a", player_a, "--player-b", player_b, "--map", map_path,
            "--replay", replay, "--seed", str(seed), "--turn-timeout-ms", str(turn_timeout_ms)]
    return args + ([] if result_file is None else ["--result-file", result_file])


def write_outcome(path, outcome):
    with open(path, "w", encoding="utf-8") as sink:
        json.dump(outcome, sink)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--engine-root", required=True)
    p.add_argument("--player-a", required=True)
    p.add_argument("--player-b", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--turn-timeout-ms", type=int, default=0)
    p.add_argument("--result-file", help="write the outcome here as JSON rather than print it")
    args = p.parse_args(argv)
    sys.path.insert(0, args.engine_root)
    try:
        import velim_engine
        result = velim_engine.run_game(args.player_a, args.player_b, args.engine_root, args.map,
                                       replay=args.replay, seed=args.seed,
                                       turn_timeout_ms=args.turn_timeout_ms)
    except BaseException as e:  # an engine error is this match's result, whatever its kind
        if args.result_file is None:
            traceback.print_exc()
            print(f"engine error: {type(e).__qualname__}: {e}", file=sys.stderr, flush=True)
        elif isinstance(e, KeyboardInterrupt):
            return INTERRUPTED_EXIT
        else:
            write_outcome(args.result_file, {"error": f"{type(e).__qualname__}: {e}"})
        return ENGINE_ERROR_EXIT
    if args.result_file is None:
        print(json.dumps(result), flush=True)
    else:
        write_outcome(args.result_file, {"result": result})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
