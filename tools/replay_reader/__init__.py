"""Reads a velim replay, and the match's log beside it, into plain Python values.

Standard library only, for a script or a notebook (not for bot code):

    import sys
    sys.path.insert(0, "tools")          # from the project's folder
    import replay_reader

    match = replay_reader.load("replays/starter-vs-rusher-on-default-seed1.replay26")
    match.rounds                          # rounds played (0 .. rounds - 1)
    match.winner, match.win_condition     # "A", "B" or None (a draw); how it ended
    board = match.state(120)              # the board at the end of round 120
    for e in board.entities.values():     # id, team, kind, x, y, hp, max_hp, stored, facing, ...
        print(e)
    board.titanium["A"], board.titanium_collected["B"], board.ammo["A"]
    match.removals(120)                   # what left the game in round 120, and why
    match.events(120)                     # every event of round 120, in order
    match.logs(120)                       # what the units printed in round 120

The board of round r is the board after everything round r did, the
end-of-round pass included (round -1: the map's starting board). Entity
kinds are the values of velim.EntityType ("builder_bot", "core", ...),
facings those of velim.Direction ("north", ...), teams "A" and "B".

Causes of removal follow the replay viewer's rules (viewer/js/replay_model.js)
and, where the replay cannot tell, the match's log beside it
("<replay>.log.json", written by ./velim play and the tournament):

    shot               a gunner's or sentinel's shot (by names it)
    attacked           a builder bot's attack (by)
    damaged            damage in a turn of no known unit
    destroyed_by_owner removed by a builder bot of its own team (by)
    resigned           the core its team gave up with
    self_destructed    removed in its own turn, the log naming no error
    exception          its turn raised; text holds the traceback from the log
    own_turn           removed in its own turn, and there is no log to tell
                       whether it self-destructed or raised
    failed_to_start    removed before it took a turn: its bot failed to start
                       (text: the engine's line from the log, when there is one)
    unknown
"""

from __future__ import annotations

import copy
import json
import os
import sys
from dataclasses import dataclass, field, fields as dataclass_fields

_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)

import protowire  # noqa: E402
from protowire import LEN, SCHEMA, VARINT, int32  # noqa: E402
from match_log import sidecar  # noqa: E402

__all__ = ["load", "Match", "Board", "Entity", "ReplayError", "KINDS", "DIRECTIONS", "ENVIRONMENTS"]

# Entity kinds by the field number of their state in Entity (the schema's one-of).
KINDS = {getattr(SCHEMA.Entity, name): name for name in SCHEMA.Entity.oneofs["state"]}
MAX_HP = {"builder_bot": 40, "core": 500, "gunner": 25, "sentinel": 40, "launcher": 30, "conveyor": 20,
          "splitter": 20, "harvester": 30, "barrier": 30}
TURN_TAKERS = {"builder_bot", "core", "gunner", "sentinel", "launcher"}
# The file numbers directions from CENTRE = 0, NORTH = 1 clockwise.
DIRECTIONS = ["centre", "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest"]
ENVIRONMENTS = ["EMPTY", "WALL", "ORE_TITANIUM"]
TEAMS = ("A", "B")
HARVESTER_RELOAD = 4
SNAPSHOT_EVERY = 25

# Event kinds by their field number in Event.
EVENTS = {getattr(SCHEMA.Event, name): name for name in SCHEMA.Event.oneofs["event"]}


class ReplayError(ValueError):
    """A file that is not a readable replay; the text names the file and says what is wrong."""


@dataclass
class Entity:
    """One entity on the board. stored: the id of the unit of titanium a conveyor or splitter holds (-1 when
    the replay says it holds one but not which), None when it holds none or cannot hold any. facing: a
    conveyor's, splitter's, gunner's or sentinel's direction, else None."""
    id: int
    team: str
    kind: str
    x: int
    y: int
    hp: int
    max_hp: int
    stored: int | None = None
    facing: str | None = None
    action_cooldown: int = 0
    move_cooldown: int = 0
    timer: int = 0

    def as_dict(self):
        return {f.name: getattr(self, f.name) for f in dataclass_fields(self)}


