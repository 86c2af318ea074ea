"""A gauntlet: one bot against each of the others, on every map and seed,
playing both sides, and a table per opponent of how it went.

The jobs are ordinary tournament jobs (the pool, the store and the sandbox
play and record them); the table reads the recorded rows and, for the
errors and timeouts of the bot's units, the match logs beside the replays.

Per opponent: games counted (played out, or lost by a bot that failed
validation or loading), W/L/D of the bot, its win rate with a 95% Wilson
score interval (a draw is not a win), its errors (units lost to exceptions,
units whose Player() failed, matches it lost by failing validation or
loading), its timeouts (turns that ran out of time), the mean rounds of the
matches played out, and the matches not counted (engine errors, wall-clock
timeouts, crashes) with their reasons, grouped; then, per opponent, every
match the bot lost or drew (map, seed, side, rounds, how it ended, replay).
"""

import math
import os

from match_log import sidecar
from tournament import plan as plan_mod
from tournament import ratings

Z95 = 1.959963984540054


def build_jobs(bot_arg, against_args, map_args, seeds, root):
    """The bot against each opponent, on each map and seed, as team A and as team B."""
    bot = plan_mod.resolve_bot(bot_arg, root)
    opponents = [plan_mod.resolve_bot(a, root) for a in plan_mod._expand(against_args, plan_mod.bundled_bots(root))]
    opponents = [o for o in opponents if o[0] != bot[0] or o[1] != bot[1]]
    maps = [plan_mod.resolve_map(a, root) for a in plan_mod._expand(map_args, plan_mod.bundled_maps(root))]
    if not opponents:
        raise plan_mod.PlanError("a gauntlet needs at least one opponent besides the bot")
    plan_mod.check_choices([bot] + opponents, maps, seeds)
    jobs = []
    for opponent in opponents:
        for seed in seeds:
            for map_ in maps:
                for a, b in ((bot, opponent), (opponent, bot)):
                    jobs.append(plan_mod.make_job(len(jobs), a, b, map_, seed))
    return jobs


def wilson(wins, n, z=Z95):
    """The Wilson score interval of a proportion, (low, high); (0, 1) when nothing was counted."""
    if n == 0:
        return 0.0, 1.0
    p = wins / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return max(0.0, centre - half), min(1.0, centre + half)


def _log_counts(out_dir, row, side):
    """(errors, timeouts) of the bot's units in one match, from its match log."""
    if not row.get("replay"):
        return 0, 0
    counts = sidecar.read(os.path.join(out_dir, row["replay"])).get("summary", {}).get(side, {})
    errors = counts.get("units_lost_to_exceptions", 0) + counts.get("failed_inits", 0)
    return errors, counts.get("turns_out_of_time", 0)


def table(bot, opponents, rows, out_dir):
    """One dict per opponent, in the order given."""
    lines = []
    for opponent in opponents:
        line = {"opponent": opponent, "games": 0, "wins": 0, "losses": 0, "draws": 0, "errors": 0, "timeouts": 0,
                "not_counted": 0, "rounds": [], "lost_and_drawn": [], "uncounted": []}
        mine = []
        for row in sorted(rows, key=_match_order):
            if {row["bot_a"], row["bot_b"]} != {bot, opponent}:
                continue
            mine.append(row)
            side = "A" if row["bot_a"] == bot else "B"
            if row["status"] not in ratings.COUNTED:
                line["not_counted"] += 1
                continue
            line["games"] += 1
            winner = row["winner"]
            if winner == side:
                line["wins"] += 1
            elif winner == "draw":
                line["draws"] += 1
                line["lost_and_drawn"].append(_match(row, side, "drawn", out_dir))
            else:
                line["losses"] += 1
                line["lost_and_drawn"].append(_match(row, side, "lost", out_dir))
            if row["status"] == "bot_failed" and winner != side:
                line["errors"] += 1  # the bot failed, alone or with its opponent
            if row["status"] == "ok":
                line["rounds"].append(row["turns"])
                errors, timeouts = _log_counts(out_dir, row, side)
                line["errors"] += errors
                line["timeouts"] += timeouts
        line["win_rate"] = line["wins"] / line["games"] if line["games"] else None
        line["interval"] = wilson(line["wins"], line["games"])
        line["mean_rounds"] = sum(line["rounds"]) / len(line["rounds"]) if line["rounds"] else None
        del line["rounds"]
        line["uncounted"] = [{"count": n, "reason": reason} for n, reason in ratings.uncounted_groups(mine)]
        lines.append(line)
    return lines


def _match_order(row):
    return (row["map"], row["seed"], row["key"])


def _match(row, side, outcome, out_dir):
    """One lost or drawn match of the bot: where, as which team, how it ended and its replay."""
    return {"outcome": outcome, "map": row["map"], "seed": row["seed"], "side": side, "rounds": row["turns"],
            "how": row["win_condition"] or row["status"].replace("_", " "),
            "replay": os.path.join(out_dir, row["replay"]) if row.get("replay") else None}


def format_table(bot, lines):
    head = f"{bot} against each opponent (win rate with its 95% Wilson interval):"
    cols = ("opponent", "games", "W", "L", "D", "win rate", "95% interval", "errors", "timeouts", "mean rounds",
            "not counted")
    width = max([len(cols[0])] + [len(line["opponent"]) for line in lines])
    out = [head, f"  {cols[0]:<{width}}  " + "  ".join(f"{c:>{max(len(c), 5)}}" for c in cols[1:])]
    for line in lines:
        rate = "-" if line["win_rate"] is None else f"{100 * line['win_rate']:.0f}%"
        low, high = line["interval"]
        interval = "-" if not line["games"] else f"{100 * low:.0f}-{100 * high:.0f}%"
        rounds = "-" if line["mean_rounds"] is None else f"{line['mean_rounds']:.0f}"
        cells = (line["games"], line["wins"], line["losses"], line["draws"], rate, interval, line["errors"],
                 line["timeouts"], rounds, line["not_counted"])
        out.append(f"  {line['opponent']:<{width}}  " +
                   "  ".join(f"{str(v):>{max(len(c), 5)}}" for c, v in zip(cols[1:], cells)))
    out.append("errors: the bot's units lost to exceptions or a failed Player(), and matches it lost by failing "
               "validation or loading; timeouts: its turns that ran out of time")
    for line in lines:
        if not (line["lost_and_drawn"] or line["uncounted"]):
            continue
        out.append("")
        out.append(f"against {line['opponent']}:")
        for m in line["lost_and_drawn"]:
            rounds = "-" if m["rounds"] is None else m["rounds"]
            out.append(f"  {m['outcome']:<5}  map {m['map']}  seed {m['seed']}  as {m['side']}  rounds {rounds}  "
                       f"{m['how']}  replay: {m['replay'] or '(none)'}")
        out.extend(ratings.format_uncounted([(u["count"], u["reason"]) for u in line["uncounted"]]))
    return "\n".join(out)
