"""Plays one match in this process and prints its result.

Runs inside the match sandbox, as the only code before the engine, so it
imports nothing of the tournament package. The engine module comes from the
engine root. The first line on standard input is a token, read before any
bot code runs; the last line on standard output is RESULT_PREFIX, the token,
a blank and the result dictionary as JSON. The same token asks the engine for
its turn marks on standard error (VELIM_TURN_MARKS_FD), from which the
runner makes the match's log. A bot that fails validation or loading ends
this process with exit code 10, 11 or 12 inside run_game; an exception from
run_game is printed and ends it with ENGINE_ERROR_EXIT.
"""

import argparse
import json
import os
import sys
import traceback

RESULT_PREFIX = "velim-result "
TURN_MARKS_VARIABLE = "VELIM_TURN_MARKS_FD"
ENGINE_ERROR_EXIT = 3


def main(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--engine-root", required=True)
    p.add_argument("--player-a", required=True)
    p.add_argument("--player-b", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--turn-timeout-ms", type=int, default=0)
    args = p.parse_args(argv)
    token = sys.stdin.readline().strip()
    sys.stdin.close()
    marks_read, marks_write = os.pipe()
    os.write(marks_write, token.encode("ascii", "replace"))
    os.close(marks_write)
    os.environ[TURN_MARKS_VARIABLE] = str(marks_read)
    sys.path.insert(0, args.engine_root)
    try:
        import velim_engine
        result = velim_engine.run_game(args.player_a, args.player_b, args.engine_root, args.map,
                                       replay=args.replay, seed=args.seed,
                                       turn_timeout_ms=args.turn_timeout_ms)
        line = RESULT_PREFIX + token + " " + json.dumps(result)
    except BaseException as e:  # an engine error is this match's result, whatever its kind
        traceback.print_exc()
        print(f"engine error: {type(e).__qualname__}: {e}", file=sys.stderr, flush=True)
        return ENGINE_ERROR_EXIT
    print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
