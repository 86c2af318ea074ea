"""The settings every match process of a tournament is started with, and the names of the results.

The command line (./velim tournament, check, verify) and the arena's job
(arena_job.py) both build a match's settings here from the values they were
given: the wall-clock, CPU, memory and file limits, the sandbox, the engine
root, the Python that plays and the match script beside this module.
"""

import os
import sys

from tournament import plan as plan_mod
from tournament import sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
MATCH_SCRIPT = os.path.join(HERE, "match_job.py")
DB_FILE = "results.db"
DEFAULT_TIMEOUT_MS = 600_000
FILE_LIMIT_MB = 1024


def workers(values):
    if values.get("jobs") is not None and values["jobs"] < 1:
        raise plan_mod.PlanError("--jobs must be at least 1")
    return values.get("jobs") or len(os.sched_getaffinity(0))


def default_memory_mb(n_workers):
    # Address space, not resident memory: every unit's watchdog thread
    # reserves a full thread stack, so a match of 50 units per team reserves
    # about 1 GiB while it touches a fifth of that. 2 GiB at least, up to
    # 4 GiB when three quarters of the memory allow it for every match at once.
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1024 * 1024)
    return max(2048, min(4096, total * 3 // 4 // max(1, n_workers)))


def match_settings(values, engine_root, python):
    """The settings of a plan's matches from the given values (the keys of a config file), played by `python`
    with the engine in `engine_root`."""
    timeout_ms = values.get("timeout", DEFAULT_TIMEOUT_MS)
    if timeout_ms <= 0:
        raise plan_mod.PlanError("--timeout must be positive")
    n = workers(values) if values.get("executor", "local") == "local" else 1
    return {
        "engine_root": engine_root,
        "python": python,
        "python_roots": sandbox.python_roots(python, [sys.base_prefix, sys.prefix]),
        "match_script": MATCH_SCRIPT,
        "sandbox": values.get("sandbox", True),
        "site": values.get("site", False),
        "timeout_ms": timeout_ms,
        "turn_timeout_ms": values.get("turn_timeout", 0),
        "memory_mb": values.get("memory_mb") or default_memory_mb(n),
        # A little above the wall-clock limit, which ends a match first as a
        # timeout; CPU time is the backstop for a match whose runner is gone.
        "cpu_seconds": -(-timeout_ms * 11 // 10000) + 2,
        "file_mb": FILE_LIMIT_MB,
        "write_mb": values.get("write_mb") or sandbox.DEFAULT_WRITE_MB,
    }