@dataclass
class Board:
    """The board at the end of one round."""
    round: int
    entities: dict = field(default_factory=dict)          # id -> Entity
    titanium: dict = field(default_factory=lambda: {"A": 0, "B": 0})
    titanium_collected: dict = field(default_factory=lambda: {"A": 0, "B": 0})
    ammo: dict = field(default_factory=lambda: {"A": 0, "B": 0})
    store: dict = field(default_factory=lambda: {"A": [0] * 16, "B": [0] * 16})

    def at(self, x, y):
        """The entities on tile (x, y): a core covers its 2x2 footprint."""
        return [e for e in self.entities.values() if (x, y) in _footprint(e)]


def _footprint(e):
    if e.kind == "core":
        return [(e.x, e.y), (e.x + 1, e.y), (e.x, e.y + 1), (e.x + 1, e.y + 1)]
    return [(e.x, e.y)]


# Decoding -------------------------------------------------------------------

class _Reader:
    def __init__(self, data, path):
        self.data, self.path = data, path

    def fields(self, span):
        return protowire.fields(self.data, span[0], span[1], self.path)

    def text(self, span):
        return self.data[span[0]:span[1]].decode("utf-8", "replace")

    def pos(self, span):
        x = y = 0
        for f, _, v in self.fields(span):
            if f == SCHEMA.Pos.x:
                x = int32(v)
            elif f == SCHEMA.Pos.y:
                y = int32(v)
        return x, y

    def ints(self, span, signed=True):
        """The varint fields of a message of plain numbers: {field: value}."""
        out = {}
        for f, t, v in self.fields(span):
            if t == VARINT:
                out[f] = int32(v) if signed else v & 0xFFFFFFFF
        return out

    def packed(self, span):
        return [v & 0xFFFFFFFF for v in protowire.packed(self.data, span, self.path)]


def _entity(r, span):
    out = {"id": 0, "team": "A", "kind": None, "x": 0, "y": 0, "hp": 0, "max_hp": 0, "state": {}}
    e = SCHEMA.Entity
    for f, t, v in r.fields(span):
        if f == e.id and t == VARINT:
            out["id"] = int32(v)
        elif f == e.team and t == VARINT:
            out["team"] = "B" if v == 1 else "A"
        elif f == e.position and t == LEN:
            out["x"], out["y"] = r.pos(v)
        elif f == e.hp and t == VARINT:
            out["hp"] = int32(v)
        elif f == e.max_hp and t == VARINT:
            out["max_hp"] = int32(v)
        elif f in KINDS and t == LEN and out["kind"] is None:
            out["kind"] = KINDS[f]
            out["state"] = r.ints(v)
    return out


def _event(r, span):
    """One Event as a dict {"type": ..., ...}; None for an event of no known kind."""
    for f, t, v in r.fields(span):
        if t != LEN or f not in EVENTS:
            continue
        kind = EVENTS[f]
        ev = {"type": kind}
        if kind == "entity_snapshot":
            ev["entity"] = None
            for g, u, w in r.fields(v):
                if g == SCHEMA.EntitySnapshot.entity and u == LEN:
                    ev["entity"] = _entity(r, w)
        elif kind == "resource_transfers":
            ev["transfers"] = []
            tr = SCHEMA.Transfer
            for g, u, w in r.fields(v):
                if g == SCHEMA.ResourceTransfers.transfers and u == LEN:
                    t_from = t_to = (0, 0)
                    rid = 0
                    for h, s, x in r.fields(w):
                        if h == tr["from"] and s == LEN:
                            t_from = r.pos(x)
                        elif h == tr.to and s == LEN:
                            t_to = r.pos(x)
                        elif h == tr.resource_id and s == VARINT:
                            rid = int32(x)
                    ev["transfers"].append({"from": t_from, "to": t_to, "resource_id": rid})
        elif kind == "round_stats":
            ev["teams"] = {}
            pair = SCHEMA.TeamStatsPair
            for g, u, w in r.fields(v):
                if g == SCHEMA.RoundStats.teams and u == LEN:
                    for h, s, x in r.fields(w):
                        if h in (pair.team_a, pair.team_b) and s == LEN:
                            ev["teams"]["A" if h == pair.team_a else "B"] = _team_stats(r, x)
        elif kind == "unit_log":
            ev.update(id=0, text="", interrupted=False)
            log = SCHEMA.UnitLog
            for g, u, w in r.fields(v):
                if g == log.id and u == VARINT:
                    ev["id"] = int32(w)
                elif g == log.text and u == LEN:
                    ev["text"] = r.text(w)
                elif g == log.interrupted and u == VARINT:
                    ev["interrupted"] = bool(w)
        else:
            names = _FIELDS[kind]
            for g, u, w in r.fields(v):
                name = names.get(g)
                if name is None:
                    continue
                if u == LEN:
                    ev[name] = r.pos(w)
                elif u == VARINT:
                    ev[name] = int32(w)
            for name in names.values():
                ev.setdefault(name, (0, 0) if name in _POSITIONS else 0)
            if kind == "ammo_converted":
                ev["team"] = "B" if ev["team"] == 1 else "A"
        return ev
    return None


