"""The tournament as a list of independent jobs, and the plan file that holds it.

Every ordered pair of distinct bots (so each bot plays both sides) meets on
every map with every seed. A job is identified by its key
"<bot_a>|<bot_b>|<map>|<seed>"; its folder under the output directory holds
the replay and the result file. Names become folder names, so they are kept
to letters, digits, "_", "-" and ".".
"""

import json
import os
import re

PLAN_FILE = "plan.json"
RESULT_FILE = "result.json"
REPLAY_FILE = "replay.replay26"
MAP_SUFFIX = ".map26"
TEXT_MAP_SUFFIX = ".txt"
MAPS_FOLDER = "maps"  # under the output directory: the map files made from text maps
PLAN_VERSION = 1
MAX_SEED = 2**63 - 1  # seeds are SQLite integers

_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")


class PlanError(Exception):
    """A tournament that cannot be planned as asked (a missing bot, a bad name)."""


def check_name(kind, name):
    if not _NAME.match(name) or ".." in name:
        raise PlanError(f"{kind} name {name!r} must use only letters, digits, '_', '-' and '.'")
    return name


def resolve_bot(arg, root):
    """(name, main file) of a bot given as a folder, a main file or a bundled name."""
    candidates = [arg, os.path.join(root, "bots", arg)]
    for path in candidates:
        if os.path.isdir(path):
            main = os.path.join(path, "main.py")
            if not os.path.isfile(main):
                raise PlanError(f"bot folder {path} has no main.py")
            return check_name("bot", os.path.basename(os.path.normpath(path))), os.path.abspath(main)
        if os.path.isfile(path) and path.endswith(".py"):
            folder = os.path.dirname(os.path.abspath(path))
            return check_name("bot", os.path.basename(folder)), os.path.abspath(path)
    raise PlanError(f"no bot {arg!r} (neither a folder, a main file nor a bundled bot in bots/)")


def resolve_map(arg, root):
    """(name, file) of a map given as a file (a map file or a text map, as ./velim play takes them) or as a
    bundled name from maps/."""
    for path in (arg, os.path.join(root, "maps", arg), os.path.join(root, "maps", arg + MAP_SUFFIX)):
        if os.path.isfile(path):
            name = os.path.basename(path)
            for suffix in (MAP_SUFFIX, TEXT_MAP_SUFFIX):
                if name.endswith(suffix) and len(name) > len(suffix):
                    name = name[: -len(suffix)]
                    break
            return check_name("map", name), os.path.abspath(path)
    raise PlanError(f"no map {arg!r} (neither a file nor a bundled map in maps/)")


def prepare_maps(jobs, out_dir):
    """Reads and checks every map of the jobs before any match is played, and points the jobs of a text map
    at the map file made from it under out_dir/maps/ (the engine reads map files only).

    A map that cannot be read or played is refused with what the map checker says, so that no match is
    spent on it."""
    import maps  # the tools' map package (tools/ is on the path wherever this module is)

    made = {}
    for job in jobs:
        path, name = job["map_path"], job["map"]
        if path not in made:
            try:
                board = maps.read_map(path)
            except (OSError, ValueError) as error:
                raise PlanError(f"map {name} ({path}) could not be read: {error}") from None
            found = maps.problems(board)
            if found:
                raise PlanError(f"map {name} ({path}) cannot be played: " + "; ".join(found))
            if path.endswith(MAP_SUFFIX):
                made[path] = path
            else:
                folder = os.path.join(out_dir, MAPS_FOLDER)
                os.makedirs(folder, exist_ok=True)
                converted = os.path.join(folder, name + MAP_SUFFIX)
                tmp = converted + ".tmp"
                maps.write_map(board, tmp + MAP_SUFFIX)
                os.replace(tmp + MAP_SUFFIX, converted)
                made[path] = converted
        job["map_path"] = made[path]
    return jobs


def bundled_bots(root):
    folder = os.path.join(root, "bots")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n, "main.py")))


def bundled_maps(root):
    folder = os.path.join(root, "maps")
    if not os.path.isdir(folder):
        return []
    return sorted(n[: -len(MAP_SUFFIX)] for n in os.listdir(folder) if n.endswith(MAP_SUFFIX))


def _expand(args, bundled):
    # "all" stands for every bundled bot (or map).
    out = []
    for a in args:
        out.extend(bundled if a == "all" else [a])
    return out


def job_key(bot_a, bot_b, map_name, seed):
    return f"{bot_a}|{bot_b}|{map_name}|{seed}"


def match_folder(bot_a, bot_b, map_name, seed):
    """The job's folder, relative to the output directory."""
    return os.path.join("matches", map_name, f"{bot_a}_vs_{bot_b}", f"seed{seed}")


def build_jobs(bot_args, map_args, seeds, root):
    """The jobs of a round robin, in a fixed order: seed, map, then pair."""
    bots = [resolve_bot(a, root) for a in _expand(bot_args, bundled_bots(root))]
    maps = [resolve_map(a, root) for a in _expand(map_args, bundled_maps(root))]
    if len(bots) < 2:
        raise PlanError("a tournament needs at least two bots")
    check_choices(bots, maps, seeds)
    jobs = []
    for seed in seeds:
        for map_name, map_path in maps:
            for a_name, a_path in bots:
                for b_name, b_path in bots:
                    if a_name == b_name:
                        continue
                    jobs.append(make_job(len(jobs), (a_name, a_path), (b_name, b_path), (map_name, map_path), seed))
    return jobs


def check_choices(bots, maps, seeds):
    """Refuses no map or seed, a name given twice and seeds out of range; bots and maps are (name, file)."""
    if not maps:
        raise PlanError("a tournament needs at least one map")
    if not seeds:
        raise PlanError("a tournament needs at least one seed")
    for kind, items in (("bot", bots), ("map", maps)):
        names = [n for n, _ in items]
        dup = sorted({n for n in names if names.count(n) > 1})
        if dup:
            raise PlanError(f"{kind} name given twice: {', '.join(dup)}")
    for seed in seeds:
        if not 0 <= seed <= MAX_SEED:
            raise PlanError(f"seed {seed} is outside 0..{MAX_SEED}")
    if len(set(seeds)) != len(seeds):
        raise PlanError("a seed is given twice")


def make_job(index, bot_a, bot_b, map_, seed):
    """One job; bot_a, bot_b and map_ are (name, file) pairs."""
    (a_name, a_path), (b_name, b_path), (map_name, map_path) = bot_a, bot_b, map_
    return {
        "index": index,
        "key": job_key(a_name, b_name, map_name, seed),
        "bot_a": a_name, "bot_a_path": a_path,
        "bot_b": b_name, "bot_b_path": b_path,
        "map": map_name, "map_path": map_path,
        "seed": seed,
        "folder": match_folder(a_name, b_name, map_name, seed),
    }


def write_plan(out_dir, settings, jobs):
    """Writes out_dir/plan.json atomically and returns its path."""
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, PLAN_FILE)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"version": PLAN_VERSION, "settings": settings, "jobs": jobs}, f, indent=1)
    os.replace(tmp, path)
    return path


def read_plan(path):
    with open(path, encoding="utf-8") as f:
        plan = json.load(f)
    if plan.get("version") != PLAN_VERSION:
        raise PlanError(f"{path}: unknown plan version {plan.get('version')!r}")
    # The plan's folder is the output directory wherever the plan is read.
    plan["out_dir"] = os.path.dirname(os.path.abspath(path))
    return plan
