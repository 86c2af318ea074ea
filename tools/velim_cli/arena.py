"""./velim arena: the competition server and its admin commands.

  ./velim arena serve [--data DIR] [--host 127.0.0.1] [--port 8000] [--workers N]
                      [--database URL] [--executor local|slurm]
                      [--turn-timeout MS] [--match-timeout MS]
                      [--url PUBLIC_URL] [--trust-proxy PROXY_ADDRESSES]
  ./velim arena [--data DIR] [--database URL] add-team NAME | reset-token NAME |
                add-map FILE | retire-map NAME | pause | resume | phase PHASE |
                backup DEST | recompute | admin-link
  ./velim arena --setup     only install what the arena and its tests need

Only serve creates an arena (DATA/arena.json, with the address it serves
at: --url behind a proxy); the other commands work on one that exists and
print links on that address. admin-link replaces a lost admin sign-in link.

Every match, a validation's trial match included, has a turn limit
(--turn-timeout, default 200 ms a unit's turn) and a wall clock
(--match-timeout, default 600000 ms; a validation has at most 50 s).

Installs Node, npm, the sandbox and the arena's npm packages
(arena/package-lock.json) when missing, then runs arena/cli.js with Node.
"""

import os
import subprocess
import sys

from velim_cli import packages, paths

ARENA_DIR = os.path.join(paths.ROOT, "arena")
NATIVE_MODULE = os.path.join(ARENA_DIR, "node_modules", "better-sqlite3", "build", "Release", "better_sqlite3.node")


def _npm_packages_current():
    # npm ci leaves its own copy of the lock file in node_modules; an older
    # one means package-lock.json changed since.
    installed = os.path.join(ARENA_DIR, "node_modules", ".package-lock.json")
    try:
        return (os.path.getmtime(installed) >= os.path.getmtime(os.path.join(ARENA_DIR, "package-lock.json"))
                and os.path.exists(NATIVE_MODULE))
    except OSError:
        return False


def ensure_arena_packages(for_tests=False):
    groups = ("arena", "tournament", "browser") if for_tests else ("arena", "tournament")
    if _npm_packages_current() and not any(packages.missing(g) for g in groups):
        return True
    if not packages.ensure(*groups):
        return False
    if _npm_packages_current():
        return True
    print("velim: installing the arena's npm packages (npm ci; better-sqlite3 compiles, about three minutes)",
          file=sys.stderr)
    # better-sqlite3 builds against the installed Node's own headers: nothing
    # is downloaded but the npm packages (its installer reads "build from
    # source" under its own name, which npm does not warn about). Its
    # install script is allowed in package.json (allowScripts); the
    # compiler's output shows only if the build fails.
    env = dict(os.environ, npm_config_nodedir="/usr", **{"prebuild-install_buildFromSource": "true"})
    done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=ARENA_DIR, stdout=sys.stderr, env=env)
    return done.returncode == 0 and os.path.exists(NATIVE_MODULE)


def main(argv):
    if argv[:1] in (["-h"], ["--help"]) or not argv:
        print(__doc__)
        return 0 if argv else 2
    if not ensure_arena_packages(for_tests=argv == ["--setup"]):
        print("velim arena: the arena's packages could not be installed", file=sys.stderr)
        return 1
    if argv == ["--setup"]:
        return 0
    env = dict(os.environ, VELIM_ROOT=paths.ROOT, VELIM_BUILD_DIR=paths.BUILD_DIR, VELIM_PYTHON_EXECUTABLE=paths.PYTHON)
    # Node takes this process's place: the pid a supervisor started is the
    # server's own, and its SIGTERM (or Ctrl-C) stops the whole server.
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("node", ["node", os.path.join(ARENA_DIR, "cli.js"), *argv], env)
