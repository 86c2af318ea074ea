"""./velim play --debug: breakpoint() in a bot opens pdb on the terminal (a
pseudo-terminal here), and the match plays on after `continue`."""

import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
MAIN = os.path.join(SOURCE, "tools", "velim_cli", "main.py")

BOT = """
class Player:
    def run(self, c):
        if c.get_current_round() == 1 and c.get_entity_type().value == "core":
            marker = "inside"
            breakpoint()
            print("after the debugger", marker)
        if c.get_current_round() == 2:
            c.resign("done")
"""


def environment():
    return dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)


class Terminal:
    """A command on a pseudo-terminal of its own (its controlling terminal)."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, environment())
            finally:
                os._exit(127)
        self.seen = b""

    def read_until(self, text, seconds=120):
        end = time.monotonic() + seconds
        while text.encode() not in self.seen and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:  # the other side is gone
                    break
                if not chunk:
                    break
                self.seen += chunk
        return text.encode() in self.seen

    def type(self, line):
        os.write(self.fd, line.encode() + b"\n")

    def wait(self):
        self.read_until("\0never\0", seconds=120)  # drains to the end
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class Debug(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bot = os.path.join(self.tmp.name, "stopper")
        os.makedirs(self.bot)
        with open(os.path.join(self.bot, "main.py"), "w", encoding="utf-8") as f:
            f.write(BOT)
        self.replay = os.path.join(self.tmp.name, "d.replay26")

    def printed(self):
        done = subprocess.run([PYTHON, MAIN, "logs", self.replay, "--unit", "1"], capture_output=True, text=True,
                              env=environment(), timeout=60)
        return done.stdout

    def test_breakpoint_opens_pdb_for_the_turn_and_the_match_plays_on(self):
        term = Terminal([PYTHON, MAIN, "play", "--a", self.bot, "--b", "idle", "--map", "open", "--debug",
                         "--replay", self.replay])
        self.assertTrue(term.read_until("(Pdb) "), term.seen[-2000:])
        term.type("p c.get_id(), marker")
        self.assertTrue(term.read_until("(1, 'inside')"), term.seen[-2000:])
        term.type("continue")
        code = term.wait()
        self.assertEqual(code, 0, term.seen[-3000:])
        self.assertIn(b"Winner: B (idle) after 3 rounds: A resigned", term.seen)
        self.assertIn("[round 1 unit 1 A core] after the debugger inside", self.printed())

    def test_without_debug_the_breakpoint_costs_the_unit_as_before(self):
        # No terminal to read from: pdb quits at once and its BdbQuit ends the unit.
        done = subprocess.run([PYTHON, MAIN, "play", "--a", self.bot, "--b", "idle", "--map", "open", "--json",
                               "--replay", self.replay], capture_output=True, text=True, env=environment(),
                              timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual((result["winner"], result["win_condition"], result["turns"]), ("B", "core_destroyed", 2))
        self.assertEqual(result["summary"]["A"]["units_lost_to_exceptions"], 1)
        self.assertIn("bdb.BdbQuit", done.stderr)
        self.assertNotIn("after the debugger", self.printed())

    def test_debug_refuses_a_turn_limit(self):
        done = subprocess.run([PYTHON, MAIN, "play", "--debug", "--timeout", "5"], capture_output=True, text=True,
                              env=environment(), timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--debug plays without a turn time limit", done.stderr)


if __name__ == "__main__":
    unittest.main()
