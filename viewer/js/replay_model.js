// Replay reconstruction: turns a decoded replay (the message objects of
// replay_schema.js) into the board as it stood at the end of any round, plus
// what happened during each round (shots, transfers, indicators, logs) and
// the statistics of the whole match. Knows nothing of the page, so Node's
// test runner exercises it directly.
//
// Round r's view is the state after everything round r did, including the
// end-of-round pass (resource flow, cooldowns) that ends with its RoundStats.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.VelimReplayModel = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const KINDS = ['BUILDER_BOT', 'CORE', 'GUNNER', 'SENTINEL', 'LAUNCHER', 'CONVEYOR', 'SPLITTER', 'HARVESTER', 'BARRIER'];
  const KIND_INDEX = Object.fromEntries(KINDS.map((k, i) => [k, i]));
  const MAX_HP = { BUILDER_BOT: 40, CORE: 500, GUNNER: 25, SENTINEL: 40, LAUNCHER: 30, CONVEYOR: 20, SPLITTER: 20, HARVESTER: 30, BARRIER: 30 };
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
    return p ? { x: p.x, y: p.y } : { x: 0, y: 0 };
  }

  function hasField(message, name) {
    return Object.prototype.hasOwnProperty.call(message, name);
  }

  // Event one-of members, most frequent first: finding which one is set is
  // the innermost step of loading a replay.
  const EVENT_KEYS = [
    'unit_log', 'move_cooldown_set', 'unit_moved', 'action_cooldown_set', 'hp_changed', 'entity_snapshot',
    'building_built', 'turret_fired', 'entity_removed', 'round_stats', 'resource_transfers', 'unit_fired',
    'unit_healed', 'indicator_line', 'indicator_dot', 'ammo_converted',
  ];
  const NO_TICK = 0, TICK_COOLDOWNS = 1, TICK_TIMER = 2;

  function makeEntity(id, kind, team, x, y, hp, max_hp) {
    return {
      id, kind, team, x, y, hp, max_hp, action_cooldown: 0, move_cooldown: 0, direction: 8, held: null, timer: 0,
      // what the end-of-round pass lowers
      ticks: TURN_TAKERS.has(kind) ? TICK_COOLDOWNS : kind === 'HARVESTER' ? TICK_TIMER : NO_TICK,
    };
  }

  function cloneEntity(e) {
    return {
      id: e.id, kind: e.kind, team: e.team, x: e.x, y: e.y, hp: e.hp, max_hp: e.max_hp,
      action_cooldown: e.action_cooldown, move_cooldown: e.move_cooldown,
      direction: e.direction, held: e.held, timer: e.timer, ticks: e.ticks,
    };
  }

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

    in_bounds(x, y) {
      return x >= 0 && y >= 0 && x < this.width && y < this.height;
    }

    building_on(x, y) {
      if (!this.in_bounds(x, y)) return null;
      const id = this.building_at[y * this.width + x];
      return id ? this.entities.get(id) || null : null;
    }

    bot_on(x, y) {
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
      for (const k of KINDS) if (!COUNTED_AS_UNITS.has(k)) n += this.count(team, k);
      return n;
    }

    footprint(e) {
      if (e.kind !== 'CORE') return [[e.x, e.y]];
      return [[e.x, e.y], [e.x + 1, e.y], [e.x, e.y + 1], [e.x + 1, e.y + 1]];
    }

    mark_tiles(e, id) {
      if (e.kind === 'BUILDER_BOT') return;
      for (const [x, y] of this.footprint(e)) {
        if (this.in_bounds(x, y)) this.building_at[y * this.width + x] = id;
      }
    }

    add(e) {
      const old = this.entities.get(e.id);
      if (old) this.remove(old.id);
      this.entities.set(e.id, e);
      this.mark_tiles(e, e.id);
      this.counts[e.team * KINDS.length + KIND_INDEX[e.kind]]++;
    }

    remove(id) {
      const e = this.entities.get(id);
      if (!e) return null;
      this.entities.delete(id);
      if (e.kind !== 'BUILDER_BOT') {
        for (const [x, y] of this.footprint(e)) {
          if (this.in_bounds(x, y) && this.building_at[y * this.width + x] === id) this.building_at[y * this.width + x] = 0;
        }
      }
      this.counts[e.team * KINDS.length + KIND_INDEX[e.kind]]--;
      return e;
    }
  }

  // What a round changes on the board, kept compactly after loading so that
  // the decoded messages can go: one Int32Array per round of operations,
  // each an opcode and its fixed number of arguments.
  const OP_SNAPSHOT = 1; // id, kind index, team, x, y, hp, max_hp, state field 1, state field 2
  const OP_MOVED = 2; // id, x, y
  const OP_REMOVED = 3; // id
  const OP_TRANSFER = 4; // from x, from y, to x, to y, resource id
  const OP_HP = 5; // id, delta
  const OP_ROUND_END = 6; // (the end-of-round cooldown pass)
  const OP_ACTION_COOLDOWN = 7; // id, value
  const OP_MOVE_COOLDOWN = 8; // id, value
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
          case 'BUILDER_BOT': e.action_cooldown = first; e.move_cooldown = second; break;
          case 'CORE': e.action_cooldown = first; break;
          case 'CONVEYOR': case 'SPLITTER':
            e.direction = directionFromFile(first);
            // A snapshot says only whether a unit is held; keep its id when
            // the transfers already told it.
            if (second) e.held = prev && prev.held !== null ? prev.held : -1;
            break;
          case 'HARVESTER': e.timer = first; break;
          case 'GUNNER': case 'SENTINEL': e.direction = directionFromFile(first); break;
          default: break;
        }
        // A turret's state does not carry its cooldown: a rotated gunner keeps
        // the one it had (the ActionCooldownSet that follows updates it).
        if (prev && (kind === 'GUNNER' || kind === 'SENTINEL' || kind === 'LAUNCHER')) e.action_cooldown = prev.action_cooldown;
        state.add(e);
        break;
      }
      case OP_MOVED: {
        const e = state.entities.get(ops[i + 1]);
        if (!e) break;
        if (e.kind !== 'BUILDER_BOT') state.mark_tiles(e, 0);
        e.x = ops[i + 2];
        e.y = ops[i + 3];
        if (e.kind !== 'BUILDER_BOT') state.mark_tiles(e, e.id);
        break;
      }
      case OP_REMOVED:
        state.remove(ops[i + 1]);
        break;
      case OP_TRANSFER: {
        const source = state.building_on(ops[i + 1], ops[i + 2]);
        const target = state.building_on(ops[i + 3], ops[i + 4]);
        if (source) {
          if (source.kind === 'HARVESTER') source.timer = HARVESTER_RELOAD;
          else if (source.kind === 'CONVEYOR' || source.kind === 'SPLITTER') source.held = null;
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

  // Appends one operation (its opcode's number of arguments) to ops and
  // applies it to state at once.
  function record(state, ops, op, a, b, c, d, e, f, g, h, i) {
    const at = ops.length;
    const n = OP_LENGTH[op] - 1;
    ops.push(op);
    if (n > 0) ops.push(a | 0);
    if (n > 1) ops.push(b | 0);
    if (n > 2) ops.push(c | 0);
    if (n > 3) ops.push(d | 0);
    if (n > 4) ops.push(e | 0);
    if (n > 5) ops.push(f | 0, g | 0, h | 0, i | 0);
    applyOp(state, ops, at);
  }

  function applyOps(state, ops) {
    for (let i = 0; i < ops.length;) i = applyOp(state, ops, i);
  }

  // Reads one decoded round: appends its board operations to `ops` and
  // applies each at once to `state`, and tells `sink` what the round showed
  // (marks, logs, statistics) and which events made no sense.
  function readTurn(model, state, turn, round, ops, sink) {
    const stateNames = model.state_names;
    const states = model.schema_states;
    const events = turn ? turn.events : [];
    let statsSeen = false;
    for (let i = 0; i < events.length; i++) {
      const ev = events[i];
      let key = null;
      for (let k = 0; k < EVENT_KEYS.length; k++) {
        if (ev[EVENT_KEYS[k]] !== null && ev[EVENT_KEYS[k]] !== undefined) { key = EVENT_KEYS[k]; break; }
      }
      const m = key === null ? null : ev[key];
      switch (key) {
        case 'entity_snapshot': {
          const src = m.entity;
          if (!src) { sink.anomaly(round, 'entity snapshot without an entity'); break; }
          let info = null, st = null;
          for (let k = 0; k < stateNames.length; k++) {
            const name = stateNames[k];
            if (src[name] !== null && src[name] !== undefined) { info = states[name]; st = src[name]; break; }
          }
          if (!info) { sink.anomaly(round, `entity ${src.id} has no state`); break; }
          const p = pos(src.position);
          record(state, ops, OP_SNAPSHOT, src.id, KIND_INDEX[info.kind], src.team === 1 ? 1 : 0, p.x, p.y, src.hp, src.max_hp,
            info.first ? st[info.first] : 0, info.second ? st[info.second] : 0);
          break;
        }
        case 'unit_moved': {
          const e = state.entities.get(m.id);
          if (!e) { sink.anomaly(round, `unknown unit ${m.id} moved`); break; }
          const p = pos(m.position);
          // Steps show on the board by themselves; only launches, which
          // jump, get a mark.
          if (Math.abs(p.x - e.x) + Math.abs(p.y - e.y) > 1) sink.mark({ type: 'launch', x: e.x, y: e.y, x2: p.x, y2: p.y, team: e.team });
          record(state, ops, OP_MOVED, m.id, p.x, p.y);
          break;
        }
        case 'entity_removed': {
          const e = state.entities.get(m.id);
          if (!e) { sink.anomaly(round, `unknown entity ${m.id} removed`); break; }
          sink.mark({ type: 'removed', x: e.x, y: e.y, team: e.team, kind: e.kind, id: e.id });
          record(state, ops, OP_REMOVED, m.id);
          break;
        }
        case 'resource_transfers': {
          for (const t of m.transfers) {
            const from = pos(t.from);
            const to = pos(t.to);
            const rid = t.resource_id | 0;
            const source = state.building_on(from.x, from.y);
            const target = state.building_on(to.x, to.y);
            if (!source || !target) sink.anomaly(round, `transfer (${from.x},${from.y})->(${to.x},${to.y}) between missing buildings`);
            sink.mark({ type: 'transfer', x: from.x, y: from.y, x2: to.x, y2: to.y, resource: rid, into_core: !!target && target.kind === 'CORE' });
            record(state, ops, OP_TRANSFER, from.x, from.y, to.x, to.y, rid);
          }
          break;
        }
        case 'hp_changed': {
          const e = state.entities.get(m.id);
          if (!e) { sink.anomaly(round, `hit points of unknown entity ${m.id} changed`); break; }
          sink.mark({ type: m.delta < 0 ? 'damage' : 'repair', x: e.x, y: e.y, amount: m.delta, team: e.team, kind: e.kind });
          record(state, ops, OP_HP, m.id, m.delta);
          break;
        }
        case 'round_stats':
          record(state, ops, OP_ROUND_END);
          sink.stats(round, m.teams);
          statsSeen = true;
          break;
        case 'action_cooldown_set':
          if (!state.entities.has(m.id)) { sink.anomaly(round, `cooldown of unknown entity ${m.id} set`); break; }
          record(state, ops, OP_ACTION_COOLDOWN, m.id, m.value);
          break;
        case 'move_cooldown_set':
          if (!state.entities.has(m.id)) { sink.anomaly(round, `move cooldown of unknown unit ${m.id} set`); break; }
          record(state, ops, OP_MOVE_COOLDOWN, m.id, m.value);
          break;
        case 'unit_log':
          sink.log(m.id, m.text, m.interrupted);
          break;
        case 'indicator_line': {
          const a = pos(m.from), b = pos(m.to);
          sink.mark({ type: 'line', id: m.id, x: a.x, y: a.y, x2: b.x, y2: b.y, r: m.red, g: m.green, b: m.blue });
          break;
        }
        case 'indicator_dot': {
          const a = pos(m.position);
          sink.mark({ type: 'dot', id: m.id, x: a.x, y: a.y, r: m.red, g: m.green, b: m.blue });
          break;
        }
        case 'turret_fired': {
          const a = pos(m.from), b = pos(m.to);
          const turret = state.building_on(a.x, a.y);
          sink.mark({ type: 'shot', x: a.x, y: a.y, x2: b.x, y2: b.y, team: turret ? turret.team : -1, kind: turret ? turret.kind : null });
          break;
        }
        case 'unit_fired': case 'unit_healed': {
          const e = state.entities.get(m.id);
          const b = pos(m.target);
          if (!e) sink.anomaly(round, `unknown unit ${m.id} acted`);
          else sink.mark({ type: key === 'unit_fired' ? 'attack' : 'heal', id: m.id, x: e.x, y: e.y, x2: b.x, y2: b.y, team: e.team });
          break;
        }
        case 'building_built': {
          const e = state.entities.get(m.builder_id);
          const b = pos(m.position);
          if (e) sink.mark({ type: 'build', id: e.id, x: e.x, y: e.y, x2: b.x, y2: b.y, team: e.team });
          else sink.anomaly(round, `unknown builder bot ${m.builder_id} built`);
          break;
        }
        case 'ammo_converted':
          sink.mark({ type: 'ammo', team: m.team === 1 ? 1 : 0, amount: m.amount });
          break;
        default:
          sink.anomaly(round, 'event of no known kind');
          break;
      }
    }
    if (!statsSeen) sink.anomaly(round, 'round has no statistics');
    state.round = round;
  }

  class ReplayModel {
    // replay: the Replay decoded by schema.decode (not kept), whose rounds
    // are decoded here one by one; schema: the loaded schema of
    // replay_schema.js. options.snapshot_every: rounds between kept copies of
    // the board (jumping replays at most that many rounds minus one).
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

      // Cores are placed by the map with ids 1, 2, ... in map order and are
      // never announced by an event.
      this.initial = new BoardState(this.width, this.height);
      const cores = map ? map.cores : [];
      for (let i = 0; i < cores.length; i++) {
        const c = cores[i];
        const p = pos(c.position);
        this.initial.add(makeEntity(i + 1, 'CORE', c.team === 1 ? 1 : 0, p.x, p.y, MAX_HP.CORE, MAX_HP.CORE));
      }

      const n = this.round_count;
      this.stats = [0, 1].map(() => ({
        titanium: new Int32Array(n), titanium_collected: new Int32Array(n), ammo: new Int32Array(n),
        units: new Int32Array(n), buildings: new Int32Array(n), store: new Uint32Array(n * STORE_SLOTS),
      }));
      this.ops = new Array(n);
      this.marks = new Array(n);
      // Per round, what each unit printed: unit ids and texts side by side
      // (a 1000-round match has a hundred thousand of them), and the
      // indexes of turns that ran out of time.
      this.log_ids = new Array(n);
      this.log_texts = new Array(n);
      this.log_interrupted = new Array(n);
      this.anomalies = [];
      this.snapshots = [];

      const model = this;
      let marks = [];
      let logIds = [];
      let logTexts = [];
      let logInterrupted = null;
      const sink = {
        mark(m) { marks.push(m); },
        log(id, text, interrupted) {
          if (interrupted) (logInterrupted || (logInterrupted = [])).push(logIds.length);
          logIds.push(id);
          logTexts.push(text);
        },
        anomaly(round, text) { if (model.anomalies.length < 100) model.anomalies.push({ round, text }); },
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
      const working = this.initial.clone();
      for (let r = 0; r < n; r++) {
        marks = [];
        logIds = [];
        logTexts = [];
        logInterrupted = null;
        const ops = [];
        // A round without statistics keeps the previous round's figures
        // rather than dropping to zero in the panel and the plots.
        if (r > 0) {
          for (const s of this.stats) {
            for (const key of ['titanium', 'titanium_collected', 'ammo']) s[key][r] = s[key][r - 1];
            s.store.copyWithin(r * STORE_SLOTS, (r - 1) * STORE_SLOTS, r * STORE_SLOTS);
          }
        }
        readTurn(this, working, schema.decode_turn(turns[r]), r, ops, sink);
        this.ops[r] = Int32Array.from(ops);
        this.marks[r] = marks;
        this.log_ids[r] = Int32Array.from(logIds);
        this.log_texts[r] = logTexts;
        this.log_interrupted[r] = logInterrupted;
        for (let t = 0; t < 2; t++) {
          this.stats[t].units[r] = working.units(t);
          this.stats[t].buildings[r] = working.buildings(t);
        }
        if (r % this.snapshot_every === 0) this.snapshots.push(working.clone());
      }
      this.final_state = working;
      this._cursor = null;
    }

    // The board at the end of round r (r = -1: before the first round).
    // Returns a state the caller may read but should not change; consecutive
    // rounds forward reuse the previous result instead of starting again
    // from a snapshot.
    state_at(round) {
      const r = Math.max(-1, Math.min(this.round_count - 1, round | 0));
      if (r < 0) return this.initial;
      const c = this._cursor;
      if (c && c.round === r) return c;
      let state;
      const base = r - (r % this.snapshot_every);
      if (c && c.round < r && c.round >= base) {
        state = c;
      } else {
        state = this.snapshots[base / this.snapshot_every].clone();
      }
      for (let k = state.round + 1; k <= r; k++) {
        applyOps(state, this.ops[k]);
        state.round = k;
      }
      this._cursor = state;
      return state;
    }

    team_stats(team, round) {
      const s = this.stats[team];
      return {
        titanium: s.titanium[round], titanium_collected: s.titanium_collected[round], ammo: s.ammo[round],
        units: s.units[round], buildings: s.buildings[round],
        store: Array.from(s.store.subarray(round * STORE_SLOTS, (round + 1) * STORE_SLOTS)),
      };
    }

    environment(x, y) {
      if (x < 0 || y < 0 || x >= this.width || y >= this.height) return null;
      return ENVIRONMENTS[this.tiles[y * this.width + x]] || 'EMPTY';
    }

    // What units printed in a round, in turn order: [{ id, text, interrupted }],
    // of one unit when id is given.
    logs_of(round, id) {
      const ids = this.log_ids[round];
      if (!ids) return [];
      const texts = this.log_texts[round];
      const late = this.log_interrupted[round];
      const out = [];
      for (let i = 0; i < ids.length; i++) {
        if (id === undefined || ids[i] === id) out.push({ id: ids[i], text: texts[i], interrupted: !!late && late.includes(i) });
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
    ReplayModel, BoardState, KINDS, MAX_HP, DIRECTIONS, DELTAS, ENVIRONMENTS, TEAM_NAMES,
    COUNTED_AS_UNITS, TURN_TAKERS, directionFromFile,
  };
});
