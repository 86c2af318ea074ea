"""Installs the Debian packages a command needs, group by group.

A group is a file tools/packages/<group>.txt of lines "<check> <package>";
the package is missing when the check (a command on PATH, or an absolute
path) fails. The shell front door installs the "core" group the same way
before anything is built.
"""

import os
import shutil
import subprocess
import sys

from velim_cli import paths


def missing(group):
    result = []
    with open(os.path.join(paths.ROOT, "tools", "packages", group + ".txt"), encoding="utf-8") as f:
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
    needed = [p for g in groups for p in missing(g)]
    if not needed:
        return True
    if os.geteuid() != 0:
        print(f"velim: missing Debian packages: {' '.join(needed)}", file=sys.stderr)
        print(f"velim: run: sudo apt-get install -y {' '.join(needed)}", file=sys.stderr)
        return False
    print(f"velim: installing {' '.join(needed)}", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env, stdout=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *needed],
                   check=True, env=env, stdout=sys.stderr)
    return True
