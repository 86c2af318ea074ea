"""./velim fuzz [SECONDS]: run every fuzz target under libFuzzer.

The targets are built with clang, libFuzzer, ASan and UBSan in build-fuzz/
and run at the same time, each for SECONDS. A target starts from its kept
inputs (tests/fuzz/<name>/seeds and regressions) and the corpus it grew in
earlier runs (build-fuzz/corpus/<name>). An input that makes a target fail is
written to tests/fuzz/<name>/regressions/, where ./velim test replays it from
then on: commit it together with the fix.
"""

import argparse
import os
import re
import subprocess
import sys
import time

from velim_cli import _builds, packages, paths

FUZZ_DIR = os.path.join(paths.ROOT, "build-fuzz")
KEPT_DIR = os.path.join(paths.ROOT, "tests", "fuzz")


def targets():
    """Every directory of tests/fuzz with a seeds/ folder is a target."""
    return sorted(name for name in os.listdir(KEPT_DIR)
                  if os.path.isdir(os.path.join(KEPT_DIR, name, "seeds")))


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim fuzz", description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", nargs="?", type=int, default=60, help="how long each target runs (default 60)")
    parser.add_argument("-t", "--target", action="append", choices=targets(),
                        help="run only this target (may be given more than once)")
    args = parser.parse_args(argv)
    if not packages.ensure("fuzz"):
        return 1
    names = args.target or targets()
    env = dict(os.environ, CXX="clang++-14")
    status = _builds.configure_and_build(
        FUZZ_DIR,
        {"VELIM_FUZZ": "ON", "VELIM_BUILD_TESTS": "OFF", "CMAKE_BUILD_TYPE": "RelWithDebInfo",
         "CMAKE_CXX_COMPILER": "clang++-14"},
        targets=["fuzz_" + name for name in names], env=env)
    if status != 0:
        return status

    runs = {name: start(name, args.seconds) for name in names}
    print(f"velim: fuzzing {', '.join(names)} for {args.seconds} s each", file=sys.stderr)
    failed = []
    print(f"{'target':<20} {'executions':>12} {'exec/s':>8} {'coverage':>9} {'features':>9} {'corpus':>7}  result")
    for name, (process, log_path, began) in runs.items():
        code = process.wait()
        elapsed = time.monotonic() - began
        stats = read_stats(log_path)
        result = "no finding" if code == 0 else f"FAILED (exit {code}), see {os.path.relpath(log_path, paths.ROOT)}"
        if code != 0:
            failed.append(name)
        executions = stats.get("executions", 0)
        rate = int(executions / elapsed) if elapsed > 0 else 0
        print(f"{name:<20} {executions:>12} {rate:>8} {stats.get('cov', '?'):>9} "
              f"{stats.get('ft', '?'):>9} {stats.get('corp', '?'):>7}  {result}")
    for name in failed:
        print(f"velim: the failing input of {name} is in tests/fuzz/{name}/regressions/; "
              "./velim test replays it", file=sys.stderr)
    return 1 if failed else 0


def start(name, seconds):
    kept = os.path.join(KEPT_DIR, name)
    corpus = os.path.join(FUZZ_DIR, "corpus", name)
    regressions = os.path.join(kept, "regressions")
    for d in (corpus, regressions):
        os.makedirs(d, exist_ok=True)
    log_path = os.path.join(FUZZ_DIR, "logs", name + ".log")
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    command = [os.path.join(FUZZ_DIR, "tests", "fuzz", "fuzz_" + name),
               f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=4096",
               "-print_final_stats=1", f"-artifact_prefix={regressions}/"]
    dictionary = os.path.join(kept, name + ".dict")
    if os.path.exists(dictionary):
        command.append(f"-dict={dictionary}")
    command += [corpus, os.path.join(kept, "seeds"), regressions]
    log = open(log_path, "w", encoding="utf-8")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=FUZZ_DIR)
    log.close()
    return process, log_path, time.monotonic()


def read_stats(log_path):
    """The last progress line ("#N ... cov: C ft: F corp: K/...") and the final
    execution count of a libFuzzer log."""
    stats = {}
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            progress = re.match(r"#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)", line)
            if progress:
                stats.update(executions=int(progress.group(1)), cov=int(progress.group(2)),
                             ft=int(progress.group(3)), corp=int(progress.group(4)))
            done = re.match(r"stat::number_of_executed_units:\s*(\d+)", line)
            if done:
                stats["executions"] = int(done.group(1))
    return stats
