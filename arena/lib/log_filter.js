// What a bot printed or drew belongs to its team: a replay served to anyone
// else loses the other team's unit logs and indicator drawings. Works on the
// wire format directly: every other byte of the replay is copied as it was,
// so the result decodes exactly like the stored file minus those events.
'use strict';

// Replay: map = 1, turns = 3. Map: cores = 4; CorePosition: id = 1, team = 2.
// Turn: events = 1. Event: entity_snapshot = 1 (Entity: id = 1, team = 2),
// unit_log = 9, indicator_line = 10, indicator_dot = 11 (each: id = 1).
const PRIVATE_EVENTS = new Set([9, 10, 11]);

function varint(buf, at) {
  let value = 0;
  let scale = 1;
  for (;;) {
    if (at >= buf.length) throw new Error('replay ends inside a number');
    const b = buf[at++];
    value += (b & 0x7f) * scale;
    if (b < 0x80) return [value, at];
    scale *= 128;
  }
}

// The fields of one message: [{ field, wire, start, end, value, body }].
function fields(buf, from = 0, to = buf.length) {
  const out = [];
  let at = from;
  while (at < to) {
    const start = at;
    let key;
    [key, at] = varint(buf, at);
    const field = Math.floor(key / 8);
    const wire = key & 7;
    let value = null;
    let body = null;
    if (wire === 0) [value, at] = varint(buf, at);
    else if (wire === 1) at += 8;
    else if (wire === 5) at += 4;
    else if (wire === 2) {
      let len;
      [len, at] = varint(buf, at);
      body = [at, at + len];
      at += len;
    } else throw new Error(`unknown wire type ${wire}`);
    if (at > to) throw new Error('replay ends inside a field');
    out.push({ field, wire, start, end: at, value, body });
  }
  return out;
}

function intField(buf, body, number) {
  for (const f of fields(buf, body[0], body[1])) if (f.field === number && f.wire === 0) return f.value;
  return 0;
}

function embedded(buf, body, number) {
  for (const f of fields(buf, body[0], body[1])) if (f.field === number && f.wire === 2) return f.body;
  return null;
}

function encodeVarint(n) {
  const bytes = [];
  while (n >= 128) {
    bytes.push((n % 128) | 0x80);
    n = Math.floor(n / 128);
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

// keepTeam: 'A' or 'B' keeps that team's logs; null keeps none.
function filterReplayLogs(bytes, keepTeam) {
  const buf = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  const keep = keepTeam === 'A' ? 0 : keepTeam === 'B' ? 1 : -1;
  const teamOf = new Map();
  const parts = [];
  for (const top of fields(buf)) {
    if (top.field === 1 && top.wire === 2) {
      for (const f of fields(buf, top.body[0], top.body[1])) {
        if (f.field === 4 && f.wire === 2) teamOf.set(intField(buf, f.body, 1), intField(buf, f.body, 2));
      }
    }
    if (!(top.field === 3 && top.wire === 2)) {
      parts.push(buf.subarray(top.start, top.end));
      continue;
    }
    const kept = [];
    let dropped = false;
    for (const ev of fields(buf, top.body[0], top.body[1])) {
      if (ev.field !== 1 || ev.wire !== 2) {
        kept.push(buf.subarray(ev.start, ev.end));
        continue;
      }
      const inner = fields(buf, ev.body[0], ev.body[1]).find((f) => f.wire === 2);
      if (inner && inner.field === 1) {
        const entity = embedded(buf, inner.body, 1);
        if (entity) teamOf.set(intField(buf, entity, 1), intField(buf, entity, 2));
      }
      if (inner && PRIVATE_EVENTS.has(inner.field)) {
        const team = teamOf.has(intField(buf, inner.body, 1)) ? teamOf.get(intField(buf, inner.body, 1)) : -2;
        if (team !== keep) {
          dropped = true;
          continue;
        }
      }
      kept.push(buf.subarray(ev.start, ev.end));
    }
    if (!dropped) {
      parts.push(buf.subarray(top.start, top.end));
      continue;
    }
    const body = Buffer.concat(kept);
    parts.push(Buffer.from([0x1a]), encodeVarint(body.length), body);
  }
  return Buffer.concat(parts);
}

module.exports = { filterReplayLogs };
