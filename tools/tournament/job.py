"""One job of a plan: one match in its own process, its result as a JSON file.

The match process (tools/tournament/match_job.py, confined by the sandbox
unless the plan trusts its bots) is watched from outside: the host page it
shares with this process (tools/tournament/host_page.py) and its exit code
decide the result (tools/tournament/ending.py says how a match ends and when
it counts), and the result file is written here, outside the sandbox, after
the process is gone.

Bot code runs inside the match process, so the exit code is the bot's to
choose too: a blame by exit code 10, 11 or 12 that the page does not back is
checked on its own (the bot against itself on a map that does not exist: a
bot that fails validation or loading ends that process with 12, a sound one
gets as far as the map), unless the page traced the exit to the engine's own
code. A blame that the check does not confirm makes the match "crashed".

Run by a batch system as
  python3.13 tools/tournament/job.py PLAN INDEX
  python3.13 tools/tournament/job.py PLAN --list FILE --task N   (the job whose key is on line N of FILE)
"""

import collections
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from match_log import marks, sidecar  # noqa: E402
from tournament import ending, host_page, match_job, plan as plan_mod, sandbox  # noqa: E402
from tournament.ending import TOTALS  # noqa: E402

PLAY_FOLDER = "play"
CHECK_FOLDER = "check"
STDERR_TAIL_BYTES = 4000
STDERR_TAIL_LINES = 400
LOG_READ_BYTES = 64 << 20  # a match's standard error read for its log, at most
TEXT_LIMIT = 4096
# The environment of the match process (and of bwrap): nothing of the runner's own.
MATCH_ENV = sandbox.CLEAN_ENV


class Running:
    """A match process that has been started and not yet finished."""

    def __init__(self, job, proc, match_dir, stderr, timeout_s, page_fd, settings, token=None, folder=None):
        self.token = token
        self.folder = folder  # the sandbox's own file system, held from outside (sandbox.Folder)
        self.job = job
        self.page_fd = page_fd
        self.settings = settings
        self.proc = proc
        self.match_dir = match_dir
        self.stderr = stderr
        self.started = time.monotonic()
        self.deadline = self.started + timeout_s
        self.record = None  # set by finish()

    def close(self):
        self.stderr.close()
        if self.folder is not None:
            self.folder.close()
        if self.page_fd is not None:
            os.close(self.page_fd)
            self.page_fd = None


def match_command(settings, play_dir, player_a, player_b, map_path, seed, seccomp_fd=None, watch_fds=None,
                  page_fd=None, marks_fd=None):
    # Without site, unless asked: every bot interpreter inherits the match
    # process's start-up, and site's imports and .pth files cost every unit.
    command = [settings["python"], "-I", *([] if settings.get("site") else ["-S"]), settings["match_script"],
               *match_job.arguments(settings["engine_root"], player_a, player_b, map_path,
                                    os.path.join(play_dir, plan_mod.REPLAY_FILE), seed, settings["turn_timeout_ms"])]
    if settings["sandbox"]:
        read_only = [settings["engine_root"], settings["match_script"],
                     *sorted({os.path.dirname(player_a), os.path.dirname(player_b)})]
        if os.path.exists(map_path):
            read_only.append(map_path)
        variables = {} if page_fd is None else {host_page.VARIABLE: str(page_fd)}
        if marks_fd is not None:
            variables[marks.TOKEN_VARIABLE] = str(marks_fd)
        command = sandbox.confined(settings, read_only, play_dir, command, seccomp_fd, variables, watch_fds)
    return command


def _fresh_folder(path):
    if os.path.lexists(path):
        shutil.rmtree(path)
    os.makedirs(path)


