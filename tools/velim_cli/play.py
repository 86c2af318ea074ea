"""./velim play: play one match between two bots and say how it went.

The match runs in a child Python process, the tournament's match script
(tools/tournament/match_job.py with --result-file), which calls the engine's
run_game: the engine ends its host process with exit code 10, 11 or 12 when a
bot fails its checks, and that must not take this command down with it. The
child's standard output carries the engine's "Completed turn N" lines, which
feed the progress display. The result, or whose code ran when the child
ended without one, comes back through the host page (tools/tournament/
host_page.py), which the bots can neither write nor reach; an engine error's
text comes back as JSON in a file. What the ending means is the tournament's
verdict (tools/tournament/ending.py), told here in this command's sentences.

The child starts isolated from the caller, as the tournament's sandbox
starts a match: a clean environment (what Python and the engine need, not
the caller's variables: no PYTHONPATH, no secrets), no descriptors but its
standard three and the two the engine takes and closes before any bot code
runs, no site folder of the user, no working directory or script folder on
sys.path (-P), and as its working directory an empty folder of its own,
where a bot's relative paths go as they go in the tournament's match
folder. Nothing a bot writes there, or anywhere, is imported by bot code:
the engine gives every bot interpreter its sys.path itself and serves each
bot's modules from the snapshot its source check read, so the bots' folders
may stay writable: a file a bot writes or rewrites there changes nothing
that runs.
"""

import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

from velim_cli import _debugger as debugger, paths, profile

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))
import maps  # noqa: E402  (the tools directory is on the path only from here)
from match_log import marks, sidecar  # noqa: E402
from tournament import ending, host_page, match_job  # noqa: E402
from tournament.settings import MATCH_SCRIPT  # noqa: E402

BOTS_DIR = os.path.join(paths.ROOT, "bots")
DEFAULT_A, DEFAULT_B = "starter", "rusher"
ROUND_LIMIT = 1000
PROGRESS = re.compile(r"^Completed turn (\d+)\s*$")


class UsageError(Exception):
    pass


class Interrupted(Exception):
    pass


def find_bot(given):
    """The main file of a bot given as its directory, its main file or a bundled bot's name."""
    if os.path.isdir(given):
        main = os.path.join(given, "main.py")
        if not os.path.isfile(main):
            raise UsageError(f"the bot directory {given} has no main.py")
        return main
    if os.path.isfile(given):
        return given
    bundled = os.path.join(BOTS_DIR, given, "main.py")
    if os.sep not in given and os.path.isfile(bundled):
        return bundled
    raise UsageError(f"no bot at {given!r}: give a bot directory, its main file, or one of "
                     f"{', '.join(bundled_bots())}")


def bundled_bots():
    return sorted(d for d in os.listdir(BOTS_DIR) if os.path.isfile(os.path.join(BOTS_DIR, d, "main.py")))


def bot_name(main_file):
    main_file = os.path.abspath(main_file)
    if os.path.basename(main_file) == "main.py":
        return os.path.basename(os.path.dirname(main_file))
    return os.path.splitext(os.path.basename(main_file))[0]


def find_map(given, scratch):
    """(path of a map file for the engine, board, display name) for a bundled map name or a file.

    A text map is checked and converted into a map file in `scratch`.
    """
    path = maps.resolve_map(given)
    if path is None:
        raise UsageError(f"no map {given!r}: give a map file or one of {', '.join(maps.bundled_names())}")
    try:
        board = maps.read_map(path)
    except (OSError, ValueError) as error:
        raise UsageError(f"{path}: {error}")
    problems = maps.problems(board)
    if problems:
        raise UsageError(f"{path} cannot be played: " + "; ".join(problems))
    name = os.path.splitext(os.path.basename(path))[0]
    if not path.endswith(maps.MAP_SUFFIX):
        converted = os.path.join(scratch, name + maps.MAP_SUFFIX)
        maps.write_map(board, converted)
        path = converted
    return path, board, name