_POSITIONS = {"position", "from", "to", "target"}
# The fields of each event of plain numbers and positions, by number, as the schema names them.
_FIELDS = {kind: dict(getattr(SCHEMA, SCHEMA.Event.types[kind]).names) for kind in EVENTS.values()
           if kind not in ("entity_snapshot", "resource_transfers", "round_stats", "unit_log")}


def _team_stats(r, span):
    out = {"titanium": 0, "titanium_collected": 0, "ammo": 0, "store": []}
    stats = SCHEMA.TeamStats
    for f, t, v in r.fields(span):
        if f == stats.titanium and t == VARINT:
            out["titanium"] = int32(v)
        elif f == stats.titanium_collected and t == VARINT:
            out["titanium_collected"] = int32(v)
        elif f == stats.ammo and t == VARINT:
            out["ammo"] = int32(v)
        elif f == stats.store:
            out["store"].extend(r.packed(v) if t == LEN else [v & 0xFFFFFFFF])
    return out


def _map(r, span):
    rows, cores = [], []
    board, entry = SCHEMA.Map, SCHEMA.CorePosition
    for f, t, v in r.fields(span):
        if f == board.rows and t == LEN:
            row = []
            for g, u, w in r.fields(v):
                if g == SCHEMA.TileRow.tiles:
                    row.extend(r.packed(w) if u == LEN else [w])
            rows.append(row)
        elif f == board.cores and t == LEN:
            core = {"team": "A", "position": (0, 0)}
            for g, u, w in r.fields(v):
                if g == entry.team and u == VARINT:
                    core["team"] = "B" if w == 1 else "A"
                elif g == entry.position and u == LEN:
                    core["position"] = r.pos(w)
            cores.append(core)
    return rows, cores


# The board, round by round ---------------------------------------------------

class _State:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.entities = {}
        self.building_at = {}   # (x, y) -> id

    def copy(self):
        other = _State(self.width, self.height)
        other.entities = {i: copy.copy(e) for i, e in self.entities.items()}
        other.building_at = dict(self.building_at)
        return other

    def building_on(self, x, y):
        i = self.building_at.get((x, y))
        return self.entities.get(i) if i else None

    def _mark(self, e, value):
        if e.kind == "builder_bot":
            return
        for tile in _footprint(e):
            if 0 <= tile[0] < self.width and 0 <= tile[1] < self.height:
                if value:
                    self.building_at[tile] = value
                elif self.building_at.get(tile) == e.id:
                    del self.building_at[tile]

    def add(self, e):
        if e.id in self.entities:
            self.remove(e.id)
        self.entities[e.id] = e
        self._mark(e, e.id)

    def remove(self, i):
        e = self.entities.pop(i, None)
        if e is not None:
            self._mark(e, 0)
        return e