def _spawn(settings, play_dir, command_for, stdout, stderr, token=None, keep_folder=False):
    """Starts command_for(seccomp_fd, watch_fds, page_fd, marks_fd) with the match's limits; (process, host page
    descriptor, sandbox.Folder or None). With a token the engine writes its turn marks, for the match's log.

    In the sandbox the match writes into a file system of its own, of at
    most write_mb in all, and no descriptor of the runner's reaches in there:
    with keep_folder the runner holds that file system from outside
    (sandbox.Folder) and takes the replay from it once the process is gone."""
    seccomp = sandbox.filter_file() if settings["sandbox"] else None
    page_fd = host_page.create()
    folder = sandbox.Folder() if settings["sandbox"] and keep_folder else None
    marks_fd = marks.token_pipe(token) if token else None
    try:
        watch_fds = folder.child_fds() if folder else None
        fds = tuple(fd for fd in (seccomp.fileno() if seccomp else None, page_fd, marks_fd, *(watch_fds or ()))
                    if fd is not None)
        variables = {host_page.VARIABLE: str(page_fd)}
        if marks_fd is not None:
            variables[marks.TOKEN_VARIABLE] = str(marks_fd)
        proc = subprocess.Popen(
            command_for(seccomp.fileno() if seccomp else None, watch_fds, page_fd, marks_fd),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
            env=dict(MATCH_ENV, **variables),
            cwd=play_dir, close_fds=True, pass_fds=fds, start_new_session=True,
            preexec_fn=sandbox.limiter(settings["memory_mb"], settings["cpu_seconds"], settings["file_mb"]))
    except BaseException:
        os.close(page_fd)
        if folder:
            for fd in (*folder.child_fds(), folder.info_r, folder.block_w):
                os.close(fd)
        raise
    finally:
        if seccomp:
            seccomp.close()
        if marks_fd is not None:
            os.close(marks_fd)
    if folder:
        folder.attach(play_dir)
    return proc, page_fd, folder


def start(settings, out_dir, job):
    match_dir = os.path.join(out_dir, job["folder"])
    # The match process writes only into play/, a fresh empty folder; the
    # result file and the kept replay live one level up, out of its reach,
    # so nothing a bot leaves behind can pass for a result.
    play_dir = os.path.join(match_dir, PLAY_FOLDER)
    for name in (plan_mod.REPLAY_FILE, plan_mod.RESULT_FILE):
        if os.path.lexists(os.path.join(match_dir, name)):
            os.unlink(os.path.join(match_dir, name))
    os.makedirs(match_dir, exist_ok=True)
    _fresh_folder(play_dir)
    # Only the page and the exit code decide the result: what the match
    # prints goes nowhere, and its error output is kept for the record.
    stderr = tempfile.TemporaryFile()
    token = marks.new_token()
    proc, page_fd, folder = _spawn(settings, play_dir, lambda *fds: match_command(
        settings, play_dir, job["bot_a_path"], job["bot_b_path"], job["map_path"], job["seed"], *fds),
        subprocess.DEVNULL, stderr, token, keep_folder=True)
    return Running(job, proc, match_dir, stderr, settings["timeout_ms"] / 1000.0, page_fd, settings, token, folder)


# Whether a bot fails validation or loading on its own, by bot, engine and confinement.
_fails_alone = {}
CHECK_TIMEOUT_S = 120.0


def fails_alone(settings, match_dir, bot_path):
    """True when the bot, against itself, ends the engine with a bot failure."""
    key = (bot_path, settings["engine_root"], settings["sandbox"])
    if key not in _fails_alone:
        check_dir = os.path.join(match_dir, CHECK_FOLDER)
        _fresh_folder(check_dir)
        no_map = os.path.join(check_dir, "no-such-map.map26")
        with open(os.devnull, "wb") as null:
            proc, page_fd, _ = _spawn(settings, check_dir, lambda *fds: match_command(
                settings, check_dir, bot_path, bot_path, no_map, 1, *fds), null, null)
            os.close(page_fd)
            try:
                code = proc.wait(timeout=min(CHECK_TIMEOUT_S, settings["timeout_ms"] / 1000.0))
            except subprocess.TimeoutExpired:
                code = None
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        shutil.rmtree(check_dir, ignore_errors=True)
        _fails_alone[key] = code in ending.FAILED_TEAMS
    return _fails_alone[key]


