"""The arena's way into the tournament machinery: one request, one answer.

The arena server (arena/) runs this with Python 3.13 for every piece of work
that touches bot code or maps, and reads one JSON object from standard input:

  {"mode": "match", "engine_root": ..., "out_dir": ..., "job": {...}, ...}
      plays one match through tournament.job (the per-match sandbox, the
      result token, the blame check) and answers with its result record.
  {"mode": "validate", "bot": ".../main.py", "opponent": ".../idle/main.py", "map": ..., ...}
      plays the bot against the opponent in the same sandbox: the engine's
      source check and trial load come first, then a short match. Answers
      {"valid": bool, "message": the engine's own line when the bot is refused}.
  {"mode": "check_map", "map": FILE}
      reads and checks a map with the map checker; answers its problems and
      its board (tile codes and cores) for previews.
  {"mode": "finals", "bots": [dirs], "maps": [files], "seeds": [...], "out_dir": ..., ...}
      a round robin through tournament.plan/pool/store; answers the standings.
      The matches recorded in out_dir are not played again; with
      "retry_failed": true those recorded as not counted (engine error,
      timeout, crash) are forgotten first and played again.
  {"mode": "slurm_submit", "jobs": [...], "out_dir": ...}
      submits matches to Slurm through tournament.slurm; answers the array ids
      and each job's task ("ARRAY_TASK", by job key), also kept in
      out_dir/tasks.json as soon as Slurm accepts each array.

The answer is the last line on standard output. This process dies with the
server that started it, and its match processes die with it, so a server
killed mid-match leaves nothing running; the server plays such a match again.
"""

import ctypes
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)

from tournament import ending  # noqa: E402
from tournament import job as job_mod  # noqa: E402
from tournament import plan as plan_mod  # noqa: E402
from tournament import pool, ratings, sandbox, store as store_mod  # noqa: E402
from tournament import settings as settings_mod  # noqa: E402

_PR_SET_PDEATHSIG = 1
VALIDATION_TIMEOUT_MS = 120_000
TASKS_FILE = "tasks.json"
# The Python that plays, as the server names it (its own otherwise).
PYTHON = os.environ.get("VELIM_PYTHON_EXECUTABLE") or sys.executable


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() == 1:  # the parent is already gone
        os._exit(1)


def settings_for(request):
    values = {"timeout": request.get("timeout_ms", settings_mod.DEFAULT_TIMEOUT_MS),
              "turn_timeout": request.get("turn_timeout_ms", 0),
              "jobs": request.get("workers", 1),
              "sandbox": request.get("sandbox", True)}
    if request.get("memory_mb"):
        values["memory_mb"] = request["memory_mb"]
    return settings_mod.match_settings(values, os.path.abspath(request["engine_root"]), PYTHON)


def play(request):
    settings = settings_for(request)
    job = dict(request["job"])
    job.setdefault("index", 0)
    job.setdefault("key", plan_mod.job_key(job["bot_a"], job["bot_b"], job["map"], job["seed"]))
    return job_mod.run_one(settings, request["out_dir"], job)


def validate(request):
    """Source check, trial load and a short match against the opponent, in the sandbox."""
    bot = request["bot"]
    request = dict(request, timeout_ms=request.get("timeout_ms", VALIDATION_TIMEOUT_MS))
    settings = settings_for(request)
    job = {"index": 0, "key": "validation", "bot_a": "submission", "bot_a_path": bot,
           "bot_b": "opponent", "bot_b_path": request["opponent"], "map": "validation",
           "map_path": request["map"], "seed": request.get("seed", 1), "folder": "validation"}
    record = job_mod.run_one(settings, request["out_dir"], job)
    if record["status"] == "ok":
        return {"valid": True, "message": "", "record": record}
    if record["status"] == "bot_failed" and record["winner"] in ("B", "none"):
        message = ending.refusal_line("A", (record["stderr_tail"] or "").splitlines()) or record["win_condition"]
        return {"valid": False, "message": message, "record": record}
    if record["status"] == "timeout":
        limit = request["timeout_ms"] // 1000
        return {"valid": False, "message": f"the trial match against idle did not end within {limit} s",
                "record": record}
    tail = (record["stderr_tail"] or "").strip().splitlines()
    return {"valid": False, "message": (tail[-1] if tail else f"the trial match ended: {record['status']}"),
            "record": record}


