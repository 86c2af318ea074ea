"""./velim play --debug: breakpoint() in a bot opens pdb on the terminal.

In a normal match the engine's process has no standard input (a bot must not
wait on the keyboard), and a bot's `sys.stdout` is the buffer that becomes
its turn's log, so pdb would read an end of file at once, quit, and the
BdbQuit it raises would cost the unit. With --debug the match's process keeps
the terminal as its standard input, and every unit interpreter's
breakpoint() goes to the hook below (PYTHONBREAKPOINT), which talks to the
terminal itself: /dev/tty when the process has one, else its own standard
input and error. The match plays on after `continue`.
"""

import os

HOOK_MODULE = "velim_breakpoint"
HOOK = '''"""breakpoint() of a bot under ./velim play --debug: pdb on the terminal."""
import sys


def set_trace(*args, **kwargs):
    import pdb
    try:
        stdin, stdout = open("/dev/tty", "r"), open("/dev/tty", "w")
    except OSError:
        stdin, stdout = sys.__stdin__, sys.__stderr__
    stdout.write("\\nvelim: breakpoint in the bot; 'continue' plays on\\n")
    stdout.flush()
    pdb.Pdb(stdin=stdin, stdout=stdout).set_trace(sys._getframe(1))
'''


def child_settings(scratch, env):
    """Points breakpoint() in the match's process at the hook (changes `env`)."""
    folder = os.path.join(scratch, "debug")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, HOOK_MODULE + ".py"), "w", encoding="utf-8") as f:
        f.write(HOOK)
    env["PYTHONBREAKPOINT"] = HOOK_MODULE + ".set_trace"
    env["PYTHONPATH"] = os.pathsep.join(p for p in (folder, env.get("PYTHONPATH")) if p)
    return env
