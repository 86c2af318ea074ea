"""Helpers for driving velim_engine.run_game in a child process.

run_game can end the host process (exit codes 10, 11, 12) and changes the
calling interpreter for good, so tests play each match in a fresh child
Python and look at its exit code, its output and the result it reports.

    bot = write_bot(tmp, "class Player:\\n    def run(self, c):\\n        pass\\n")
    m = write_map(tmp / "m.map26", ["....", "...."], cores=[(0, 0, 0), (2, 0, 1)])
    match = run_match(bot, bot, m, replay=tmp / "r.replay26")
    match.rc, match.stdout, match.stderr, match.result, match.error

Also a small Protocol Buffers encoder for maps and a decoder that reads the
events of a replay back as nested field lists.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT", "")
PYTHON = os.environ.get("VELIM_PYTHON", sys.executable)


# --- Protocol Buffers wire format -----------------------------------------

def _varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(field, wire):
    return _varint(field << 3 | wire)


def field_varint(field, value):
    return _key(field, 0) + _varint(value)


def field_bytes(field, payload):
    return _key(field, 2) + _varint(len(payload)) + payload


TILE = {".": 0, "#": 1, "o": 2}


def encode_map(rows, cores):
    """rows: strings of '.' floor, '#' wall, 'o' ore; cores: (x, y, team)."""
    out = bytearray()
    for row in rows:
        packed = b"".join(_varint(TILE[c]) for c in row)
        out += field_bytes(3, field_bytes(1, packed) if packed else b"")
    for i, (x, y, team) in enumerate(cores):
        pos = (field_varint(1, x) if x else b"") + (field_varint(2, y) if y else b"")
        core = field_varint(1, i + 1) + (field_varint(2, team) if team else b"") + field_bytes(3, pos)
        out += field_bytes(4, core)
    return bytes(out)


def write_map(path, rows, cores):
    path = Path(path)
    path.write_bytes(encode_map(rows, cores))
    return str(path)


def small_map(path):
    """An 8x8 open floor with one core per team in opposite corners."""
    return write_map(path, ["." * 8] * 8, [(0, 0, 0), (6, 6, 1)])


def decode_fields(data):
    """One message as a list of (field, value): ints for varints, bytes otherwise."""
    fields = []
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            n, i = _read_varint(data, i)
            value, i = data[i:i + n], i + n
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        fields.append((field, value))
    return fields


def _read_varint(data, i):
    n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def replay_turns(path):
    """The replay's turns, each a list of (event field number, event bytes)."""
    turns = []
    for field, value in decode_fields(Path(path).read_bytes()):
        if field == 3:
            events = []
            for f, event in decode_fields(value):
                if f == 1:
                    (kind, body), = decode_fields(event)
                    events.append((kind, body))
            turns.append(events)
    return turns


UNIT_LOG = 9
ENTITY_REMOVED = 3


def unit_logs(path):
    """Per turn, the UnitLog events as dicts {id, text, interrupted}."""
    out = []
    for events in replay_turns(path):
        logs = []
        for kind, body in events:
            if kind == UNIT_LOG:
                f = dict(decode_fields(body))
                logs.append({"id": f.get(1, 0), "text": f.get(2, b"").decode(),
                             "interrupted": bool(f.get(4, 0))})
        out.append(logs)
    return out


# --- Bots and matches -------------------------------------------------------

IDLE_BOT = "class Player:\n    def run(self, controller):\n        pass\n"


def write_bot(directory, main_source, files=None, main_name="main.py"):
    """Writes a bot directory: its main file and any further {relative path: text}."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / main_name).write_text(textwrap.dedent(main_source))
    for rel, text in (files or {}).items():
        p = directory / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            p.write_bytes(text)
        else:
            p.write_text(textwrap.dedent(text))
    return str(directory / main_name)


class Match:
    def __init__(self, rc, stdout, stderr, report):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.report = report or {}
        self.result = self.report.get("result")
        # (exception type name, message) when run_game raised
        self.error = tuple(self.report["error"]) if "error" in self.report else None
        self.extra = self.report.get("extra")

    def __repr__(self):
        return (f"Match(rc={self.rc}, error={self.error}, result={self.result},\n"
                f"stdout={self.stdout[-2000:]!r},\nstderr={self.stderr[-4000:]!r})")


_CHILD = r'''
import json, sys
report_path = sys.argv[1]
engine_root = sys.argv[2]
args, kwargs = json.loads(sys.argv[3])
sys.path.insert(0, engine_root)
import velim_engine
report = {}
EXTRA = {}
%(before)s
try:
    report["result"] = velim_engine.run_game(*args, **kwargs)
except BaseException as e:
    report["error"] = [type(e).__name__, str(e)]
%(after)s
report["extra"] = EXTRA
with open(report_path, "w") as f:
    json.dump(report, f, default=repr)
'''


def run_match(*args, before="", after="", timeout=120, cwd=None, engine_root=None, **kwargs):
    """Calls run_game(*args, **kwargs) in a child Python and returns a Match.

    The child first puts the engine root on sys.path and imports velim_engine.
    `before` and `after` are code run in the child's __main__ around the call
    (`before` may change `args` and `kwargs`; `after` may store JSON-able
    values in the dict EXTRA). Path arguments may
    be Path objects; they are passed as text."""
    args = [str(a) if isinstance(a, Path) else a for a in args]
    kwargs = {k: (str(v) if isinstance(v, Path) else v) for k, v in kwargs.items()}
    with tempfile.TemporaryDirectory() as tmp:
        report_path = os.path.join(tmp, "report.json")
        script = _CHILD % {"before": textwrap.dedent(before), "after": textwrap.dedent(after)}
        proc = subprocess.run(
            [PYTHON, "-c", script, report_path, engine_root or ENGINE_ROOT, json.dumps([args, kwargs])],
            capture_output=True, text=True, timeout=timeout, cwd=cwd)
        report = None
        if os.path.exists(report_path):
            with open(report_path) as f:
                report = json.load(f)
    return Match(proc.returncode, proc.stdout, proc.stderr, report)


def play(player_a, player_b, map_path, engine_root=None, **kwargs):
    """run_match with the engine root as run_game's third argument."""
    root = engine_root or ENGINE_ROOT
    return run_match(player_a, player_b, root, map_path, engine_root=root, **kwargs)
