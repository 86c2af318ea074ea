"""Submits a tournament plan to Slurm as job arrays, one array task per match.

The output directory, the plan, the engine root, the bots, the maps and
Python must be at the same paths on every node (a shared folder). Task N of
an array runs the job whose key is on line N of its list file, so a resubmission
lists only the matches still to play. A plan larger than the cluster's
MaxArraySize goes in as several arrays. List files hold job keys, so a plan
rewritten while tasks wait still gives each task its own match.
"""

import math
import os
import re
import shlex
import subprocess
import time

DEFAULT_MAX_ARRAY_SIZE = 1001


class SlurmError(Exception):
    pass


def max_array_size(env=None):
    try:
        out = subprocess.run(["scontrol", "show", "config"], env=env, capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return DEFAULT_MAX_ARRAY_SIZE
    m = re.search(r"^MaxArraySize\s*=\s*(\d+)", out, re.M)
    return int(m.group(1)) if m else DEFAULT_MAX_ARRAY_SIZE


def batch_script(python, job_script, plan_path, list_path):
    return ("#!/bin/bash\n"
            "# One match of a velim tournament per array task.\n"
            f"exec {shlex.quote(python)} {shlex.quote(job_script)} {shlex.quote(plan_path)} "
            f"--list {shlex.quote(list_path)} --task \"$SLURM_ARRAY_TASK_ID\"\n")


def submit(plan_path, plan, keys, job_script, sbatch_args=(), env=None, on_array=None):
    """Submits the jobs of the given keys; returns the Slurm job ids of the arrays.

    on_array(job_id, keys), when given, is called as soon as each array is
    accepted, with the keys of its tasks in task order (task N runs keys[N])."""
    if not keys:
        return []
    out_dir = plan["out_dir"]
    settings = plan["settings"]
    folder = os.path.join(out_dir, "slurm")
    os.makedirs(folder, exist_ok=True)
    chunk = max(1, max_array_size(env) - 1)
    # Slurm's own limit a little above the match's wall-clock limit, in minutes.
    minutes = max(1, math.ceil(settings["timeout_ms"] / 1000.0 * 1.2 / 60.0) + 1)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    ids = []
    for n, first in enumerate(range(0, len(keys), chunk)):
        part = keys[first:first + chunk]
        list_path = os.path.join(folder, f"{stamp}-{n}.list")
        with open(list_path, "w", encoding="utf-8") as f:
            f.write("".join(f"{k}\n" for k in part))
        script_path = os.path.join(folder, f"{stamp}-{n}.sh")
        with open(script_path, "w", encoding="utf-8") as f:
            f.write(batch_script(settings["python"], job_script, plan_path, list_path))
        command = ["sbatch", "--parsable", f"--array=0-{len(part) - 1}", "--job-name=velim-tournament",
                   "--ntasks=1", "--cpus-per-task=1", f"--time={minutes}", f"--chdir={out_dir}",
                   f"--output={folder}/%A_%a.out", *sbatch_args, script_path]
        r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise SlurmError(f"sbatch failed ({r.returncode}): {r.stderr.strip()}")
        ids.append(r.stdout.strip().split(";")[0])
        if on_array is not None:
            on_array(ids[-1], part)
    return ids


def wait(ids, env=None, poll_seconds=2.0, timeout=None):
    """Waits until no task of the given arrays is pending or running."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        r = subprocess.run(["squeue", "-h", "-o", "%i", "-j", ",".join(ids)], env=env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode == 0 and not r.stdout.strip():
            return
        if r.returncode != 0 and "Invalid job id" in r.stderr:
            return  # all of them finished long enough ago to be purged
        if deadline is not None and time.monotonic() > deadline:
            raise SlurmError(f"Slurm jobs {','.join(ids)} still running after {timeout} s")
        time.sleep(poll_seconds)
