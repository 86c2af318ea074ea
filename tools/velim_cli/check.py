"""./velim check BOT_DIR: say whether a bot is ready to upload, with every problem found.

What the arena does with an upload, done here: the bot's folder must hold
only files and directories, its .py files UTF-8 text and main.py at the top;
then the engine's source check and trial load, exactly as a match runs them,
and a short match against bots/idle on the default map (seed 1, as team A,
the default turn limit, the arena's two minutes of wall clock), played the
way the tournament and the arena play it (in the sandbox when bubblewrap is
installed). The match must end with a result, and the bot's units must not
raise, fail to start, run out of time or meet a refusal of the engine's bot
policy. Last, a type check of the bot's sources against the velim package's
stubs with mypy (Debian's python3-mypy, package group "typecheck", installed
when missing). One verdict follows, every problem with its file and line
where the problem has one. Exit code 0: ready; 1: not ready; 2: no such bot.
"""

import argparse
import ast
import os
import re
import stat
import subprocess
import sys
import tempfile

from velim_cli import packages, paths

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))

from match_log import replay_log, sidecar  # noqa: E402
from tournament import ending  # noqa: E402
from tournament import job as job_mod  # noqa: E402
from tournament import sandbox  # noqa: E402
from tournament import settings as settings_mod  # noqa: E402

OPPONENT = os.path.join(paths.ROOT, "bots", "idle", "main.py")
MAP = os.path.join(paths.ROOT, "maps", "default.map26")
SEED = 1
TURN_LIMIT_MS = 0          # the default of ./velim play, the tournament and the arena: none
WALL_CLOCK_MS = 120_000    # the arena's limit on a validation match
MYPY = ["/usr/bin/python3", "-m", "mypy"]  # Debian's python3-mypy (tools/packages/typecheck.txt)
MYPY_TIMEOUT_S = 300
POLICY = "is not allowed in bot code"
# What the engine says when a team reaches its share of the match process or
# of what the engine records for it (docs/bots.md, "What each team may take").
QUOTAS = ("descriptors, its share of the process", "past its memory quota", "indicator limit reached",
          "printed output reached its limit")
AT_BOT = re.compile(r"<bot>/([^:\s]+)(?::(\d+))?: ?(.*)$")
RUNNER_TEAM_A = re.compile(r"\[runner\] (team A .*)$")
FRAME = re.compile(r'^\s*File "([^"]+)", line (\d+)')
MYPY_LINE = re.compile(r"^(.+?):(\d+): error: (.*)$")


class Problem:
    def __init__(self, step, what, path=None, line=None):
        self.step, self.what, self.path, self.line = step, what, path, line

    def where(self):
        if self.path is None:
            return ""
        return f"{self.path}:{self.line}: " if self.line else f"{self.path}: "

    def __str__(self):
        return f"{self.where()}{self.step}: {self.what}"


def _shown(path):
    """A path as the user can open it: relative to the working directory when it is inside it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def bot_sources(folder):
    """The bot's .py files (not following links), sorted."""
    found = []
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not os.path.islink(os.path.join(top, d)))
        found += [os.path.join(top, f) for f in sorted(files)
                  if f.endswith(".py") and not os.path.islink(os.path.join(top, f))]
    return found


def upload_problems(folder):
    """What the arena's upload refuses: anything but files and directories, .py files that are not UTF-8."""
    found = []
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found.append(Problem("upload", f"a symbolic link (to {os.readlink(path)}); an upload holds only "
                                               "files and directories", _shown(path)))
            elif not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                found.append(Problem("upload", "a special file; an upload holds only files and directories",
                                     _shown(path)))
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(top, d))]
    for path in bot_sources(folder):
        with open(path, "rb") as f:
            data = f.read()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as error:
            found.append(Problem("upload", f"not UTF-8 text (byte {error.start}: {error.reason}); the arena "
                                           "refuses it", _shown(path), data[:error.start].count(b"\n") + 1))
    return found


def match_settings(use_sandbox):
    values = {"timeout": WALL_CLOCK_MS, "turn_timeout": TURN_LIMIT_MS, "jobs": 1, "sandbox": use_sandbox}
    return settings_mod.match_settings(values, paths.ENGINE_ROOT, paths.PYTHON)


def _import_lines(folder, module):
    """(path, line) of every import of `module` in the bot's sources."""
    top = module.split(".")[0]
    hits = []
    for path in bot_sources(folder):
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read(), path)
        except (SyntaxError, ValueError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import) else
                     [node.module] if isinstance(node, ast.ImportFrom) and node.module and not node.level else [])
            if any(n == module or n.split(".")[0] == top for n in names):
                hits.append((_shown(path), node.lineno))
    return hits