def _apply(state, ev):
    """Changes the board by one event, as the viewer does."""
    kind = ev["type"]
    if kind == "entity_snapshot":
        src = ev["entity"]
        if not src or src["kind"] is None:
            return
        prev = state.entities.get(src["id"])
        e = Entity(src["id"], src["team"], src["kind"], src["x"], src["y"], src["hp"], src["max_hp"])
        first, second = src["state"].get(1, 0), src["state"].get(2, 0)
        if e.kind == "builder_bot":
            e.action_cooldown, e.move_cooldown = first, second
        elif e.kind == "core":
            e.action_cooldown = first
        elif e.kind in ("conveyor", "splitter"):
            e.facing = _facing(first)
            # A snapshot says only whether a unit is held; keep its id when the transfers told it.
            if second:
                e.stored = prev.stored if prev is not None and prev.stored is not None else -1
        elif e.kind == "harvester":
            e.timer = first
        elif e.kind in ("gunner", "sentinel"):
            e.facing = _facing(first)
        if prev is not None and e.kind in ("gunner", "sentinel", "launcher"):
            e.action_cooldown = prev.action_cooldown  # a rotation does not carry the cooldown
        state.add(e)
    elif kind == "unit_moved":
        e = state.entities.get(ev["id"])
        if e is not None:
            state._mark(e, 0)
            e.x, e.y = ev["position"]
            state._mark(e, e.id)
    elif kind == "entity_removed":
        state.remove(ev["id"])
    elif kind == "resource_transfers":
        for t in ev["transfers"]:
            source, target = state.building_on(*t["from"]), state.building_on(*t["to"])
            if source is not None:
                if source.kind == "harvester":
                    source.timer = HARVESTER_RELOAD
                elif source.kind in ("conveyor", "splitter"):
                    source.stored = None
            if target is not None and target.kind in ("conveyor", "splitter"):
                target.stored = t["resource_id"]
    elif kind == "hp_changed":
        e = state.entities.get(ev["id"])
        if e is not None:
            e.hp += ev["delta"]
    elif kind == "round_stats":
        for e in state.entities.values():
            if e.kind in TURN_TAKERS:
                e.action_cooldown = max(0, e.action_cooldown - 1)
                e.move_cooldown = max(0, e.move_cooldown - 1)
            elif e.kind == "harvester" and e.timer > 0:
                e.timer -= 1
    elif kind == "action_cooldown_set":
        e = state.entities.get(ev["id"])
        if e is not None:
            e.action_cooldown = ev["value"]
    elif kind == "move_cooldown_set":
        e = state.entities.get(ev["id"])
        if e is not None:
            e.move_cooldown = ev["value"]


def _facing(code):
    return DIRECTIONS[code] if 1 <= code <= 8 else "centre"


def _who(e):
    return None if e is None else {"id": e.id, "kind": e.kind, "team": e.team, "x": e.x, "y": e.y}


def _removals(state, events, round_, gone):
    """The board moved through one round's events, and the removals of the round with whose turn they
    happened in and the damage that caused them (the viewer's readTurn)."""
    found = []
    pending = []
    lethal = None
    last_shot = None

    def shot_at(x, y, shooter):
        for d in pending:
            if d["damage"] > 0 and not d["shooter"] and (d["x"], d["y"]) == (x, y):
                d["shooter"] = shooter

    for ev in events:
        hit, lethal = lethal, None
        kind = ev["type"]
        if kind == "entity_removed":
            e = state.entities.get(ev["id"])
            if e is not None:
                damage = -hit[1] if hit and hit[0] == e.id else 0
                shooter = None
                if damage > 0 and last_shot and last_shot["kind"] == "sentinel" and \
                        last_shot["to"] == (e.x, e.y):
                    shooter = last_shot["by"]
                pending.append({"id": e.id, "kind": e.kind, "team": e.team, "x": e.x, "y": e.y, "round": round_,
                                "damage": damage, "by": None, "shooter": shooter, "own_turn": False})
                gone[e.id] = _who(e)
        elif kind == "hp_changed":
            e = state.entities.get(ev["id"])
            if e is not None and ev["delta"] < 0 and e.hp + ev["delta"] <= 0:
                lethal = (e.id, ev["delta"])
        elif kind == "unit_log":
            if pending:
                actor = _who(state.entities.get(ev["id"])) or gone.get(ev["id"])
                by = actor or {"id": ev["id"], "kind": None, "team": None}
                for d in pending:
                    d["by"] = d.pop("shooter") or by
                    d["own_turn"] = d["id"] == ev["id"]
                    found.append(d)
                pending = []
            last_shot = None
        elif kind == "turret_fired":
            turret = state.building_on(*ev["from"])
            if turret is not None:
                last_shot = {"kind": turret.kind, "to": ev["to"], "by": _who(turret)}
                if turret.kind == "gunner":
                    shot_at(*ev["to"], _who(turret))
        elif kind == "unit_fired":
            e = state.entities.get(ev["id"])
            if e is not None:
                shot_at(*ev["target"], _who(e))
        _apply(state, ev)
    for d in pending:  # removed with no turn after them: a unit whose bot never started
        d["by"] = d.pop("shooter") or None
        found.append(d)
    return found


