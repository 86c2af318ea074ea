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
# The codec is the tools' own (tools/protowire), field numbers from the schema.

SOURCE_DIR = os.environ.get("VELIM_SOURCE_DIR") or str(Path(__file__).resolve().parents[2])
if os.path.join(SOURCE_DIR, "tools") not in sys.path:
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import protowire  # noqa: E402
from protowire import SCHEMA  # noqa: E402


def field_varint(field, value):
    out = bytearray()
    protowire.key(field, protowire.VARINT, out)
    protowire.write_varint(value, out)
    return bytes(out)


def field_bytes(field, payload):
    out = bytearray()
    protowire.message_field(field, payload, out)
    return bytes(out)


TILE = {".": 0, "#": 1, "o": 2}


def encode_map(rows, cores):
    """rows: strings of '.' floor, '#' wall, 'o' ore; cores: (x, y, team)."""
    m, core, pos = SCHEMA.Map, SCHEMA.CorePosition, SCHEMA.Pos
    out = bytearray()
    for row in rows:
        packed = bytearray()
        for c in row:
            protowire.write_varint(TILE[c], packed)
        out += field_bytes(m.rows, field_bytes(SCHEMA.TileRow.tiles, bytes(packed)) if packed else b"")
    for i, (x, y, team) in enumerate(cores):
        where = (field_varint(pos.x, x) if x else b"") + (field_varint(pos.y, y) if y else b"")
        entry = field_varint(core.id, i + 1) + (field_varint(core.team, team) if team else b"") + \
            field_bytes(core.position, where)
        out += field_bytes(m.cores, entry)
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
    return [(field, bytes(data[value[0]:value[1]]) if wire == protowire.LEN else
             value.to_bytes(8 if wire == protowire.FIXED64 else 4, "little") if wire in (protowire.FIXED64,
                                                                                      protowire.FIXED32) else value)
            for field, wire, value in protowire.fields(data, 0, len(data), "message")]


def replay_turns(path):
    """The replay's turns, each a list of (event field number, event bytes)."""
    turns = []
    for field, value in decode_fields(Path(path).read_bytes()):
        if field == SCHEMA.Replay.turns:
            events = []
            for f, event in decode_fields(value):
                if f == SCHEMA.Turn.events:
                    (kind, body), = decode_fields(event)
                    events.append((kind, body))
            turns.append(events)
    return turns


UNIT_LOG = SCHEMA.Event.unit_log
ENTITY_REMOVED = SCHEMA.Event.entity_removed


def unit_logs(path):
    """Per turn, the UnitLog events as dicts {id, text, interrupted}."""
    log = SCHEMA.UnitLog
    out = []
    for events in replay_turns(path):
        logs = []
        for kind, body in events:
            if kind == UNIT_LOG:
                f = dict(decode_fields(body))
                logs.append({"id": f.get(log.id, 0), "text": f.get(log.text, b"").decode(),
                             "interrupted": bool(f.get(log.interrupted, 0))})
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