def engine_problems(folder, main, line):
    """The engine's line about a refused bot (an ending.EngineLine), as problems with their files and lines."""
    step, said = line.step, line.said["A"]
    name = "source check" if step == "validation" else "trial load"
    at = AT_BOT.search(said)
    if at:
        line_no = int(at.group(2)) if at.group(2) else None
        return [Problem(name, at.group(3) or said, _shown(os.path.join(folder, at.group(1))), line_no)]
    missing = re.search(r"No module named '([^']+)'", said)
    if step == "to load" and missing:
        hits = _import_lines(folder, missing.group(1))
        if hits:
            return [Problem(name, said, path, n) for path, n in hits]
    return [Problem(name, said, _shown(main) if step == "to load" else None)]


def _last_frame_in(folder, text):
    """(path, line) of the last traceback frame in the bot's folder, or (None, None)."""
    where = (None, None)
    real = os.path.realpath(folder)
    for raw in text.splitlines():
        frame = FRAME.match(raw)
        if frame:
            path = frame.group(1)
            if path.startswith("<bot>/"):
                path = os.path.join(folder, path[len("<bot>/"):])
            if os.path.realpath(path).startswith(real + os.sep):
                where = (_shown(path), int(frame.group(2)))
    return where


def match_problems(folder, record, out_dir):
    """What the short match showed: no result, and the troubles of the bot's units."""
    status = record["status"]
    found = []
    if status == "timeout":
        return [Problem("match", f"it did not end within {WALL_CLOCK_MS // 1000} s of wall clock")]
    if status == "bot_failed" and record["winner"] in ("B", "none"):
        line = ending.refusal_line("A", (record["stderr_tail"] or "").splitlines())
        if line:
            return engine_problems(folder, os.path.join(folder, "main.py"), ending.engine_line(line))
        # The engine's own line about what the bot did, when it ended the match for it.
        said = [m.group(1) for m in map(RUNNER_TEAM_A.search, (record["stderr_tail"] or "").splitlines()) if m]
        return [Problem("match", said[-1] if said else record["win_condition"] or "the bot ended the match")]
    if status != "ok":
        tail = [t for t in (record["stderr_tail"] or "").splitlines() if t.strip()]
        return [Problem("match", f"the match ended without a result ({status.replace('_', ' ')}"
                                 + (f": {tail[-1]}" if tail else "") + ")")]
    replay = os.path.join(out_dir, record["replay"])
    log = sidecar.read(replay)
    for e in log["entries"]:
        if e.get("team") != "A":
            continue
        tag = f"round {e.get('round')} unit {e.get('unit')} {e.get('kind')}"
        text = e.get("text") or ""
        lines = [t for t in text.splitlines() if t.strip()]
        if e.get("what") == "exception":
            path, line = _last_frame_in(folder, text)
            found.append(Problem("match", f"{tag} raised {lines[-1] if lines else 'an exception'}", path, line))
        elif e.get("what") == "failed_init":
            found.append(Problem("match", f"{tag} failed to start: {lines[-1] if lines else ''}"))
        elif e.get("what") == "out_of_time":
            found.append(Problem("match", f"{tag} ran out of time"))
        else:
            found += [Problem("match", f"{tag} met the bot policy: {t.strip()}") for t in lines if POLICY in t]
            found += [Problem("match", f"{tag} reached a quota: {t.strip()}") for t in lines
                      if any(q in t for q in QUOTAS)]
    for printed in replay_log.read(replay)["logs"]:
        if printed["team"] != "A":
            continue
        tag = f"round {printed['round']} unit {printed['unit']} {printed['kind']}"
        found += [Problem("match", f"{tag} met the bot policy (it printed: {t.strip()})")
                  for t in printed["text"].splitlines() if POLICY in t]
        found += [Problem("match", f"{tag} reached a quota (it printed: {t.strip()})")
                  for t in printed["text"].splitlines() if any(q in t for q in QUOTAS)]
    return found


