"""./velim logs: what the units of a match printed, and what the engine said about them.

Reads the replay's UnitLog events (what each unit printed in its turns) and
the match's log beside the replay, if there is one (its tracebacks, turns out
of time, failed inits and stderr, kept by ./velim play), and prints them in
round order, every line tagged with its round, unit id, team and kind:

  [round 12 unit 34 B builder_bot] heading for the ore at (7, 3)
  [round 12 unit 34 B builder_bot] (exception) ZeroDivisionError: division by zero

With --state ROUND it prints instead the board at the end of that round as
text, every entity on it (id, team, kind, position, hit points, what it
holds, facing, cooldowns), each team's titanium and what left the game in
that round and why (tools/replay_reader reads the same from Python).
"""

import argparse
import os
import re
import sys

from velim_cli import paths

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))
import protowire  # noqa: E402
from match_log import replay_log, sidecar  # noqa: E402
import replay_reader  # noqa: E402

ROUNDS = re.compile(r"^(\d+)(?:-(\d+))?$")


def round_range(text):
    found = ROUNDS.match(text)
    if not found:
        raise argparse.ArgumentTypeError(f"{text!r} is not a round N or a range N-M")
    first = int(found.group(1))
    last = int(found.group(2)) if found.group(2) is not None else first
    if last < first:
        raise argparse.ArgumentTypeError(f"the range {text!r} ends before it starts")
    return first, last


