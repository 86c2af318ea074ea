"""Extra build directories beside build/: each is configured once with its
own CMake options and then built incrementally, like build/ itself."""

import os
import subprocess
import sys

from velim_cli import paths


def werror():
    return "ON" if os.environ.get("CI") == "true" else "OFF"


def configure_and_build(build_dir, options, targets=(), env=None):
    """Configures build_dir when it is new or its options changed, then builds
    the targets (all when none are named). Returns the exit status."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    wanted = dict(options, VELIM_WERROR=werror())
    if not os.path.exists(os.path.join(build_dir, "build.ninja")) or not _cache_matches(cache, wanted):
        command = ["cmake", "-S", paths.ROOT, "-B", build_dir, "-G", "Ninja"]
        command += [f"-D{name}={value}" for name, value in wanted.items()]
        status = subprocess.call(command, stdout=sys.stderr, env=env)
        if status != 0:
            return status
    command = ["cmake", "--build", build_dir]
    for target in targets:
        command += ["--target", target]
    return subprocess.call(command, stdout=sys.stderr, env=env)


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
