"""Commands of the ./velim front door after the engine is built.

The shell script ./velim installs packages, configures and builds; it then
runs this file with Python 3.13 and the command line. Command NAME is the
module velim_cli/NAME.py that defines `main(argv) -> int`; the first line
of its docstring is "./velim NAME ...: " and the one line that ./velim
--help shows for it (the shell script reads the modules the same way).
"""

import importlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

HEADER = re.compile(r'^"""\./velim [a-z_-]*[^:\n]*: *(.*?)\.?$')


def _source(name):
    with open(os.path.join(HERE, name + ".py"), encoding="utf-8") as f:
        return f.read()


def commands():
    names = {f[:-3] for f in os.listdir(HERE) if f.endswith(".py") and not f.startswith("_") and f != "main.py"}
    return sorted(n for n in names if re.search(r"^def main\(", _source(n), re.MULTILINE))


def summary(name):
    """The one line of a command, from the first line of its module."""
    match = HEADER.match(_source(name).split("\n", 1)[0])
    return match.group(1) if match else ""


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