def kill(running):
    """Ends the match process and everything it started."""
    try:
        os.killpg(running.proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    running.proc.wait()


def _tail(f, size):
    f.seek(0, os.SEEK_END)
    length = f.tell()
    f.seek(max(0, length - size))
    return f.read()


def classify(job, returncode, timed_out, page, stderr_tail, wall_time, replay_rel, failing=None, ended_ns=None):
    """The result record of a finished match process.

    page: what host_page.read() found (None: no engine ever had the page).
    ended_ns: when the process was found ended or was stopped (time.monotonic_ns()), for the step clock.
    failing: for exit codes 10, 11 and 12 that the page does not explain, the
    teams whose bot fails on its own (default: the teams the exit code blames)."""
    record = {
        "key": job["key"], "bot_a": job["bot_a"], "bot_b": job["bot_b"], "map": job["map"], "seed": job["seed"],
        "status": None, "winner": None, "win_condition": None, "resign_message": None, "turns": None,
        **{k: None for k in TOTALS},
        "replay": None, "wall_time": round(wall_time, 3), "exit_code": returncode, "stderr_tail": None,
    }
    found = ending.verdict(returncode, page, (stderr_tail or "").splitlines(), timed_out, ended_ns, failing,
                           wall_time)
    record["status"] = found.status
    if found.status == "ok":
        result = found.result
        record["winner"] = result["winner"]
        record["win_condition"] = result["win_condition"][:TEXT_LIMIT]
        message = result["resign_message"]
        record["resign_message"] = None if message is None else message[:TEXT_LIMIT]
        for k in ("turns",) + TOTALS:
            record[k] = result[k]
        record["replay"] = replay_rel
    else:
        record["winner"] = found.winner
        record["win_condition"] = found.condition
    if record["status"] != "ok":
        record["stderr_tail"] = stderr_tail
    return record


def write_result(match_dir, record):
    """Writes result.json atomically (a new file renamed into place)."""
    fd, tmp = tempfile.mkstemp(prefix=".result-", dir=match_dir)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=1)
    os.replace(tmp, os.path.join(match_dir, plan_mod.RESULT_FILE))


