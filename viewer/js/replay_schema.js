// The replay schema as the viewer uses it: the project's own velim.proto,
// parsed at run time by protobufjs, checked against the field numbers the
// viewer reads, and used to decode .replay26 bytes.
//
// Loads as a classic browser script (global VelimReplaySchema, with the
// protobufjs bundle's global `protobuf`) and as a CommonJS module in Node.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) {
    module.exports = factory(require('protobufjs'));
  } else {
    root.VelimReplaySchema = factory(root.protobuf);
  }
})(typeof self !== 'undefined' ? self : this, function (protobuf) {
  'use strict';

  // What the file promises are field numbers, not names; the viewer reads
  // fields by name, so every name it relies on is checked against its number
  // here, once, and a drifted schema is refused with a clear message instead
  // of showing an empty board.
  const EXPECTED = {
    Replay: { 1: 'map', 3: 'turns', 4: 'winner', 5: 'resign_message', 6: 'win_condition' },
    Map: { 1: 'width', 2: 'height', 3: 'rows', 4: 'cores' },
    TileRow: { 1: 'tiles' },
    CorePosition: { 1: 'id', 2: 'team', 3: 'position' },
    Pos: { 1: 'x', 2: 'y' },
    Turn: { 1: 'events' },
    Event: {
      1: 'entity_snapshot', 2: 'unit_moved', 3: 'entity_removed', 4: 'resource_transfers',
      5: 'hp_changed', 6: 'round_stats', 7: 'action_cooldown_set', 8: 'move_cooldown_set',
      9: 'unit_log', 10: 'indicator_line', 11: 'indicator_dot', 12: 'turret_fired',
      13: 'unit_fired', 14: 'ammo_converted', 15: 'unit_healed', 16: 'building_built',
    },
    EntitySnapshot: { 1: 'entity' },
    Entity: { 1: 'id', 2: 'team', 3: 'position', 4: 'hp', 5: 'max_hp' },
    UnitMoved: { 1: 'id', 2: 'position' },
    EntityRemoved: { 1: 'id' },
    ResourceTransfers: { 1: 'transfers' },
    Transfer: { 1: 'from', 2: 'to', 3: 'resource_id' },
    HpChanged: { 1: 'id', 2: 'delta' },
    RoundStats: { 1: 'teams' },
    TeamStatsPair: { 1: 'team_a', 2: 'team_b' },
    TeamStats: { 1: 'titanium', 3: 'titanium_collected', 6: 'store', 7: 'ammo' },
    ActionCooldownSet: { 1: 'id', 2: 'value' },
    MoveCooldownSet: { 1: 'id', 2: 'value' },
    UnitLog: { 1: 'id', 2: 'text', 3: 'value', 4: 'interrupted' },
    IndicatorLine: { 1: 'id', 2: 'from', 3: 'to', 4: 'red', 5: 'green', 6: 'blue' },
    IndicatorDot: { 1: 'id', 2: 'position', 3: 'red', 4: 'green', 5: 'blue' },
    TurretFired: { 1: 'from', 2: 'to' },
    UnitFired: { 1: 'id', 2: 'target' },
    AmmoConverted: { 1: 'team', 2: 'amount' },
    UnitHealed: { 1: 'id', 2: 'target' },
    BuildingBuilt: { 1: 'builder_id', 2: 'position' },
  };

  // Which message type sits behind which field, starting from Replay; the
  // walk reaches every type above without relying on their names.
  const WALK = [
    ['Replay', 1, 'Map'], ['Replay', 3, 'Turn'], ['Map', 3, 'TileRow'], ['Map', 4, 'CorePosition'],
    ['CorePosition', 3, 'Pos'], ['Turn', 1, 'Event'],
    ['Event', 1, 'EntitySnapshot'], ['Event', 2, 'UnitMoved'], ['Event', 3, 'EntityRemoved'],
    ['Event', 4, 'ResourceTransfers'], ['Event', 5, 'HpChanged'], ['Event', 6, 'RoundStats'],
    ['Event', 7, 'ActionCooldownSet'], ['Event', 8, 'MoveCooldownSet'], ['Event', 9, 'UnitLog'],
    ['Event', 10, 'IndicatorLine'], ['Event', 11, 'IndicatorDot'], ['Event', 12, 'TurretFired'],
    ['Event', 13, 'UnitFired'], ['Event', 14, 'AmmoConverted'], ['Event', 15, 'UnitHealed'],
    ['Event', 16, 'BuildingBuilt'], ['EntitySnapshot', 1, 'Entity'], ['ResourceTransfers', 1, 'Transfer'],
    ['RoundStats', 1, 'TeamStatsPair'], ['TeamStatsPair', 1, 'TeamStats'],
  ];

  // An entity's kind is told only by which member of its state one-of is set.
  // The members' own field names are the schema's business; the viewer finds
  // them by number (1 and 2 inside each state message).
  const STATE_KINDS = {
    10: 'BUILDER_BOT', 11: 'CONVEYOR', 12: 'SPLITTER', 15: 'HARVESTER', 18: 'BARRIER',
    20: 'CORE', 21: 'GUNNER', 22: 'SENTINEL', 24: 'LAUNCHER',
  };

  function fieldName(type, number) {
    const field = type.fieldsById[number];
    return field ? field.name : null;
  }

  function loadSchema(protoText) {
    const root = protobuf.parse(protoText, { keepCase: true }).root;
    root.resolveAll();
    const replayType = root.lookupType('Replay');
    const types = { Replay: replayType };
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
    // outer message reads field 3 as what it is on the wire, one
    // length-delimited Turn per round, left undecoded; decode_turn decodes
    // one with the schema's own Turn.
    const turnType = types.Turn;
    const outer = new protobuf.Type(replayType.name + 'ByRound');
    for (const field of replayType.fieldsArray) {
      outer.add(field.id === 3 ? new protobuf.Field(field.name, 3, 'bytes', 'repeated') : protobuf.Field.fromJSON(field.name, field.toJSON()));
    }
    replayType.parent.add(outer);
    outer.resolveAll();
    const failed = (err) => new Error('not a readable replay file: ' + err.message);
    return {
      root,
      replayType,
      states,
      // Decodes a .replay26 file (Uint8Array) into message objects whose
      // field names are those checked above, except that `turns` holds
      // each round's bytes, for decode_turn.
      decode(bytes) {
        try {
          return outer.decode(bytes);
        } catch (err) {
          throw failed(err);
        }
      },
      decode_turn(bytes) {
        try {
          return turnType.decode(bytes);
        } catch (err) {
          throw failed(err);
        }
      },
    };
  }

  return { loadSchema, STATE_KINDS };
});
