'use strict';
// What a bot printed is its own team's: a replay served to the other team or to the public has the other
// team's unit logs taken out. The replay is filtered on the wire, event by event, so every byte outside the
// removed logs is the engine's own and the stored replay stays whole.
//
// The wire layout this relies on is FIELDS below, in the schema's own names.

const TEAMS = {
  A: 0,
  B: 1
};

// The field numbers it reads, by the schema's message and field names
// (tests/arena/replay_filter.test.js holds them to src/formats/velim.proto).
const FIELDS = {
  Replay: {map: 1, turns: 3},
  Map: {cores: 4},
  CorePosition: {id: 1, team: 2},
  Turn: {events: 1},
  Event: {entity_snapshot: 1, unit_log: 9, indicator_line: 10, indicator_dot: 11},
  EntitySnapshot: {entity: 1},
  Entity: {id: 1, team: 2},
  UnitLog: {id: 1},
  IndicatorLine: {id: 1},
  IndicatorDot: {id: 1},
};

const VARINT = 0;
const FIXED64 = 1;
const BYTES = 2;
const FIXED32 = 5;

class ReplayFormatError extends Error {
  constructor(message) {
    super(`not a valid replay: ${message}`);
    this.name = 'ReplayFormatError';
  }
}

function readVarint(buf, pos) {
  let value = 0;
  let scale = 1;
  for (let i = 0; i < 10; i++) {
    if (pos >= buf.length) throw new ReplayFormatError('truncated varint');
    const b = buf[pos++];
    value += (b & 0x7f) * scale;
    if ((b & 0x80) === 0) return [value, pos];
    scale *= 128;
  }
  throw new ReplayFormatError('varint longer than 10 bytes');
}

// The fields of one message: [{field, wire, start, end, value}], where value is the varint's value or, for a
// length-delimited field, the sub-buffer; start..end covers the whole field, key included.
function fields(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    const start = pos;
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Math.floor(key / 8);
    const wire = key % 8;
    let value;
    if (wire === VARINT) {
      [value, pos] = readVarint(buf, pos);
    } else if (wire === BYTES) {
      let length;
      [length, pos] = readVarint(buf, pos);
      if (pos + length > buf.length) throw new ReplayFormatError('truncated field');
      value = buf.subarray(pos, pos + length);
      pos += length;
    } else if (wire === FIXED64 || wire === FIXED32) {
      pos += wire === FIXED64 ? 8 : 4;
      if (pos > buf.length) throw new ReplayFormatError('truncated field');
    } else {
      throw new ReplayFormatError(`unknown wire type ${wire}`);
    }
    if (field === 0) throw new ReplayFormatError('field number 0');
    out.push({field, wire, start, end: pos, value});
  }
  return out;
}

// int32 on the wire: a negative value is a ten-byte varint of its 64-bit two's complement.
function int32Of(value) {
  return value >= 2 ** 63 ? value - 2 ** 64 : value;
}

// The id and team of an Entity or a CorePosition, or the id of a UnitLog or
// an indicator: the schema numbers all of them 1 and 2 alike.
function idAndTeam(message) {
  let id = 0;
  let team = 0;
  for (const f of fields(message)) {
    if (f.wire !== VARINT) continue;
    if (f.field === FIELDS.Entity.id) id = int32Of(f.value);
    if (f.field === FIELDS.Entity.team) team = f.value;
  }
  return {id, team};
}

function subMessage(message, field) {
  const found = fields(message).filter((f) => f.field === field && f.wire === BYTES);
  return found.length ? found[found.length - 1].value : null;
}

function encodeVarint(n) {
  const bytes = [];
  while (n >= 0x80) {
    bytes.push((n % 128) | 0x80);
    n = Math.floor(n / 128);
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

function lengthDelimited(field, body) {
  return Buffer.concat([encodeVarint(field * 8 + BYTES), encodeVarint(body.length), body]);
}

const UNIT_LOG = FIELDS.Event.unit_log;
const INDICATORS = new Set([FIELDS.Event.indicator_line, FIELDS.Event.indicator_dot]);

// Returns the replay's bytes with the unit logs of the other team removed: keepTeam 'A' or 'B' keeps that
// team's own units' logs, null keeps none. A log whose unit's team cannot be told is removed.
// options.indicators: also remove the other team's debug drawings (indicator lines and dots).
function filterReplayLogs(bytes, keepTeam, options = {}) {
  if (keepTeam !== null && !(keepTeam in TEAMS)) throw new RangeError(`keepTeam is 'A', 'B' or null, not ${keepTeam}`);
  const keep = keepTeam === null ? null : TEAMS[keepTeam];
  const buf = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const teamOf = new Map();
  const parts = [];
  let changed = false;
  const tops = fields(buf);
  for (const top of tops) {
    if (top.field !== FIELDS.Replay.map || top.wire !== BYTES) continue;
    for (const f of fields(top.value)) {
      if (f.field === FIELDS.Map.cores && f.wire === BYTES) {
        const {id, team} = idAndTeam(f.value);
        teamOf.set(id, team);
      }
    }
  }
  for (const top of tops) {
    if (top.field !== FIELDS.Replay.turns || top.wire !== BYTES) {
      parts.push(buf.subarray(top.start, top.end));
      continue;
    }
    const kept = [];
    let turnChanged = false;
    for (const f of fields(top.value)) {
      if (f.field !== FIELDS.Turn.events || f.wire !== BYTES) {
        kept.push(top.value.subarray(f.start, f.end));
        continue;
      }
      const inner = fields(f.value);
      const kind = inner.length ? inner[inner.length - 1] : null;
      if (kind && kind.field === FIELDS.Event.entity_snapshot && kind.wire === BYTES) {
        const entity = subMessage(kind.value, FIELDS.EntitySnapshot.entity);
        if (entity) {
          const {id, team} = idAndTeam(entity);
          teamOf.set(id, team);
        }
      }
      const drop = kind && kind.wire === BYTES &&
          (kind.field === UNIT_LOG || (options.indicators && INDICATORS.has(kind.field))) &&
          (keep === null || teamOf.get(idAndTeam(kind.value).id) !== keep);
      if (drop) {
        turnChanged = true;
        continue;
      }
      kept.push(top.value.subarray(f.start, f.end));
    }
    if (turnChanged) {
      changed = true;
      parts.push(lengthDelimited(FIELDS.Replay.turns, Buffer.concat(kept)));
    } else {
      parts.push(buf.subarray(top.start, top.end));
    }
  }
  return changed ? Buffer.concat(parts) : Buffer.from(buf);
}

module.exports = {
  FIELDS,
  filterReplayLogs,
  ReplayFormatError
};
