"""Commands of the ./velim front door after the engine is built.

The shell script ./velim installs packages, configures and builds; it then
runs this file with Python 3.13 and the command line. Each command is a
module of this package with a `main(argv) -> int`.
"""

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

COMMANDS = {
    "test": "velim_cli.test",
    "play": "velim_cli.play",
}


def main(argv):
    if not argv or argv[0] not in COMMANDS:
        known = ", ".join(["build"] + sorted(COMMANDS))
        print(f"velim: unknown command {argv[0] if argv else ''!r}; commands: {known}", file=sys.stderr)
        return 2
    module = importlib.import_module(COMMANDS[argv[0]])
    return module.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
