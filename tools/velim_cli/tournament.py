"""./velim tournament: many matches on all cores, sandboxed, resumable, ranked.

  ./velim tournament --bots A B C --maps default open --seeds 1 2 3 --out DIR
  ./velim tournament --config tournament.ini
  ./velim tournament --standings DIR/results.db
  ./velim tournament --plan ...            write DIR/plan.json only
  ./velim tournament --run-job N --out DIR play job N of DIR/plan.json
  ./velim tournament --executor slurm ...  submit the plan as a Slurm job array
  ./velim tournament --collect --out DIR   record the result files under DIR
  ./velim tournament --bot PATH --against BOT... [--maps ...] [--seeds ...] [--out DIR]
                                           a gauntlet: the bot against each of the others, on every
                                           map and seed, as both teams, with a table per opponent
                                           (default: every bundled map, seed 1, out gauntlets/<bot>),
                                           then every lost and drawn match with its replay (--json: as JSON)

--maps takes bundled names, map files and text maps (as ./velim play --map does); a map that cannot be read
or played is refused before any match. --seeds defaults to 1.
"""

import argparse
import json
import os
import signal
import sys

from velim_cli import paths

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))

from tournament import config as config_mod  # noqa: E402
from tournament import gauntlet  # noqa: E402
from tournament import job as job_mod  # noqa: E402
from tournament import plan as plan_mod  # noqa: E402
from tournament import pool, ratings, sandbox, slurm, store as store_mod  # noqa: E402
from tournament import settings as settings_mod  # noqa: E402
from tournament.settings import DB_FILE, DEFAULT_TIMEOUT_MS, workers  # noqa: E402

DEFAULT_SEEDS = [1]  # of a round robin and of a gauntlet alike


