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

import os
import shutil
import tempfile
import textwrap

import velim_match
from velim_match import ENGINE_ROOT
import protowire
from protowire import SCHEMA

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
IDLE_BOT = velim_match.IDLE_BOT

# --- Maps and replays --------------------------------------------------------


def _tiles_and_cores(rows):
    """A drawn map (see the module docstring) as tile rows and (x, y, team) cores."""
    tiles = []
    cores = []
    seen = set()
    for y, row in enumerate(rows):
        tiles.append(row.replace("A", ".").replace("B", "."))
        for x, ch in enumerate(row):
            if ch in "AB" and (x, y) not in seen:
                cores.append((x, y, 0 if ch == "A" else 1))
                seen.update({(x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1)})
    return tiles, cores


def decode_message(data):
    """Field number -> list of raw values (int for varints, bytes otherwise)."""
    fields = {}
    for num, value in velim_match.decode_fields(data):
        fields.setdefault(num, []).append(value)
    return fields


def _int32(v):
    v &= (1 << 64) - 1
    if v >= 1 << 63:
        v -= 1 << 64
    return v


class _Fields:
    """One decoded message read by the schema's field names."""

    def __init__(self, message, data):
        self.message, self.raw = message, decode_message(data)

    def one(self, name, default=0):
        vals = self.raw.get(self.message[name])
        return vals[-1] if vals else default

    def int(self, name):
        return _int32(self.one(name))

    def all(self, name):
        return self.raw.get(self.message[name], [])

    def pos(self, name):
        raw = self.one(name, b"")
        f = _Fields(SCHEMA.Pos, raw)
        return (f.int("x"), f.int("y"))

    def sub(self, name, message):
        return _Fields(message, self.one(name, b""))


def _packed(raw_list):
    out = []
    for raw in raw_list:
        if isinstance(raw, int):
            out.append(raw)
            continue
        out.extend(protowire.packed(raw, (0, len(raw)), "packed field"))
    return out


_ENTITY_STATES = {getattr(SCHEMA.Entity, name): name for name in SCHEMA.Entity.oneofs["state"]}
_FACING_STATES = {"conveyor", "splitter", "gunner", "sentinel"}
# File direction codes back to Direction values.
_FILE_DIRECTIONS = {code: name.lower() for name, code in SCHEMA.enums["Direction"].items()}


def _team_stats(f):
    return {"titanium": f.int("titanium"), "titanium_collected": f.int("titanium_collected"),
            "store": _packed(f.all("store")), "ammo": f.int("ammo")}


def _decode_event(num, body):
    """One event (its Event field number and message) as (event name, fields)."""
    name = SCHEMA.Event.names.get(num)
    if name is None:
        raise ValueError(f"unknown event field {num}")
    kind = SCHEMA.Event.types[name]
    e = _Fields(getattr(SCHEMA, kind), body)
    if name == "entity_snapshot":
        ent = e.sub("entity", SCHEMA.Entity)
        (state_num, state_raw), = [(k, v) for k, v in ent.raw.items() if k in _ENTITY_STATES]
        state_name = _ENTITY_STATES[state_num]
        state = _Fields(getattr(SCHEMA, SCHEMA.Entity.types[state_name]), state_raw[-1])
        out = {"id": ent.int("id"), "team": "AB"[ent.one("team")], "position": ent.pos("position"),
               "hp": ent.int("hp"), "max_hp": ent.int("max_hp"), "kind": state_name}
        if state_name in _FACING_STATES:
            out["direction"] = _FILE_DIRECTIONS[state.one("direction")]
        return (kind, out)
    if name == "resource_transfers":
        transfers = []
        for t in e.all("transfers"):
            tf = _Fields(SCHEMA.Transfer, t)
            transfers.append((tf.pos("from"), tf.pos("to"), tf.int("resource_id")))
        return (kind, {"transfers": transfers})
    if name == "round_stats":
        pair = e.sub("teams", SCHEMA.TeamStatsPair)
        return (kind, {"A": _team_stats(pair.sub("team_a", SCHEMA.TeamStats)),
                       "B": _team_stats(pair.sub("team_b", SCHEMA.TeamStats))})
    if name == "unit_log":
        return (kind, {"id": e.int("id"), "text": e.one("text", b"").decode("utf-8"),
                       "interrupted": bool(e.one("interrupted"))})
    if name == "indicator_line":
        return (kind, {"id": e.int("id"), "from": e.pos("from"), "to": e.pos("to"),
                       "rgb": tuple(e.int(c) for c in ("red", "green", "blue"))})
    if name == "indicator_dot":
        return (kind, {"id": e.int("id"), "position": e.pos("position"),
                       "rgb": tuple(e.int(c) for c in ("red", "green", "blue"))})
    if name == "ammo_converted":
        return (kind, {"team": "AB"[e.one("team")], "amount": e.int("amount")})
    # The rest are ids, numbers and positions, each named as in the schema.
    message = getattr(SCHEMA, kind)
    return (kind, {field: e.pos(field) if message.types[field] == "Pos" else e.int(field)
                   for field in message.names.values()})


def decode_replay(path):
    """The replay as a list of turns, each a list of (event name, fields)."""
    return [[_decode_event(num, body) for num, body in turn] for turn in velim_match.replay_turns(path)]


# --- Running a scenario ---------------------------------------------------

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


def play(bot_a, bot_b=IDLE_BOT, rows=None, seed=1, extra_files=None, velim_suffix=None, replay_copy=None):
    """Runs one match; returns a Match. Both bots get the probe prelude.
    `velim_suffix`, if given, is appended to a copy of the velim package;
    `replay_copy`, if given, is where the replay file is kept."""
    with tempfile.TemporaryDirectory() as tmp:
        engine_root = engine_root_with_velim_suffix(tmp, velim_suffix) if velim_suffix else ENGINE_ROOT
        paths = [velim_match.write_bot(os.path.join(tmp, "bot_" + team), PRELUDE + textwrap.dedent(src),
                                       (extra_files or {}).get(team))
                 for team, src in (("a", bot_a), ("b", bot_b))]
        map_path = velim_match.write_map(os.path.join(tmp, "scenario.map26"), *_tiles_and_cores(rows))
        replay_path = os.path.join(tmp, "out.replay26")
        m = velim_match.play(paths[0], paths[1], map_path, engine_root=engine_root, replay=replay_path, seed=seed,
                             timeout=300)
        turns = decode_replay(replay_path) if os.path.exists(replay_path) else []
        if replay_copy and os.path.exists(replay_path):
            shutil.copyfile(replay_path, replay_copy)
        # A run_game that raised counts as a failed host process.
        if m.error:
            return Match(None, turns, m.stdout, m.stderr + "run_game raised %s: %s\n" % m.error, 1)
        return Match(m.result, turns, m.stdout, m.stderr, m.rc)
