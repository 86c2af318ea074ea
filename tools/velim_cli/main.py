"""Commands of the ./velim front door after the engine is built.

The shell script ./velim installs packages, configures and builds; it then
runs this file with Python 3.13 and the command line. Command NAME is the
module velim_cli/NAME.py, which defines `main(argv) -> int`.
"""

import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

NOT_COMMANDS = {"main", "paths", "packages", "profile"}


def commands():
    names = {f[:-3] for f in os.listdir(HERE) if f.endswith(".py") and not f.startswith("_")}
    return sorted(names - NOT_COMMANDS)


def main(argv):
    known = commands()
    if not argv or argv[0] not in known:
        given = argv[0] if argv else ""
        print(f"velim: unknown command {given!r}; commands: {', '.join(['build'] + known)}", file=sys.stderr)
        return 2
    module = importlib.import_module("velim_cli." + argv[0])
    return module.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
