"""What the units printed, read from a replay: its UnitLog events, each with
the round, and the unit's kind and team from the replay's entity snapshots
(and the map's cores, which need none)."""

from maps import wire

KINDS = {10: "builder_bot", 11: "conveyor", 12: "splitter", 15: "harvester", 18: "barrier", 20: "core",
         21: "gunner", 22: "sentinel", 24: "launcher"}
TEAMS = {0: "A", 1: "B"}
EVENT_SNAPSHOT, EVENT_UNIT_LOG = 1, 9


def _message(data, span, path):
    start, end = span
    return wire._fields(data, start, end, path)


def read(path):
    """{"logs": [{round, unit, team, kind, text, interrupted}], "resign_message", "win_condition"}."""
    with open(path, "rb") as f:
        data = f.read()
    units = {}     # id -> (team, kind)
    logs = []
    out = {"logs": logs, "resign_message": None, "win_condition": None}
    round_ = 0
    for field, wire_type, value in wire._fields(data, 0, len(data), path):
        if wire_type != wire.LEN:
            continue
        if field == 1:
            for f, _, v in _message(data, value, path):
                if f == 4:
                    core = {cf: cv for cf, _, cv in _message(data, v, path)}
                    units[wire._int32(core.get(1, 0))] = (TEAMS.get(core.get(2, 0), "?"), "core")
        elif field == 3:
            for f, _, event in _message(data, value, path):
                if f == 1:
                    _event(data, event, path, round_, units, logs)
            round_ += 1
        elif field in (5, 6):
            out["resign_message" if field == 5 else "win_condition"] = \
                data[value[0]:value[1]].decode("utf-8", "replace")
    return out


def _event(data, span, path, round_, units, logs):
    for kind, wire_type, body in _message(data, span, path):
        if wire_type != wire.LEN:
            continue
        if kind == EVENT_SNAPSHOT:
            for f, _, entity in _message(data, body, path):
                if f == 1:
                    _snapshot(data, entity, path, units)
        elif kind == EVENT_UNIT_LOG:
            fields = {}
            for f, t, v in _message(data, body, path):
                fields[f] = data[v[0]:v[1]].decode("utf-8", "replace") if t == wire.LEN else v
            unit = wire._int32(fields.get(1, 0))
            team, entity_kind = units.get(unit, ("?", "?"))
            logs.append({"round": round_, "unit": unit, "team": team, "kind": entity_kind,
                         "text": fields.get(2, ""), "interrupted": bool(fields.get(4, 0))})


def _snapshot(data, span, path, units):
    unit, team, kind = None, 0, "?"
    for f, _, v in _message(data, span, path):
        if f == 1:
            unit = wire._int32(v)
        elif f == 2:
            team = v
        elif f in KINDS:
            kind = KINDS[f]
    if unit is not None:
        units[unit] = (TEAMS.get(team, "?"), kind)
