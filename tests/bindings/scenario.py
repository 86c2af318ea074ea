"""Scenario matches for the Controller tests.

A scenario is two bots (Python source text), a small map drawn as text and a
round limit the bots enforce themselves (they resign). `play` writes them
to a temporary directory, runs `velim_engine.run_game` in a fresh host
process and returns the result dictionary, the decoded replay and both
output streams.

Map text: one string per row, north first. '.' floor, '#' wall, 'o' ore;
'A' / 'B' mark the north-west tile of a team's 2x2 core (the other three
footprint tiles must be written as '.', 'o' or the same letter).

Bot helpers: every bot source gets a prelude with `probe(label, fn, *args)`,
which calls fn(*args) and prints "label=<repr>" or "label!<Type>: <text>"
(catching Exception only, as a bot may), and `with catch(label):`, which
prints the same for anything raised in its block, marking exceptions that
are no Exception (SystemExit, the engine fault) with " [base]"; a bot may
not name those in an except clause, but a with-block may swallow them.
Tests read these lines back from the replay's UnitLog events.

Cores are numbered in the map's reading order (row by row, west to east),
whatever their team; everything built or spawned takes the next id.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT", "")
PYTHON = os.environ.get("VELIM_PYTHON", sys.executable)

PRELUDE = '''
from velim import *

def probe(label, fn, *args, **kwargs):
    try:
        value = fn(*args, **kwargs)
    except Exception as e:
        print(f"{label}!{type(e).__name__}: {e}")
        return None
    print(f"{label}={value!r}")
    return value

def pos(p):
    return None if p is None else (p.x, p.y)

def positions(ps):
    return [(p.x, p.y) for p in ps]

class catch:
    """A with-block that prints how it ended, engine faults and SystemExit
    included (a bot may not name them in an except clause)."""
    def __init__(self, label):
        self.label = label
    def __enter__(self):
        return self
    def __exit__(self, kind, exc, tb):
        if kind is None:
            print(f"{self.label}=ok")
        else:
            base = "" if issubclass(kind, Exception) else " [base]"
            print(f"{self.label}!{kind.__name__}: {exc}{base}")
        return True

def at(c, round_):
    return c.get_current_round() == round_

def kind(c):
    return c.get_entity_type().value
'''

# A bot that does nothing at all.
IDLE_BOT = '''
class Player:
    def run(self, c):
        pass
'''

# --- Protocol Buffers wire format (enough for maps and replays) -----------


def _varint(n):
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _field_varint(num, value):
    return _varint(num << 3) + _varint(value)


def _field_bytes(num, data):
    return _varint((num << 3) | 2) + _varint(len(data)) + data


def encode_map(rows):
    """The Map message for a drawn map (see the module docstring)."""
    codes = {".": 0, "#": 1, "o": 2, "A": 0, "B": 0}
    out = bytearray()
    cores = []
    seen = set()
    for y, row in enumerate(rows):
        packed = b"".join(_varint(codes[ch]) for ch in row)
        out += _field_bytes(3, _field_bytes(1, packed) if packed else b"")
        for x, ch in enumerate(row):
            if ch in "AB" and (x, y) not in seen:
                cores.append((ch, x, y))
                seen.update({(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)})
    for i, (team, x, y) in enumerate(cores):
        position = _field_varint(1, x) + _field_varint(2, y)
        core = _field_varint(1, i + 1) + _field_varint(2, 0 if team == "A" else 1) + _field_bytes(3, position)
        out += _field_bytes(4, core)
    return bytes(out)


def decode_message(data):
    """Field number -> list of raw values (int for varints, bytes otherwise)."""
    fields = {}
    i = 0
    n = len(data)
    while i < n:
        key, i = _read_varint(data, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            length, i = _read_varint(data, i)
            value = data[i:i + length]
            i += length
        elif wire == 5:
            value = int.from_bytes(data[i:i + 4], "little")
            i += 4
        elif wire == 1:
            value = int.from_bytes(data[i:i + 8], "little")
            i += 8
        else:
            raise ValueError(f"unsupported wire type {wire}")
        fields.setdefault(num, []).append(value)
    return fields


def _read_varint(data, i):
    shift = result = 0
    while True:
        b = data[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, i
        shift += 7


def _int32(v):
    v &= (1 << 64) - 1
    if v >= 1 << 63:
        v -= 1 << 64
    return v


def _one(fields, num, default=0):
    vals = fields.get(num)
    return vals[-1] if vals else default


def _pos(raw):
    if raw is None:
        return None
    f = decode_message(raw)
    return (_int32(_one(f, 1)), _int32(_one(f, 2)))


def _packed(raw_list):
    out = []
    for raw in raw_list:
        if isinstance(raw, int):
            out.append(raw)
            continue
        i = 0
        while i < len(raw):
            v, i = _read_varint(raw, i)
            out.append(v)
    return out


_ENTITY_STATES = {10: "builder_bot", 11: "conveyor", 12: "splitter", 15: "harvester", 18: "barrier",
                  20: "core", 21: "gunner", 22: "sentinel", 24: "launcher"}
# File direction codes back to Direction values.
_FILE_DIRECTIONS = ["centre", "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest"]


def _team_stats(raw):
    f = decode_message(raw)
    return {"titanium": _int32(_one(f, 1)), "titanium_collected": _int32(_one(f, 3)),
            "store": _packed(f.get(6, [])), "ammo": _int32(_one(f, 7))}


def _decode_event(raw):
    f = decode_message(raw)
    (num, values), = f.items()
    e = decode_message(values[-1])
    if num == 1:
        ent = decode_message(_one(e, 1, b""))
        (state_num, state_raw), = [(k, v) for k, v in ent.items() if k in _ENTITY_STATES]
        state = decode_message(state_raw[-1])
        out = {"id": _int32(_one(ent, 1)), "team": "AB"[_one(ent, 2)], "position": _pos(_one(ent, 3, b"")),
               "hp": _int32(_one(ent, 4)), "max_hp": _int32(_one(ent, 5)), "kind": _ENTITY_STATES[state_num]}
        if state_num in (11, 12, 21, 22):
            out["direction"] = _FILE_DIRECTIONS[_one(state, 1)]
        return ("EntitySnapshot", out)
    if num == 2:
        return ("UnitMoved", {"id": _int32(_one(e, 1)), "position": _pos(_one(e, 2, b""))})
    if num == 3:
        return ("EntityRemoved", {"id": _int32(_one(e, 1))})
    if num == 4:
        transfers = []
        for t in e.get(1, []):
            tf = decode_message(t)
            transfers.append((_pos(_one(tf, 1, b"")), _pos(_one(tf, 2, b"")), _int32(_one(tf, 3))))
        return ("ResourceTransfers", {"transfers": transfers})
    if num == 5:
        return ("HpChanged", {"id": _int32(_one(e, 1)), "delta": _int32(_one(e, 2))})
    if num == 6:
        pair = decode_message(_one(e, 1, b""))
        return ("RoundStats", {"A": _team_stats(_one(pair, 1, b"")), "B": _team_stats(_one(pair, 2, b""))})
    if num == 7:
        return ("ActionCooldownSet", {"id": _int32(_one(e, 1)), "value": _int32(_one(e, 2))})
    if num == 8:
        return ("MoveCooldownSet", {"id": _int32(_one(e, 1)), "value": _int32(_one(e, 2))})
    if num == 9:
        return ("UnitLog", {"id": _int32(_one(e, 1)), "text": _one(e, 2, b"").decode("utf-8"),
                            "interrupted": bool(_one(e, 4))})
    if num == 10:
        return ("IndicatorLine", {"id": _int32(_one(e, 1)), "from": _pos(_one(e, 2, b"")),
                                  "to": _pos(_one(e, 3, b"")), "rgb": tuple(_int32(_one(e, k)) for k in (4, 5, 6))})
    if num == 11:
        return ("IndicatorDot", {"id": _int32(_one(e, 1)), "position": _pos(_one(e, 2, b"")),
                                 "rgb": tuple(_int32(_one(e, k)) for k in (3, 4, 5))})
    if num == 12:
        return ("TurretFired", {"from": _pos(_one(e, 1, b"")), "to": _pos(_one(e, 2, b""))})
    if num == 13:
        return ("UnitFired", {"id": _int32(_one(e, 1)), "target": _pos(_one(e, 2, b""))})
    if num == 14:
        return ("AmmoConverted", {"team": "AB"[_one(e, 1)], "amount": _int32(_one(e, 2))})
    if num == 15:
        return ("UnitHealed", {"id": _int32(_one(e, 1)), "target": _pos(_one(e, 2, b""))})
    if num == 16:
        return ("BuildingBuilt", {"builder_id": _int32(_one(e, 1)), "position": _pos(_one(e, 2, b""))})
    raise ValueError(f"unknown event field {num}")


def decode_replay(data):
    """The replay as a list of turns, each a list of (event name, fields)."""
    f = decode_message(data)
    turns = []
    for raw_turn in f.get(3, []):
        t = decode_message(raw_turn)
        turns.append([_decode_event(ev) for ev in t.get(1, [])])
    return turns


# --- Running a scenario ---------------------------------------------------

_HOST = '''
import json, sys
sys.path.insert(0, sys.argv[1])
import velim_engine
result = velim_engine.run_game(sys.argv[2], sys.argv[3], sys.argv[1], sys.argv[4],
                               replay=sys.argv[5], seed=int(sys.argv[6]))
print("RESULT " + json.dumps(result))
'''


class Match:
    def __init__(self, result, turns, stdout, stderr, returncode):
        self.result = result
        self.turns = turns
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = returncode

    def events(self, name=None):
        """(round, event name, fields) for every event, optionally of one kind."""
        out = []
        for r, turn in enumerate(self.turns):
            for ev_name, fields in turn:
                if name is None or ev_name == name:
                    out.append((r, ev_name, fields))
        return out

    def logs(self, unit_id=None):
        """(round, unit id, printed text) for every UnitLog with text."""
        return [(r, f["id"], f["text"]) for r, _, f in self.events("UnitLog")
                if f["text"] and (unit_id is None or f["id"] == unit_id)]

    def lines(self, unit_id=None, round_=None):
        """Printed lines, in order, of one unit or all, of one round or all."""
        out = []
        for r, uid, text in self.logs(unit_id):
            if round_ is None or r == round_:
                out.extend(text.splitlines())
        return out

    def probes(self, unit_id=None, round_=None):
        """label -> printed value text ('=...' or '!...') of probe lines."""
        out = {}
        for line in self.lines(unit_id, round_):
            for sep in ("=", "!"):
                label, found, rest = line.partition(sep)
                if found and label and " " not in label:
                    out[label] = sep + rest
                    break
        return out


def engine_root_with_velim_suffix(tmp, suffix):
    """A copy of the engine root whose velim package ends with `suffix`."""
    root = os.path.join(tmp, "engine")
    shutil.copytree(ENGINE_ROOT, root)
    with open(os.path.join(root, "py", "velim", "__init__.py"), "a") as fh:
        fh.write("\n" + textwrap.dedent(suffix))
    return root


def play(bot_a, bot_b=IDLE_BOT, rows=None, seed=1, extra_files=None, velim_suffix=None):
    """Runs one match; returns a Match. Both bots get the probe prelude.
    `velim_suffix`, if given, is appended to a copy of the velim package."""
    with tempfile.TemporaryDirectory() as tmp:
        engine_root = engine_root_with_velim_suffix(tmp, velim_suffix) if velim_suffix else ENGINE_ROOT
        paths = []
        for team, src in (("a", bot_a), ("b", bot_b)):
            bot_dir = os.path.join(tmp, "bot_" + team)
            os.makedirs(bot_dir)
            main = os.path.join(bot_dir, "main.py")
            with open(main, "w") as fh:
                fh.write(PRELUDE + textwrap.dedent(src))
            for name, text in (extra_files or {}).get(team, {}).items():
                with open(os.path.join(bot_dir, name), "w") as fh:
                    fh.write(textwrap.dedent(text))
            paths.append(main)
        map_path = os.path.join(tmp, "scenario.map26")
        with open(map_path, "wb") as fh:
            fh.write(encode_map(rows))
        replay_path = os.path.join(tmp, "out.replay26")
        proc = subprocess.run([PYTHON, "-c", _HOST, engine_root, paths[0], paths[1], map_path, replay_path,
                               str(seed)], capture_output=True, text=True, timeout=300)
        result = None
        for line in proc.stdout.splitlines():
            if line.startswith("RESULT "):
                result = json.loads(line[len("RESULT "):])
        turns = []
        if os.path.exists(replay_path):
            with open(replay_path, "rb") as fh:
                turns = decode_replay(fh.read())
        return Match(result, turns, proc.stdout, proc.stderr, proc.returncode)
