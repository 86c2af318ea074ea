// The routes on an app built in this process (fastify's inject, a SQLite
// store in a scratch folder, no match played): refused input, cross-site
// requests, the sign-in limit, and answers that carry every value their
// handler made through the schemas that serialise them.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const S = require('./support.js');

const {Store} = require(path.join(S.ARENA, 'lib', 'store.js'));
const {buildApp} = require(path.join(S.ARENA, 'lib', 'app.js'));
const {startCluster, postgresUnavailable} = require('./pg_cluster.js');

const RUNNER = {
  workers: 2,
  busy: 1,
  tick: async () => {}
};

let data;
let store;
let app;
let admin;
let A;
let B;
let C;

test.before(async () => {
  data = S.scratch();
  store = await Store.open(null, data);
  await store.adminTeam();
  app = buildApp({store, runner: RUNNER, dataDir: data, root: S.ROOT});
  await app.ready();
  admin = new S.InjectClient(app);
  await admin.adminSignIn(`http://arena.test/admin/signin?token=${await store.newAdminLink()}`);
  A = await S.makeTeam(app, admin, 'ants');
  B = await S.makeTeam(app, admin, 'bees');
  C = await S.makeTeam(app, admin, 'cats');
});

test.after(async () => {
  if (app) await app.close();
  if (store) await store.close();
});

test('a body that is not what it says is refused input (422), as the description says', async () => {
  const r = await A.client.request(
      'POST', '/api/v1/tokens', {body: '{"label":', headers: {'content-type': 'application/json'}});
  assert.equal(r.status, 422);
  assert.match(r.data.error, /^the request body cannot be read: /);
});

test('cross-site requests and unknown tokens are refused', async () => {
  const noCsrf = new S.InjectClient(app);
  noCsrf.cookie = A.client.cookie;
  const r1 = await noCsrf.request('POST', '/api/v1/tokens', {json: {label: 'x'}});
  assert.equal(r1.status, 403, 'a session request without the CSRF token');
  const foreign = new S.InjectClient(app);
  foreign.cookie = A.client.cookie;
  foreign.csrf = A.client.csrf;
  const r2 =
      await foreign.request('POST', '/api/v1/tokens', {json: {label: 'x'}, headers: {origin: 'http://evil.example'}});
  assert.equal(r2.status, 403, 'a session request from another origin');
  const bad = new S.InjectClient(app);
  bad.token = 'velim_not-a-token';
  assert.equal((await bad.request('GET', '/api/v1/leaderboard')).status, 401);
  const cookie = (await new S.InjectClient(app).request('POST', '/api/v1/session', {
                   json: {name: 'ants', password: A.password}
                 })).headers.get('set-cookie');
  assert.match(cookie, /HttpOnly/i);
  assert.match(cookie, /SameSite=Lax/i);
});

test('signing in, setting a password and signing out refuse another origin, as the description says', async () => {
  const origin = {origin: 'http://evil.example'};
  const signIn = await new S.InjectClient(app).request(
      'POST', '/api/v1/session', {json: {name: 'ants', password: A.password}, headers: origin});
  assert.equal(signIn.status, 403);
  assert.equal(signIn.headers.get('set-cookie'), null, 'and no session is made');
  const invite = new URL((await admin.request('POST', `/api/v1/admin/teams/${B.id}/invite`)).data.invite_url);
  const set = await new S.InjectClient(app).request(
      'POST', `/api/v1/invites/${invite.pathname.split('/').pop()}`,
      {json: {password: 'another-password-1'}, headers: origin});
  assert.equal(set.status, 403);
  const noCsrf = new S.InjectClient(app);
  noCsrf.cookie = A.client.cookie;
  assert.equal((await noCsrf.request('DELETE', '/api/v1/session')).status, 403);
  assert.equal((await A.client.request('GET', '/api/v1/session')).data.team.name, 'ants', 'the session lives on');
});

test('repeated wrong passwords are refused for a while', async () => {
  const guesser = new S.InjectClient(app);
  const statuses = [];
  for (let i = 0; i < 7; i++)
    statuses.push((await guesser.request('POST', '/api/v1/session', {
                    json: {name: 'cats', password: `guess-${i}`},
                    // Without --trust-proxy a forged client address is not believed.
                    headers: {'x-forwarded-for': `198.51.100.${i}`}
                  })).status);
  assert.deepEqual(statuses.slice(0, 5), [401, 401, 401, 401, 401]);
  assert.deepEqual(statuses.slice(5), [429, 429]);
  const r = await guesser.request('POST', '/api/v1/session', {json: {name: 'cats', password: C.password}});
  assert.equal(r.status, 429, 'even the right password waits');
  // The other teams behind the same address still sign in.
  const neighbour = new S.InjectClient(app);
  assert.equal((await neighbour.signIn('ants', A.password)).status, 200);
});

