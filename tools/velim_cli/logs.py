"""./velim logs: what the units of a match printed, and what the engine said about them.

Reads the replay's UnitLog events (what each unit printed in its turns) and
the match's log beside the replay, if there is one (its tracebacks, turns out
of time, failed inits and stderr, kept by ./velim play), and prints them in
round order, every line tagged with its round, unit id, team and kind:

  [round 12 unit 34 B builder_bot] heading for the ore at (7, 3)
  [round 12 unit 34 B builder_bot] (exception) ZeroDivisionError: division by zero
"""

import argparse
import os
import re
import sys

from velim_cli import paths

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))
import maps  # noqa: E402
from match_log import replay_log, sidecar  # noqa: E402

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
    return parser.parse_args(argv)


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


def main(argv):
    args = parse(argv)
    try:
        played = replay_log.read(args.replay)
        log = sidecar.read(args.replay)
    except maps.MapFormatError as error:
        print(f"velim logs: {args.replay} is not a replay: {error}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as error:
        print(f"velim logs: {error}", file=sys.stderr)
        return 1
    for item in merged(played["logs"], log["entries"]):
        if wanted(item, args):
            for line in format_item(item):
                print(line)
    return 0
