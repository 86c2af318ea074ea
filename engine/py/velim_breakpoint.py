"""breakpoint() of a bot under ./velim play --debug: pdb on the terminal.

./velim play --debug names set_trace in PYTHONBREAKPOINT. It lives in the
engine's folder because a bot interpreter imports from nowhere else but its
bot's checked snapshot and the Python installation.
"""

import sys


def set_trace(*args, **kwargs):
    import pdb
    try:
        stdin, stdout = open("/dev/tty", "r"), open("/dev/tty", "w")
    except OSError:
        stdin, stdout = sys.__stdin__, sys.__stderr__
    stdout.write("\nvelim: breakpoint in the bot; 'continue' plays on\n")
    stdout.flush()
    pdb.Pdb(stdin=stdin, stdout=stdout).set_trace(sys._getframe(1))
