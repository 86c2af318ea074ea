"""The per-match profile of ./velim play --profile: where the match's time went.

The match runs in the profiling host (bench/profile_host.cpp), the Python
interpreter with a timestamp on each CPython call that marks an engine phase:
interpreter creation and ending, every thread-state switch, every Player.run
call, the per-round signal check and the rename that puts the replay in place.
The engine itself is unchanged and knows nothing of it. What the profile can
see: unit preparation, each turn's run call per unit and team, the engine's
work around each turn, round-end processing, sandbox endings (each from the
switch into the unit to the switch home, Py_EndInterpreter apart) and replay
writing. What it cannot see: how a turn's time splits between the bot's own
code and the Controller calls it makes (both count as the bot's turn), nor
anything inside round-end processing (resource flow, cooldowns, collections
are one figure). Each unit's id and team are read once, on its first turn,
from its Controller's get_id() and get_team().
"""

import os
import statistics

from velim_cli import paths

HOST = "velim_profile_host"


def host_path(build_dir=None):
    return os.path.join(build_dir or paths.BUILD_DIR, "bench", HOST)


def add_option(parser):
    parser.add_argument("--profile", action="store_true",
                        help="after the summary, print where the match's time went (unit preparation, bot turns "
                             "per team with the slowest units, round-end processing, replay writing)")


class Profiler:
    """Runs the match child under the profiling host and reads its events."""

    def __init__(self, scratch, build_dir=None):
        self.events_path = os.path.join(scratch, "profile.txt")
        self.host = host_path(build_dir)

    def command(self):
        """The start of the child's command line, in place of the Python executable."""
        return [self.host, self.events_path]

    def analyse(self):
        """The match's phases (see analyse_events), or None without events."""
        if not os.path.exists(self.events_path):
            return None
        with open(self.events_path, encoding="utf-8") as f:
            return analyse_events(f)

    def report(self):
        """The profile's lines, or None when the match left no events (it did not finish)."""
        phases = self.analyse()
        return report(phases) if phases else None


def parse(lines):
    for line in lines:
        fields = line.split(" ", 3)
        if len(fields) == 4:
            yield int(fields[0]), fields[1], int(fields[2]), fields[3].rstrip("\n")


def analyse_events(lines):
    """Phase totals (ns) and per-unit turn times from the host's event lines."""
    events = list(parse(lines))
    if not events:
        return None
    start, end = events[0][0], events[-1][0]
    home = None
    made = {}             # thread state -> creation start, until the switch home that ends its preparation
    units = {}            # thread state -> "id:team"
    turns = {}            # "id:team" -> list of run durations
    prepare = []          # durations of unit preparations
    setup_end = None
    turn_total = run_total = 0
    round_end_total = ending_total = 0
    rounds = 0
    endings = 0
    entered = None        # time of the switch into a bot for a turn
    run_begin = None
    last_turn_end = None
    ending_in_window = 0
    last_ended = None
    replay = 0
    pending_new = None
    ending_start = last_signals = None
    ending_unit = False
    ending_entered = None  # the switch into the unit that its ending began with
    ending_name = None
    whole_endings = {}     # "id:team" (or the thread state) -> (whole ending, Py_EndInterpreter)
    for t, kind, a, b in events:
        if kind == "new":
            pending_new = t
        elif kind == "made":
            made[a] = pending_new
        elif kind == "swap":
            if home is None:
                home = a  # the engine's first switch is back to the home interpreter
            if a == home:
                # Back home: a unit's preparation ends here, or its turn does.
                for begun in made.values():
                    prepare.append(t - begun)
                    if setup_end is None:
                        setup_end = begun
                made.clear()
                if entered is not None and run_begin is not None:
                    turn_total += t - entered
                    last_turn_end = t
                    ending_in_window = 0
                if ending_entered is not None and ending_start is not None:
                    # A unit's whole ending: from the switch into it (the
                    # release of its Player, its leftovers, the collection)
                    # through Py_EndInterpreter to the switch home.
                    whole_endings[ending_name] = (t - ending_entered, last_ended - ending_start)
                    ending_in_window += (t - ending_entered) - (last_ended - ending_start)
                    ending_entered = None
                entered, run_begin = None, None
            else:
                entered = t
        elif kind == "run":
            if b != "-":
                units[a] = b
            run_begin = t
        elif kind == "ran":
            if run_begin is not None:
                d = t - run_begin
                run_total += d
                turns.setdefault(units.get(a, "?:?"), []).append(d)
        elif kind == "end":
            ending_start = t
            # An interpreter ended before its first switch home was a trial
            # load or a failed preparation: part of set-up, not an ending.
            ending_unit = made.pop(a, None) is None
            ending_name = units.pop(a, a)
            ending_entered = entered if ending_unit and run_begin is None else None
        elif kind == "ended":
            last_ended = t
            if ending_unit:
                endings += 1
                ending_total += t - ending_start
                ending_in_window += t - ending_start
        elif kind == "signals":
            rounds += 1
            if last_turn_end is not None:
                round_end_total += t - last_turn_end - ending_in_window
            last_turn_end = None
            ending_in_window = 0
            last_signals = t
        elif kind == "renamed":
            replay = t - max(x for x in (last_ended, last_signals, start) if x is not None)
    return {
        "wall": end - start,
        "setup": (setup_end - start) if setup_end is not None else 0,
        "prepare": prepare,
        "turn_total": turn_total,
        "run_total": run_total,
        "round_end": round_end_total,
        "rounds": rounds,
        "ending": ending_total,
        "endings": endings,
        "whole_endings": whole_endings,
        "ending_whole": sum(whole for whole, _ in whole_endings.values()),
        "replay": replay,
        "turns": turns,
    }


