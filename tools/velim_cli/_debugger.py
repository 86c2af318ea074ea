"""./velim play --debug: breakpoint() in a bot opens pdb on the terminal.

In a normal match the engine's process has no standard input (a bot must not
wait on the keyboard), and a bot's `sys.stdout` is the buffer that becomes
its turn's log, so pdb would read an end of file at once, quit, and the
BdbQuit it raises would cost the unit. With --debug the match's process keeps
the terminal as its standard input, and every unit interpreter's
breakpoint() goes to the hook (PYTHONBREAKPOINT), which talks to the
terminal itself: /dev/tty when the process has one, else its own standard
input and error. The match plays on after `continue`. The hook is a module of
the engine root (engine/py/velim_breakpoint.py): bot interpreters import only
from their bot's checked snapshot, the Python installation and the engine.
"""

import os

HOOK = "velim_breakpoint.set_trace"  # engine/py/velim_breakpoint.py, in the engine root's py folder


def child_settings(env):
    """Points breakpoint() in the match's process at the hook, and lets pdb
    know the terminal (changes `env`, the child's clean environment)."""
    env["PYTHONBREAKPOINT"] = HOOK
    if "TERM" in os.environ:
        env["TERM"] = os.environ["TERM"]
    return env