def parse(argv):
    parser = argparse.ArgumentParser(prog="./velim logs", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("replay", metavar="REPLAY", help="a replay file (its .log.json beside it is read too)")
    parser.add_argument("--unit", type=int, metavar="ID", help="only this unit")
    parser.add_argument("--team", choices=("A", "B"), help="only this team's units")
    parser.add_argument("--round", type=round_range, metavar="N[-M]", help="only round N, or rounds N to M")
    parser.add_argument("--state", type=int, metavar="ROUND",
                        help="print the board and the entities at the end of round ROUND instead "
                             "(-1: the starting board)")
    args = parser.parse_args(argv)
    if args.state is not None and (args.unit is not None or args.team or args.round):
        parser.error("--state prints one round's board; leave out --unit, --team and --round")
    return args


def merged(logs, entries):
    """Printed text and log entries, round by round in turn order.

    An entry of a unit happened during its turn, and the turn's printed text
    is recorded when the turn ends: within a round, a unit's entries come just
    before its printed text, and entries of units that printed nothing keep
    their place among the rest."""
    by_round = {}
    for entry in entries:
        by_round.setdefault(entry.get("round"), []).append(entry)
    out = []
    rounds = sorted({log["round"] for log in logs} | {r for r in by_round if isinstance(r, int)})
    logs_by_round = {}
    for log in logs:
        logs_by_round.setdefault(log["round"], []).append(log)
    for r in rounds:
        pending = list(by_round.get(r, []))
        for log in logs_by_round.get(r, []):
            while any(e.get("unit") == log["unit"] for e in pending):
                out.append(pending.pop(0))
            out.append(dict(log, what="stdout"))
        out.extend(pending)
    return out


def wanted(item, args):
    if args.unit is not None and item.get("unit") != args.unit:
        return False
    if args.team is not None and item.get("team") != args.team:
        return False
    if args.round is not None and not (isinstance(item.get("round"), int)
                                       and args.round[0] <= item["round"] <= args.round[1]):
        return False
    return True


def format_item(item):
    tag = f"[round {item.get('round')} unit {item.get('unit')} {item.get('team')} {item.get('kind')}]"
    what = item.get("what")
    label = "" if what == "stdout" else f" ({what})"
    text = item.get("text") or ""
    return [f"{tag}{label} {line}" for line in text.splitlines()]


# One letter per kind on the board, upper case for team A, lower case for team B.
LETTERS = {"core": "C", "builder_bot": "U", "conveyor": "V", "splitter": "S", "harvester": "H", "barrier": "X",
           "gunner": "G", "sentinel": "N", "launcher": "L"}
TILES = {"EMPTY": ".", "WALL": "#", "ORE_TITANIUM": "*"}
# Builder bots stand on top of buildings: they are drawn last.
DRAW_ORDER = {"builder_bot": 1}


def board_text(match, board):
    grid = [[TILES.get(t, "?") for t in row] for row in match.tiles]
    for e in sorted(board.entities.values(), key=lambda e: (DRAW_ORDER.get(e.kind, 0), e.id)):
        letter = LETTERS.get(e.kind, "?")
        letter = letter if e.team == "A" else letter.lower()
        for x, y in ([(e.x, e.y), (e.x + 1, e.y), (e.x, e.y + 1), (e.x + 1, e.y + 1)] if e.kind == "core"
                     else [(e.x, e.y)]):
            if 0 <= y < match.height and 0 <= x < match.width:
                grid[y][x] = letter
    width = len(str(max(match.width, match.height) - 1))
    head = [" " * (width + 1) + "".join(str(x).rjust(width)[i] for x in range(match.width)) for i in range(width)]
    return head + [f"{y:>{width}} " + "".join(row) for y, row in enumerate(grid)]


def state_lines(match, r):
    board = match.state(r)
    when = "the starting board" if r < 0 else f"the board at the end of round {r} (of 0 to {match.rounds - 1})"
    lines = [f"{match.path}: {when}, {match.width}x{match.height}"]
    for team in ("A", "B"):
        lines.append(f"  team {team} ({match.bots[team]}): titanium {board.titanium[team]}, collected "
                     f"{board.titanium_collected[team]}, ammo {board.ammo[team]}")
    lines.append("")
    lines.extend(board_text(match, board))
    lines.append("  " + ", ".join(f"{letter} {kind.replace('_', ' ')}" for kind, letter in LETTERS.items())
                 + "; upper case team A, lower case team B; . floor, # wall, * ore")
    lines.append("")
    lines.append(f"  {'id':>5}  team  {'kind':<11}  {'x':>3} {'y':>3}  {'hp':>7}  {'holds':>5}  {'facing':<9}  "
                 "cooldowns (action, move)")
    for e in board.entities.values():
        holds = "-" if e.stored is None else ("yes" if e.stored < 0 else str(e.stored))
        cooldowns = f"{e.action_cooldown}, {e.move_cooldown}" if e.kind in replay_reader.TURN_TAKERS else "-"
        if e.kind == "harvester":
            cooldowns = f"ready in {e.timer}"
        lines.append(f"  {e.id:>5}  {e.team:<4}  {e.kind:<11}  {e.x:>3} {e.y:>3}  {f'{e.hp}/{e.max_hp}':>7}  "
                     f"{holds:>5}  {e.facing or '-':<9}  {cooldowns}")
    if r >= 0:
        removed = match.removals(r)
        lines.append("")
        lines.append(f"left the game in round {r}: " + ("nothing" if not removed else ""))
        for d in removed:
            by = d["by"]
            who = f" by unit {by['id']} ({by['team']} {by['kind']})" if by and by.get("kind") else ""
            what = f"  unit {d['id']} {d['team']} {d['kind']} at ({d['x']}, {d['y']}): {d['cause'].replace('_', ' ')}"
            lines.append(what + (who if d["cause"] in ("shot", "attacked", "destroyed_by_owner") else ""))
            if d["text"]:
                lines.extend("    " + line for line in d["text"].splitlines()[-3:])
    return lines


def print_state(path, r):
    match = replay_reader.load(path)
    if not -1 <= r < match.rounds:
        print(f"velim logs: {path} has rounds 0 to {match.rounds - 1}; round {r} is not one of them",
              file=sys.stderr)
        return 2
    for line in state_lines(match, r):
        print(line)
    if match.truncated:
        print(f"velim logs: {path} stops early: {match.truncated}", file=sys.stderr)
    return 0


def main(argv):
    args = parse(argv)
    try:
        if args.state is not None:
            return print_state(args.replay, args.state)
        played = replay_log.read(args.replay)
        log = sidecar.read(args.replay)
    except (protowire.WireError, replay_reader.ReplayError) as error:
        text = str(error)
        if text.startswith(args.replay + " is not a replay: "):
            text = text[len(args.replay + " is not a replay: "):]
        elif text.startswith(args.replay + ": "):
            text = text[len(args.replay + ": "):]
        print(f"velim logs: {args.replay} is not a replay: {text}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of the output went away (| head): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as error:
        print(f"velim logs: {error.filename or args.replay}: {error.strerror or error}", file=sys.stderr)
        return 1
    except ValueError as error:
        print(f"velim logs: {error}", file=sys.stderr)
        return 1
    shown = 0
    for item in merged(played["logs"], log["entries"]):
        if wanted(item, args):
            for line in format_item(item):
                print(line)
                shown += 1
    if not shown:
        filtered = args.unit is not None or args.team or args.round
        whom = "no unit printed anything" + (" that the filters keep" if filtered else "")
        print(f"velim logs: {whom} in {args.replay}, and its match log has no entries"
              + (" that the filters keep" if filtered and log["entries"] else ""), file=sys.stderr)
    return 0