def seconds(ns):
    return f"{ns / 1e9:8.3f} s"


def ms(ns):
    return f"{ns / 1e6:.2f} ms"


def report(p):
    """The profile as the lines printed after the match summary."""
    if p is None:
        return "Profile: the profiling host recorded nothing."
    wall = p["wall"] or 1
    engine_turn = p["turn_total"] - p["run_total"]
    lines = [f"Profile (wall time {p['wall'] / 1e9:.3f} s of the match process):"]

    def row(title, ns, extra=""):
        lines.append(f"  {title:44}{seconds(ns)} {100 * ns / wall:5.1f}%{'  ' + extra if extra else ''}")

    row("start-up, bot checks and trial loads", p["setup"])
    prep = p["prepare"]
    row(f"unit preparation ({len(prep)} units)", sum(prep),
        f"mean {ms(statistics.mean(prep))}, max {ms(max(prep))}" if prep else "")
    by_team = {"A": [], "B": []}
    for unit, times in p["turns"].items():
        by_team.setdefault(unit.rsplit(":", 1)[-1], []).extend(times)
    for team in ("A", "B"):
        times = by_team.get(team, [])
        row(f"bot turns, team {team} ({len(times)} turns)", sum(times),
            f"mean {ms(statistics.mean(times))}, max {ms(max(times))}" if times else "")
    row("engine work around each turn", engine_turn)
    row(f"round-end processing ({p['rounds']} rounds)", p["round_end"])
    row(f"ending unit sandboxes ({p['endings']})", p["ending_whole"],
        f"of which Py_EndInterpreter {p['ending'] / 1e9:.3f} s")
    row("replay writing", p["replay"])
    known = p["setup"] + sum(prep) + p["turn_total"] + p["round_end"] + p["ending_whole"] + p["replay"]
    row("the rest (result, host exit)", max(0, p["wall"] - known))
    for team in ("A", "B"):
        ranked = sorted(((sum(t), u, t) for u, t in p["turns"].items() if u.endswith(":" + team)), reverse=True)
        if ranked:
            slow = ", ".join(f"unit {u.split(':')[0]} {ms(total)} in {len(t)} turns (max {ms(max(t))})"
                             for total, u, t in ranked[:3])
            lines.append(f"  slowest units of team {team}: {slow}")
    lines.append("  (a bot turn is its run call: the bot's code and the Controller calls it makes)")
    return "\n".join(lines)