class Match:
    """A replay read whole; see the module's text."""

    def __init__(self, path, data, log=None):
        self.path = path
        self.log = log          # the match's log document, or None when there is none beside the replay
        self.bots = dict(log["bots"]) if log else dict(sidecar.DEFAULT_NAMES)
        self.entries = list(log["entries"]) if log else []
        self.truncated = None
        self.winner = self.win_condition = self.resign_message = None
        r = _Reader(data, path)
        map_span, turns, outcome = None, [], {}
        try:
            replay = SCHEMA.Replay
            for f, t, v in r.fields((0, len(data))):
                if f == replay.map and t == LEN:
                    map_span = v
                elif f == replay.turns and t == LEN:
                    if map_span is None:
                        raise protowire.WireError("a round comes before the map")
                    turns.append(v)
                elif f == replay.winner and t == VARINT:
                    outcome["winner"] = TEAMS[1] if v == 1 else TEAMS[0]
                elif f in (replay.resign_message, replay.win_condition) and t == LEN:
                    outcome[replay.names[f]] = r.text(v)
        except protowire.WireError as error:
            if map_span is None:
                raise ReplayError(f"{path} is not a replay: {_reason(error, path)}") from None
            self.truncated = _reason(error, path)
        if map_span is None:
            raise ReplayError(f"{path} is not a replay: it has no map")
        if self.truncated is None and "win_condition" not in outcome:
            self.truncated = "the file ends before the outcome of the match"
        if self.truncated is None:
            self.winner = outcome.get("winner")
            self.win_condition = outcome.get("win_condition")
            self.resign_message = outcome.get("resign_message")
        rows, cores = _map(r, map_span)
        if not rows or not rows[0] or any(len(row) != len(rows[0]) for row in rows):
            raise ReplayError(f"{path} is not a replay: its map is not a rectangle of tiles")
        self.height, self.width = len(rows), len(rows[0])
        self.tiles = [[ENVIRONMENTS[c] if 0 <= c < len(ENVIRONMENTS) else "EMPTY" for c in row] for row in rows]
        self.cores = cores
        state = _State(self.width, self.height)
        for i, core in enumerate(cores):
            state.add(Entity(i + 1, core["team"], "core", *core["position"], MAX_HP["core"], MAX_HP["core"]))
        self._initial = state.copy()
        self._events, self._deaths, self._stats = [], [], []
        self._snapshots = {}
        self._by_id = {}
        stats = {"titanium": {"A": 0, "B": 0}, "titanium_collected": {"A": 0, "B": 0}, "ammo": {"A": 0, "B": 0},
                 "store": {"A": [0] * 16, "B": [0] * 16}}
        for index, span in enumerate(turns):
            try:
                events = [ev for f, t, v in r.fields(span) if f == SCHEMA.Turn.events and t == LEN
                          for ev in (_event(r, v),) if ev is not None]
            except protowire.WireError as error:
                if index == 0:
                    raise ReplayError(f"{path}: round 0 does not decode: {_reason(error, path)}") from None
                self.truncated = f"round {index} does not decode ({_reason(error, path)})"
                self.winner = self.win_condition = self.resign_message = None
                break
            deaths = _removals(state, events, index, {})
            stats = copy.deepcopy(stats)  # a round without statistics keeps the previous round's
            for ev in events:
                if ev["type"] == "round_stats":
                    for team, s in ev["teams"].items():
                        for key in ("titanium", "titanium_collected", "ammo"):
                            stats[key][team] = s[key]
                        stats["store"][team] = (s["store"] + [0] * 16)[:16]
            self._events.append(events)
            self._deaths.append(deaths)
            self._stats.append(stats)
            for d in deaths:
                self._by_id[d["id"]] = d
            if index % SNAPSHOT_EVERY == 0:
                self._snapshots[index] = state.copy()
        self.rounds = len(self._events)
        self._cursor = None

    # what the match's log says about a unit
    def _entry(self, unit, what, round_):
        for e in self.entries:
            if not isinstance(e, dict) or e.get("unit") != unit or e.get("what") != what:
                continue
            r = e.get("round")
            if r == round_ or not isinstance(r, (int, float)) or isinstance(r, bool):
                return e
        return None

    def _cause(self, d):
        out = {k: d[k] for k in ("id", "kind", "team", "x", "y", "round", "damage", "by")}
        out.update(cause="unknown", text=None)
        by = d["by"]
        if d["damage"] > 0:
            out["cause"] = ("shot" if by and by["kind"] in ("gunner", "sentinel") else
                            "attacked" if by and by["kind"] == "builder_bot" else "damaged")
        elif (d["kind"] == "core" and by and by["team"] == d["team"] and self.win_condition == "resigned"
              and d["round"] == self.rounds - 1):
            out["cause"] = "resigned"
        elif d["own_turn"]:
            failed = self._entry(d["id"], "exception", d["round"])
            if failed:
                out.update(cause="exception", text=failed.get("text"))
            else:
                out["cause"] = "self_destructed" if self.log is not None else "own_turn"
        else:
            failed = self._entry(d["id"], "failed_init", d["round"])
            near = bool(by and "x" in by and abs(by["x"] - d["x"]) + abs(by["y"] - d["y"]) <= 2)
            if failed:
                out.update(cause="failed_to_start", text=failed.get("text"))
            elif (by and by["kind"] == "builder_bot" and by["team"] == d["team"]
                  and d["kind"] not in ("builder_bot", "core") and (d["kind"] not in TURN_TAKERS or near)):
                out["cause"] = "destroyed_by_owner"
            elif d["kind"] in TURN_TAKERS and d["kind"] != "core":
                out["cause"] = "failed_to_start"
        return out

    def _round(self, r):
        if not isinstance(r, int) or not 0 <= r < self.rounds:
            raise IndexError(f"round {r} is not in this match (rounds 0 to {self.rounds - 1})")
        return r

    def removals(self, r):
        """What left the game in round r, in order: dicts of id, kind, team, x, y, round, damage (of the lethal
        hit), cause, by (the unit whose turn it was, or the shooter: id, kind, team, x, y) and text."""
        return [self._cause(d) for d in self._deaths[self._round(r)]]

    def removal_of(self, entity_id):
        """How an entity left the game (as in removals), or None while it never did."""
        d = self._by_id.get(entity_id)
        return self._cause(d) if d else None

    def events(self, r):
        """Round r's events in the order they happened: dicts with "type" (the replay's event names:
        "entity_snapshot", "unit_moved", "hp_changed", ...) and the event's fields; positions are (x, y)."""
        return copy.deepcopy(self._events[self._round(r)])

    def logs(self, r):
        """What the units printed in round r, in turn order: dicts of unit, text, interrupted."""
        return [{"unit": ev["id"], "text": ev["text"], "interrupted": ev["interrupted"]}
                for ev in self._events[self._round(r)] if ev["type"] == "unit_log"]

    def state(self, r):
        """The Board at the end of round r (-1: the starting board). A copy: changing it changes nothing here."""
        if r == -1:
            return Board(-1, {i: copy.copy(e) for i, e in self._initial.entities.items()})
        self._round(r)
        c = self._cursor
        base = r - r % SNAPSHOT_EVERY
        if c is not None and base <= c[0] <= r:
            at, state = c
        else:
            at, state = base, self._snapshots[base].copy()
        for k in range(at + 1, r + 1):
            for ev in self._events[k]:
                _apply(state, ev)
        self._cursor = (r, state)
        s = self._stats[r]
        return Board(r, {i: copy.copy(e) for i, e in sorted(state.entities.items())},
                     dict(s["titanium"]), dict(s["titanium_collected"]), dict(s["ammo"]),
                     {t: list(v) for t, v in s["store"].items()})

    def tile(self, x, y):
        """The environment of tile (x, y): "EMPTY", "WALL" or "ORE_TITANIUM"."""
        return self.tiles[y][x]


