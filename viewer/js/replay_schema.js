// The replay schema as the viewer uses it: the project's own velim.proto,
// parsed at run time by protobufjs, checked against the field numbers the
// viewer reads, and used to decode .replay26 bytes.
//
// Loads as a classic browser script (global VelimReplaySchema, with the
// protobufjs bundle's global `protobuf`) and as a CommonJS module in Node.
(function(root, factory) {
if (typeof module === 'object' && module.exports) {
  module.exports = factory(require('protobufjs'));
} else {
  root.VelimReplaySchema = factory(root.protobuf);
}
})(typeof self !== 'undefined' ? self : this, function(protobuf) {
'use strict';

// What the file promises are field numbers, not names; the viewer reads
// fields by name, so every name it relies on is checked against its number
// here, once, and a drifted schema is refused with a clear message instead
// of showing an empty board.
const EXPECTED = {
  Replay: {1: 'map', 3: 'turns', 4: 'winner', 5: 'resign_message', 6: 'win_condition'},
  Map: {1: 'width', 2: 'height', 3: 'rows', 4: 'cores'},
  TileRow: {1: 'tiles'},
  CorePosition: {1: 'id', 2: 'team', 3: 'position'},
  Pos: {1: 'x', 2: 'y'},
  Turn: {1: 'events'},
  Event: {
    1: 'entity_snapshot',
    2: 'unit_moved',
    3: 'entity_removed',
    4: 'resource_transfers',
    5: 'hp_changed',
    6: 'round_stats',
    7: 'action_cooldown_set',
    8: 'move_cooldown_set',
    9: 'unit_log',
    10: 'indicator_line',
    11: 'indicator_dot',
    12: 'turret_fired',
    13: 'unit_fired',
    14: 'ammo_converted',
    15: 'unit_healed',
    16: 'building_built',
  },
  EntitySnapshot: {1: 'entity'},
  Entity: {1: 'id', 2: 'team', 3: 'position', 4: 'hp', 5: 'max_hp'},
  UnitMoved: {1: 'id', 2: 'position'},
  EntityRemoved: {1: 'id'},
  ResourceTransfers: {1: 'transfers'},
  Transfer: {1: 'from', 2: 'to', 3: 'resource_id'},
  HpChanged: {1: 'id', 2: 'delta'},
  RoundStats: {1: 'teams'},
  TeamStatsPair: {1: 'team_a', 2: 'team_b'},
  TeamStats: {1: 'titanium', 3: 'titanium_collected', 6: 'store', 7: 'ammo'},
  ActionCooldownSet: {1: 'id', 2: 'value'},
  MoveCooldownSet: {1: 'id', 2: 'value'},
  UnitLog: {1: 'id', 2: 'text', 3: 'value', 4: 'interrupted'},
  IndicatorLine: {1: 'id', 2: 'from', 3: 'to', 4: 'red', 5: 'green', 6: 'blue'},
  IndicatorDot: {1: 'id', 2: 'position', 3: 'red', 4: 'green', 5: 'blue'},
  TurretFired: {1: 'from', 2: 'to'},
  UnitFired: {1: 'id', 2: 'target'},
  AmmoConverted: {1: 'team', 2: 'amount'},
  UnitHealed: {1: 'id', 2: 'target'},
  BuildingBuilt: {1: 'builder_id', 2: 'position'},
};

// Which message type sits behind which field, starting from Replay; the
// walk reaches every type above without relying on their names.
const WALK = [
  ['Replay', 1, 'Map'],
  ['Replay', 3, 'Turn'],
  ['Map', 3, 'TileRow'],
  ['Map', 4, 'CorePosition'],
  ['CorePosition', 3, 'Pos'],
  ['Turn', 1, 'Event'],
  ['Event', 1, 'EntitySnapshot'],
  ['Event', 2, 'UnitMoved'],
  ['Event', 3, 'EntityRemoved'],
  ['Event', 4, 'ResourceTransfers'],
  ['Event', 5, 'HpChanged'],
  ['Event', 6, 'RoundStats'],
  ['Event', 7, 'ActionCooldownSet'],
  ['Event', 8, 'MoveCooldownSet'],
  ['Event', 9, 'UnitLog'],
  ['Event', 10, 'IndicatorLine'],
  ['Event', 11, 'IndicatorDot'],
  ['Event', 12, 'TurretFired'],
  ['Event', 13, 'UnitFired'],
  ['Event', 14, 'AmmoConverted'],
  ['Event', 15, 'UnitHealed'],
  ['Event', 16, 'BuildingBuilt'],
  ['EntitySnapshot', 1, 'Entity'],
  ['ResourceTransfers', 1, 'Transfer'],
  ['RoundStats', 1, 'TeamStatsPair'],
  ['TeamStatsPair', 1, 'TeamStats'],
];

// An entity's kind is told only by which member of its state one-of is set.
// The members' own field names are the schema's business; the viewer finds
// them by number (1 and 2 inside each state message).
const STATE_KINDS = {
  10: 'BUILDER_BOT',
  11: 'CONVEYOR',
  12: 'SPLITTER',
  15: 'HARVESTER',
  18: 'BARRIER',
  20: 'CORE',
  21: 'GUNNER',
  22: 'SENTINEL',
  24: 'LAUNCHER',
};

function fieldName(type, number) {
  const field = type.fieldsById[number];
  return field ? field.name : null;
}

function loadSchema(protoText) {
  const root = protobuf.parse(protoText, {keepCase: true}).root;
  root.resolveAll();
  const replayType = root.lookupType('Replay');
  const types = {Replay: replayType};
  const problems = [];
  for (const [parent, number, child] of WALK) {
    const field = types[parent] && types[parent].fieldsById[number];
    if (!field || !field.resolvedType) {
      problems.push(`${parent} field ${number} is not a message field`);
      continue;
    }
    types[child] = field.resolvedType;
  }
  for (const role of Object.keys(EXPECTED)) {
    const type = types[role];
    if (!type) continue;
    for (const [number, name] of Object.entries(EXPECTED[role])) {
      const actual = fieldName(type, Number(number));
      if (actual !== name) problems.push(`${role} field ${number} is '${actual}', the viewer reads '${name}'`);
    }
  }
  const states = {};
  if (types.Entity) {
    for (const [number, kind] of Object.entries(STATE_KINDS)) {
      const field = types.Entity.fieldsById[Number(number)];
      if (!field || !field.resolvedType) {
        problems.push(`Entity field ${number} (${kind} state) is not a message field`);
        continue;
      }
      states[field.name] = {
        kind,
        first: fieldName(field.resolvedType, 1),
        second: fieldName(field.resolvedType, 2),
      };
    }
  }
  if (problems.length) throw new Error('replay schema does not match the viewer: ' + problems.join('; '));
  // protobufjs keeps the members of a one-of exclusive by deleting every
  // other member each time one is decoded, which costs more than half of
  // the time it takes to decode a replay. The engine writes exactly one
  // member of every Event and Entity one-of, and the viewer finds the one
  // that is set by itself; so its in-memory copy of the schema drops those
  // two groupings. Every field keeps its number, type and name.
  for (const type of [types.Event, types.Entity]) {
    for (const oneof of type.oneofsArray.slice()) {
      for (const field of oneof.fieldsArray.slice()) oneof.remove(field);
      type.remove(oneof);
    }
  }
  // Rounds are decoded one at a time, as the viewer reads them: a whole
  // replay decoded at once is hundreds of thousands of objects alive
  // together, and collecting them costs more than decoding them. So the
  // outer message is read on the wire (scanReplay), one length-delimited
  // Turn per round left undecoded; decodeTurn decodes one with the
  // schema's own Turn.
  const turnType = types.Turn;
  const failed = (err) => new Error('not a readable replay file: ' + err.message);
  const mapType = types.Map;
  return {
    root,
    replayType,
    states,
    // Decodes a .replay26 file (Uint8Array) into an object whose field
    // names are those checked above, except that `turns` holds each
    // round's bytes, for decodeTurn. A file cut off part way keeps the
    // rounds that arrived whole: `truncated` then says so (null for a
    // whole file). Anything that is not a replay is refused with an error
    // whose `kind` is 'empty', 'map' or 'not_replay'.
    decode(bytes) {
      return scanReplay(bytes, mapType);
    },
    decodeTurn(bytes) {
      try {
        return turnType.decode(bytes);
      } catch (err) {
        throw failed(err);
      }
    },
  };
}

function refusal(kind, text) {
  const err = new Error(text);
  err.kind = kind;
  return err;
}

// A board is sound when its rows are all as long as the first, match the
// stated size, and each team has a core on it.
function mapProblem(map) {
  const rows = map.rows || [];
  if (!rows.length) return 'its map has no rows';
  const width = rows[0].tiles.length;
  if (!width) return 'its map has an empty row';
  if (rows.some((r) => r.tiles.length !== width)) return 'the rows of its map differ in length';
  if ((map.width && map.width !== width) || (map.height && map.height !== rows.length)) {
    return `its map says ${map.width}x${map.height} but has ${width}x${rows.length} tiles`;
  }
  const teams = new Set();
  for (const c of map.cores || []) {
    const p = c.position || {x: 0, y: 0};
    if (p.x < 0 || p.y < 0 || p.x + 1 >= width || p.y + 1 >= rows.length)
      return 'a core of its map lies outside the board';
    teams.add(c.team === 1 ? 1 : 0);
  }
  if (teams.size < 2) return 'its map does not give each team a core';
  return null;
}

function looksLikeMap(bytes, mapType) {
  try {
    const map = mapType.decode(bytes);
    return mapProblem(map) === null ? map : null;
  } catch {
    return null;
  }
}

// Reads the outer message field by field, as it lies on the wire (field 1
// the map, 3 one round each, 4 to 6 the outcome after the last round), so
// that a file cut short still gives the rounds before the cut.
function scanReplay(bytes, mapType) {
  if (!bytes || bytes.length === 0) throw refusal('empty', 'the file is empty');
  const reader = protobuf.Reader.create(bytes);
  const out = {map: null, turns: [], truncated: null};
  const notReplay = (why) => {
    const map = looksLikeMap(bytes, mapType);
    if (map) {
      const w = map.rows[0].tiles.length;
      return refusal(
          'map',
          `this is a map file (a ${w}x${map.rows.length} board), not a replay: ./velim play plays a match on it`);
    }
    return refusal('not_replay', 'not a readable replay file: ' + why);
  };
  while (reader.pos < reader.len) {
    const at = reader.pos;
    let field, wire;
    try {
      const tag = reader.uint32();
      field = tag >>> 3;
      wire = tag & 7;
      if (field === 0 || wire > 5 || wire === 3 || wire === 4) throw new Error(`no field can start at byte ${at}`);
      if ((field === 1 || field === 3 || field === 5 || field === 6) && wire !== 2)
        throw new Error(`field ${field} at byte ${at} has the wrong wire type`);
      if (field === 4 && wire !== 0) throw new Error(`field 4 at byte ${at} has the wrong wire type`);
      if (wire === 2) {
        const len = reader.uint32();
        if (reader.pos + len > reader.len)
          throw new Error(`field ${field} at byte ${at} runs past the end of the file`);
        const body = bytes.subarray(reader.pos, reader.pos + len);
        reader.pos += len;
        if (field === 1) {
          out.map = mapType.decode(body);
          const problem = mapProblem(out.map);
          if (problem) throw new Error(problem);
        } else if (field === 3) {
          if (!out.map) throw new Error('a round comes before the map');
          out.turns.push(body);
        } else if (field === 5 || field === 6) {
          out[field === 5 ? 'resign_message' : 'win_condition'] = protobuf.util.utf8.read(body, 0, body.length);
        }
      } else if (field === 4) {
        out.winner = reader.int32();
      } else {
        reader.skipType(wire);
      }
    } catch (err) {
      if (!out.map) throw notReplay(err.message);
      out.truncated = {reason: err.message, at};
      break;
    }
  }
  if (!out.map) throw notReplay('it has no map');
  // The engine always writes how the match ended, after the last round:
  // a file without it stops somewhere in the rounds.
  if (!out.truncated && !Object.prototype.hasOwnProperty.call(out, 'win_condition')) {
    out.truncated = {reason: 'the file ends before the outcome of the match', at: bytes.length};
  }
  if (out.truncated) {
    delete out.winner;
    delete out.resign_message;
    delete out.win_condition;
  }
  return out;
}

return {loadSchema, STATE_KINDS};
});
