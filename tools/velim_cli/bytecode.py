"""Compiles the bots a command is about to run, once, before the match.

Every unit of a match imports its bot again, each in a new interpreter.
Where Python writes no bytecode (PYTHONDONTWRITEBYTECODE, common in
containers) each of those imports would compile the bot from source; with
the bytecode in the bot's __pycache__ they read it instead, as the
tournament does for its matches. A later run finds the files still current
(same source time and size) and compiles nothing. A folder that cannot be
written to, or a file that does not compile, is left as it is: the engine's
own checks report a broken bot.
"""

import compileall
import os


def precompile_bots(*main_files):
    """Compiles every module of each bot's folder (the folder of its main file)."""
    for folder in sorted({os.path.dirname(os.path.abspath(main)) for main in main_files}):
        if os.path.isdir(folder):
            compileall.compile_dir(folder, quiet=2)