class Progress:
    """Shows how far the match has come, fed by the engine's progress lines."""

    def __init__(self, stream):
        self.stream = stream
        self.bar = stream.isatty()
        self.shown = 0          # length of the bar on screen, 0 when none is

    def update(self, round_index):
        if not self.bar:
            print(f"Completed turn {round_index}", file=self.stream, flush=True)
            return
        done = min(round_index + 1, ROUND_LIMIT)
        width = 30
        filled = done * width // ROUND_LIMIT
        line = f"  round {done:4d} of at most {ROUND_LIMIT}  [{'#' * filled}{'.' * (width - filled)}]"
        self.stream.write("\r" + line)
        self.stream.flush()
        self.shown = len(line)

    def finish(self):
        if self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()
            self.shown = 0


def read_output(stream, progress):
    """Passes the child's standard output on: progress lines to the display, the rest to stderr."""
    pending = b""
    while True:
        try:
            chunk = os.read(stream, 4096)
        except OSError:         # a pseudo-terminal reports its end as an error
            chunk = b""
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "replace").rstrip("\r")
            match = PROGRESS.match(line)
            if match:
                progress.update(int(match.group(1)))
            else:
                progress.finish()
                print(line, file=sys.stderr, flush=True)
    if pending:
        print(pending.decode("utf-8", "replace"), file=sys.stderr, flush=True)


def read_errors(stream, kept, progress, log):
    """Passes the child's standard error on as it comes, each unit's lines tagged with its round, id,
    team and kind; keeps the engine's bot-failure lines, and the unit's entries in `log`."""
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        shown_lines = log.line(line)
        if ending.engine_line(line) is not None:
            # Said once, in the command's own sentence at the end.
            kept.append(line)
            continue
        for shown in shown_lines:
            progress.finish()
            print(shown, file=sys.stderr, flush=True)


_PR_SET_DUMPABLE = 4