def _keep_replay(match_dir, folder, page):
    """Moves the replay into the match folder when it is a plain file, exactly as the engine wrote it (the size
    and SHA-256 in the host page: a bot that rewrote it afterwards leaves none); True if kept.

    In the sandbox it is read from the sandbox's own file system, held from outside (sandbox.Folder);
    unconfined, from play/."""
    play_dir = os.path.join(match_dir, PLAY_FOLDER)
    expected = page.get("replay") if page else None
    kept = False
    try:
        where = folder.fd if folder is not None else os.open(play_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        where = None
    if where is not None and expected:
        try:
            kept = _copy_checked(where, os.path.join(match_dir, plan_mod.REPLAY_FILE), expected)
        finally:
            if folder is None:
                os.close(where)
    shutil.rmtree(play_dir, ignore_errors=True)
    return kept


def _copy_checked(folder_fd, target, expected):
    try:
        fd = os.open(plan_mod.REPLAY_FILE, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     dir_fd=folder_fd)
    except OSError:
        return False
    tmp = None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size != expected["size"] or st.st_size == 0:
            return False
        digest = hashlib.sha256()
        out_fd, tmp = tempfile.mkstemp(prefix=".replay-", dir=os.path.dirname(target))
        with os.fdopen(out_fd, "wb") as out:
            while chunk := os.read(fd, 1 << 20):
                digest.update(chunk)
                out.write(chunk)
        if digest.digest() != expected["sha256"]:
            return False
        os.replace(tmp, target)
        tmp = None
        return True
    finally:
        os.close(fd)
        if tmp is not None:
            os.unlink(tmp)


def _read_log(stderr, token):
    """The match's log from its standard error, and the tail of that text with the engine's turn marks
    read (none are left in it). A standard error too long to read through in reasonable time gives no
    log entries, only its tail."""
    log = marks.StderrLog(token)
    stderr.seek(0, os.SEEK_END)
    size = stderr.tell()
    start = 0 if size <= LOG_READ_BYTES else size - STDERR_TAIL_BYTES * 4
    stderr.seek(start)
    shown = collections.deque(maxlen=STDERR_TAIL_LINES)
    for raw in stderr:
        shown.extend(log.line(raw.decode("utf-8", "replace").rstrip("\n")))
    if start:  # the entries of a part would mislead
        log.entries.clear()
        log.summary = marks.empty_summary()
    tail = "".join(line + "\n" for line in shown)
    return log, tail[-STDERR_TAIL_BYTES:]


def _write_log(match_dir, job, log):
    """The match's log beside its kept replay, as ./velim play writes it."""
    replay = os.path.join(match_dir, plan_mod.REPLAY_FILE)
    doc = sidecar.document({"A": job["bot_a"], "B": job["bot_b"]}, job["map"], job["seed"], log.summary,
                           log.entries)
    try:
        sidecar.write(replay, doc)
    except OSError:
        pass  # the result stands without its log


def finish(running, timed_out):
    """Classifies a match whose process has ended (or is killed now), and writes its result file."""
    ended_ns = time.monotonic_ns()
    kill(running)  # also after a normal exit: whatever the match left running goes with it
    wall_time = time.monotonic() - running.started
    page = host_page.read(running.page_fd)
    log, stderr_tail = _read_log(running.stderr, running.token)
    kept = _keep_replay(running.match_dir, running.folder, page)
    running.close()
    if kept:
        _write_log(running.match_dir, running.job, log)
    replay_rel = os.path.join(running.job["folder"], plan_mod.REPLAY_FILE) if kept else None
    code = running.proc.returncode
    failing = None
    # An exit code that blames a bot is checked on its own, unless the page
    # backs it or traced that exit to the engine's own code.
    unbacked = ending.unbacked_blame(page, code, timed_out)
    if unbacked is not None:
        paths = {"A": running.job["bot_a_path"], "B": running.job["bot_b_path"]}
        failing = {t for t in unbacked if fails_alone(running.settings, running.match_dir, paths[t])}
    record = classify(running.job, code, timed_out, page, stderr_tail, wall_time, replay_rel, failing, ended_ns)
    write_result(running.match_dir, record)
    running.record = record
    return record


def run_one(settings, out_dir, job):
    """Plays one job to its end (or its wall-clock limit) and returns its record."""
    running = start(settings, out_dir, job)
    try:
        running.proc.wait(timeout=max(0.0, running.deadline - time.monotonic()))
        timed_out = False
    except subprocess.TimeoutExpired:
        timed_out = True
    except BaseException:
        kill(running)
        raise
    return finish(running, timed_out)


def read_result(out_dir, job):
    path = os.path.join(out_dir, job["folder"], plan_mod.RESULT_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def forget_result(out_dir, job):
    path = os.path.join(out_dir, job["folder"], plan_mod.RESULT_FILE)
    if os.path.lexists(path):
        os.unlink(path)


def main(argv):
    import argparse
    p = argparse.ArgumentParser(prog="job.py", description="Run one job of a tournament plan.")
    p.add_argument("plan")
    p.add_argument("index", nargs="?", type=int)
    p.add_argument("--list", help="file of job keys, one a line")
    p.add_argument("--task", type=int, help="line of --list to run (0-based)")
    args = p.parse_args(argv)
    plan = plan_mod.read_plan(args.plan)
    if args.list is not None:
        if args.task is None:
            p.error("--list needs --task")
        # Keys, not indices: a plan rewritten while the list waits in a queue
        # still finds the same match, or none.
        with open(args.list, encoding="utf-8") as f:
            key = [line.strip() for line in f if line.strip()][args.task]
        by_key = {j["key"]: j["index"] for j in plan["jobs"]}
        if key not in by_key:
            print(f"{key}: not in {args.plan} any more", file=sys.stderr)
            return 1
        index = by_key[key]
    elif args.index is not None:
        index = args.index
    else:
        p.error("give an INDEX or --list FILE --task N")
    job = plan["jobs"][index]
    if read_result(plan["out_dir"], job) is not None:
        print(f"{job['key']}: already played")
        return 0
    record = run_one(plan["settings"], plan["out_dir"], job)
    print(f"{job['key']}: {record['status']} winner={record['winner']} ({record['wall_time']} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
