"""Extra build directories beside build/: each is configured once with its
own CMake options and then built incrementally, like build/ itself.

Like the shell front door, a build is quiet: CMake's and ninja's output goes
to velim-build.log in the build directory and is shown only when the step
fails or with ./velim -v; one line says when something is being built."""

import os
import re
import subprocess
import sys

from velim_cli import paths

WORK = re.compile(rb"^\[\d+/\d+\] ")


def werror():
    return "ON" if os.environ.get("CI") == "true" else "OFF"


def verbose():
    return os.environ.get("VELIM_VERBOSE") == "1"


def configure_and_build(build_dir, options, targets=(), env=None, what="the build"):
    """Configures build_dir when it is new or its options changed, then builds
    the targets (all when none are named). Returns the exit status."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    wanted = dict(options, VELIM_WERROR=werror())
    first = not os.path.exists(os.path.join(build_dir, "build.ninja"))
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "velim-build.log")
    if first:
        say(f"building {what} in {os.path.relpath(build_dir, paths.ROOT)}/ for the first time")
    if first or not _cache_matches(cache, wanted):
        command = ["cmake", "-S", paths.ROOT, "-B", build_dir, "-G", "Ninja"]
        command += [f"-D{name}={value}" for name, value in wanted.items()]
        status = run_quietly(command, log, env)
        if status != 0:
            return status
    command = ["cmake", "--build", build_dir]
    for target in targets:
        command += ["--target", target]
    return run_quietly(command, log, env, None if first else f"rebuilding what changed in {what}")


def say(text):
    print(f"velim: {text}", file=sys.stderr, flush=True)


def run_quietly(command, log, env=None, on_work=None):
    """Runs a build step with its output in the log; prints on_work once when
    ninja starts real work, and the whole log when the step fails."""
    if verbose():
        return subprocess.call(command, stdout=sys.stderr, env=env)
    with open(log, "wb") as out:
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        for line in child.stdout:
            out.write(line)
            if on_work and WORK.match(line) and b"Re-checking globbed" not in line:
                say(on_work)
                on_work = None
        status = child.wait()
    if status != 0:
        with open(log, "rb") as f:
            sys.stderr.buffer.write(f.read())
        sys.stderr.flush()
        say(f"the build step failed (its output is above and in {log})")
    return status


def _cache_matches(cache, wanted):
    try:
        with open(cache, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    values = {}
    for line in lines:
        if "=" in line and ":" in line.split("=", 1)[0] and not line.startswith(("//", "#")):
            key, value = line.split("=", 1)
            values[key.split(":", 1)[0]] = value
    return all(values.get(name) == str(value) for name, value in wanted.items())
