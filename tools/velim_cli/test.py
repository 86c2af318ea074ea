"""./velim test: run every test of the project through ctest.

With --sanitize the engine, the game core and every test are built again
with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/ and
run from there. The C++ tests run as they are, leak checks included, except for memory
that CPython itself allocated in the tests that embed it (CPython does not
free everything when it finalizes). The
Python suites run under a Python 3.13 that loads the sanitizer runtime first
(LD_PRELOAD), so the sanitized extension module is checked inside CPython
too; leak reports are off for them because CPython keeps some memory until
the process ends. The tournament tests are left out there: the tournament
runner caps each match's address space (RLIMIT_AS), which the sanitizer's
shadow memory cannot fit in, and they drive the engine only as a whole
match, which the engine's own suites already do under the sanitizers.
The arena tests that play matches (they go through the same runner) are
left out for the same reason; its store, parts and units are run.

Tests that need Debian packages say so with a label "needs:<group>"
(tests/CMakeLists.txt, velim_test_needs). Every group the selected tests
need is installed before ctest starts them side by side: two tests that
installed packages at the same moment would fight over apt's lock.
"""

import argparse
import json
import os
import stat
import subprocess
import sys

from velim_cli import _builds, packages, paths

SANITIZE_DIR = os.path.join(paths.ROOT, "build-sanitize")
# Suites whose matches run under the tournament runner's address-space cap.
NOT_SANITIZED = "^tournament_|^arena_(server|crash|browser|slurm|cluster)$"
# Suites that check how long the engine takes to enforce its deadlines.
TIMED = "^runner_deadlines$"


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim test", description="Run every C++ and Python test.")
    parser.add_argument("-R", "--regex", help="only tests whose name matches this regular expression")
    parser.add_argument("-j", "--jobs", type=int, default=os.process_cpu_count() or 2,
                        help="tests run at once (default: the processors this process may use)")
    parser.add_argument("--sanitize", action="store_true",
                        help="build with ASan+UBSan in build-sanitize/ and run the tests from there")
    args = parser.parse_args(argv)
    build_dir = paths.BUILD_DIR
    env = None
    if args.sanitize:
        build_dir = SANITIZE_DIR
        status = build_sanitized()
        if status != 0:
            return status
        env = dict(os.environ, LSAN_OPTIONS=f"suppressions={write_leak_suppressions()}:print_suppressions=0")
    command = ["ctest", "--test-dir", build_dir, "--output-on-failure", "--no-label-summary", "-j", str(args.jobs)]
    if args.regex:
        command += ["-R", args.regex]
    if args.sanitize:
        command += ["-E", NOT_SANITIZED]
    if not install_needed(needed_groups(command[:3] + command[7:])):
        print("velim test: the packages the tests need could not be installed", file=sys.stderr)
        return 1
    if not args.sanitize:
        return subprocess.call(command)
    if args.regex:
        return subprocess.call(command, env=env)
    # Sanitized code runs several times slower, so the suites that time the
    # engine's deadlines run on their own after the others instead of
    # competing with them for the processors.
    status = subprocess.call(command[:-1] + [f"{NOT_SANITIZED}|{TIMED}"], env=env)
    timed = ["ctest", "--test-dir", build_dir, "--output-on-failure", "-R", TIMED]
    return subprocess.call(timed, env=env) or status


def needed_groups(selection):
    """The package groups that the tests ctest would run with this selection
    (["ctest", "--test-dir", DIR, "-R", ...]) declare, fixtures included."""
    listed = subprocess.run(selection + ["--show-only=json-v1"], capture_output=True, text=True, check=True)
    groups = set()
    for test in json.loads(listed.stdout).get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                groups |= {label[len("needs:"):] for label in prop["value"] if label.startswith("needs:")}
    return sorted(groups)


def install_needed(groups):
    """Installs the groups; the viewer's group includes its npm packages."""
    if not groups:
        return True
    if "viewer" in groups:
        from velim_cli import view
        if not view.ensure_viewer_packages(for_tests="browser" in groups):
            return False
    return packages.ensure(*groups)


def write_leak_suppressions():
    path = os.path.join(SANITIZE_DIR, "lsan.supp")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Memory CPython allocated and keeps until the process ends.\nleak:libpython3.13\n")
    return path


def sanitizer_runtime():
    """The shared ASan runtime of the C++ compiler the build uses (g++)."""
    out = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True, check=True)
    return os.path.realpath(out.stdout.strip())


def build_sanitized():
    os.makedirs(SANITIZE_DIR, exist_ok=True)
    wrapper = os.path.join(SANITIZE_DIR, "python3.13")
    text = f"""#!/bin/sh
# Python 3.13 for the sanitized build: the ASan runtime must be the first
# library of the process for the sanitized engine module to load. Objects go
# through malloc so that ASan sees them; leak reports are off (see test.py).
export LD_PRELOAD="{sanitizer_runtime()}${{LD_PRELOAD:+:$LD_PRELOAD}}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export VELIM_SANITIZED=1
exec "{paths.PYTHON}" "$@"
"""
    old = None
    if os.path.exists(wrapper):
        with open(wrapper, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    env = dict(os.environ, VELIM_PYTHON=wrapper)
    return _builds.configure_and_build(
        SANITIZE_DIR, {"VELIM_SANITIZE": "ON", "CMAKE_BUILD_TYPE": "Debug"}, env=env,
        what="the sanitized engine and tests")
