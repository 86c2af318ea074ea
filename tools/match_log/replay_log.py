"""What the units printed, read from a replay: its UnitLog events, each with
the round, and the unit's kind and team from the replay's entity snapshots
(and the map's cores, which need none)."""

import protowire
from protowire import LEN, SCHEMA, int32

TEAMS = {0: "A", 1: "B"}
KINDS = {getattr(SCHEMA.Entity, name): name for name in SCHEMA.Entity.oneofs["state"]}


def _message(data, span, path):
    start, end = span
    return protowire.fields(data, start, end, path)


def read(path):
    """{"logs": [{round, unit, team, kind, text, interrupted}], "resign_message", "win_condition"}."""
    with open(path, "rb") as f:
        data = f.read()
    units = {}     # id -> (team, kind)
    logs = []
    out = {"logs": logs, "resign_message": None, "win_condition": None}
    round_ = 0
    replay, board, core = SCHEMA.Replay, SCHEMA.Map, SCHEMA.CorePosition
    for field, wire_type, value in protowire.fields(data, 0, len(data), path):
        if wire_type != LEN:
            continue
        if field == replay.map:
            for f, _, v in _message(data, value, path):
                if f == board.cores:
                    entry = {cf: cv for cf, _, cv in _message(data, v, path)}
                    units[int32(entry.get(core.id, 0))] = (TEAMS.get(entry.get(core.team, 0), "?"), "core")
        elif field == replay.turns:
            for f, _, event in _message(data, value, path):
                if f == SCHEMA.Turn.events:
                    _event(data, event, path, round_, units, logs)
            round_ += 1
        elif field in (replay.resign_message, replay.win_condition):
            out["resign_message" if field == replay.resign_message else "win_condition"] = \
                data[value[0]:value[1]].decode("utf-8", "replace")
    return out


def _event(data, span, path, round_, units, logs):
    log = SCHEMA.UnitLog
    for kind, wire_type, body in _message(data, span, path):
        if wire_type != LEN:
            continue
        if kind == SCHEMA.Event.entity_snapshot:
            for f, _, entity in _message(data, body, path):
                if f == SCHEMA.EntitySnapshot.entity:
                    _snapshot(data, entity, path, units)
        elif kind == SCHEMA.Event.unit_log:
            fields = {}
            for f, t, v in _message(data, body, path):
                fields[f] = data[v[0]:v[1]].decode("utf-8", "replace") if t == LEN else v
            unit = int32(fields.get(log.id, 0))
            team, entity_kind = units.get(unit, ("?", "?"))
            logs.append({"round": round_, "unit": unit, "team": team, "kind": entity_kind,
                         "text": fields.get(log.text, ""), "interrupted": bool(fields.get(log.interrupted, 0))})


def _snapshot(data, span, path, units):
    unit, team, kind = None, 0, "?"
    entity = SCHEMA.Entity
    for f, _, v in _message(data, span, path):
        if f == entity.id:
            unit = int32(v)
        elif f == entity.team:
            team = v
        elif f in KINDS:
            kind = KINDS[f]
    if unit is not None:
        units[unit] = (TEAMS.get(team, "?"), kind)
