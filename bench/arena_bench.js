// The arena's figures, measured side by side on this machine:
//
//   1. Serving: a store of 50 teams and 10,000 recorded matches; the
//      leaderboard and the match list (API and page) requested many times,
//      p50 / p95 / max in ms.
//   2. Scheduling: the same number of matches of the same bot on the same
//      map, played by `./velim tournament` and by the arena with the same
//      number of workers, alternately, several rounds; the arena's matches
//      per second over the tournament's, per round.
//
//   3. Scale (--scale): PostgreSQL with --teams teams (1,000) and
//      --scale-matches recorded matches (1,000,000), written in bulk: p95 of
//      the leaderboard, a team page, the match list (filtered and not) and a
//      match page, a matchmaking decision (the entrants and the pairing), a
//      recompute over the whole match table, and the database's size per match.
//
//   node bench/arena_bench.js [--workers N] [--matches N] [--rounds N] [--skip-serving] [--skip-scheduling]
//                             [--scale [--teams N] [--scale-matches N]]
// (after ./velim build and ./velim arena --setup; Python 3.13 from the build)
'use strict';

const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {parseArgs} = require('node:util');

const ROOT = path.resolve(__dirname, '..');
const ARENA = path.join(ROOT, 'arena');
const S = require(path.join(ROOT, 'tests', 'arena', 'support.js'));
const {Store} = require(path.join(ARENA, 'lib', 'store.js'));
const {buildApp} = require(path.join(ARENA, 'lib', 'app.js'));

const {values} = parseArgs({
  options: {
    workers: {type: 'string', default: '4'},
    matches: {type: 'string', default: '24'},
    rounds: {type: 'string', default: '2'},
    requests: {type: 'string', default: '300'},
    'skip-serving': {type: 'boolean', default: false},
    'skip-scheduling': {type: 'boolean', default: false},
    scale: {type: 'boolean', default: false},
    teams: {type: 'string', default: '1000'},
    'scale-matches': {type: 'string', default: '1000000'},
  },
});

const python = S.python;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};

