// A large, busy 1000-round replay for measuring the viewer: two teams near
// the unit cap, builders walking and building, conveyor lines carrying
// titanium from harvesters to the cores, turrets shooting, a log line from
// every unit every turn. It follows the game's bookkeeping closely enough
// that the viewer meets no inconsistency, but it is no real match: the
// moves are random. Encoded with protobufjs against the project's schema.
//
//   node synthetic_replay.js OUT.replay26 [rounds]
'use strict';

const fs = require('node:fs');

function makeLargeReplay(schema, options) {
  const opts = {width: 48, height: 40, rounds: 1000, builders: 40, turrets: 10, seed: 7, ...options};
  const W = opts.width, H = opts.height;
  let seed = opts.seed >>> 0;
  const rand = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 4294967296);
  const pick = (a) => a[Math.floor(rand() * a.length)];

  const tiles = new Uint8Array(W * H);
  for (let i = 0; i < W * H; i++) tiles[i] = rand() < 0.06 ? 1 : rand() < 0.08 ? 2 : 0;
  const coreAt = [[3, 3], [W - 5, H - 5]];
  for (const [cx, cy] of coreAt)
    for (let dy = -2; dy < 4; dy++)
      for (let dx = -2; dx < 4; dx++) tiles[(cy + dy) * W + cx + dx] = 0;

  const building = new Int32Array(W * H);
  const bot = new Int32Array(W * H);
  const ents = new Map();
  let lastId = 2;
  coreAt.forEach(([x, y], t) => {
    ents.set(t + 1, {id: t + 1, kind: 'CORE', team: t, x, y, hp: 500, max_hp: 500});
    for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) building[(y + dy) * W + x + dx] = t + 1;
  });
  const stateName = {};
  for (const [name, info] of Object.entries(schema.states)) stateName[info.kind] = {name, ...info};
  const P = (x, y) => ({x, y});
  const inside = (x, y) => x >= 0 && y >= 0 && x < W && y < H;
  const CARD = [[0, -1, 1], [1, 0, 3], [0, 1, 5], [-1, 0, 7]];  // dx, dy, file direction
  const free = (x, y) => inside(x, y) && tiles[y * W + x] !== 1 && !building[y * W + x] && !bot[y * W + x];
  const passable = (x, y) => {
    if (!inside(x, y) || tiles[y * W + x] === 1 || bot[y * W + x]) return false;
    const b = building[y * W + x];
    return !b || ents.get(b).kind === 'CONVEYOR';
  };
  const snapshot = (e, first, second) => {
    const s = stateName[e.kind];
    const st = {};
    if (first !== undefined && s.first) st[s.first] = first;
    if (second !== undefined && s.second) st[s.second] = second;
    return {
      entity_snapshot:
          {entity: {id: e.id, team: e.team, position: P(e.x, e.y), hp: e.hp, max_hp: e.max_hp, [s.name]: st}}
    };
  };
  const units = (t) => {
    let n = 0;
    for (const e of ents.values())
      if (e.team === t && ['BUILDER_BOT', 'GUNNER', 'SENTINEL', 'LAUNCHER'].includes(e.kind)) n++;
    return n;
  };
  const buildings = (t) => {
    let n = 0;
    for (const e of ents.values())
      if (e.team === t && ['CORE', 'CONVEYOR', 'SPLITTER', 'HARVESTER', 'BARRIER'].includes(e.kind)) n++;
    return n;
  };
  const turrets = (t) => {
    let n = 0;
    for (const e of ents.values())
      if (e.team === t && (e.kind === 'GUNNER' || e.kind === 'SENTINEL')) n++;
    return n;
  };
  const remove = (events, e) => {
    ents.delete(e.id);
    if (e.kind === 'BUILDER_BOT')
      bot[e.y * W + e.x] = 0;
    else if (e.kind === 'CORE')
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) building[(e.y + dy) * W + e.x + dx] = 0;
    else
      building[e.y * W + e.x] = 0;
    events.push({entity_removed: {id: e.id}});
  };

  const team = [0, 1].map(() => ({titanium: 500, collected: 0, ammo: 0, store: new Array(16).fill(0)}));
  const turns = [];
  const counts = [];  // per round, per team: what the panels must show
  for (let r = 0; r < opts.rounds; r++) {
    const events = [];
    const order = [...ents.values()].filter((e) => ['CORE', 'BUILDER_BOT', 'GUNNER', 'SENTINEL'].includes(e.kind));
    const teamOf = [0, 1].map((t) => [...ents.values()].filter((e) => e.team === t));
    for (const u of order) {
      if (!ents.has(u.id)) continue;
      const foes = teamOf[1 - u.team].filter((e) => ents.has(e.id));
      if (u.kind === 'CORE') {
        const mine = teamOf[u.team].filter((e) => e.kind === 'BUILDER_BOT' && ents.has(e.id)).length;
        // (a real core spawns next to itself; here anywhere close, so that
        // the team stays near the unit cap however built-up its base is)
        const spots = [];
        for (let dy = -4; dy <= 5; dy++)
          for (let dx = -4; dx <= 5; dx++)
            if (free(u.x + dx, u.y + dy)) spots.push([u.x + dx, u.y + dy]);
        if (mine < opts.builders && units(u.team) < 50 && spots.length && team[u.team].titanium >= 36) {
          const [x, y] = pick(spots);
          const b = {id: ++lastId, kind: 'BUILDER_BOT', team: u.team, x, y, hp: 40, max_hp: 40, ac: 0, mc: 0};
          ents.set(b.id, b);
          bot[y * W + x] = b.id;
          events.push(snapshot(b, 0, 0), {action_cooldown_set: {id: u.id, value: 1}});
          team[u.team].titanium -= 36;
        }
        if (r % 5 === 0 && team[u.team].titanium > 100) {
          events.push({ammo_converted: {team: u.team, amount: 20}});
          team[u.team].ammo += 20;
          team[u.team].titanium -= 20;
        }
      } else if (u.kind === 'BUILDER_BOT') {
        const steps = CARD.filter(([dx, dy]) => passable(u.x + dx, u.y + dy));
        // drift towards the enemy core, so that the teams meet in the middle
        const [ex, ey] = coreAt[1 - u.team];
        const towards = steps.filter(
            ([dx, dy]) => Math.abs(ex - u.x - dx) + Math.abs(ey - u.y - dy) < Math.abs(ex - u.x) + Math.abs(ey - u.y));
        if (steps.length && rand() < 0.8) {
          const [dx, dy] = towards.length && rand() < 0.35 ? pick(towards) : pick(steps);
          bot[u.y * W + u.x] = 0;
          u.x += dx;
          u.y += dy;
          bot[u.y * W + u.x] = u.id;
          events.push({unit_moved: {id: u.id, position: P(u.x, u.y)}}, {move_cooldown_set: {id: u.id, value: 1}});
        }
        const spots = CARD.filter(([dx, dy]) => free(u.x + dx, u.y + dy));
        if (spots.length && rand() < 0.3 && team[u.team].titanium >= 3) {
          const [dx, dy] = pick(spots);
          const x = u.x + dx, y = u.y + dy;
          let kind = tiles[y * W + x] === 2 ?
              'HARVESTER' :
              pick(['CONVEYOR', 'CONVEYOR', 'CONVEYOR', 'CONVEYOR', 'SPLITTER', 'BARRIER', 'GUNNER', 'SENTINEL']);
          if ((kind === 'GUNNER' || kind === 'SENTINEL') && (units(u.team) >= 50 || turrets(u.team) >= opts.turrets))
            kind = 'CONVEYOR';
          const hp = {HARVESTER: 30, CONVEYOR: 20, SPLITTER: 20, BARRIER: 30, GUNNER: 25, SENTINEL: 40}[kind];
          // conveyors face the way home, so that lines form towards the core
          const [hx, hy] = coreAt[u.team];
          const home = CARD.filter(
              ([cx, cy]) => Math.abs(hx - x - cx) + Math.abs(hy - y - cy) < Math.abs(hx - x) + Math.abs(hy - y));
          const facing = kind === 'GUNNER' || kind === 'SENTINEL' ? 1 + Math.floor(rand() * 8) :
                                                                    (home.length ? pick(home) : pick(CARD))[2];
          const e = {id: ++lastId, kind, team: u.team, x, y, hp, max_hp: hp, dir: facing, held: 0, timer: 0};
          ents.set(e.id, e);
          building[y * W + x] = e.id;
          const first = kind === 'HARVESTER' ? 0 : kind === 'BARRIER' ? undefined : facing;
          events.push(
              {action_cooldown_set: {id: u.id, value: 1}}, {building_built: {builder_id: u.id, position: P(x, y)}},
              snapshot(e, first, kind === 'HARVESTER' ? 1 : undefined));
          team[u.team].titanium -= 3;
        } else if (rand() < 0.1) {
          const target = foes.find((e) => e.kind !== 'BUILDER_BOT' && Math.abs(e.x - u.x) + Math.abs(e.y - u.y) === 1);
          if (target) {
            target.hp -= 2;
            events.push({hp_changed: {id: target.id, delta: -2}});
            if (target.hp <= 0) remove(events, target);
            events.push(
                {unit_fired: {id: u.id, target: P(target.x, target.y)}}, {action_cooldown_set: {id: u.id, value: 1}});
          }
        }
        if (rand() < 0.05)
          events.push({
            indicator_line: {id: u.id, from: P(u.x, u.y), to: P((u.x + 5) % W, u.y), red: 255, green: 200, blue: 0}
          });
        if (rand() < 0.05)
          events.push({indicator_dot: {id: u.id, position: P(u.x, u.y), red: 0, green: 255, blue: 255}});
      } else if (r % 2 === 0 && team[u.team].ammo >= 10) {
        const near = foes.filter((e) => (e.x - u.x) ** 2 + (e.y - u.y) ** 2 <= 13);
        if (near.length) {
          const target = pick(near);
          const dmg = u.kind === 'GUNNER' ? 7 : 18;
          team[u.team].ammo -= u.kind === 'GUNNER' ? 4 : 10;
          target.hp -= dmg;
          events.push({hp_changed: {id: target.id, delta: -dmg}});
          if (target.hp <= 0) remove(events, target);
          events.push(
              {turret_fired: {from: P(u.x, u.y), to: P(target.x, target.y)}},
              {action_cooldown_set: {id: u.id, value: 1}});
        }
      }
      if (ents.has(u.id)) {
        events.push({
          unit_log:
              {id: u.id, text: `round ${r}: ${u.kind.toLowerCase()} ${u.id} at (${u.x}, ${u.y}) with ${u.hp} hp\n`}
        });
      }
    }
    // Resource flow, in the same spirit: harvesters feed an empty
    // neighbouring conveyor every 4 rounds; a full conveyor passes on to an
    // empty conveyor or a core in front of it.
    const transfers = [];
    const moved = new Set();
    for (const e of [...ents.values()]) {
      if (e.kind === 'CONVEYOR' && e.held && !moved.has(e.id)) {
        const [dx, dy] = CARD.find((c) => c[2] === e.dir);
        const next = inside(e.x + dx, e.y + dy) ? ents.get(building[(e.y + dy) * W + e.x + dx]) : null;
        if (next && (next.kind === 'CORE' || (next.kind === 'CONVEYOR' && !next.held))) {
          transfers.push({from: P(e.x, e.y), to: P(e.x + dx, e.y + dy), resource_id: e.held});
          if (next.kind === 'CORE') {
            team[next.team].titanium += 10;
            team[next.team].collected += 10;
          } else {
            next.held = e.held;
            moved.add(next.id);
          }
          e.held = 0;
        }
      } else if (e.kind === 'HARVESTER' && e.timer === 0) {
        for (const [dx, dy] of CARD) {
          const next = inside(e.x + dx, e.y + dy) ? ents.get(building[(e.y + dy) * W + e.x + dx]) : null;
          if (next && next.kind === 'CONVEYOR' && !next.held) {
            next.held = ++lastId;
            moved.add(next.id);
            transfers.push({from: P(e.x, e.y), to: P(next.x, next.y), resource_id: next.held});
            e.timer = 4;
            break;
          }
        }
      }
    }
    if (transfers.length) events.push({resource_transfers: {transfers}});
    for (const e of ents.values())
      if (e.kind === 'HARVESTER' && e.timer > 0) e.timer--;
    // (far more income than a real match, to keep both teams building)
    team[0].titanium += 40;
    team[1].titanium += 40;
    team[0].store[0] = r;
    team[1].store[1] = r * 2;
    const stats = (t) => ({
      titanium: t.titanium,
      titanium_collected: t.collected,
      titanium_collected_copy: t.collected,
      store: t.store.slice(),
      ammo: t.ammo
    });
    events.push({round_stats: {teams: {team_a: stats(team[0]), team_b: stats(team[1])}}});
    turns.push({events});
    counts.push([0, 1].map((t) => ({units: units(t), buildings: buildings(t)})));
  }

  const rows = [];
  for (let y = 0; y < H; y++) rows.push({tiles: Array.from(tiles.subarray(y * W, (y + 1) * W))});
  const replay = {
    map: {width: W, height: H, rows, cores: coreAt.map(([x, y], t) => ({id: t + 1, team: t, position: P(x, y)}))},
    turns,
    win_condition: 'titanium_collected',
  };
  const winner = team[0].collected >= team[1].collected ? 0 : 1;
  replay.winner = winner;
  const message = schema.replayType.fromObject(replay);
  return {bytes: schema.replayType.encode(message).finish(), counts};
}

module.exports = {makeLargeReplay};

if (require.main === module) {
  const {schema} = require('./support.js');
  const out = process.argv[2];
  const rounds = Number(process.argv[3] || 1000);
  const {bytes} = makeLargeReplay(schema, {rounds});
  fs.writeFileSync(out, bytes);
  console.log(`wrote ${out}: ${bytes.length} bytes, ${rounds} rounds`);
}