def _reason(error, path):
    text = str(error)
    return text[len(path) + 2:] if text.startswith(path + ": ") else text


def load(path, log=True):
    """The match of a replay file, with the match's log beside it when there is one (log=False: without).

    Raises OSError when the file cannot be read, ReplayError when it is not a replay, and ValueError (naming
    the file) when the match's log beside it is not one."""
    with open(path, "rb") as f:
        data = f.read()
    doc = None
    if log and os.path.exists(sidecar.path_for(path)):
        doc = sidecar.read(path)
    return Match(path, data, doc)


def to_json(match):
    """The whole match as one JSON-ready dict: the map, and per round its board, events, removals and logs."""
    rounds = []
    for r in range(match.rounds):
        board = match.state(r)
        rounds.append({"round": r, "titanium": board.titanium, "titanium_collected": board.titanium_collected,
                       "ammo": board.ammo, "entities": [e.as_dict() for e in board.entities.values()],
                       "events": match.events(r), "removals": match.removals(r), "logs": match.logs(r)})
    return {"map": {"width": match.width, "height": match.height, "tiles": match.tiles, "cores": match.cores},
            "bots": match.bots, "winner": match.winner, "win_condition": match.win_condition,
            "resign_message": match.resign_message, "truncated": match.truncated, "rounds": rounds}


if __name__ == "__main__":
    json.dump(to_json(load(sys.argv[1])), sys.stdout, default=list)
