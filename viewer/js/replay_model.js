// Replay reconstruction: turns a decoded replay (the message objects of
// replay_schema.js) into the board as it stood at the end of any round, plus
// what happened during each round (shots, transfers, indicators, logs) and
// the statistics of the whole match. Knows nothing of the page, so Node's
// test runner exercises it directly.
//
// Round r's view is the state after everything round r did, including the
// end-of-round pass (resource flow, cooldowns) that ends with its RoundStats.
(function(root, factory) {
if (typeof module === 'object' && module.exports)
  module.exports = factory();
else
  root.VelimReplayModel = factory();
})(typeof self !== 'undefined' ? self : this, function() {
'use strict';

const KINDS = ['BUILDER_BOT', 'CORE', 'GUNNER', 'SENTINEL', 'LAUNCHER', 'CONVEYOR', 'SPLITTER', 'HARVESTER', 'BARRIER'];
const KIND_INDEX = Object.fromEntries(KINDS.map((k, i) => [k, i]));
const MAX_HP = {
  BUILDER_BOT: 40,
  CORE: 500,
  GUNNER: 25,
  SENTINEL: 40,
  LAUNCHER: 30,
  CONVEYOR: 20,
  SPLITTER: 20,
  HARVESTER: 30,
  BARRIER: 30
};
// Units take turns and carry cooldowns; the match result counts cores with
// the buildings, so the panels do too.
const TURN_TAKERS = new Set(['BUILDER_BOT', 'CORE', 'GUNNER', 'SENTINEL', 'LAUNCHER']);
const COUNTED_AS_UNITS = new Set(['BUILDER_BOT', 'GUNNER', 'SENTINEL', 'LAUNCHER']);
const DIRECTIONS = ['NORTH', 'NORTHEAST', 'EAST', 'SOUTHEAST', 'SOUTH', 'SOUTHWEST', 'WEST', 'NORTHWEST', 'CENTRE'];
const DELTAS = [[0, -1], [1, -1], [1, 0], [1, 1], [0, 1], [-1, 1], [-1, 0], [-1, -1], [0, 0]];
const ENVIRONMENTS = ['EMPTY', 'WALL', 'ORE_TITANIUM'];
const HARVESTER_RELOAD = 4;
const STORE_SLOTS = 16;
const TEAM_NAMES = ['A', 'B'];

// The file numbers directions from CENTRE = 0, NORTH = 1 clockwise; the
// game's own codes start at NORTH = 0 and put CENTRE last.
function directionFromFile(v) {
  return v >= 1 && v <= 8 ? v - 1 : 8;
}

function pos(p) {
  return p ? {x: p.x, y: p.y} : {x: 0, y: 0};
}

function hasField(message, name) {
  return Object.prototype.hasOwnProperty.call(message, name);
}

// Event one-of members, most frequent first: finding which one is set is
// the innermost step of loading a replay.
const EVENT_KEYS = [
  'unit_log',
  'move_cooldown_set',
  'unit_moved',
  'action_cooldown_set',
  'hp_changed',
  'entity_snapshot',
  'building_built',
  'turret_fired',
  'entity_removed',
  'round_stats',
  'resource_transfers',
  'unit_fired',
  'unit_healed',
  'indicator_line',
  'indicator_dot',
  'ammo_converted',
];
const NO_TICK = 0, TICK_COOLDOWNS = 1, TICK_TIMER = 2;

function makeEntity(id, kind, team, x, y, hp, max_hp) {
  return {
    id,
    kind,
    team,
    x,
    y,
    hp,
    max_hp,
    action_cooldown: 0,
    move_cooldown: 0,
    direction: 8,
    held: null,
    timer: 0,
    // what the end-of-round pass lowers
    ticks: TURN_TAKERS.has(kind) ? TICK_COOLDOWNS :
        kind === 'HARVESTER'     ? TICK_TIMER :
                                   NO_TICK,
  };
}

function cloneEntity(e) {
  return {
    id: e.id,
    kind: e.kind,
    team: e.team,
    x: e.x,
    y: e.y,
    hp: e.hp,
    max_hp: e.max_hp,
    action_cooldown: e.action_cooldown,
    move_cooldown: e.move_cooldown,
    direction: e.direction,
    held: e.held,
    timer: e.timer,
    ticks: e.ticks,
  };
}

const PACKED_FIELDS = 14;

class BoardState {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.round = -1;
    this.entities = new Map();
    // Building id per tile (0 = none; ids start at 1), for resource
    // transfers, which name tiles, and for clicks.
    this.building_at = new Int32Array(width * height);
    // counts[team * KINDS.length + kind index]
    this.counts = new Int32Array(2 * KINDS.length);
  }

  clone() {
    const copy = new BoardState(this.width, this.height);
    copy.round = this.round;
    for (const [id, e] of this.entities) copy.entities.set(id, cloneEntity(e));
    copy.building_at.set(this.building_at);
    copy.counts.set(this.counts);
    return copy;
  }

  // A copy of the board in a few typed arrays: the kept copies of a long
  // replay would otherwise be a few hundred thousand objects that every
  // collection of the page's memory walks.
  pack() {
    const packed = new Int32Array(this.entities.size * PACKED_FIELDS);
    let i = 0;
    for (const e of this.entities.values()) {
      packed[i] = e.id;
      packed[i + 1] = KIND_INDEX[e.kind];
      packed[i + 2] = e.team;
      packed[i + 3] = e.x;
      packed[i + 4] = e.y;
      packed[i + 5] = e.hp;
      packed[i + 6] = e.max_hp;
      packed[i + 7] = e.action_cooldown;
      packed[i + 8] = e.move_cooldown;
      packed[i + 9] = e.direction;
      packed[i + 10] = e.held === null ? 0 : 1;
      packed[i + 11] = e.held === null ? 0 : e.held;
      packed[i + 12] = e.timer;
      packed[i + 13] = e.ticks;
      i += PACKED_FIELDS;
    }
    return {
      width: this.width,
      height: this.height,
      round: this.round,
      entities: packed,
      building_at: this.building_at.slice(),
      counts: this.counts.slice(),
    };
  }

  // The board a pack() copy holds, its entities in the same order.
  static unpack(p) {
    const state = new BoardState(p.width, p.height);
    state.round = p.round;
    const packed = p.entities;
    for (let i = 0; i < packed.length; i += PACKED_FIELDS) {
      state.entities.set(packed[i], {
        id: packed[i],
        kind: KINDS[packed[i + 1]],
        team: packed[i + 2],
        x: packed[i + 3],
        y: packed[i + 4],
        hp: packed[i + 5],
        max_hp: packed[i + 6],
        action_cooldown: packed[i + 7],
        move_cooldown: packed[i + 8],
        direction: packed[i + 9],
        held: packed[i + 10] ? packed[i + 11] : null,
        timer: packed[i + 12],
        ticks: packed[i + 13],
      });
    }
    state.building_at.set(p.building_at);
    state.counts.set(p.counts);
    return state;
  }

  inBounds(x, y) {
    return x >= 0 && y >= 0 && x < this.width && y < this.height;
  }

  buildingOn(x, y) {
    if (!this.inBounds(x, y)) return null;
    const id = this.building_at[y * this.width + x];
    return id ? this.entities.get(id) || null : null;
  }

  botOn(x, y) {
    for (const e of this.entities.values()) {
      if (e.kind === 'BUILDER_BOT' && e.x === x && e.y === y) return e;
    }
    return null;
  }

  count(team, kind) {
    return this.counts[team * KINDS.length + KIND_INDEX[kind]];
  }

  units(team) {
    let n = 0;
    for (const k of COUNTED_AS_UNITS) n += this.count(team, k);
    return n;
  }

  buildings(team) {
    let n = 0;
    for (const k of KINDS)
      if (!COUNTED_AS_UNITS.has(k)) n += this.count(team, k);
    return n;
  }

  footprint(e) {
    if (e.kind !== 'CORE') return [[e.x, e.y]];
    return [[e.x, e.y], [e.x + 1, e.y], [e.x, e.y + 1], [e.x + 1, e.y + 1]];
  }

  markTiles(e, id) {
    if (e.kind === 'BUILDER_BOT') return;
    for (const [x, y] of this.footprint(e)) {
      if (this.inBounds(x, y)) this.building_at[y * this.width + x] = id;
    }
  }

  add(e) {
    const old = this.entities.get(e.id);
    if (old) this.remove(old.id);
    this.entities.set(e.id, e);
    this.markTiles(e, e.id);
    this.counts[e.team * KINDS.length + KIND_INDEX[e.kind]]++;
  }

  remove(id) {
    const e = this.entities.get(id);
    if (!e) return null;
    this.entities.delete(id);
    if (e.kind !== 'BUILDER_BOT') {
      for (const [x, y] of this.footprint(e)) {
        if (this.inBounds(x, y) && this.building_at[y * this.width + x] === id)
          this.building_at[y * this.width + x] = 0;
      }
    }
    this.counts[e.team * KINDS.length + KIND_INDEX[e.kind]]--;
    return e;
  }
}

// What a round changes on the board, kept compactly after loading so that
// the decoded messages can go: one Int32Array per round of operations,
// each an opcode and its fixed number of arguments.
const OP_SNAPSHOT = 1;         // id, kind index, team, x, y, hp, max_hp, state field 1, state field 2
const OP_MOVED = 2;            // id, x, y
const OP_REMOVED = 3;          // id
const OP_TRANSFER = 4;         // from x, from y, to x, to y, resource id
const OP_HP = 5;               // id, delta
const OP_ROUND_END = 6;        // (the end-of-round cooldown pass)
const OP_ACTION_COOLDOWN = 7;  // id, value
const OP_MOVE_COOLDOWN = 8;    // id, value
const OP_LENGTH = [0, 10, 4, 2, 6, 3, 1, 3, 3];

// Applies the operation at ops[i] to state; returns the next index.
function applyOp(state, ops, i) {
  const op = ops[i];
  switch (op) {
    case OP_SNAPSHOT: {
      const id = ops[i + 1];
      const kind = KINDS[ops[i + 2]];
      const prev = state.entities.get(id);
      const e = makeEntity(id, kind, ops[i + 3], ops[i + 4], ops[i + 5], ops[i + 6], ops[i + 7]);
      const first = ops[i + 8], second = ops[i + 9];
      switch (kind) {
        case 'BUILDER_BOT':
          e.action_cooldown = first;
          e.move_cooldown = second;
          break;
        case 'CORE':
          e.action_cooldown = first;
          break;
        case 'CONVEYOR':
        case 'SPLITTER':
          e.direction = directionFromFile(first);
          // A snapshot says only whether a unit is held; keep its id when
          // the transfers already told it.
          if (second) e.held = prev && prev.held !== null ? prev.held : -1;
          break;
        case 'HARVESTER':
          e.timer = first;
          break;
        case 'GUNNER':
        case 'SENTINEL':
          e.direction = directionFromFile(first);
          break;
        default:
          break;
      }
      // A turret's state does not carry its cooldown: a rotated gunner keeps
      // the one it had (the ActionCooldownSet that follows updates it).
      if (prev && (kind === 'GUNNER' || kind === 'SENTINEL' || kind === 'LAUNCHER'))
        e.action_cooldown = prev.action_cooldown;
      state.add(e);
      break;
    }
    case OP_MOVED: {
      const e = state.entities.get(ops[i + 1]);
      if (!e) break;
      if (e.kind !== 'BUILDER_BOT') state.markTiles(e, 0);
      e.x = ops[i + 2];
      e.y = ops[i + 3];
      if (e.kind !== 'BUILDER_BOT') state.markTiles(e, e.id);
      break;
    }
    case OP_REMOVED:
      state.remove(ops[i + 1]);
      break;
    case OP_TRANSFER: {
      const source = state.buildingOn(ops[i + 1], ops[i + 2]);
      const target = state.buildingOn(ops[i + 3], ops[i + 4]);
      if (source) {
        if (source.kind === 'HARVESTER')
          source.timer = HARVESTER_RELOAD;
        else if (source.kind === 'CONVEYOR' || source.kind === 'SPLITTER')
          source.held = null;
      }
      if (target && (target.kind === 'CONVEYOR' || target.kind === 'SPLITTER')) target.held = ops[i + 5];
      break;
    }
    case OP_HP: {
      const e = state.entities.get(ops[i + 1]);
      if (e) e.hp += ops[i + 2];
      break;
    }
    case OP_ROUND_END:
      // The cooldown pass runs after resource flow, just before the
      // round's statistics are taken.
      for (const e of state.entities.values()) {
        if (e.ticks === TICK_COOLDOWNS) {
          if (e.action_cooldown > 0) e.action_cooldown--;
          if (e.move_cooldown > 0) e.move_cooldown--;
        } else if (e.ticks === TICK_TIMER && e.timer > 0) {
          e.timer--;
        }
      }
      break;
    case OP_ACTION_COOLDOWN: {
      const e = state.entities.get(ops[i + 1]);
      if (e) e.action_cooldown = ops[i + 2];
      break;
    }
    case OP_MOVE_COOLDOWN: {
      const e = state.entities.get(ops[i + 1]);
      if (e) e.move_cooldown = ops[i + 2];
      break;
    }
    default:
      throw new Error(`bad board operation ${op}`);
  }
  return i + OP_LENGTH[op];
}

// The operations of every round, one after the other in one buffer
// (round r's run from starts[r] to starts[r + 1]).
class OpBuffer {
  constructor() {
    this.data = new Int32Array(4096);
    this.length = 0;
  }

  // room for n more
  reserve(n) {
    if (this.length + n <= this.data.length) return;
    const grown = new Int32Array(Math.max(2 * this.data.length, this.length + n));
    grown.set(this.data.subarray(0, this.length));
    this.data = grown;
  }
}

// Appends one operation (its opcode's number of arguments) to ops (an
// OpBuffer) and applies it to state at once.
function record(state, ops, op, a, b, c, d, e, f, g, h, i) {
  const n = OP_LENGTH[op];
  ops.reserve(n);
  const at = ops.length, data = ops.data;
  data[at] = op;
  if (n > 1) data[at + 1] = a | 0;
  if (n > 2) data[at + 2] = b | 0;
  if (n > 3) data[at + 3] = c | 0;
  if (n > 4) data[at + 4] = d | 0;
  if (n > 5) data[at + 5] = e | 0;
  if (n > 6) {
    data[at + 6] = f | 0;
    data[at + 7] = g | 0;
    data[at + 8] = h | 0;
    data[at + 9] = i | 0;
  }
  ops.length = at + n;
  applyOp(state, data, at);
}

function applyOps(state, ops, from, to) {
  for (let i = from; i < to;) i = applyOp(state, ops, i);
}

// Reads one decoded round: appends its board operations to `ops` and
// applies each at once to `state`, and tells `sink` what the round showed
// (marks, logs, statistics) and which events made no sense.
function readTurn(model, state, turn, round, ops, sink) {
  const stateNames = model.state_names;
  const states = model.schema_states;
  const events = turn ? turn.events : [];
  let statsSeen = false;
  // Who removed what: a unit's turn is every event since the previous
  // turn's UnitLog up to its own, so removals wait for the next UnitLog
  // to learn whose turn they happened in. Damage that kills removes at
  // once, so a lethal hit is the event just before the removal.
  let lethal = null;  // { id, delta } of the last event when it was damage
  let pending = [];
  // The shooter of a kill is also told by the shot itself: a sentinel's
  // shot comes before its damage, a gunner's and a builder bot's attack
  // after it.
  let lastShot = null;
  const who = (e) => (e ? {id: e.id, kind: e.kind, team: e.team, x: e.x, y: e.y} : null);
  const shotAt = (x, y, shooter) => {
    for (const d of pending)
      if (d.damage > 0 && !d.shooter && d.x === x && d.y === y) d.shooter = shooter;
  };
  for (let i = 0; i < events.length; i++) {
    const ev = events[i];
    const hit = lethal;
    lethal = null;
    let key = null;
    for (let k = 0; k < EVENT_KEYS.length; k++) {
      if (ev[EVENT_KEYS[k]] !== null && ev[EVENT_KEYS[k]] !== undefined) {
        key = EVENT_KEYS[k];
        break;
      }
    }
    const m = key === null ? null : ev[key];
    switch (key) {
      case 'entity_snapshot': {
        const src = m.entity;
        if (!src) {
          sink.anomaly(round, 'entity snapshot without an entity');
          break;
        }
        let info = null, st = null;
        for (let k = 0; k < stateNames.length; k++) {
          const name = stateNames[k];
          if (src[name] !== null && src[name] !== undefined) {
            info = states[name];
            st = src[name];
            break;
          }
        }
        if (!info) {
          sink.anomaly(round, `entity ${src.id} has no state`);
          break;
        }
        const p = pos(src.position);
        if (!state.entities.has(src.id)) sink.born(src.id, round);
        record(
            state, ops, OP_SNAPSHOT, src.id, KIND_INDEX[info.kind], src.team === 1 ? 1 : 0, p.x, p.y, src.hp,
            src.max_hp, info.first ? st[info.first] : 0, info.second ? st[info.second] : 0);
        break;
      }
      case 'unit_moved': {
        const e = state.entities.get(m.id);
        if (!e) {
          sink.anomaly(round, `unknown unit ${m.id} moved`);
          break;
        }
        const p = pos(m.position);
        // Steps show on the board by themselves; only launches, which
        // jump, get a mark.
        if (Math.abs(p.x - e.x) + Math.abs(p.y - e.y) > 1)
          sink.mark({type: 'launch', x: e.x, y: e.y, x2: p.x, y2: p.y, team: e.team});
        record(state, ops, OP_MOVED, m.id, p.x, p.y);
        break;
      }
      case 'entity_removed': {
        const e = state.entities.get(m.id);
        if (!e) {
          sink.anomaly(round, `unknown entity ${m.id} removed`);
          break;
        }
        const damage = hit && hit.id === m.id ? -hit.delta : 0;
        sink.mark({type: 'removed', x: e.x, y: e.y, team: e.team, kind: e.kind, id: e.id, damage});
        const shooter =
            damage > 0 && lastShot && lastShot.kind === 'SENTINEL' && lastShot.tx === e.x && lastShot.ty === e.y ?
            lastShot.by :
            null;
        pending.push(
            {id: e.id, kind: e.kind, team: e.team, x: e.x, y: e.y, round, damage, by: null, shooter, own_turn: false});
        sink.gone(e);
        record(state, ops, OP_REMOVED, m.id);
        break;
      }
      case 'resource_transfers': {
        for (const t of m.transfers) {
          const from = pos(t.from);
          const to = pos(t.to);
          const rid = t.resource_id | 0;
          const source = state.buildingOn(from.x, from.y);
          const target = state.buildingOn(to.x, to.y);
          if (!source || !target)
            sink.anomaly(round, `transfer (${from.x},${from.y})->(${to.x},${to.y}) between missing buildings`);
          sink.mark({
            type: 'transfer',
            x: from.x,
            y: from.y,
            x2: to.x,
            y2: to.y,
            resource: rid,
            into_core: !!target && target.kind === 'CORE'
          });
          record(state, ops, OP_TRANSFER, from.x, from.y, to.x, to.y, rid);
        }
        break;
      }
      case 'hp_changed': {
        const e = state.entities.get(m.id);
        if (!e) {
          sink.anomaly(round, `hit points of unknown entity ${m.id} changed`);
          break;
        }
        sink.mark({
          type: m.delta < 0 ? 'damage' : 'repair',
          x: e.x,
          y: e.y,
          amount: m.delta,
          team: e.team,
          kind: e.kind,
          id: e.id
        });
        record(state, ops, OP_HP, m.id, m.delta);
        if (m.delta < 0 && e.hp <= 0) lethal = {id: m.id, delta: m.delta};
        break;
      }
      case 'round_stats':
        record(state, ops, OP_ROUND_END);
        sink.stats(round, m.teams);
        statsSeen = true;
        break;
      case 'action_cooldown_set':
        if (!state.entities.has(m.id)) {
          sink.anomaly(round, `cooldown of unknown entity ${m.id} set`);
          break;
        }
        record(state, ops, OP_ACTION_COOLDOWN, m.id, m.value);
        break;
      case 'move_cooldown_set':
        if (!state.entities.has(m.id)) {
          sink.anomaly(round, `move cooldown of unknown unit ${m.id} set`);
          break;
        }
        record(state, ops, OP_MOVE_COOLDOWN, m.id, m.value);
        break;
      case 'unit_log': {
        if (pending.length) {
          const actor = state.entities.get(m.id) || sink.goneEntity(m.id);
          const by = who(actor) || {id: m.id, kind: null, team: -1};
          for (const d of pending) {
            d.by = d.shooter || by;
            d.own_turn = d.id === m.id;
            delete d.shooter;
            sink.death(d);
          }
          pending = [];
        }
        lastShot = null;
        sink.log(m.id, m.text, m.interrupted);
        break;
      }
      case 'indicator_line': {
        const a = pos(m.from), b = pos(m.to);
        sink.mark({type: 'line', id: m.id, x: a.x, y: a.y, x2: b.x, y2: b.y, r: m.red, g: m.green, b: m.blue});
        break;
      }
      case 'indicator_dot': {
        const a = pos(m.position);
        sink.mark({type: 'dot', id: m.id, x: a.x, y: a.y, r: m.red, g: m.green, b: m.blue});
        break;
      }
      case 'turret_fired': {
        const a = pos(m.from), b = pos(m.to);
        const turret = state.buildingOn(a.x, a.y);
        sink.mark({
          type: 'shot',
          x: a.x,
          y: a.y,
          x2: b.x,
          y2: b.y,
          team: turret ? turret.team : -1,
          kind: turret ? turret.kind : null
        });
        if (turret) {
          lastShot = {kind: turret.kind, tx: b.x, ty: b.y, by: who(turret)};
          if (turret.kind === 'GUNNER') shotAt(b.x, b.y, who(turret));
        }
        break;
      }
      case 'unit_fired':
      case 'unit_healed': {
        const e = state.entities.get(m.id);
        const b = pos(m.target);
        if (!e)
          sink.anomaly(round, `unknown unit ${m.id} acted`);
        else
          sink.mark({
            type: key === 'unit_fired' ? 'attack' : 'heal',
            id: m.id,
            x: e.x,
            y: e.y,
            x2: b.x,
            y2: b.y,
            team: e.team
          });
        if (e && key === 'unit_fired') shotAt(b.x, b.y, who(e));
        break;
      }
      case 'building_built': {
        const e = state.entities.get(m.builder_id);
        const b = pos(m.position);
        if (e)
          sink.mark({type: 'build', id: e.id, x: e.x, y: e.y, x2: b.x, y2: b.y, team: e.team});
        else
          sink.anomaly(round, `unknown builder bot ${m.builder_id} built`);
        break;
      }
      case 'ammo_converted':
        sink.mark({type: 'ammo', team: m.team === 1 ? 1 : 0, amount: m.amount});
        break;
      default:
        sink.anomaly(round, 'event of no known kind');
        break;
    }
  }
  // removed with no turn after them: a unit whose bot never started
  for (const d of pending) {
    d.by = d.shooter || null;
    delete d.shooter;
    sink.death(d);
  }
  if (!statsSeen) sink.anomaly(round, 'round has no statistics');
  state.round = round;
}

const TURRETS = new Set(['GUNNER', 'SENTINEL', 'LAUNCHER']);
const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

class ReplayModel {
  // replay: the Replay decoded by schema.decode (not kept), whose rounds
  // are decoded here one by one; schema: the loaded schema of
  // replay_schema.js. options.snapshot_every: rounds between kept copies of
  // the board (jumping replays at most that many rounds minus one).
  // options.defer: build nothing yet; the caller calls buildStep until it
  // returns true (the page does so between frames, to show its progress
  // and stay responsive while a large replay loads).
  constructor(replay, schema, options) {
    const opts = options || {};
    this.snapshot_every = Math.max(1, opts.snapshot_every || 20);
    this.schema_states = schema.states;
    this.state_names = Object.keys(schema.states);
    const map = replay.map;
    const rows = map ? map.rows : [];
    this.height = rows.length;
    this.width = rows.length ? rows[0].tiles.length : 0;
    this.tiles = new Uint8Array(this.width * this.height);
    for (let y = 0; y < this.height; y++) {
      const tiles = rows[y].tiles;
      for (let x = 0; x < this.width; x++) this.tiles[y * this.width + x] = tiles[x] | 0;
    }
    const turns = replay.turns;
    this.round_count = turns.length;
    this.winner = hasField(replay, 'winner') ? replay.winner : null;
    this.win_condition = hasField(replay, 'win_condition') ? replay.win_condition : null;
    this.resign_message = hasField(replay, 'resign_message') ? replay.resign_message : null;
    // { reason, last_round }: the file stops after last_round (-1: before
    // any whole round); null for a whole file
    this.truncated = replay.truncated ? {reason: replay.truncated.reason, last_round: turns.length - 1} : null;

    // Cores are placed by the map with ids 1, 2, ... in map order and are
    // never announced by an event.
    this.initial = new BoardState(this.width, this.height);
    this.core_ids = [[], []];
    const cores = map ? map.cores : [];
    for (let i = 0; i < cores.length; i++) {
      const c = cores[i];
      const p = pos(c.position);
      const team = c.team === 1 ? 1 : 0;
      this.initial.add(makeEntity(i + 1, 'CORE', team, p.x, p.y, MAX_HP.CORE, MAX_HP.CORE));
      this.core_ids[team].push(i + 1);
    }

    const n = this.round_count;
    this.stats = [0, 1].map(() => ({
                              titanium: new Int32Array(n),
                              titanium_collected: new Int32Array(n),
                              ammo: new Int32Array(n),
                              units: new Int32Array(n),
                              buildings: new Int32Array(n),
                              core_hp: new Int32Array(n),
                              store: new Uint32Array(n * STORE_SLOTS),
                            }));
    this.ops = new OpBuffer();
    this.op_starts = new Int32Array(n + 1);
    this.marks = new Array(n);
    // Per round, what each unit printed: unit ids, and the texts one after
    // the other in one string with where each ends (a 1000-round match
    // prints a hundred thousand of them, which as strings of their own
    // every collection of the page's memory would walk), and the indexes
    // of turns that ran out of time.
    this.log_ids = new Array(n);
    this.log_texts = new Array(n);
    this.log_ends = new Array(n);
    this.log_interrupted = new Array(n);
    // Per round, the units whose turn ran out of time: [{id, kind, team, x, y}].
    this.timeouts_by_round = new Array(n);
    this.anomalies = [];
    this.snapshots = [];
    // Every removal with what the replay tells of its cause (see deathOf),
    // by id and by round; and the round each entity appeared in.
    this.deaths = new Map();
    this.deaths_by_round = new Array(n);
    this.born = new Map();
    this.sidecar = null;

    const model = this;
    const cur = {marks: [], logIds: [], logTexts: [], logInterrupted: null, gone: new Map(), deaths: [], timeouts: []};
    this._cur = cur;
    this._sink = {
      mark(m) {
        cur.marks.push(m);
      },
      log(id, text, interrupted) {
        if (interrupted) {
          (cur.logInterrupted || (cur.logInterrupted = [])).push(cur.logIds.length);
          // where the unit stood when its turn ran out
          const e = model._working.entities.get(id);
          if (e) cur.timeouts.push({id, kind: e.kind, team: e.team, x: e.x, y: e.y});
        }
        cur.logIds.push(id);
        cur.logTexts.push(typeof text === 'string' ? text : '');
      },
      gone(e) {
        cur.gone.set(e.id, {id: e.id, kind: e.kind, team: e.team, x: e.x, y: e.y});
      },
      goneEntity(id) {
        return cur.gone.get(id) || null;
      },
      death(d) {
        cur.deaths.push(d);
        model.deaths.set(d.id, d);
      },
      born(id, round) {
        if (!model.born.has(id)) model.born.set(id, round);
      },
      anomaly(round, text) {
        if (model.anomalies.length < 100) model.anomalies.push({round, text});
      },
      stats(round, teams) {
        const pair = [teams && teams.team_a, teams && teams.team_b];
        for (let t = 0; t < 2; t++) {
          const s = pair[t];
          if (!s) continue;
          const out = model.stats[t];
          out.titanium[round] = s.titanium;
          out.titanium_collected[round] = s.titanium_collected;
          out.ammo[round] = s.ammo;
          for (let k = 0; k < STORE_SLOTS && k < s.store.length; k++) out.store[round * STORE_SLOTS + k] = s.store[k];
        }
      },
    };
    this._schema = schema;
    this._turns = turns;
    this._working = this.initial.clone();
    this.loaded_rounds = 0;
    this._marks_cache = null;
    if (!opts.defer) this.buildStep(Infinity);
  }

  // Reads rounds for about budget_ms; true once every round is read.
  buildStep(budget_ms) {
    const until = now() + budget_ms;
    const n = this.round_count;
    const working = this._working;
    const cur = this._cur;
    while (this.loaded_rounds < n) {
      const r = this.loaded_rounds;
      let turn;
      try {
        turn = this._schema.decodeTurn(this._turns[r]);
      } catch (err) {
        // A round that does not decode ends the replay there, like a cut.
        if (r === 0) throw err;
        this.cutAt(r, `round ${r} does not decode (${err.message.replace(/^not a readable replay file: /, '')})`);
        break;
      }
      cur.marks = [];
      cur.logIds = [];
      cur.logTexts = [];
      cur.logInterrupted = null;
      cur.gone = new Map();
      cur.deaths = [];
      cur.timeouts = [];
      const ops = this.ops;
      // A round without statistics keeps the previous round's figures
      // rather than dropping to zero in the panel and the plots.
      if (r > 0) {
        for (const s of this.stats) {
          for (const key of ['titanium', 'titanium_collected', 'ammo']) s[key][r] = s[key][r - 1];
          s.store.copyWithin(r * STORE_SLOTS, (r - 1) * STORE_SLOTS, r * STORE_SLOTS);
        }
      }
      readTurn(this, working, turn, r, ops, this._sink);
      this.op_starts[r + 1] = ops.length;
      this.marks[r] = cur.marks;
      this.log_ids[r] = Int32Array.from(cur.logIds);
      this.log_texts[r] = cur.logTexts.join('');
      let end = 0;
      this.log_ends[r] = Int32Array.from(cur.logTexts, (text) => (end += text.length));
      this.log_interrupted[r] = cur.logInterrupted;
      this.deaths_by_round[r] = cur.deaths;
      this.timeouts_by_round[r] = cur.timeouts.length ? cur.timeouts : null;
      for (let t = 0; t < 2; t++) {
        this.stats[t].units[r] = working.units(t);
        this.stats[t].buildings[r] = working.buildings(t);
        let hp = 0;
        for (const id of this.core_ids[t]) {
          const core = working.entities.get(id);
          if (core && core.hp > 0) hp += core.hp;
        }
        this.stats[t].core_hp[r] = hp;
      }
      if (r % this.snapshot_every === 0) this.snapshots.push(working.pack());
      this.loaded_rounds = r + 1;
      if (now() >= until && this.loaded_rounds < n) return false;
    }
    this.final_state = working;
    this._turns = null;
    this._cursor = null;
    return true;
  }

  // Ends the replay after round r - 1.
  cutAt(r, reason) {
    this.round_count = r;
    this.truncated = {reason, last_round: r - 1};
    this.winner = null;
    this.win_condition = null;
    this.resign_message = null;
    for (const s of this.stats)
      for (const key of Object.keys(s)) s[key] = s[key].subarray(0, key === 'store' ? r * STORE_SLOTS : r);
    for (const key
             of ['marks', 'log_ids', 'log_texts', 'log_ends', 'log_interrupted', 'deaths_by_round',
                 'timeouts_by_round'])
      this[key].length = r;
  }

  // The match's log beside the replay (bot names and what the engine
  // said about units: see the viewer's README), or null.
  setSidecar(sidecar) {
    this.sidecar = sidecar || null;
    // the log names exceptions, which the timeline marks
    this._marks_cache = null;
    this._entries = new Map();
    this._late = new Map();
    const entries = sidecar && Array.isArray(sidecar.entries) ? sidecar.entries : [];
    for (const e of entries) {
      if (!e || typeof e !== 'object') continue;
      const id = Number(e.unit);
      if (!Number.isInteger(id)) continue;
      if (!this._entries.has(id)) this._entries.set(id, []);
      if (e.what === 'out_of_time' && Number.isInteger(e.round)) {
        if (!this._late.has(e.round)) this._late.set(e.round, []);
        this._late.get(e.round).push(id);
      }
      this._entries.get(id).push(
          {round: Number(e.round), what: String(e.what || ''), text: typeof e.text === 'string' ? e.text : ''});
    }
  }

  // What the engine's log says about a unit: [{ round, what, text }].
  entriesOf(id) {
    return (this._entries && this._entries.get(id)) || [];
  }

  // How entity id left the game, or null while it never did:
  // { id, kind, team, x, y, round, damage, cause, by, text }. by is the
  // unit whose turn it was ({ id, kind, team }), text the traceback or
  // the engine's line where the log gives one. Causes:
  //   shot               a gunner's or sentinel's shot (by)
  //   attacked           a builder bot's attack (by)
  //   damaged            damage in a turn of no known unit
  //   destroyed_by_owner removed by a builder bot of its own team (by)
  //   resigned           the core its team gave up with (by resigned)
  //   self_destructed    removed in its own turn, the log naming no error
  //   exception          its turn raised; the log has the traceback
  //   own_turn           removed in its own turn: self-destructed or its
  //                      turn raised (there is no log to tell which)
  //   failed_to_start    removed before it took a turn: its bot failed
  //                      to start
  //   unknown
  deathOf(id) {
    const d = this.deaths.get(id);
    if (!d) return null;
    const out = {
      id: d.id,
      kind: d.kind,
      team: d.team,
      x: d.x,
      y: d.y,
      round: d.round,
      damage: d.damage,
      cause: 'unknown',
      by: d.by,
      text: null
    };
    const entry = (what) =>
        this.entriesOf(id).find((e) => e.what === what && (e.round === d.round || !Number.isFinite(e.round)));
    const by = d.by;
    if (d.damage > 0) {
      out.cause = by && (by.kind === 'GUNNER' || by.kind === 'SENTINEL') ? 'shot' :
          by && by.kind === 'BUILDER_BOT'                                ? 'attacked' :
                                                                           'damaged';
    } else if (
        d.kind === 'CORE' && by && by.team === d.team && this.win_condition === 'resigned' &&
        d.round === this.round_count - 1) {
      out.cause = 'resigned';
    } else if (d.own_turn) {
      const failed = entry('exception');
      if (failed) {
        out.cause = 'exception';
        out.text = failed.text;
      } else {
        out.cause = this.sidecar ? 'self_destructed' : 'own_turn';
      }
    } else {
      const failed = entry('failed_init');
      const near = by && Math.abs(by.x - d.x) + Math.abs(by.y - d.y) <= 2;
      if (failed) {
        out.cause = 'failed_to_start';
        out.text = failed.text;
      } else if (
          by && by.kind === 'BUILDER_BOT' && by.team === d.team && d.kind !== 'BUILDER_BOT' && d.kind !== 'CORE' &&
          (!TURN_TAKERS.has(d.kind) || near)) {
        out.cause = 'destroyed_by_owner';
      } else if (TURN_TAKERS.has(d.kind) && d.kind !== 'CORE') {
        out.cause = 'failed_to_start';
      }
    }
    return out;
  }

  // What went wrong for the units in a round, in the order it happened:
  // [{type, id, kind, team, x, y, text}], type 'timeout' (the turn ran out
  // of time, the unit stays), 'exception' (its turn raised; the unit is
  // removed) or 'failed_to_start' (its bot never started). A turn out of
  // time is known from the replay; the other two need the match's log.
  incidentsIn(round) {
    const out = [];
    const seen = new Set();
    for (const k of this.timeouts_by_round[round] || []) {
      seen.add(k.id);
      out.push({type: 'timeout', ...k, text: null});
    }
    // a turn out of time the log tells of and the replay does not flag
    for (const id of (this._late && this._late.get(round)) || []) {
      if (seen.has(id)) continue;
      seen.add(id);
      const e = this.stateAt(round).entities.get(id);
      if (e) out.push({type: 'timeout', id, kind: e.kind, team: e.team, x: e.x, y: e.y, text: null});
    }
    for (const d of this.deathsIn(round)) {
      if (d.cause === 'exception' || d.cause === 'failed_to_start')
        out.push({type: d.cause, id: d.id, kind: d.kind, team: d.team, x: d.x, y: d.y, text: d.text});
    }
    return out;
  }

  // How the match ended, from the outcome and the last round's figures:
  // {condition, winner (0, 1 or null), round, reason, comparisons}. For a
  // decision by tie-breaks, reason says why they were needed
  // ('both_cores_fell' in round, or 'round_limit') and comparisons lists
  // those made, in order, each {key, values: [A, B]}; the last one decided
  // (for the coin flip every earlier one was equal). null without an
  // outcome (a cut-off file).
  matchEnd() {
    if (this.truncated || this.round_count === 0 || !this.win_condition) return null;
    const last = this.round_count - 1;
    const winner = this.winner === null ? null : this.winner === 1 ? 1 : 0;
    const out = {condition: this.win_condition, winner, round: last, reason: null, comparisons: []};
    const ORDER = ['titanium_collected', 'harvesters', 'titanium_stored', 'coinflip'];
    const at = ORDER.indexOf(this.win_condition);
    if (at < 0) return out;
    const state = this.stateAt(last);
    const cores = [0, 1].map((t) => state.count(t, 'CORE'));
    out.reason = !cores[0] && !cores[1] ? 'both_cores_fell' : 'round_limit';
    const values = {
      titanium_collected: [0, 1].map((t) => this.stats[t].titanium_collected[last]),
      harvesters: [0, 1].map((t) => state.count(t, 'HARVESTER')),
      titanium_stored: [0, 1].map((t) => this.stats[t].titanium[last]),
    };
    for (const key of ORDER.slice(0, at + 1))
      out.comparisons.push({key, values: key === 'coinflip' ? null : values[key]});
    return out;
  }

  // The removals of a round, their causes worked out, in the order they happened.
  deathsIn(round) {
    const list = this.deaths_by_round[round] || [];
    return list.map((d) => this.deathOf(d.id));
  }

  // Rounds to mark on the timeline: [{ round, type, team, text }], type
  // 'core' (a core fell), 'turret' (a turret fell) or 'swing' (a team lost
  // a fifth of its estate, at least three pieces, or 50 core hit points,
  // in one round).
  timelineMarks() {
    if (this._marks_cache) return this._marks_cache;
    const out = [];
    for (let r = 0; r < this.round_count; r++) {
      const lost = [0, 0];
      const coreFell = [false, false];
      for (const d of this.deaths_by_round[r] || []) {
        lost[d.team]++;
        if (d.kind === 'CORE') coreFell[d.team] = true;
        if (d.kind === 'CORE')
          out.push({
            round: r,
            type: 'core',
            team: d.team,
            id: d.id,
            kind: d.kind,
            text: `core ${d.id} of team ${TEAM_NAMES[d.team]} falls`
          });
        else if (TURRETS.has(d.kind))
          out.push({
            round: r,
            type: 'turret',
            team: d.team,
            id: d.id,
            kind: d.kind,
            text: `${d.kind.toLowerCase()} ${d.id} of team ${TEAM_NAMES[d.team]} falls`
          });
      }
      for (const k of this.incidentsIn(r))
        out.push({
          round: r,
          type: k.type === 'timeout' ? 'timeout' : 'exception',
          team: k.team,
          id: k.id,
          kind: k.kind,
          cause: k.type,
          text: `${k.kind.toLowerCase()} ${k.id} of team ${TEAM_NAMES[k.team]}: ${k.type}`
        });
      for (let t = 0; t < 2; t++) {
        const s = this.stats[t];
        const before = r > 0 ? s.units[r - 1] + s.buildings[r - 1] : this.initial.units(t) + this.initial.buildings(t);
        const coreDrop = (r > 0 ? s.core_hp[r - 1] : this.core_ids[t].length * MAX_HP.CORE) - s.core_hp[r];
        if (lost[t] >= 3 && lost[t] * 5 >= before)
          out.push({
            round: r,
            type: 'swing',
            team: t,
            lost: lost[t],
            before,
            text: `team ${TEAM_NAMES[t]} loses ${lost[t]} of ${before}`
          });
        else if (coreDrop >= 50 && !coreFell[t])
          out.push({
            round: r,
            type: 'swing',
            team: t,
            core_drop: coreDrop,
            text: `team ${TEAM_NAMES[t]}'s cores lose ${coreDrop} hit points`
          });
      }
    }
    this._marks_cache = out;
    return out;
  }

  // The board at the end of round r (r = -1: before the first round).
  // Returns a state the caller may read but should not change; consecutive
  // rounds forward reuse the previous result instead of starting again
  // from a snapshot.
  stateAt(round) {
    const r = Math.max(-1, Math.min(this.round_count - 1, round | 0));
    if (r < 0) return this.initial;
    const c = this._cursor;
    if (c && c.round === r) return c;
    let state;
    const base = r - (r % this.snapshot_every);
    if (c && c.round < r && c.round >= base) {
      state = c;
    } else {
      state = BoardState.unpack(this.snapshots[base / this.snapshot_every]);
    }
    for (let k = state.round + 1; k <= r; k++) {
      applyOps(state, this.ops.data, this.op_starts[k], this.op_starts[k + 1]);
      state.round = k;
    }
    this._cursor = state;
    return state;
  }

  // The looks of the entities on the kept copies of the board and on the
  // last round's (nearly every look the match shows): [{kind, team,
  // direction}], each once.
  looks() {
    if (this._looks) return this._looks;
    const seen = new Map();
    const add = (kind, team, direction) => {
      const key = (kind * 2 + team) * DIRECTIONS.length + direction;
      if (!seen.has(key)) seen.set(key, {kind: KINDS[kind], team, direction});
    };
    for (const p of this.snapshots) {
      const packed = p.entities;
      for (let i = 0; i < packed.length; i += PACKED_FIELDS) add(packed[i + 1], packed[i + 2], packed[i + 9]);
    }
    if (this.final_state)
      for (const e of this.final_state.entities.values()) add(KIND_INDEX[e.kind], e.team, e.direction);
    this._looks = [...seen.values()];
    return this._looks;
  }

  teamStats(team, round) {
    const s = this.stats[team];
    return {
      titanium: s.titanium[round],
      titanium_collected: s.titanium_collected[round],
      ammo: s.ammo[round],
      units: s.units[round],
      buildings: s.buildings[round],
      core_hp: s.core_hp[round],
      store: Array.from(s.store.subarray(round * STORE_SLOTS, (round + 1) * STORE_SLOTS)),
    };
  }

  environment(x, y) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return null;
    return ENVIRONMENTS[this.tiles[y * this.width + x]] || 'EMPTY';
  }

  // What units printed in a round, in turn order: [{ id, text, interrupted }],
  // of one unit when id is given.
  logsOf(round, id) {
    const ids = this.log_ids[round];
    if (!ids) return [];
    const texts = this.log_texts[round], ends = this.log_ends[round];
    const late = this.log_interrupted[round];
    const out = [];
    for (let i = 0; i < ids.length; i++) {
      if (id === undefined || ids[i] === id) {
        const text = texts.slice(i ? ends[i - 1] : 0, ends[i]);
        out.push({id: ids[i], text, interrupted: !!late && late.includes(i)});
      }
    }
    return out;
  }

  outcome() {
    return {
      winner: this.winner === null ? null : TEAM_NAMES[this.winner] || String(this.winner),
      win_condition: this.win_condition,
      resign_message: this.resign_message,
      rounds: this.round_count,
    };
  }
}

return {
  ReplayModel,
  BoardState,
  KINDS,
  MAX_HP,
  DIRECTIONS,
  DELTAS,
  ENVIRONMENTS,
  TEAM_NAMES,
  COUNTED_AS_UNITS,
  TURN_TAKERS,
  directionFromFile,
};
});