def check_map(request):
    import maps
    try:
        board = maps.read_map(request["map"])
    except OSError as error:
        return {"problems": [f"cannot read the map: {error.strerror or error}"]}
    except (maps.MapFormatError, maps.TextFormatError, UnicodeDecodeError) as error:
        return {"problems": [str(error)]}
    return {"problems": maps.problems(board), "width": board.width, "height": board.height,
            "rows": board.rows, "cores": [{"team": c.team, "x": c.x, "y": c.y} for c in board.cores]}


def finals(request):
    """A round robin over the given bot folders with the tournament's own plan, pool and store."""
    settings = settings_for(dict(request, workers=request.get("workers", 1)))
    root = os.path.dirname(TOOLS)
    jobs = plan_mod.build_jobs(request["bots"], request["maps"], request["seeds"], root)
    out_dir = request["out_dir"]
    plan_mod.write_plan(out_dir, settings, jobs)
    db = os.path.join(out_dir, settings_mod.DB_FILE)
    with store_mod.Store(db) as s:
        pool.collect(out_dir, s, jobs)
        if request.get("retry_failed"):
            failed = {r["key"] for r in s.rows() if r["status"] in ratings.NOT_COUNTED}
            for j in jobs:
                if j["key"] in failed:
                    job_mod.forget_result(out_dir, j)
            s.forget(ratings.NOT_COUNTED)
        recorded = s.recorded_keys()
        todo = [j for j in jobs if j["key"] not in recorded]
        pool.run_local(settings, out_dir, todo, s, request.get("workers", 1), stream=sys.stderr)
        rows = s.rows()
    standings = ratings.standings(rows)
    ratings.write_json(standings, os.path.join(out_dir, "standings.json"))
    with open(os.path.join(out_dir, "standings.json"), encoding="utf-8") as f:
        return {"standings": json.load(f), "played": len(todo)}


def slurm_submit(request):
    """Writes a plan of the given matches in its own folder and submits it as a Slurm job array.

    Each batch has its own plan, so a task never looks its match up in a
    later batch's plan; the matches' folders (relative to the plan) are the
    arena's own, so each result lands next to its replay."""
    from tournament import slurm
    settings = settings_for(request)
    jobs = [dict(j, index=i) for i, j in enumerate(request["jobs"])]
    plan_mod.write_plan(request["out_dir"], settings, jobs)
    plan_path = os.path.join(request["out_dir"], plan_mod.PLAN_FILE)
    plan = plan_mod.read_plan(plan_path)
    tasks = {}
    tasks_path = os.path.join(request["out_dir"], TASKS_FILE)

    # The server records each match's task when this answer arrives; should
    # it stop before that, the file tells the next start which tasks are its.
    def accepted(array_id, keys):
        tasks.update((key, f"{array_id}_{n}") for n, key in enumerate(keys))
        with open(tasks_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(tasks, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tasks_path + ".tmp", tasks_path)

    try:
        ids = slurm.submit(plan_path, plan, [j["key"] for j in jobs], os.path.join(HERE, "job.py"),
                           request.get("sbatch_args", []), on_array=accepted)
    except slurm.SlurmError as e:
        return {"error": str(e), "tasks": tasks}
    return {"ids": ids, "tasks": tasks}


MODES = {"match": play, "validate": validate, "check_map": check_map, "finals": finals, "slurm_submit": slurm_submit}


def main():
    _die_with_parent()
    request = json.loads(sys.stdin.readline())
    mode = MODES.get(request.get("mode"))
    if mode is None:
        print(json.dumps({"error": f"unknown mode {request.get('mode')!r}"}))
        return 2
    if request.get("sandbox", True) and mode in (play, validate, finals, slurm_submit) and not sandbox.available():
        print(json.dumps({"error": "the match sandbox needs bubblewrap (apt-get install -y bubblewrap)"}))
        return 1
    answer = mode(request)
    print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
