"""Installs the Debian packages a command needs, group by group.

A group is a file tools/packages/<group>.txt of lines "<check> <package>";
the package is missing when the check (a command on PATH, or an absolute
path) fails. The installing itself is tools/packages/install, which the
shell front door runs for the "core" group before anything is built: it
takes one lock around apt, so that installs started at the same moment take
turns, and installs only what is still missing once it holds the lock.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

from velim_cli import paths

INSTALL = os.path.join(paths.ROOT, "tools", "packages", "install")


def lock_path():
    return os.environ.get("VELIM_PACKAGES_LOCK") or "/run/lock/velim-packages.lock"


@contextlib.contextmanager
def install_lock():
    """Holds the lock that tools/packages/install takes around apt, for
    installs of other kinds (npm) that must not run twice at once either."""
    path = lock_path()
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        f = open(path, "ab")
    except OSError:             # not root: a lock of this user's own
        f = open(os.path.join(tempfile.gettempdir(), f"velim-packages-{os.getuid()}.lock"), "ab")
    with f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def run_logged(command, **kwargs):
    """Runs an install step with its output kept back, shown only when it
    fails or with ./velim -v. True when it succeeded."""
    if os.environ.get("VELIM_VERBOSE") == "1":
        return subprocess.run(command, stdout=sys.stderr, **kwargs).returncode == 0
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        sys.stderr.buffer.write(done.stdout)
        sys.stderr.flush()
    return done.returncode == 0


def groups_dir():
    return os.environ.get("VELIM_PACKAGES_DIR") or os.path.join(paths.ROOT, "tools", "packages")


def missing(group):
    result = []
    with open(os.path.join(groups_dir(), group + ".txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            check, package = fields[0], fields[1]
            present = os.path.exists(check) if check.startswith("/") else shutil.which(check) is not None
            if not present:
                result.append(package)
    return result


def ensure(*groups):
    """Installs what the groups need, or explains how and returns False."""
    if not any(missing(g) for g in groups):
        return True
    return subprocess.call(["bash", INSTALL, *groups]) == 0