def keep_out_of_reach():
    """Makes this process, which holds the caller's environment and descriptors, not dumpable: a bot
    of the match (a child of ours, run by the same user) can then not read /proc/<our pid>/environ or
    reopen our descriptors through /proc/<our pid>/fd. It cannot stop the superuser, whose bots reach
    everything of the user's: only the tournament's sandbox confines those. The match process itself
    is dumpable again once it starts (execve resets the flag)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_DUMPABLE, 0, 0, 0, 0)
    except (OSError, AttributeError):
        pass


# What a sanitized build's Python needs in every process that loads the engine
# (./velim test --sanitize): its runtime preloaded and its options.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "VELIM_SANITIZED")


def child_environment(workdir):
    """The child's whole environment: what the C library and Python need, nothing of the caller's (but,
    under a sanitized build's test run, what its Python needs to load the engine at all)."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": workdir}
    if os.environ.get("VELIM_SANITIZED"):
        env.update({name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ})
    return env


def run_match(player_a, player_b, map_path, replay, seed, timeout_ms, scratch, profiler=None, site=False,
              debug=False):
    """Plays the match in a child process: (exit code, report dict or None, kept stderr lines, host page,
    StderrLog)."""
    out_path = os.path.join(scratch, "result.json")
    workdir = os.path.join(scratch, "match")
    os.mkdir(workdir)
    # With --profile the child runs in the profiling host instead of Python.
    # Without site, unless asked: every bot interpreter inherits the child's
    # start-up, and site's imports and .pth files cost every unit. The
    # child's working directory is its own, so every path it is given is
    # whole.
    engine_root, player_a, player_b, map_path, replay = (
        os.path.abspath(p) for p in (paths.ENGINE_ROOT, player_a, player_b, map_path, replay))
    command = (profiler.command() if profiler else [paths.PYTHON]) + ["-P", "-s"] + ([] if site else ["-S"]) + [
        MATCH_SCRIPT, *match_job.arguments(engine_root, player_a, player_b, map_path, replay, seed, timeout_ms,
                                           result_file=out_path)]
    progress = Progress(sys.stderr)
    # On a pseudo-terminal the engine's progress lines arrive as they are
    # written; on a pipe the child's C library might hold them to the end.
    try:
        reader, writer = os.openpty()
    except OSError:
        reader, writer = os.pipe()
    keep_out_of_reach()
    page_fd = host_page.create()
    # The engine tags each unit's stderr with a mark that only the holder of
    # this token can tell from a bot's own text.
    token = marks.new_token()
    token_fd = marks.token_pipe(token)
    env = dict(child_environment(workdir), **{marks.TOKEN_VARIABLE: str(token_fd), host_page.VARIABLE: str(page_fd)})
    if debug:
        debugger.child_settings(env)
    try:
        # Every other descriptor of this process is closed in the child.
        child = subprocess.Popen(command, stdin=None if debug else subprocess.DEVNULL, stdout=writer,
                                 stderr=subprocess.PIPE, pass_fds=(page_fd, token_fd), close_fds=True, env=env,
                                 cwd=workdir)
    except BaseException:
        os.close(page_fd)
        raise
    finally:
        os.close(token_fd)
    os.close(writer)
    kept = []
    log = marks.StderrLog(token)
    threads = [threading.Thread(target=read_output, args=(reader, progress), daemon=True),
               threading.Thread(target=read_errors, args=(child.stderr, kept, progress, log), daemon=True)]
    for thread in threads:
        thread.start()
    try:
        code = child.wait()
    except KeyboardInterrupt:
        # Ctrl-C reaches the child too (same process group); the engine
        # abandons the match without writing a replay.
        child.wait()
        code = None
    for thread in threads:
        thread.join()
    os.close(reader)
    page = host_page.read(page_fd)
    os.close(page_fd)
    progress.finish()
    if code is None or (code == ending.INTERRUPTED_EXIT and ending.blame(page, code) is None
                        and not (page and page["result"])):
        raise Interrupted()
    report = None
    try:
        with open(out_path, encoding="utf-8") as f:
            report = json.load(f)
    except (OSError, ValueError):
        pass
    return code, report, kept, page, log


def ended_by(found, code, bots):
    """The sentence that says which team ended the match and how."""
    team = found.losers[0]
    if found.engine_ended:
        return bot_failure(found, code, bots)  # the engine's own end of a bot that did not stop
    return f"team {team}'s bot {bots[team]} ended the match: {ending.how_it_ended(found.how, code)}"


def bot_failure(found, code, bots):
    """The sentence that says which bot failed and why."""
    teams = "".join(found.losers)
    line = found.line
    if line is not None and line.step == "hard deadline":
        return (f"team {teams}'s bot {bots[teams]} did not stop: {line.said['who']} ran 50 times past "
                "its time limit, so the engine ended the match")
    if line is not None and teams == "AB":
        return (f"both bots failed {line.step}: team A's bot {bots['A']}: {line.said['A']}; "
                f"team B's bot {bots['B']}: {line.said['B']}")
    if line is not None:
        return f"team {teams}'s bot {bots[teams]} failed {line.step}: {line.said[teams]}"
    if teams == "AB":
        return f"both bots ({bots['A']}, {bots['B']}) failed; the engine ended the match (exit code {code})"
    return f"team {teams}'s bot {bots[teams]} failed; the engine ended the match (exit code {code})"


HOW_DECIDED = {
    "core_destroyed": "{loser}'s last core was destroyed",
    "resigned": "{loser} resigned",
    "timeout": "the match stopped early with both cores standing",
}
# The tie-breaks, in the order the engine tries them: each decides only when every one before it is equal.
TIE_BREAKS = {
    "titanium_collected": "{winner} had collected more titanium",
    "harvesters": "collected titanium was equal and {winner} owned more harvesters",
    "titanium_stored": "collected titanium and harvesters were equal and {winner} had more titanium stored",
    "coinflip": "collected titanium, harvesters and stored titanium were all equal, and a seeded coin flip "
                "chose {winner}",
}


def how_decided(condition, winner, rounds):
    """How the match was decided, in words: the tie-break chain says why it came to the tie-breaks, at the
    round limit or because both teams lost their last cores in the same round."""
    loser = {"A": "B", "B": "A"}.get(winner, "")
    if condition in TIE_BREAKS:
        chain = TIE_BREAKS[condition].format(winner=winner)
        if rounds < ROUND_LIMIT:
            return (f"both teams lost their last core in round {rounds - 1}, so the tie-breaks decided: "
                    f"{chain}")
        return f"at the round limit {chain}"
    return HOW_DECIDED.get(condition, condition).format(winner=winner, loser=loser)


def summary(result, names, map_name, board, seed):
    winner = result["winner"]
    condition = result["win_condition"]
    how = how_decided(condition, winner, result["turns"])
    if winner in names:
        headline = f"Winner: {winner} ({names[winner]}) after {result['turns']} rounds: {how} [{condition}]"
    else:
        headline = f"Draw after {result['turns']} rounds: {how} [{condition}]"
    lines = [f"{names['A']} (A) vs {names['B']} (B) on {map_name} ({board.width}x{board.height}), seed {seed}",
             headline]
    if result.get("resign_message"):
        lines.append(f"Resign message: {result['resign_message']}")
    col_a, col_b = f"A {names['A']}", f"B {names['B']}"
    width = max(len(col_a), len(col_b), 8)
    lines.append(f"  {'':26}{col_a:>{width}}  {col_b:>{width}}")
    for title, key in (("titanium", "titanium"), ("titanium collected", "titanium_collected"),
                       # The engine counts builder bots and turrets as units, the core with the buildings.
                       ("bots and turrets", "units"), ("core and buildings", "buildings")):
        lines.append(f"  {title:26}{result['a_' + key]:>{width}}  {result['b_' + key]:>{width}}")
    counts = result.get("summary") or marks.empty_summary()
    for title, key in (("units lost to exceptions", "units_lost_to_exceptions"),
                       ("turns out of time", "turns_out_of_time"), ("units that failed to init", "failed_inits")):
        lines.append(f"  {title:26}{counts['A'][key]:>{width}}  {counts['B'][key]:>{width}}")
    lines.append(f"Replay: {result['replay']}")
    lines.append(f"View it: ./velim view {result['replay']}")
    lines.append(f"What the units printed: ./velim logs {result['replay']}")
    return "\n".join(lines)


def write_log(replay, names, map_name, seed, log):
    """The match's log beside its replay (the viewer and ./velim logs read it)."""
    try:
        sidecar.write(replay, sidecar.document(names, map_name, seed, log.summary, log.entries))
    except OSError as error:
        print(f"velim play: could not write the match's log beside the replay: {error}", file=sys.stderr)


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="./velim play",
        description="Play a match between two bots and print how it went. "
                    f"With no options: {DEFAULT_A} against {DEFAULT_B} on the map {maps.files.DEFAULT_MAP}.")
    parser.add_argument("--a", default=DEFAULT_A, metavar="PATH",
                        help=f"team A's bot: a bot directory, its main file or a bundled bot (default {DEFAULT_A})")
    parser.add_argument("--b", default=DEFAULT_B, metavar="PATH",
                        help=f"team B's bot (default {DEFAULT_B})")
    parser.add_argument("--map", default=maps.files.DEFAULT_MAP, metavar="NAME_OR_PATH",
                        help="a bundled map's name (./velim map list) or a map file, .map26 or text "
                             f"(default: {maps.files.DEFAULT_MAP!r})")
    parser.add_argument("--seed", type=int, default=1, help="seed of the match (default 1)")
    parser.add_argument("--timeout", type=int, default=0, metavar="MS",
                        help="time limit of one unit's turn in milliseconds; 0 means none (default 0)")
    parser.add_argument("--replay", metavar="PATH",
                        help="where the replay goes (default replays/<a>-vs-<b>-on-<map>-seed<seed>.replay26)")
    parser.add_argument("--json", action="store_true",
                        help="print the engine's result as JSON instead of the summary, with the per-team counts "
                             "of the match's log under \"summary\"")
    parser.add_argument("--site", action="store_true",
                        help="keep Python's site module in the match process and its bot interpreters "
                             "(site-packages importable; about 9 ms more per unit)")
    parser.add_argument("--debug", action="store_true",
                        help="no turn time limit, and breakpoint() in a bot opens the debugger on this terminal "
                             "for that unit's turn")
    profile.add_option(parser)
    args = parser.parse_args(argv)
    if args.seed < 0 or args.timeout < 0:
        parser.error("--seed and --timeout take numbers from 0 up")
    if args.debug and args.timeout:
        parser.error("--debug plays without a turn time limit; leave out --timeout")
    return args