async function serving() {
  const dir = S.scratch('velim-arena-bench-');
  const store = await Store.open(null, dir);
  const map = await store.addMap('m', '/maps/m.map26', {width: 1, height: 1, rows: [[0]], cores: []});
  const teams = [];
  for (let i = 0; i < 50; i++) {
    const id = await store.addTeam(`team${i}`);
    const sub = await store.addSubmission(id, `h${i}`, 'main.py', `/subs/${i}`);
    await store.claimValidation();
    await store.finishValidation(sub, true, '', 0);
    teams.push({id, sub});
  }
  const t0 = Date.now();
  for (let n = 0; n < 10000; n++) {
    const a = teams[n % 50];
    const b = teams[(n * 7 + 1 + Math.floor(n / 50)) % 50] === a ? teams[(n + 1) % 50] :
                                                                   teams[(n * 7 + 1 + Math.floor(n / 50)) % 50];
    await store.addMatches(
        [{kind: 'ranked', team_a: a.id, team_b: b.id, sub_a: a.sub, sub_b: b.sub, map_id: map, seed: n}]);
    const m = await store.claimMatch();
    await store.recordMatch(
        m.id, m.attempt, {status: 'ok', winner: ['A', 'B', 'draw'][n % 3], win_condition: 'core_destroyed', turns: 300},
        `matches/${m.id}/r`);
  }
  console.log(`store: 50 teams, 10000 recorded matches in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const app = buildApp({store, runner: {workers: 1, busy: 0, tick: async () => {}}, dataDir: dir, root: ROOT});
  const address = await app.listen({host: '127.0.0.1', port: 0});
  const n = Number(values.requests);
  const results = {};
  for (const url
           of ['/api/v1/leaderboard', '/', '/api/v1/matches', '/matches',
               `/api/v1/matches?team=${teams[7].id}&result=win`, '/matches?map=1&result=draw']) {
    for (let i = 0; i < 20; i++) await (await fetch(address + url)).arrayBuffer();  // warm-up
    const times = [];
    for (let i = 0; i < n; i++) {
      const t = process.hrtime.bigint();
      const r = await fetch(address + url);
      await r.arrayBuffer();
      if (r.status !== 200) throw new Error(`${url}: ${r.status}`);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    results[url] = {p50: quantile(times, 0.5), p95: quantile(times, 0.95), max: Math.max(...times)};
    console.log(`${url.padEnd(44)} p50 ${results[url].p50.toFixed(1)} ms  p95 ${results[url].p95.toFixed(1)} ms  max ${
        results[url].max.toFixed(1)} ms  (${n} requests)`);
  }
  await app.close();
  await store.close();
  return results;
}

// `./velim tournament` over copies of starter: 4 bots x 1 map x seeds -> 12 ordered pairs per seed.
function tournamentRun(workers, matches) {
  const dir = S.scratch('velim-bench-tournament-');
  const bots = [];
  for (let i = 1; i <= 4; i++) {
    const b = path.join(dir, 'bots', `s${i}`);
    fs.cpSync(path.join(ROOT, 'bots', 'starter'), b, {recursive: true});
    bots.push(b);
  }
  const seeds = Array.from({length: Math.ceil(matches / 12)}, (_, i) => String(i + 1));
  const t = Date.now();
  execFileSync(
      python(),
      [
        path.join(ROOT, 'tools', 'velim_cli', 'main.py'), 'tournament', '--bots', ...bots, '--maps', 'default',
        '--seeds', ...seeds, '--jobs', String(workers), '--out', path.join(dir, 'out')
      ],
      {
        env: {...process.env, VELIM_ROOT: ROOT, VELIM_BUILD_DIR: S.BUILD, VELIM_PYTHON_EXECUTABLE: python()},
        stdio: ['ignore', 'ignore', 'ignore']
      });
  const seconds = (Date.now() - t) / 1000;
  return {matches: seeds.length * 12, seconds};
}

async function arenaRun(workers, matches) {
  const dir = S.scratch('velim-bench-arena-');
  const server = await S.startServer(dir, ['--workers', String(workers)]);
  try {
    const admin = new S.Client(server.address);
    await admin.adminSignIn(server.adminLink);
    await admin.request('POST', '/api/v1/admin/pause', {json: {}});
    for (const m of (await admin.request('GET', '/api/v1/maps')).data.maps) {
      if (m.name !== 'default') await admin.request('POST', `/api/v1/admin/maps/${m.id}/retire`, {json: {}});
    }
    const subs = [];
    for (let i = 1; i <= 4; i++) {
      const t = await S.makeTeam(server.address, admin, `s${i}`);
      subs.push([t, (await t.client.upload('starter.tar.gz', S.tarGz(S.botFiles('starter')))).data.id]);
    }
    for (const [t, id] of subs)
      await S.waitFor(
          'validation',
          async () => (await t.client.request('GET', `/api/v1/submissions/${id}`)).data.status === 'valid', 300000);
    const start = Date.now();
    await admin.request('POST', '/api/v1/admin/resume', {json: {}});
    await S.waitFor(
        'the matches',
        async () => ((await admin.request('GET', '/api/v1/admin/status')).data.queue.done || 0) >= matches, 1800000,
        100);
    const seconds = (Date.now() - start) / 1000;
    await admin.request('POST', '/api/v1/admin/pause', {json: {}});
    return {matches, seconds};
  } finally {
    await S.stopServer(server);
  }
}

async function scheduling() {
  const workers = Number(values.workers);
  const matches = Math.ceil(Number(values.matches) / 12) * 12;
  const ratios = [];
  for (let round = 1; round <= Number(values.rounds); round++) {
    const t = tournamentRun(workers, matches);
    const a = await arenaRun(workers, matches);
    const ratio = (a.matches / a.seconds) / (t.matches / t.seconds);
    ratios.push(ratio);
    console.log(
        `round ${round}: ./velim tournament ${t.matches} matches in ${t.seconds.toFixed(1)} s; arena ${a.matches} in ${
            a.seconds.toFixed(1)} s; ` +
        `arena/tournament throughput ${ratio.toFixed(2)}x (${workers} workers)`);
  }
  return ratios;
}

// A match record as the tournament's job writes it, for an honest size per match.
const RECORD = JSON.stringify({
  key: 'match1.1',
  bot_a: 'sub1',
  bot_b: 'sub2',
  map: 'default',
  seed: 12345,
  status: 'ok',
  winner: 'A',
  win_condition: 'core_destroyed',
  resign_message: null,
  turns: 412,
  a_titanium: 1200,
  a_titanium_collected: 5400,
  b_titanium: 300,
  b_titanium_collected: 2100,
  a_units: 31,
  a_buildings: 44,
  b_units: 12,
  b_buildings: 20,
  replay: 'attempt1/replay.replay26',
  wall_time: 4.21,
  exit_code: 0,
  stderr_tail: null
});

async function timedQuantiles(what, n, fn) {
  for (let i = 0; i < Math.min(10, n); i++) await fn();  // warm-up
  const times = [];
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const r = {p50: quantile(times, 0.5), p95: quantile(times, 0.95), max: Math.max(...times)};
  console.log(
      `${what.padEnd(48)} p50 ${r.p50.toFixed(1)} ms  p95 ${r.p95.toFixed(1)} ms  max ${r.max.toFixed(1)} ms  (${n})`);
  return r;
}

// The scheduler itself (matchmaking, claims, results, ratings) with 200
// simulated Slurm workers: an executor whose "tasks" end after 2 to 4 s with
// a result, so that only the arena's own work is measured. -> the mean share
// of the 200 workers busy after the first 5 s.
async function simulatedSlurm(store, dir, {workers = 200, seconds = 40} = {}) {
  const {Runner} = require(path.join(ARENA, 'lib', 'runner.js'));
  const {jobConfig} = require(path.join(ARENA, 'lib', 'config.js'));
  const inFlight = new Map();
  const executor = {
    adopt: async () => 0,
    stop: async () => {},
    async tick(runner) {
      const now = Date.now();
      for (const [id, f] of inFlight) {
        if (f.ends > now) continue;
        inFlight.delete(id);
        await runner.recordResult(
            f.match, {status: 'ok', winner: ['A', 'B', 'draw'][id % 3], win_condition: 'core_destroyed', turns: 300},
            null);
      }
      while (inFlight.size < workers) {
        const m = await store.claimMatch(runner.id);
        if (!m) break;
        inFlight.set(m.id, {match: m, ends: Date.now() + 2000 + Math.random() * 2000});
      }
    },
  };
  const config = {...jobConfig({workers}), engineVersion: 'bench'};
  const runner = new Runner({store, dataDir: dir, config, workers: workers / 2, executor, log: () => {}});
  await runner.start();
  const samples = [];
  const t0 = Date.now();
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      if (Date.now() - t0 > 5000) samples.push(inFlight.size);
      if (Date.now() - t0 > seconds * 1000) {
        clearInterval(timer);
        resolve();
      }
    }, 100);
  });
  await runner.stop();
  const played = (await store.db.get("SELECT COUNT(*) AS n FROM matches WHERE status = 'done' AND engine = 'bench'")).n;
  const busy = samples.reduce((a, b) => a + b, 0) / samples.length / workers;
  console.log(`scheduler with ${workers} simulated Slurm workers (tasks of 2-4 s): ${
      (100 * busy).toFixed(1)}% busy on average after the first 5 s, ${played} matches recorded in ${seconds} s (${
      (played / seconds).toFixed(1)} a second)`);
  return {busy, played};
}

async function scale() {
  const {startCluster, postgresUnavailable} = require(path.join(ROOT, 'tests', 'arena', 'pg_cluster.js'));
  if (postgresUnavailable()) throw new Error(postgresUnavailable());
  const {nextPairing} = require(path.join(ARENA, 'lib', 'matchmaking.js'));
  const T = Number(values.teams);
  const N = Number(values['scale-matches']);
  const cluster = await startCluster();
  const dir = S.scratch('velim-arena-scale-');
  const store = await Store.open(cluster.url, dir);
  try {
    const t0 = Date.now();
    const q = (sql, params) => store.db.run(sql, params);
    const at = new Date().toISOString();
    await store.addMap('m', '/maps/m.map26', {width: 1, height: 1, rows: [[0]], cores: []}, 'ab'.repeat(32));
    await q(
        `INSERT INTO teams (name, rating, rd, vol, games, wins, losses, draws, created_at)
             SELECT 'team' || g, 1200 + (g * 37) % 700, 60 + g % 90, 0.06, 0, 0, 0, 0, ? FROM generate_series(1, ?) g`,
        [at, T]);
    await q(
        `INSERT INTO submissions (team_id, hash, filename, path, status, active, created_at, validated_at)
             SELECT id, md5(id::text) || md5(id::text), 'bot.tar.gz', '/subs/' || id, 'valid', 1, ?, ? FROM teams`,
        [at, at]);
    // Pairings spread over the table, each with both teams' active bots.
    await q(
        `INSERT INTO matches (kind, team_a, team_b, sub_a, sub_b, map_id, seed, status, attempt, winner, win_condition,
               turns, result, replay, rated, created_at, started_at, finished_at, engine, turn_timeout_ms, replay_sha256)
             SELECT 'ranked', a, b, a, b, 1, g, 'done', 1, (ARRAY['A', 'B', 'draw'])[1 + g % 3], 'core_destroyed', 300 + g % 500,
               ?, 'matches/' || g || '/attempt1/replay.replay26', 1, ?, ?, ?, ?, 200, md5(g::text) || md5((g + 1)::text)
             FROM (SELECT g, 1 + g % ? AS a, 1 + (g % ? + 1 + (g / ?) % (? - 1)) % ? AS b FROM generate_series(1, ?) g) x`,
        [RECORD, at, at, at, 'f'.repeat(40), T, T, T, T, T, N]);
    await q(
        `INSERT INTO rating_events (kind, team_id, match_id, rating, rd, vol, created_at)
             SELECT 'match', side.team, m.id, 1500, 100, 0.06, ? FROM matches m,
               LATERAL (VALUES (m.team_a), (m.team_b)) AS side(team) ORDER BY m.id`,
        [at]);
    await q(`UPDATE teams SET games = c.n FROM (SELECT team_id, COUNT(*) AS n FROM rating_events GROUP BY team_id) c
             WHERE c.team_id = teams.id`);
    await store.db.exec('ANALYZE');
    console.log(`PostgreSQL: ${T} teams, ${N} recorded matches written in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    const size = await store.db.get(
        "SELECT pg_total_relation_size('matches') AS m, pg_total_relation_size('rating_events') AS e, pg_database_size(current_database()) AS d");
    console.log(`database: ${(size.d / 2 ** 20).toFixed(0)} MiB in all; per match ${
        (size.m / N).toFixed(0)} bytes (its row and indexes) + ${
        (size.e / N).toFixed(0)} bytes (its two rating events) = ${((size.m + size.e) / N).toFixed(0)} bytes`);

    const app = buildApp({store, runner: {workers: 1, busy: 0, tick: async () => {}}, dataDir: dir, root: ROOT});
    const address = await app.listen({host: '127.0.0.1', port: 0});
    const n = Number(values.requests);
    const team = Math.ceil(T / 3);
    const match = Math.ceil(N / 2);
    const results = {};
    for (const [what, url] of [
             ['leaderboard (API)', '/api/v1/leaderboard'], ['leaderboard (page)', '/'], ['team page', `/teams/${team}`],
             ['team (API)', `/api/v1/teams/${team}`], ['match list (page)', '/matches'],
             ['match list (API)', '/api/v1/matches'],
             ['match list, a team\'s wins', `/api/v1/matches?team=${team}&result=win`],
             ['match list, a map\'s draws (page)', '/matches?map=1&result=draw'], ['match page', `/matches/${match}`],
             ['match (API)', `/api/v1/matches/${match}`]]) {
      results[what] = await timedQuantiles(`${what} ${url}`, n, async () => {
        const r = await fetch(address + url);
        await r.arrayBuffer();
        if (r.status !== 200) throw new Error(`${url}: ${r.status}`);
      });
    }
    await app.close();
    results.matchmaking = await timedQuantiles('matchmaking decision (entrants + pairing)', 100, async () => {
      const entrants = await store.entrants();
      if (!nextPairing(entrants, Math.random)) throw new Error('no pairing');
    });
    const r0 = Date.now();
    const again = await store.recomputeRatings();
    console.log(`recompute over ${N} matches (${again.size} teams): ${((Date.now() - r0) / 1000).toFixed(1)} s`);
    results.slurm = await simulatedSlurm(store, dir);
    return results;
  } finally {
    await store.close();
    await cluster.stop();
  }
}

(async () => {
  console.log(`machine: ${os.availableParallelism()} cores, load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  if (values.scale) return scale();
  if (!values['skip-serving']) await serving();
  if (!values['skip-scheduling']) await scheduling();
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
