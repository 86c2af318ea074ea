"""Compiles the bots a command is about to run, once, before the match.

Every unit of a match imports its bot again, each in a new interpreter.
Where Python writes no bytecode (PYTHONDONTWRITEBYTECODE, common in
containers) each of those imports would compile the bot from source; with
the bytecode in the bot's __pycache__ they read it instead, as the
tournament does for its matches. A later run finds the files still current
(same source time and size) and compiles nothing. A folder that cannot be
written to, or a file that does not compile, is left as it is: the engine's
own checks report a broken bot. Bots are hostile code, so this is the
tournament's precompiler: plain files of a bounded size only, compiled in a
process with its own memory and time limit.
"""

import os
import sys

from velim_cli import paths

sys.path.insert(0, os.path.join(paths.ROOT, "tools"))
from tournament import plan  # noqa: E402


def precompile_bots(*main_files):
    """Compiles every module of each bot's folder (the folder of its main file)."""
    # This very interpreter compiles them (bytecode is per Python version, not
    # per build): the engine's Python may be a wrapper that preloads a runtime
    # the compile process's memory limit leaves no room for.
    plan.precompile_folders(sys.executable, {os.path.dirname(os.path.abspath(main)) for main in main_files})
