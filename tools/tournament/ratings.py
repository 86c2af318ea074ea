"""Standings from recorded matches: Bradley-Terry ratings and W/L/D tables.

Each bot has a strength s; in the Bradley-Terry model bot i beats bot j with
probability 1 / (1 + exp(s_j - s_i)). The strengths are the maximum a
posteriori estimate under a normal prior (mean 0, PRIOR_SD), which keeps
them finite for a bot that never lost, found by Newton's method (the log
posterior is concave). The uncertainty is the standard deviation of the
normal approximation there (inverse of the negative Hessian). Ratings are
shown on the Elo scale: 1500 + s * 400 / ln 10.

Counted matches: those that were played out (status ok) and those a bot
lost by failing validation or loading, or by ending the match process
itself (bot_failed; when both bots failed both lose, which says nothing
about who is stronger, so it enters W/L/D but not the ratings). A draw is
half a win for each side. Engine errors, timeouts and crashes that no bot
can be blamed for are not counted, only reported.
"""

import csv
import json
import math
import re

COUNTED = ("ok", "bot_failed")
NOT_COUNTED = ("engine_error", "timeout", "crashed")
PRIOR_SD = 2.0
ELO = 400.0 / math.log(10.0)
BASE = 1500.0


def _solve(matrix, vector):
    """x with matrix x = vector (Gauss-Jordan; the matrix is positive definite)."""
    n = len(vector)
    a = [row[:] + [vector[i]] for i, row in enumerate(matrix)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        a[col], a[pivot] = a[pivot], a[col]
        p = a[col][col]
        a[col] = [v / p for v in a[col]]
        for r in range(n):
            if r != col and a[r][col] != 0.0:
                f = a[r][col]
                a[r] = [v - f * w for v, w in zip(a[r], a[col])]
    return [a[i][n] for i in range(n)]


def _inverse_diagonal(matrix):
    n = len(matrix)
    return [_solve(matrix, [1.0 if k == i else 0.0 for k in range(n)])[i] for i in range(n)]


def bradley_terry(n, games, iterations=100):
    """Strengths and their standard deviations for n players.

    games: (i, j, score of i) with score 1, 0.5 or 0.
    """
    prior = 1.0 / (PRIOR_SD * PRIOR_SD)
    strength = [0.0] * n
    for _ in range(iterations):
        gradient = [-s * prior for s in strength]
        hessian = [[prior if r == c else 0.0 for c in range(n)] for r in range(n)]
        for i, j, score in games:
            p = 1.0 / (1.0 + math.exp(strength[j] - strength[i]))
            gradient[i] += score - p
            gradient[j] -= score - p
            w = p * (1.0 - p)
            hessian[i][i] += w
            hessian[j][j] += w
            hessian[i][j] -= w
            hessian[j][i] -= w
        step = _solve(hessian, gradient)
        strength = [s + d for s, d in zip(strength, step)]
        if max((abs(d) for d in step), default=0.0) < 1e-12:
            break
    # The curvature at the optimum (recomputed there) gives the uncertainty.
    hessian = [[prior if r == c else 0.0 for c in range(n)] for r in range(n)]
    for i, j, _score in games:
        p = 1.0 / (1.0 + math.exp(strength[j] - strength[i]))
        w = p * (1.0 - p)
        hessian[i][i] += w
        hessian[j][j] += w
        hessian[i][j] -= w
        hessian[j][i] -= w
    return strength, [math.sqrt(v) for v in _inverse_diagonal(hessian)]


def _tally():
    return {"wins": 0, "losses": 0, "draws": 0}


def standings(rows):
    """The standings of a list of match rows (dicts with the database's columns)."""
    rows = sorted(rows, key=lambda r: r["key"])
    bots = sorted({r["bot_a"] for r in rows} | {r["bot_b"] for r in rows})
    index = {b: i for i, b in enumerate(bots)}
    overall = {b: dict(_tally(), played=0, bot_failures=0, not_counted=0) for b in bots}
    per_map = {}
    not_counted = {s: 0 for s in NOT_COUNTED}
    games = []
    for r in rows:
        a, b = r["bot_a"], r["bot_b"]
        if r["status"] not in COUNTED:
            not_counted[r["status"]] = not_counted.get(r["status"], 0) + 1
            overall[a]["not_counted"] += 1
            overall[b]["not_counted"] += 1
            continue
        winner = r["winner"]
        outcome = {"A": ("wins", "losses"), "B": ("losses", "wins"), "draw": ("draws", "draws"),
                   "none": ("losses", "losses")}[winner]
        maps = per_map.setdefault(r["map"], {})
        for bot, result in zip((a, b), outcome):
            overall[bot][result] += 1
            overall[bot]["played"] += 1
            maps.setdefault(bot, _tally())[result] += 1
        if r["status"] == "bot_failed":
            if winner in ("B", "none"):
                overall[a]["bot_failures"] += 1
            if winner in ("A", "none"):
                overall[b]["bot_failures"] += 1
        if winner != "none":
            games.append((index[a], index[b], {"A": 1.0, "B": 0.0, "draw": 0.5}[winner]))
    strength, sd = bradley_terry(len(bots), games)
    table = []
    for b in bots:
        i = index[b]
        table.append(dict(bot=b, rating=round(BASE + ELO * strength[i], 1), uncertainty=round(ELO * sd[i], 1),
                          **overall[b]))
    table.sort(key=lambda e: (-e["rating"], e["bot"]))
    for rank, e in enumerate(table, 1):
        e["rank"] = rank
    maps = {m: [dict(bot=b, **t) for b, t in sorted(per_map[m].items())] for m in sorted(per_map)}
    return {"bots": table, "maps": maps, "not_counted": not_counted, "matches": len(rows)}


def format_table(st):
    lines = []
    head = f"{'rank':>4}  {'bot':<20} {'rating':>7} {'±':>6}  {'W':>4} {'L':>4} {'D':>4}  {'played':>6}  {'failed':>6}"
    lines.append(head)
    lines.append("-" * len(head))
    for e in st["bots"]:
        lines.append(f"{e['rank']:>4}  {e['bot']:<20} {e['rating']:>7.0f} {e['uncertainty']:>6.0f}  "
                     f"{e['wins']:>4} {e['losses']:>4} {e['draws']:>4}  {e['played']:>6}  {e['bot_failures']:>6}")
    if st["maps"]:
        lines.append("")
        lines.append("per map (W-L-D):")
    for m, entries in st["maps"].items():
        lines.append(f"  {m}: " + ", ".join(f"{e['bot']} {e['wins']}-{e['losses']}-{e['draws']}" for e in entries))
    nc = {k: v for k, v in st["not_counted"].items() if v}
    lines.append("")
    lines.append(f"{st['matches']} matches recorded"
                 + (": not counted " + ", ".join(f"{v} {k.replace('_', ' ')}" for k, v in nc.items()) if nc else ""))
    return "\n".join(lines)


_ENGINE_ERROR = "engine error: "
_MAP_ERROR = re.compile(r"^(?:[A-Za-z_][\w.]*: )?failed to load map .*?: (.*)$")


def uncounted_reason(row):
    """Why a match was not counted, in one line: the engine's error (a map it could not read named as such),
    the wall-clock limit, or how the match process ended."""
    status = row["status"]
    if status == "timeout":
        return "over the wall-clock limit of one match"
    lines = [line.strip() for line in (row.get("stderr_tail") or "").splitlines() if line.strip()]
    if status == "engine_error":
        # The match process's last words are its own line about the error.
        said = next((line[len(_ENGINE_ERROR):] for line in reversed(lines) if line.startswith(_ENGINE_ERROR)),
                    lines[-1] if lines else "")
        bad_map = _MAP_ERROR.match(said)
        if bad_map:
            return f"map {row['map']} could not be read: {bad_map.group(1)}"
        return f"engine error: {said}" if said else "engine error"
    if row.get("win_condition"):
        return f"crashed: {row['win_condition']}"
    code = row.get("exit_code")
    if isinstance(code, int) and code < 0:
        return f"crashed: the match process was ended by signal {-code}"
    return f"crashed: the match process ended without a result (exit code {code})"


def uncounted_groups(rows):
    """[(count, reason)] of the matches not counted, the most frequent reason first."""
    counts = {}
    for r in rows:
        if r["status"] in NOT_COUNTED:
            reason = uncounted_reason(r)
            counts[reason] = counts.get(reason, 0) + 1
    return sorted(((n, reason) for reason, n in counts.items()), key=lambda item: (-item[0], item[1]))


def format_uncounted(groups, indent="  ", width=200):
    return [f"{indent}{n} uncounted: {reason[:width]}" for n, reason in groups]


def format_not_counted(rows):
    """The matches that were not counted, grouped by their reason."""
    groups = uncounted_groups(rows)
    if not groups:
        return ""
    lines = ["", "not counted (each match's stderr_tail is in the database):"] + format_uncounted(groups)
    return "\n".join(lines) + "\n"


def write_csv(st, path, maps_path):
    fields = ["rank", "bot", "rating", "uncertainty", "wins", "losses", "draws", "played", "bot_failures",
              "not_counted"]
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for e in st["bots"]:
            w.writerow({k: e[k] for k in fields})
    with open(maps_path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["map", "bot", "wins", "losses", "draws"])
        for m, entries in st["maps"].items():
            for e in entries:
                w.writerow([m, e["bot"], e["wins"], e["losses"], e["draws"]])


def write_json(st, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(st, f, indent=1)
