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
import resource
import stat
import subprocess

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


# Sources larger than this are left for the match to compile, inside its
# sandbox and its limits; real bot modules are far smaller.
PRECOMPILE_MAX_BYTES = 1 << 20
PRECOMPILE_MEMORY_MB = 1024
PRECOMPILE_TIMEOUT_S = 300
# compile_file leaves a file whose bytecode is still current alone, so a
# later run compiles only what changed; what does not compile is left to
# fail in its matches.
_COMPILE = """
import compileall, sys
for path in sys.stdin.buffer.read().decode("utf-8", "surrogateescape").split("\\0"):
    try:
        compileall.compile_file(path, quiet=2)
    except Exception:
        pass
"""


def sources_to_precompile(folder):
    """The .py files under folder worth compiling ahead: regular files (no links) of at most
    PRECOMPILE_MAX_BYTES, in folders that are not links and whose __pycache__ is a real folder if any."""
    found = []
    for top, dirs, files in os.walk(folder):  # does not follow directory links
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        cache = os.path.join(top, "__pycache__")
        if os.path.lexists(cache) and not stat.S_ISDIR(os.lstat(cache).st_mode):
            continue
        for name in sorted(files):
            path = os.path.join(top, name)
            if not name.endswith(".py"):
                continue
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and st.st_size <= PRECOMPILE_MAX_BYTES:
                found.append(path)
    return found


# The compile process needs nothing of its caller's environment; a runtime
# preloaded into the caller (the sanitizers' reserve terabytes of address
# space) would not start under its memory limit.
_COMPILE_ENV_KEYS = ("PATH", "LANG", "LC_ALL", "HOME")


def _compile_env():
    return {k: os.environ[k] for k in _COMPILE_ENV_KEYS if k in os.environ}


def _compile_limits():
    mem = PRECOMPILE_MEMORY_MB * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mem, mem))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def precompile(python, engine_root, jobs):
    """Compiles the velim package and the bots' modules once, before any match.

    Every unit interpreter imports them again, and inside the sandbox their
    folders are read-only, so without this each import compiles from source.
    Bot folders are the competitors': only plain files of a bounded size are
    compiled, in a process of its own with a memory and a time limit. A bot
    that does not compile is left to fail its matches.
    """
    folders = {os.path.join(engine_root, "py")}
    for j in jobs:
        folders.add(os.path.dirname(j["bot_a_path"]))
        folders.add(os.path.dirname(j["bot_b_path"]))
    precompile_folders(python, folders)


def precompile_folders(python, folders):
    """Compiles the bounded sources of the folders (see precompile) in a limited process of their own."""
    files = [f for folder in sorted(folders) if os.path.isdir(folder) for f in sources_to_precompile(folder)]
    if not files:
        return
    try:
        subprocess.run([python, "-I", "-c", _COMPILE], input="\0".join(files).encode("utf-8", "surrogateescape"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PRECOMPILE_TIMEOUT_S,
                       env=_compile_env(), preexec_fn=_compile_limits)
    except subprocess.TimeoutExpired:
        pass  # what is not compiled yet compiles at import