def main(argv):
    args = parse(argv)
    with tempfile.TemporaryDirectory(prefix="velim-play-") as scratch:
        try:
            player_a, player_b = find_bot(args.a), find_bot(args.b)
            map_path, board, map_name = find_map(args.map, scratch)
        except UsageError as error:
            print(f"velim play: {error}", file=sys.stderr)
            return 2
        names = {"A": bot_name(player_a), "B": bot_name(player_b)}
        replay = args.replay or os.path.join(
            "replays", f"{names['A']}-vs-{names['B']}-on-{map_name}-seed{args.seed}.replay26")
        if not args.json:
            print(f"velim play: {names['A']} (A) vs {names['B']} (B) on {map_name}, seed {args.seed}",
                  file=sys.stderr)
        profiler = profile.Profiler(scratch) if args.profile else None
        try:
            # --debug plays without a turn limit: a unit stopped in the debugger is not out of time.
            code, report, kept, page, log = run_match(player_a, player_b, map_path, replay, args.seed,
                                                      args.timeout, scratch, profiler, args.site, debug=args.debug)
        except Interrupted:
            print("velim play: interrupted; the match was abandoned and no replay was written", file=sys.stderr)
            return 130
        where_time_went = profiler.report() if profiler else None
    bots = {"A": player_a, "B": player_b}
    found = ending.verdict(code, page, kept)
    if found.status == "ok" and page["replay_written"]:
        report = {"result": host_page.result_dict(page, replay)}
    elif found.status == "ok":
        # Decided, but the replay could not be written.
        if report is None or "error" not in report:
            report = {"error": f"the replay {replay} could not be written"}
    elif found.status == "bot_failed" and found.blamed:
        print(f"velim play: {ended_by(found, code, bots)}", file=sys.stderr)
        return ending.exit_code(found.losers[0])
    elif found.status == "bot_failed":
        print(f"velim play: {bot_failure(found, code, bots)}", file=sys.stderr)
        return code
    elif report is not None and "error" not in report:
        report = None  # only the page carries a result
    if report is None:
        how = f"signal {-code}" if code < 0 else f"exit code {code}"
        print(f"velim play: the match process ended without a result ({how})", file=sys.stderr)
        return code if code > 0 else 1
    if "error" in report:
        print(f"velim play: the match failed: {report['error']}", file=sys.stderr)
        return 1
    result = report["result"]
    result["summary"] = log.summary
    write_log(result["replay"], names, map_name, args.seed, log)
    if args.json:
        print(json.dumps(result))
    else:
        print(summary(result, names, map_name, board, args.seed))
    if where_time_went:
        print(where_time_went, file=sys.stderr if args.json else sys.stdout)
    return 0
