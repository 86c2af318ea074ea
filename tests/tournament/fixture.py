"""Helpers of the tournament tests: bots on disk, the front door, the database."""

import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
TOOLS = os.path.join(SOURCE, "tools")
ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT") or os.path.join(BUILD, "engine")

if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)


def ensure_packages():
    """Installs the tournament's Debian packages (bubblewrap, Slurm, munge) when missing."""
    from velim_cli import packages
    for attempt in range(3):
        try:
            if packages.ensure("tournament"):
                return True
            return False
        except subprocess.CalledProcessError:
            # Another test area may hold the package manager's lock for a moment.
            time.sleep(10 * (attempt + 1))
    return False


def make_bot(root, name, source):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "main.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(source))
    return folder


def make_map(root, name, content=None):
    """An 8x8 open map with one core per team (or a file of the given bytes)."""
    os.makedirs(root, exist_ok=True)
    path = os.path.join(root, name + ".map26")
    if content is None:
        import velim_match
        velim_match.small_map(path)
    else:
        with open(path, "wb") as f:
            f.write(content)
    return path


def copy_engine(root):
    """A private copy of the engine root, for runs where a bot may write into it."""
    folder = os.path.join(root, "engine")
    shutil.copytree(ENGINE_ROOT, folder)
    return folder


# Bots of the tests. A bot's core is its first unit; ending the match early
# by resigning keeps these matches short and their outcome fixed.
def resigning_bot(after_turns, sleep=0.0):
    """Resigns on its core's turn number `after_turns` (never when None)."""
    return f"""\
import time
class Player:
    def __init__(self):
        self.turns = 0
    def run(self, c):
        if self.turns == 0 and {sleep!r}:
            time.sleep({sleep!r})
        if self.turns == {after_turns!r}:
            c.resign("resigned after {after_turns} turns")
        self.turns += 1
"""


def cli_env(extra=None):
    env = dict(os.environ)
    env.update(VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    env.update(extra or {})
    return env


def cli_command(args):
    return [PYTHON, os.path.join(TOOLS, "velim_cli", "main.py"), "tournament", *args]


def run_cli(args, extra_env=None, timeout=300):
    return subprocess.run(cli_command(args), env=cli_env(extra_env), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def rows(db_path):
    conn = sqlite3.connect(db_path)
    conn.row_factory = sqlite3.Row
    try:
        return {r["key"]: dict(r) for r in conn.execute("SELECT * FROM matches")}
    finally:
        conn.close()


def processes_mentioning(text):
    """Pids of live processes whose command line contains text."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found