def type_problems(folder, sources):
    """mypy's errors on the bot's sources, checked against the velim stubs."""
    if not packages.ensure("typecheck"):
        return [Problem("type check", "mypy could not be installed (package group typecheck)")]
    stubs = os.path.join(paths.ENGINE_ROOT, "py")
    with tempfile.TemporaryDirectory(prefix="velim-check-mypy-") as cache:
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL")}
        env["MYPYPATH"] = os.pathsep.join([stubs, os.path.abspath(folder)])
        # mypy's default: the functions that carry annotations are checked (docs/bots.md, "Editor support",
        # annotates run() with the Controller); the rest is taken as the author wrote it.
        command = MYPY + ["--no-error-summary", "--no-color-output", "--hide-error-context",
                          "--cache-dir", cache, "--follow-imports", "silent", "--namespace-packages",
                          "--explicit-package-bases"] + [os.path.relpath(s, folder) for s in sources]
        try:
            done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                                  timeout=MYPY_TIMEOUT_S, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return [Problem("type check", f"mypy did not finish within {MYPY_TIMEOUT_S} s")]
    found = []
    for line in done.stdout.splitlines():
        error = MYPY_LINE.match(line)
        if error:
            path = os.path.join(folder, error.group(1))
            found.append(Problem("type check", error.group(3), _shown(path), int(error.group(2))))
    if done.returncode not in (0, 1) or (done.returncode == 1 and not found):
        said = (done.stderr or done.stdout).strip().splitlines()
        found.append(Problem("type check", f"mypy failed: {said[-1] if said else f'exit code {done.returncode}'}"))
    return found


def check(folder, stream=sys.stdout, types=True):
    """Checks the bot in `folder`, prints the verdict; True when it is ready."""
    main = os.path.join(folder, "main.py")
    shown = _shown(folder)
    say = lambda text: print(text, file=stream, flush=True)  # noqa: E731
    say(f"checking {shown}")
    problems = upload_problems(folder)
    say("  upload: " + ("the folder holds only files and directories, its sources are UTF-8" if not problems
                        else f"{len(problems)} problem(s)"))
    use_sandbox = sandbox.available()
    unconfined = "unconfined (bubblewrap is not installed)"
    settings = match_settings(use_sandbox)
    if use_sandbox:
        trouble = sandbox.check(settings)
        if trouble:
            use_sandbox = False
            unconfined = f"unconfined (the sandbox does not work here: {trouble})"
            settings = match_settings(False)
    with tempfile.TemporaryDirectory(prefix="velim-check-") as out_dir:
        job = {"index": 0, "key": "check", "bot_a": "bot", "bot_a_path": os.path.abspath(main), "bot_b": "idle",
               "bot_b_path": OPPONENT, "map": "default", "map_path": MAP, "seed": SEED, "folder": "check"}
        record = job_mod.run_one(settings, out_dir, job)
        found = match_problems(folder, record, out_dir)
    where = "in the sandbox" if use_sandbox else unconfined
    engine_refused = record["status"] == "bot_failed" and any(p.step in ("source check", "trial load")
                                                              for p in found)
    if engine_refused:
        say("  source check and trial load: refused, so no match was played")
    else:
        say("  source check and trial load: passed")
        if record["status"] == "ok":
            outcome = {"A": "won", "B": "lost", "draw": "drew"}[record["winner"]]
            say(f"  match against bots/idle on the default map, seed {SEED}, as team A, {where}: {outcome} after "
                f"{record['turns']} round{'' if record['turns'] == 1 else 's'} ({record['win_condition']})")
        else:
            say(f"  match against bots/idle on the default map, seed {SEED}, as team A, {where}: no result")
    problems += found
    if types:
        typed = type_problems(folder, bot_sources(folder))
        say(f"  type check against the velim stubs (mypy): "
            f"{'no errors' if not typed else f'{len(typed)} problem(s)'}")
        problems += typed
    if not problems:
        say(f"{shown} is ready")
        return True
    say(f"{shown} is not ready: {len(problems)} problem{'s' if len(problems) > 1 else ''}")
    for p in problems:
        say(f"  {p}")
    return False


def parse(argv):
    parser = argparse.ArgumentParser(prog="./velim check", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bot", metavar="BOT_DIR", help="the bot's folder (with its main.py), or a bundled bot's name")
    parser.add_argument("--no-types", action="store_true", help="leave out the type check")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    folder = args.bot
    if not os.path.isdir(folder) and os.sep not in folder and os.path.isdir(os.path.join(paths.ROOT, "bots", folder)):
        folder = os.path.join(paths.ROOT, "bots", folder)
    if not os.path.isdir(folder) or not os.path.isfile(os.path.join(folder, "main.py")):
        print(f"velim check: {args.bot} is not a bot folder (a folder with a main.py)", file=sys.stderr)
        return 2
    return 0 if check(folder, types=not args.no_types) else 1
