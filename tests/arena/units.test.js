// Matchmaking, passwords and the API's description, without a server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {ARENA} = require('./support.js');

const {nextPairing, bothSides, PLACEMENTS} = require(path.join(ARENA, 'lib', 'matchmaking.js'));
const {hashPassword, checkPassword} = require(path.join(ARENA, 'lib', 'auth.js'));

// A seeded generator, so a failure repeats.
function rng(seed = 1) {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
}

const field = (n, spread = 50) => Array.from({length: n}, (_, i) => ({
                                                            team_id: i + 1,
                                                            sub_id: i + 1,
                                                            rating: 1500 + (i - n / 2) * spread,
                                                            placement_left: 0,
                                                            load: 0,
                                                          }));

test('a new submission is placed against the top, the middle and the bottom of the table first', () => {
  const entrants = field(9);
  const fresh = {team_id: 99, sub_id: 99, rating: 1500, placement_left: PLACEMENTS, load: 0};
  entrants.push(fresh);
  const met = [];
  for (let i = 0; i < PLACEMENTS; i++) {
    const p = nextPairing(entrants, rng(i));
    assert.equal(p.placement, true);
    assert.equal(p.a, fresh);
    met.push(p.b.rating);
    fresh.placement_left--;
  }
  const ratings = entrants.filter((e) => e !== fresh).map((e) => e.rating);
  assert.deepEqual(met, [Math.max(...ratings), ratings.sort((x, y) => x - y)[4], Math.min(...ratings)]);
  assert.equal(nextPairing(entrants, rng()).placement, false, 'then the ladder');
});

test('the ladder pairs close ratings, explores, and starves nobody', () => {
  const entrants = field(20, 100);
  const random = rng(42);
  const gaps = [];
  for (let round = 0; round < 2000; round++) {
    const p = nextPairing(entrants, random);
    assert.notEqual(p.a.team_id, p.b.team_id);
    gaps.push(Math.abs(p.a.rating - p.b.rating));
    p.a.load += 2;
    p.b.load += 2;
  }
  const loads = entrants.map((e) => e.load);
  // Every round picks a least-loaded team: loads stay within a few matches of each other.
  assert.ok(Math.max(...loads) - Math.min(...loads) <= 12, `loads ${loads}`);
  const close = gaps.filter((g) => g <= 300).length / gaps.length;
  const far = gaps.filter((g) => g >= 800).length;
  assert.ok(close > 0.75, `most pairings are close in rating (${close})`);
  assert.ok(far > 0, 'some pairings explore far away');
  assert.equal(nextPairing(entrants.slice(0, 1), random), null, 'one team alone plays nobody');
});

test('a pairing is played from both sides on one map and seed', () => {
  const [a, b] = field(2);
  const [m1, m2] = bothSides('ranked', a, b, 3, 77);
  assert.deepEqual([m1.team_a, m1.team_b, m2.team_a, m2.team_b], [a.team_id, b.team_id, b.team_id, a.team_id]);
  assert.deepEqual([m1.map_id, m1.seed, m2.map_id, m2.seed], [3, 77, 3, 77]);
});

test('passwords are stored as salted scrypt hashes', async () => {
  const h1 = await hashPassword('correct horse');
  const h2 = await hashPassword('correct horse');
  assert.match(h1, /^scrypt\$32768\$8\$1\$/);
  assert.notEqual(h1, h2, 'each hash has its own salt');
  assert.equal(await checkPassword('correct horse', h1), true);
  assert.equal(await checkPassword('correct horsE', h1), false);
  assert.equal(await checkPassword('x', null), false);
});

test('the OpenAPI description lists exactly the API routes the server has', async () => {
  const fs = require('node:fs');
  const {buildApp} = require(path.join(ARENA, 'lib', 'app.js'));
  const {ROOT} = require('./support.js');
  const app = buildApp({store: {}, runner: {}, dataDir: '/nonexistent', root: ROOT});
  await app.ready();
  const served = app.routeList.filter((r) => r.url.startsWith('/api/'))
                     .map((r) => `${r.method} ${r.url.replace(/:(\w+)/g, '{$1}')}`)
                     .sort();
  const doc = JSON.parse(fs.readFileSync(path.join(ARENA, 'openapi.json'), 'utf8'));
  const documented = Object.entries(doc.paths)
                         .flatMap(([url, ops]) => Object.keys(ops).map((m) => `${m.toUpperCase()} ${url}`))
                         .sort();
  assert.deepEqual(served, documented);
  await app.close();
});