def parse(argv):
    p = argparse.ArgumentParser(prog="./velim tournament", description="Play and rank many matches.",
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--config", help="settings from a JSON or INI file (command-line options win)")
    p.add_argument("--bots", nargs="+", help="bot folders, main files or bundled names ('all': every bundled bot)")
    p.add_argument("--bot", metavar="PATH", help="the bot of a gauntlet (with --against)")
    p.add_argument("--against", nargs="+", metavar="BOT",
                   help="the gauntlet's opponents: folders, main files or bundled names ('all': every bundled bot)")
    p.add_argument("--maps", nargs="+", help="map files or bundled names ('all': every bundled map)")
    p.add_argument("--seeds", nargs="+", type=int, help="match seeds (default: 1)")
    p.add_argument("--out", help="output directory: results.db, plan.json, replays")
    p.add_argument("--jobs", type=int, help="matches at once (default: one per core)")
    p.add_argument("--timeout", type=int, help=f"wall-clock limit of one match in ms (default {DEFAULT_TIMEOUT_MS})")
    p.add_argument("--turn-timeout", type=int, help="per-turn limit given to the engine in ms (default 0: none)")
    p.add_argument("--memory-mb", type=int, help="address-space limit of one match in MiB")
    p.add_argument("--write-mb", type=int,
                   help=f"what one sandboxed match may write in all, in MiB (default {sandbox.DEFAULT_WRITE_MB})")
    p.add_argument("--no-sandbox", action="store_true", help="run matches unconfined (trusted bots only)")
    p.add_argument("--site", action="store_true",
                   help="keep Python's site module in the match process and its bot interpreters "
                        "(site-packages importable; about 9 ms more per unit)")
    p.add_argument("--engine-root", help="engine root to play with (default: the build's)")
    p.add_argument("--executor", choices=("local", "slurm"), help="where matches run (default local)")
    p.add_argument("--sbatch-arg", action="append", default=[], help="extra argument for sbatch (repeatable)")
    p.add_argument("--wait", action="store_true", help="with --executor slurm: wait, then collect and rank")
    p.add_argument("--json", action="store_true",
                   help="with --bot: print the gauntlet's table (and its lost and drawn matches) as JSON")
    p.add_argument("--retry-failed", action="store_true",
                   help="play again the matches recorded as engine error, timeout or crash")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--plan", action="store_true", help="only write the job list DIR/plan.json")
    mode.add_argument("--run-job", type=int, metavar="INDEX", help="play one job of DIR/plan.json")
    mode.add_argument("--collect", action="store_true", help="record the result files under DIR")
    mode.add_argument("--standings", metavar="DB", help="print the standings of a results database")
    return p, p.parse_args(argv)


def merged(args):
    """Command-line options over the config file's settings."""
    values = config_mod.load(args.config) if args.config else {}
    for key, given in (("bots", args.bots), ("maps", args.maps), ("seeds", args.seeds), ("out", args.out),
                       ("jobs", args.jobs), ("timeout", args.timeout), ("turn_timeout", args.turn_timeout),
                       ("memory_mb", args.memory_mb), ("write_mb", args.write_mb), ("executor", args.executor)):
        if given is not None:
            values[key] = given
    if args.no_sandbox:
        values["sandbox"] = False
    if args.site:
        values["site"] = True
    return values


def match_settings(values, engine_root):
    return settings_mod.match_settings(values, engine_root, paths.PYTHON)


def print_standings(db_path, out=sys.stdout):
    with store_mod.Store(db_path, write=False) as s:
        rows = s.rows()
    st = ratings.standings(rows)
    folder = os.path.dirname(os.path.abspath(db_path))
    ratings.write_csv(st, os.path.join(folder, "standings.csv"), os.path.join(folder, "standings_maps.csv"))
    ratings.write_json(st, os.path.join(folder, "standings.json"))
    print(ratings.format_table(st), file=out)
    print(ratings.format_not_counted(rows), file=out, end="")
    return st


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def need(values, *keys):
    missing = [k for k in keys if not values.get(k)]
    if missing:
        raise plan_mod.PlanError("missing " + ", ".join("--" + k for k in missing))


def main(argv):
    parser, args = parse(argv)
    try:
        if args.standings:
            print_standings(args.standings)
            return 0
        values = merged(args)
        if args.json and not (args.bot or args.against):
            raise plan_mod.PlanError("--json prints a gauntlet's table: give --bot and --against")
        if args.bot or args.against:
            return run_gauntlet(args, values)
        need(values, "out")
        out_dir = os.path.abspath(values["out"])
        db_path = os.path.join(out_dir, DB_FILE)
        plan_path = os.path.join(out_dir, plan_mod.PLAN_FILE)
        if args.run_job is not None:
            plan = plan_mod.read_plan(plan_path)
            record = job_mod.run_one(plan["settings"], plan["out_dir"], plan["jobs"][args.run_job])
            print(f"{record['key']}: {record['status']} winner={record['winner']} ({record['wall_time']} s)")
            return 0
        if args.collect:
            plan = plan_mod.read_plan(plan_path) if os.path.exists(plan_path) else None
            with store_mod.Store(db_path) as s:
                count = pool.collect(out_dir, s, plan["jobs"] if plan else None)
            print(f"collected {count} new results into {db_path}")
            print_standings(db_path)
            return 0
        need(values, "bots", "maps")
        jobs = plan_mod.build_jobs(values["bots"], values["maps"], values.get("seeds") or DEFAULT_SEEDS, paths.ROOT)
        return play_jobs(args, values, jobs, out_dir, db_path, plan_path)
    except (plan_mod.PlanError, config_mod.ConfigError, store_mod.StoreBusy, slurm.SlurmError,
            FileNotFoundError) as e:
        print(f"velim tournament: {e}", file=sys.stderr)
        return 1
    except (store_mod.StoreError, OSError) as e:
        print(f"velim tournament: stopped: {_what_failed(e)}", file=sys.stderr)
        return 1


def run_gauntlet(args, values):
    """--bot and --against: the jobs of a gauntlet, played as any others, then its table."""
    if not (args.bot and args.against):
        raise plan_mod.PlanError("a gauntlet needs both --bot and --against")
    if args.bots or args.run_job is not None or args.collect:
        raise plan_mod.PlanError("--bot and --against make a gauntlet; leave out --bots, --run-job and --collect")
    jobs = gauntlet.build_jobs(args.bot, args.against, values.get("maps") or ["all"],
                               values.get("seeds") or DEFAULT_SEEDS, paths.ROOT)
    bot = jobs[0]["bot_a"]
    out_dir = os.path.abspath(values.get("out") or os.path.join("gauntlets", bot))
    values["out"] = out_dir
    db_path = os.path.join(out_dir, DB_FILE)
    code = play_jobs(args, values, jobs, out_dir, db_path, os.path.join(out_dir, plan_mod.PLAN_FILE),
                     standings=lambda: print_gauntlet(bot, jobs, db_path, out_dir, as_json=args.json))
    return code


def print_gauntlet(bot, jobs, db_path, out_dir, out=sys.stdout, as_json=False):
    opponents = []
    for j in jobs:
        other = j["bot_b"] if j["bot_a"] == bot else j["bot_a"]
        if other not in opponents:
            opponents.append(other)
    keys = {j["key"] for j in jobs}
    with store_mod.Store(db_path, write=False) as s:
        rows = [r for r in s.rows() if r["key"] in keys]
    lines = gauntlet.table(bot, opponents, rows, out_dir)
    if as_json:
        print(json.dumps({"bot": bot, "opponents": lines}, indent=1), file=out)
    else:
        print(gauntlet.format_table(bot, lines), file=out)
    return lines


def play_jobs(args, values, jobs, out_dir, db_path, plan_path, standings=None):
    """Plans, plays (here or on Slurm) and records the jobs, then prints the standings."""
    standings = standings or (lambda: print_standings(db_path))
    try:
        engine_root = os.path.abspath(args.engine_root or paths.ENGINE_ROOT)
        settings = match_settings(values, engine_root)
        if settings["sandbox"] and not sandbox.available():
            print("velim tournament: the sandbox needs bubblewrap: apt-get install -y bubblewrap "
                  "(or --no-sandbox for trusted bots)", file=sys.stderr)
            return 1
        plan_mod.prepare_maps(jobs, out_dir)
        plan_mod.write_plan(out_dir, settings, jobs)
        with store_mod.Store(db_path) as s:
            pool.collect(out_dir, s, jobs)
            if args.retry_failed:
                retry = {r["key"] for r in s.rows() if r["status"] in ratings.NOT_COUNTED}
                for j in jobs:
                    if j["key"] in retry:
                        job_mod.forget_result(out_dir, j)
                s.forget(ratings.NOT_COUNTED)
            recorded = s.recorded_keys()
            todo = [j for j in jobs if j["key"] not in recorded]
            print(f"{len(jobs)} matches, {len(jobs) - len(todo)} already recorded, {len(todo)} to play",
                  file=sys.stderr)
            if args.plan:
                print(f"plan: {plan_path}; play job N with: {settings['python']} "
                      f"{os.path.join(paths.ROOT, 'tools', 'tournament', 'job.py')} {plan_path} N")
                return 0
            if values.get("executor", "local") == "slurm":
                s.close()
                return run_slurm(args, plan_path, todo, db_path, standings)
            if settings["sandbox"]:
                problem = sandbox.check(settings)
                if problem:
                    print(f"velim tournament: the sandbox does not work here: {problem}", file=sys.stderr)
                    return 1
            signal.signal(signal.SIGTERM, _interrupt)  # a batch system's stop is an interrupt
            try:
                pool.run_local(settings, out_dir, todo, s, workers(values))
            except KeyboardInterrupt:
                print("velim tournament: interrupted; the matches still running were not recorded, "
                      "run the same command again to resume", file=sys.stderr)
                return 130
        standings()
        return 0
    except (plan_mod.PlanError, config_mod.ConfigError, store_mod.StoreBusy, slurm.SlurmError,
            FileNotFoundError) as e:
        print(f"velim tournament: {e}", file=sys.stderr)
        return 1
    except (store_mod.StoreError, OSError) as e:
        # A full disk under --out, or a folder that cannot be written: every
        # match recorded before stays recorded, and the others are played by
        # the same command once there is room.
        print(f"velim tournament: stopped: {_what_failed(e, out_dir)}; the matches recorded so far are kept, "
              "run the same command again to resume", file=sys.stderr)
        return 1


def _what_failed(error, out_dir=None):
    if isinstance(error, OSError):
        if error.filename:
            return f"{error.filename} could not be written: {error.strerror or error}"
        if out_dir:
            return f"a file under {out_dir} could not be written: {error.strerror or error}"
    return str(error)


def run_slurm(args, plan_path, todo, db_path, standings):
    plan = plan_mod.read_plan(plan_path)
    job_script = os.path.join(paths.ROOT, "tools", "tournament", "job.py")
    ids = slurm.submit(plan_path, plan, [j["key"] for j in todo], job_script, args.sbatch_arg)
    if not ids:
        print("nothing to submit: every match is recorded")
    else:
        print(f"submitted {len(todo)} matches as Slurm job array {', '.join(ids)}")
    if not args.wait:
        if ids:
            print(f"when they are done: ./velim tournament --collect --out {plan['out_dir']}")
        return 0
    slurm.wait(ids)
    with store_mod.Store(db_path) as s:
        count = pool.collect(plan["out_dir"], s, plan["jobs"])
    print(f"collected {count} new results into {db_path}")
    standings()
    return 0