// fastify writes a JSON answer through its schema: a value the schema does
// not name, or names with the wrong type, would be dropped or changed. The
// same requests on an app that writes answers with JSON.stringify give the
// same bytes, for every viewer and every shape of match (played, failed,
// queued), team (ranked, without a bot) and map (active, retired).
async function sameAnswers(store, data) {
  await store.adminTeam();
  const app = buildApp({store, runner: RUNNER, dataDir: data, root: S.ROOT});
  let compiled = 0;
  const plain = buildApp({store, runner: RUNNER, dataDir: data, root: S.ROOT});
  plain.setSerializerCompiler(() => {
    compiled++;
    return (value) => JSON.stringify(value);
  });
  await Promise.all([app.ready(), plain.ready()]);
  try {
    const admin = new S.InjectClient(app);
    await admin.adminSignIn(`http://arena.test/admin/signin?token=${await store.newAdminLink()}`);
    const A = await S.makeTeam(app, admin, 'ants');
    const B = await S.makeTeam(app, admin, 'bees');
    const C = await S.makeTeam(app, admin, 'cats');
    const valid = async (client, text) => {
      const id = (await client.upload('main.py', Buffer.from(text))).data.id;
      await store.claimValidation();
      await store.finishValidation(id, true, '', 0);
      return id;
    };
    const subA = await valid(A.client, 'class Player:\n    def run(self, c):\n        pass\n');
    const subB = await valid(B.client, 'class Player:\n    def run(self, c):\n        print("b")\n');
    const board = {width: 2, height: 2, rows: [[0, 1], [2, 0]], cores: [{x: 0, y: 0, team: 0}]};
    const map = await store.addMap('duel', path.join(S.ROOT, 'maps', 'default.map26'), board, 'feed');
    const retired = await store.addMap('old', path.join(S.ROOT, 'maps', 'default.map26'), board, null);
    await store.setMapActive(retired, false);
    const pair = {kind: 'ranked', team_a: A.id, team_b: B.id, sub_a: subA, sub_b: subB, map_id: map};
    await store.addMatches([1, 2, 3].map((seed) => ({...pair, seed})));
    let m = await store.claimMatch();
    await store.recordMatch(
        m.id, m.attempt, {status: 'ok', winner: 'A', win_condition: 'core_destroyed', turns: 412}, `matches/${m.id}/r`,
        {engine: 'e', turnTimeoutMs: 50, replaySha256: 'ab'});
    m = await store.claimMatch();
    await store.recordMatch(m.id, m.attempt, {status: 'error', winner: null, win_condition: 'engine_error'}, null);
    await store.addAnnouncement('Schedule', 'finals on Friday\nat noon');
    await A.client.request('POST', '/api/v1/members', {json: {name: 'ann'}});
    const matches = (await store.matchList({limit: 10})).map((x) => x.id);
    const queued = (await store.matchList({status: 'queued'})).map((x) => x.id);
    assert.equal(queued.length, 1);

    assert.ok(compiled > 40, 'the plain app writes its answers itself');
    const urls = [
      '/api/v1/limits',
      '/api/v1/leaderboard',
      '/api/v1/teams',
      `/api/v1/teams/${A.id}`,
      `/api/v1/teams/${C.id}`,
      '/api/v1/matches',
      `/api/v1/matches?team=${A.id}&result=win`,
      ...[...matches, ...queued].map((id) => `/api/v1/matches/${id}`),
      '/api/v1/maps',
      `/api/v1/maps/${map}`,
      `/api/v1/maps/${retired}`,
      '/api/v1/finals',
      '/api/v1/session',
      '/api/v1/announcements',
      `/api/v1/teams/${A.id}/members`,
      `/api/v1/teams/${A.id}/submissions`,
      `/api/v1/submissions/${subA}`,
      `/api/v1/submissions/${subA}/source`,
      '/api/v1/tokens',
      '/api/v1/admin/status',
      `/api/v1/admin/submissions/${subB}/source`,
      '/api/v1/matches/999',
      '/api/v1/openapi.json',
    ];
    const viewers = {anonymous: {}, team: {cookie: A.client.cookie}, admin: {cookie: admin.cookie}};
    let compared = 0;
    for (const [who, headers] of Object.entries(viewers)) {
      for (const url of urls) {
        const [got, want] = await Promise.all([app, plain].map((a) => a.inject({method: 'GET', url, headers})));
        assert.equal(got.statusCode, want.statusCode, `${who} GET ${url}`);
        assert.equal(got.body, want.body, `${who} GET ${url}`);
        if (got.statusCode === 200) compared++;
      }
    }
    assert.ok(compared > 60, `${compared} answers compared`);
  } finally {
    await Promise.all([app.close(), plain.close()]);
  }
}

test('every JSON answer is written as its handler made it, byte for byte (SQLite)', async () => {
  const dir = S.scratch();
  const sqlite = await Store.open(null, dir);
  try {
    await sameAnswers(sqlite, dir);
  } finally {
    await sqlite.close();
  }
});

test(
    'every JSON answer is written as its handler made it, byte for byte (PostgreSQL)',
    {skip: postgresUnavailable() || false}, async () => {
      const cluster = await startCluster();
      const dir = S.scratch();
      const pg = await Store.open(cluster.url, dir);
      try {
        await sameAnswers(pg, dir);
      } finally {
        await pg.close();
        await cluster.stop();
      }
    });


// Last: every answer the suite's requests got is one the description lists.
test('every API answer of this suite is documented in openapi.json, status codes included', () => {
  assert.ok(S.ANSWERS.length > 20);
  assert.deepEqual(S.undocumentedAnswers(), []);
});