// arena/openapi.json is made from the routes' schemas (node arena/tools/openapi.js):
// a route added or changed without regenerating it fails here, as does a
// route without a schema of its answers.
test('arena/openapi.json is what the routes\' schemas describe, and the server serves it as it is', async () => {
  const fs = require('node:fs');
  const {buildApp} = require(path.join(ARENA, 'lib', 'app.js'));
  const {describeApi, documentText, FILE} = require(path.join(ARENA, 'lib', 'openapi.js'));
  const {ROOT} = require('./support.js');
  const app = buildApp({store: {}, runner: {}, dataDir: '/nonexistent', root: ROOT});
  await app.ready();
  try {
    const committed = fs.readFileSync(FILE, 'utf8');
    assert.ok(
        committed === documentText(describeApi(app.routeList)),
        'arena/openapi.json differs from the routes\' schemas: run node arena/tools/openapi.js');
    const unanswered = app.routeList.filter((r) => !(r.schema && r.schema.response)).map((r) => `${r.method} ${r.url}`);
    assert.deepEqual(unanswered, [], 'every route, pages included, names its answers');
    const served = await app.inject({method: 'GET', url: '/api/v1/openapi.json'});
    assert.equal(served.statusCode, 200);
    assert.equal(served.body, JSON.stringify(JSON.parse(committed)));
    // The generator refuses an API route whose schema says nothing of its answers.
    assert.throws(() => describeApi([{method: 'GET', url: '/api/v1/x', schema: {summary: 's'}}]), /GET \/api\/v1\/x/);
  } finally {
    await app.close();
  }
});

test("what teams read names their bot and their team, not the engine's sides or module", () => {
  const {forTeam, withTeamNames} = require(path.join(ARENA, 'lib', 'messages.js'));
  const cases = [
    [
      forTeam, 'Bot A failed validation: ValueError: <bot>/main.py:6: `finally` blocks are not allowed',
      'Your bot failed validation: ValueError: <bot>/main.py:6: `finally` blocks are not allowed'
    ],
    [
      forTeam, "Bot A failed to load: AttributeError: module 'player_mod' has no attribute 'Player'",
      'Your bot failed to load: AttributeError: your main.py has no attribute \'Player\''
    ],
    [
      (t) => withTeamNames(t, 'ants', 'bees'),
      'bot B ended the match: its code was running when the match process died of SIGKILL',
      "bees's bot ended the match: its code was running when the match process died of SIGKILL"
    ],
    [(t) => withTeamNames(t, 'ants', 'bees'), 'core_destroyed', 'core_destroyed'],
  ];
  for (const [fn, given, want] of cases) assert.equal(fn(given), want);
});

// A require cycle hands one of its modules a half-built exports object (a
// function that is undefined until later): no module of arena/lib may reach
// itself again through what it requires, at load or inside a function.
test('the modules of arena/lib require each other without a cycle', () => {
  const fs = require('node:fs');
  const lib = path.join(ARENA, 'lib');
  const files = fs.readdirSync(lib, {recursive: true}).filter((f) => f.endsWith('.js')).map((f) => path.join(lib, f));
  const needs = new Map(files.map((file) => {
    const text = fs.readFileSync(file, 'utf8');
    const local = [...text.matchAll(/require\(\s*'(\.{1,2}\/[^']+)'\s*\)/g)].map(
        (m) => require.resolve(path.resolve(path.dirname(file), m[1])));
    return [file, local];
  }));
  assert.ok(needs.get(path.join(lib, 'app.js')).length > 5, 'the app requires its parts by relative paths');
  const cycles = [];
  const state = new Map();  // file -> 'open' while on the path, 'done' after
  const visit = (file, trail) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'open') {
      cycles.push([...trail.slice(trail.indexOf(file)), file].map((f) => path.relative(lib, f)).join(' -> '));
      return;
    }
    state.set(file, 'open');
    for (const next of needs.get(file) || []) visit(next, [...trail, file]);
    state.set(file, 'done');
  };
  for (const file of files) visit(file, []);
  assert.deepEqual(cycles, []);
});
