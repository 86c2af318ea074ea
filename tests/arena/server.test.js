// The arena over HTTP, with real matches in the sandbox: every private
// endpoint refuses the anonymous and other teams (refused input, cross-site
// requests and the sign-in limit: routes.test.js); hostile uploads are refused with
// their message and leave nothing behind; a replay served to anyone but a
// team of the match carries none of that team's logs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {tarGz, zip} = require('./archives.js');
const protobuf = require(path.join(S.ARENA, 'node_modules', 'protobufjs'));

// A bot whose every unit prints its team's secret word each turn.
const printer = (word) => `class Player:\n    def run(self, c):\n        print("${word}", c.get_id())\n`;

let server;
let base;
let admin;
let A;
let B;
let C;
let data;
let matchId;
let subA;
let tokenA;

test.before(async () => {
  data = S.scratch();
  server = await S.startServer(data, ['--workers', '2']);
  base = server.address;
  admin = new S.Client(base);
  await admin.adminSignIn(server.adminLink);
  A = await S.makeTeam(base, admin, 'ants');
  B = await S.makeTeam(base, admin, 'bees');
  C = await S.makeTeam(base, admin, 'cats');
  subA = (await A.client.upload('main.py', Buffer.from(printer('ANTS-SECRET')))).data.id;
  await B.client.upload('main.py', Buffer.from(printer('BEES-SECRET')));
  tokenA = (await A.client.request('POST', '/api/v1/tokens', {json: {label: 'ci'}})).data;
  const match = await S.waitFor('a played match', async () => {
    const list = (await admin.request('GET', '/api/v1/matches')).data.matches;
    return list.find((m) => m.status === 'done');
  });
  matchId = match.id;
});

test.after(async () => {
  if (server) await S.stopServer(server);
});

test('every private endpoint refuses the anonymous and other teams', async () => {
  const tokenId = tokenA.id;
  // [method, url, body, who may: 'team' (team A or the admin), 'admin', 'match' (the teams of the match or the admin)]
  const PRIVATE = [
    ['GET', `/api/v1/teams/${A.id}/submissions`, undefined, 'team'],
    ['GET', `/api/v1/submissions/${subA}`, undefined, 'team'],
    ['GET', `/api/v1/submissions/${subA}/source`, undefined, 'team'],
    ['POST', `/api/v1/submissions/${subA}/activate`, {}, 'team'],
    ['GET', `/submissions/${subA}/source`, undefined, 'team'],
    ['DELETE', `/api/v1/tokens/${tokenId}`, undefined, 'own'],
    ['GET', `/api/v1/matches/${matchId}/log`, undefined, 'match'],
    ['GET', '/api/v1/admin/status', undefined, 'admin'],
    ['POST', '/api/v1/admin/teams', {name: 'intruders'}, 'admin'],
    ['POST', `/api/v1/admin/teams/${A.id}/invite`, {}, 'admin'],
    ['POST', `/api/v1/admin/teams/${A.id}/token`, {}, 'admin'],
    ['POST', '/api/v1/admin/pause', {}, 'admin'],
    ['POST', '/api/v1/admin/resume', {}, 'admin'],
    ['POST', '/api/v1/admin/phase', {phase: 'after'}, 'admin'],
    ['POST', `/api/v1/admin/matches/${matchId}/rerun`, {}, 'admin'],
    ['POST', '/api/v1/admin/finals/rerun', {}, 'admin'],
    ['POST', `/api/v1/admin/submissions/${subA}/disable`, {}, 'admin'],
    ['POST', '/api/v1/admin/maps/1/retire', {}, 'admin'],
    ['GET', `/api/v1/admin/submissions/${subA}/source`, undefined, 'admin'],
    ['GET', '/admin', undefined, 'admin'],
  ];
  const anonymous = new S.Client(base);
  const teamToken = new S.Client(base);
  teamToken.token = tokenA.token;
  for (const [method, url, json] of PRIVATE) {
    const r = await anonymous.request(method, url, {json});
    assert.equal(r.status, 401, `anonymous ${method} ${url}: ${r.status}`);
  }
  for (const [method, url, json, who] of PRIVATE) {
    const others = who === 'admin' ? [A.client, B.client, teamToken] :
        who === 'match'            ? [C.client] :
                                     [B.client, C.client];
    for (const other of others) {
      const r = await other.request(method, url, {json});
      assert.ok([403, 404].includes(r.status), `${method} ${url} by another team: ${r.status}`);
      assert.ok(!JSON.stringify(r.data).includes('SECRET'), `${method} ${url} shows nothing private`);
    }
  }
  // And the owners get through (the side-effect free ones).
  for (const [client, url] of [
           [A.client, `/api/v1/submissions/${subA}/source`], [teamToken, `/api/v1/submissions/${subA}`],
           [admin, `/api/v1/submissions/${subA}/source`], [B.client, `/api/v1/matches/${matchId}/log`],
           [admin, '/api/v1/admin/status']]) {
    assert.equal((await client.request('GET', url)).status, 200, url);
  }
  const source = await A.client.request('GET', `/api/v1/submissions/${subA}/source`);
  assert.match(source.data.files[0].text, /ANTS-SECRET/);
});

test('a member signs in on their own, and what they make carries their name', async () => {
  const invite = await A.client.request('POST', '/api/v1/members', {json: {name: 'ada'}});
  assert.equal(invite.status, 201, JSON.stringify(invite.data));
  const byAdmin = await admin.request('POST', `/api/v1/admin/teams/${A.id}/members`, {json: {name: 'alan'}});
  assert.equal(byAdmin.status, 201);
  assert.equal((await B.client.request('GET', `/api/v1/teams/${A.id}/members`)).status, 404, "not another team's");
  const ada = new S.Client(base);
  const secret = new URL(invite.data.invite_url).pathname.split('/').pop();
  assert.match((await ada.page(`/invite/${secret}`)).data, /You sign in as <b>ada<\/b>/);
  const set = await ada.request('POST', `/api/v1/invites/${secret}`, {json: {password: 'ada-password-1'}});
  assert.deepEqual([set.status, set.data.member && set.data.member.name], [200, 'ada']);
  const again = new S.Client(base);
  const signedIn = await again.signIn('ada', 'ada-password-1');
  assert.deepEqual([signedIn.status, signedIn.data.team.id, signedIn.data.member.name], [200, A.id, 'ada']);
  assert.deepEqual((await again.request('GET', '/api/v1/session')).data.member, signedIn.data.member);
  const token = await again.request('POST', '/api/v1/tokens', {json: {label: 'ada-laptop'}});
  assert.equal(token.status, 201);
  const withToken = new S.Client(base);
  withToken.token = token.data.token;
  const sub = await withToken.upload('main.py', Buffer.from(printer('ANTS-SECRET')));
  assert.equal(sub.status, 201);
  assert.equal((await A.client.request('GET', `/api/v1/submissions/${sub.data.id}`)).data.member, 'ada');
  const members = (await A.client.request('GET', `/api/v1/teams/${A.id}/members`)).data.members;
  assert.deepEqual(
      members.map((m) => [m.name, m.invited_by, m.joined]), [['ada', 'ants', true], ['alan', 'the admin', false]]);
  const page = (await again.page(`/teams/${A.id}`)).data;
  assert.match(page, /id="me">ada \(ants\)/);
  assert.match(page, /ada-laptop [0-9-]+ <span class="muted">by ada<\/span>/);
  // An announcement of the admin's is on every team's page.
  const news = await admin.request(
      'POST', '/api/v1/admin/announcements', {json: {title: 'Schedule', body: 'Finals on <Friday>'}});
  assert.equal(news.status, 201);
  for (const [client, id] of [[B.client, B.id], [new S.Client(base), A.id]])
    assert.match(
        (await client.request('GET', `/teams/${id}`)).data, /id="announcements".*Schedule.*Finals on &lt;Friday&gt;/s);
  assert.equal((await admin.request('DELETE', `/api/v1/admin/announcements/${news.data.id}`)).status, 200);
  assert.doesNotMatch((await B.client.request('GET', `/teams/${B.id}`)).data, /id="announcements"/);
});

test('a bot stuck in its turn fails validation within a minute, naming the turn limit and the turn', async () => {
  const limits = (await new S.Client(base).request('GET', '/api/v1/limits')).data;
  assert.equal(limits.turn_timeout_ms, 200, 'matches have a turn limit by default');
  assert.ok(limits.validation_timeout_ms <= 60000);
  const rules = (await new S.Client(base).request('GET', '/rules')).data;
  for (const shown of ['200 ms', '600 s', '5 MiB', '20 MiB', '>200<']) assert.ok(rules.includes(shown), shown);
  const D = await S.makeTeam(base, admin, 'dogs');
  const sleeper = 'import time\nclass Player:\n    def run(self, c):\n        time.sleep(600)\n';
  const started = Date.now();
  const id = (await D.client.upload('main.py', Buffer.from(sleeper))).data.id;
  const sub = await S.waitFor('the validation', async () => {
    const s = (await D.client.request('GET', `/api/v1/submissions/${id}`)).data;
    return s.status === 'invalid' || s.status === 'valid' ? s : null;
  }, 60000);
  assert.ok(Date.now() - started < 60000);
  assert.equal(sub.status, 'invalid');
  assert.match(sub.message, /^your bot's turn in round 0 \(unit \d+\) ran past the turn limit of 200 ms/);
  assert.doesNotMatch(sub.message, /Bot A|player_mod/);
});

test('hostile uploads are refused with their message and nothing is stored', async () => {
  const main = 'class Player:\n    def run(self, c):\n        pass\n';
  const CASES = [
    ['traversal', 'bot.tar.gz', tarGz([{name: 'main.py', data: main}, {name: '../evil.py', data: 'x = 1\n'}]), /\.\./],
    [
      'absolute path', 'bot.zip', zip([{name: 'main.py', data: main}, {name: '/etc/evil.py', data: 'x = 1\n'}]),
      /absolute/i
    ],
    [
      'symlink', 'bot.tar.gz',
      tarGz([{name: 'main.py', data: main}, {name: 'l.py', type: 'symlink', linkname: '/etc/passwd'}]), /link/i
    ],
    [
      'too many files', 'bot.tar.gz',
      tarGz([{name: 'main.py', data: main}, ...Array.from({length: 250}, (_, i) => ({name: `m${i}.py`, data: ''}))]),
      /files/i
    ],
    ['not UTF-8 source', 'main.py', Buffer.from([0x70, 0x72, 0xff, 0xfe, 0x0a]), /UTF-8/],
    ['no main.py', 'bot.tar.gz', tarGz([{name: 'other.py', data: main}]), /main\.py/],
  ];
  const before = fs.readdirSync(path.join(data, 'submissions')).sort();
  const count = async () =>
      (await A.client.request('GET', `/api/v1/teams/${A.id}/submissions`)).data.submissions.length;
  const n = await count();
  for (const [what, filename, bytes, message] of CASES) {
    const r = await A.client.upload(filename, bytes);
    assert.equal(r.status, 422, `${what}: ${r.status} ${JSON.stringify(r.data)}`);
    assert.match(r.data.error, message, what);
  }
  const tooBig = await A.client.upload('main.py', Buffer.alloc(6 << 20, 0x20));
  assert.equal(tooBig.status, 413);
  assert.match(tooBig.data.error, /larger than 5 MiB/);
  assert.deepEqual(fs.readdirSync(path.join(data, 'submissions')).sort(), before, 'nothing is stored');
  assert.equal(await count(), n, 'nothing is listed');
});

test('a replay keeps only the logs its viewer may see', async () => {
  const schema = protobuf.parse(fs.readFileSync(path.join(S.ROOT, 'src', 'formats', 'velim.proto'), 'utf8')).root;
  const Replay = schema.lookupType('Replay');
  const words = async (client) => {
    const r = await client.request('GET', `/api/v1/matches/${matchId}/replay`, {raw: true});
    assert.equal(r.status, 200);
    const replay = Replay.decode(r.data);
    assert.ok(replay.turns.length > 0);
    const seen = new Set();
    for (const turn of replay.turns) {
      for (const ev of turn.events)
        if (ev.unitLog && ev.unitLog.text) seen.add(ev.unitLog.text.split(' ')[0]);
    }
    return [...seen].sort();
  };
  const match = (await admin.request('GET', `/api/v1/matches/${matchId}`)).data;
  const wordOf = {[A.id]: 'ANTS-SECRET', [B.id]: 'BEES-SECRET'};
  assert.deepEqual(await words(admin), ['ANTS-SECRET', 'BEES-SECRET'], 'the admin sees everything');
  assert.deepEqual(await words(A.client), ['ANTS-SECRET'], 'team A sees its own logs only');
  assert.deepEqual(await words(B.client), ['BEES-SECRET']);
  assert.deepEqual(await words(C.client), [], 'another team sees no logs');
  assert.deepEqual(await words(new S.Client(base)), [], 'the public sees no logs');
  assert.ok(wordOf[match.team_a] && wordOf[match.team_b]);
  const stored =
      fs.readFileSync(path.join(data, 'matches', String(matchId), `attempt${match.attempt}`, 'replay.replay26'));
  assert.match(stored.toString('latin1'), /ANTS-SECRET/, 'the stored replay stays whole');
  assert.match(stored.toString('latin1'), /BEES-SECRET/);
});

test(
    'after the ladder: challenges play both sides unrated; freezing stops submissions and plays the finals',
    {timeout: 400000}, async () => {
      const rating = async (t) => (await admin.request('GET', `/api/v1/teams/${t.id}`)).data.team;
      await admin.request('POST', '/api/v1/admin/phase', {json: {phase: 'after'}});
      await S.waitFor(
          'the ladder to drain', async () => (await admin.request('GET', '/api/v1/admin/status')).data.busy === 0);
      const before = [await rating(A), await rating(B)];
      const r = await B.client.request('POST', '/api/v1/challenges', {json: {opponent: A.id}});
      assert.equal(r.status, 201, JSON.stringify(r.data));
      assert.equal(r.data.matches.length, 2);
      const played = await S.waitFor('the challenge', async () => {
        const ms = await Promise.all(
            r.data.matches.map(async (id) => (await B.client.request('GET', `/api/v1/matches/${id}`)).data));
        return ms.every((m) => m.status === 'done') && ms;
      });
      assert.deepEqual(played.map((m) => m.kind), ['challenge', 'challenge']);
      assert.deepEqual([played[0].team_a, played[1].team_a].sort(), [A.id, B.id].sort(), 'both sides');
      const after = [await rating(A), await rating(B)];
      assert.deepEqual(
          after.map((t) => [t.rating, t.games]), before.map((t) => [t.rating, t.games]), 'no rating changed');
      assert.equal(
          (await C.client.request('POST', '/api/v1/challenges', {json: {opponent: A.id}})).status, 409,
          'cats have no bot');
      assert.equal((await B.client.request('POST', '/api/v1/challenges', {json: {opponent: B.id}})).status, 422);

      assert.equal((await admin.request('POST', '/api/v1/admin/phase', {json: {phase: 'frozen'}})).status, 200);
      const refused = await A.client.upload('main.py', Buffer.from(printer('LATE')));
      assert.equal(refused.status, 409);
      const finals = await S.waitFor('the finals', async () => {
        const f = (await new S.Client(base).request('GET', '/api/v1/finals')).data.finals;
        return f && f.status !== 'running' && f;
      }, 300000, 1000);
      assert.equal(finals.status, 'done', finals.message);
      assert.deepEqual(Object.values(finals.standings.team_names).sort(), ['ants', 'bees']);
      assert.equal(finals.standings.bots.length, 2);
      assert.ok(finals.standings.bots.every((b) => b.played > 0), 'every finalist played');
      const page = await new S.Client(base).request('GET', '/finals');
      assert.match(page.data, /ants/);
      assert.match(page.data, /bees/);
      await admin.request('POST', '/api/v1/admin/phase', {json: {phase: 'open'}});
    });

test('the failed matches of finished finals are played again from the admin page, only those, once', async () => {
  const Database = require(path.join(S.ARENA, 'node_modules', 'better-sqlite3'));
  const [stamp] = fs.readdirSync(path.join(data, 'finals'));
  const results = path.join(data, 'finals', stamp, 'results.db');
  const rows = () => {
    const db = new Database(results, {readonly: true});
    try {
      return db.prepare('SELECT * FROM matches ORDER BY key').all();
    } finally {
      db.close();
    }
  };
  // Two matches of the finals failed, and the finals with them (as a crash
  // of the finals job leaves them).
  const before = rows();
  const broken = [before[0].key, before[before.length - 1].key];
  const LONG_AGO = '2000-01-01T00:00:00Z';
  let db = new Database(results);
  db.prepare(`UPDATE matches SET status = 'crashed', winner = NULL, recorded_at = ? WHERE key IN (?, ?)`)
      .run(LONG_AGO, ...broken);
  db.close();
  db = new Database(path.join(data, 'arena.db'));
  db.prepare("UPDATE finals SET status = 'failed', message = 'the finals job ended without an answer'").run();
  db.close();

  const offered = (await admin.page('/admin')).data;
  assert.match(offered, /id="finals-status">Finals #\d+: <b>failed<\/b> \(the finals job ended without an answer\)/);
  assert.match(offered, /<form data-api="\/api\/v1\/admin\/finals\/rerun"[^>]*><button id="rerun-finals">/);
  const forged = new S.Client(base);
  forged.cookie = admin.cookie;
  assert.equal((await forged.request('POST', '/api/v1/admin/finals/rerun', {json: {}})).status, 403, 'no CSRF token');
  const r = await admin.request('POST', '/api/v1/admin/finals/rerun', {json: {}});
  assert.deepEqual([r.status, r.data.status], [200, 'running']);
  const twice = await admin.request('POST', '/api/v1/admin/finals/rerun', {json: {}});
  assert.deepEqual([twice.status, twice.data.error], [409, 'the finals are being played; wait until they end']);
  const finals = await S.waitFor('the failed finals matches', async () => {
    const f = (await new S.Client(base).request('GET', '/api/v1/finals')).data.finals;
    return f.status !== 'running' && f;
  }, 300000, 500);
  assert.equal(finals.status, 'done', finals.message);
  assert.equal(finals.standings.matches, before.length, 'every match recorded once');
  assert.equal(Object.values(finals.standings.not_counted).reduce((n, x) => n + x, 0), 0);
  const after = rows();
  assert.deepEqual(after.map((m) => m.key), before.map((m) => m.key));
  for (const [i, m] of after.entries()) {
    if (broken.includes(m.key)) {
      assert.equal(m.status, 'ok', `${m.key} played again`);
      assert.notEqual(m.recorded_at, LONG_AGO, `${m.key} recorded anew`);
    } else
      assert.deepEqual(m, before[i], `${m.key} was not played again`);
  }
  db = new Database(path.join(data, 'arena.db'), {readonly: true});
  assert.equal(db.prepare('SELECT COUNT(*) AS n FROM finals').get().n, 1, 'the same finals, updated');
  db.close();
  assert.doesNotMatch((await admin.page('/admin')).data, /id="rerun-finals"/, 'nothing left to play again');
});

test('disabling a bot cancels its matches that have not started, with the reason on the pages', async () => {
  await admin.request('POST', '/api/v1/admin/pause', {json: {}});
  await S.waitFor(
      'the workers to rest', async () => (await admin.request('GET', '/api/v1/admin/status')).data.busy === 0);
  const sub = (await C.client.upload('main.py', Buffer.from(printer('CATS-SECRET')))).data.id;
  await S.waitFor(
      'validation', async () => (await C.client.request('GET', `/api/v1/submissions/${sub}`)).data.status === 'valid');
  const challenge = await C.client.request('POST', '/api/v1/challenges', {json: {opponent: A.id}});
  assert.equal(challenge.status, 201, JSON.stringify(challenge.data));
  const ids = challenge.data.matches;
  for (const id of ids) assert.equal((await admin.request('GET', `/api/v1/matches/${id}`)).data.status, 'queued');
  const disabled = await admin.request('POST', `/api/v1/admin/submissions/${sub}/disable`, {json: {}});
  assert.deepEqual([disabled.status, disabled.data.active_submission], [200, null], 'cats has no other bot');
  assert.match((await admin.page('/admin')).data, /cats<\/a> · <b class="bad">no active bot: not on the ladder<\/b>/);
  assert.match((await C.client.page(`/teams/${C.id}`)).data, /id="no-bot"/);
  assert.ok(
      !(await new S.Client(base).request('GET', '/api/v1/leaderboard')).data.teams.some((t) => t.name === 'cats'));
  await admin.request('POST', '/api/v1/admin/resume', {json: {}});
  const reason = `cats's submission #${sub} was disabled by the admin`;
  const shown = reason.replace("'", '&#39;');
  for (const id of ids) {
    const m = (await new S.Client(base).request('GET', `/api/v1/matches/${id}`)).data;
    assert.deepEqual([m.status, m.reason, m.replay_url], ['cancelled', reason, null], `match ${id}`);
    assert.ok((await new S.Client(base).request('GET', `/matches/${id}`)).data.includes(shown));
  }
  const status = (await admin.request('GET', '/api/v1/admin/status')).data;
  assert.deepEqual(status.cancelled.filter((m) => ids.includes(m.id)).map((m) => m.reason), [reason, reason]);
  for (const [client, url] of [[admin, '/admin'], [C.client, `/teams/${C.id}`], [new S.Client(base), '/matches']]) {
    const page = (await client.request('GET', url)).data;
    assert.ok(page.includes(shown), `${url} shows why`);
  }
  // Still not played once the ladder runs again.
  await S.waitFor(
      'a match after the resume', async () => (await admin.request('GET', '/api/v1/admin/status')).data.busy > 0);
  for (const id of ids) assert.equal((await admin.request('GET', `/api/v1/matches/${id}`)).data.status, 'cancelled');
});

test('./velim submit uploads a bot folder with a team token and reports its validation', async () => {
  const {spawnSync} = require('node:child_process');
  const submit = (dir, ...extra) => spawnSync(
      S.python(), [path.join(S.ROOT, 'tools', 'velim_cli', 'main.py'), 'submit', '--server', base, ...extra, dir],
      {env: {...S.ENV, VELIM_ARENA_TOKEN: tokenA.token}, encoding: 'utf8', timeout: 200000});
  const ok = submit(path.join(S.ROOT, 'bots', 'idle'));
  assert.equal(ok.status, 0, ok.stderr + ok.stdout);
  assert.match(ok.stdout, /valid/);
  const bad = path.join(data, 'finally-bot');
  fs.mkdirSync(bad);
  fs.writeFileSync(path.join(bad, 'main.py'), S.FINALLY_BOT);
  const refused = submit(bad);
  assert.equal(refused.status, 1, refused.stderr + refused.stdout);
  assert.match(refused.stdout + refused.stderr, /`finally` blocks are not allowed/);
  const wrong = spawnSync(
      S.python(),
      [
        path.join(S.ROOT, 'tools', 'velim_cli', 'main.py'), 'submit', '--server', base, '--token', 'velim_wrong',
        path.join(S.ROOT, 'bots', 'idle')
      ],
      {env: S.ENV, encoding: 'utf8', timeout: 60000});
  assert.equal(wrong.status, 2, wrong.stderr + wrong.stdout);
  // Over the upload limit: refused before sending, with the limit; and the
  // server's own refusal of a body past what it reads names it too.
  const big = path.join(data, 'big-bot');
  fs.mkdirSync(big);
  fs.writeFileSync(path.join(big, 'main.py'), S.botFiles('idle')['main.py']);
  fs.writeFileSync(path.join(big, 'weights.bin'), require('node:crypto').randomBytes(6 << 20));
  const tooBig = submit(big);
  assert.equal(tooBig.status, 1, tooBig.stderr + tooBig.stdout);
  assert.match(tooBig.stderr, /the packed bot is 6\.0 MiB; the arena takes uploads of at most 5 MiB/);
  // The server answers a body over what it reads from its length alone, before any of it is sent.
  const r = await new Promise((resolve, reject) => {
    const req = require('node:http')
                    .request(
                        `${base}/api/v1/submissions`, {
                          method: 'POST',
                          headers: {
                            authorization: `Bearer ${tokenA.token}`,
                            'content-type': 'application/octet-stream',
                            'content-length': String(25 << 20),
                            'x-filename': 'bot.tar.gz'
                          }
                        },
                        (res) => {
                          const chunks = [];
                          res.on('data', (c) => chunks.push(c));
                          res.on('end', () => {
                            req.destroy();
                            resolve({status: res.statusCode, data: JSON.parse(Buffer.concat(chunks))});
                          });
                        });
    req.on('error', reject);
    req.flushHeaders();
  });
  assert.deepEqual([r.status, r.data.error], [413, 'the upload is larger than 5 MiB']);
});

test(
    './velim verify plays a recorded match again and finds its replay byte-identical; a changed byte is refused',
    async () => {
      const {spawnSync} = require('node:child_process');
      const m = (await new S.Client(base).request('GET', `/api/v1/matches/${matchId}`)).data;
      const r = m.reproduce;
      assert.match(r.engine, /^([0-9a-f]{40}(\+modified)?|unknown)$/);
      assert.equal(r.turn_timeout_ms, 200);
      assert.match(r.map.hash, /^[0-9a-f]{64}$/);
      assert.match(r.replay_sha256, /^[0-9a-f]{64}$/);
      assert.equal(r.submissions.A.hash.length, 64);
      const page = (await new S.Client(base).request('GET', `/matches/${matchId}`)).data;
      assert.ok(page.includes(r.replay_sha256) && page.includes(`./velim verify ${base}/matches/${matchId}`));
      // Another team may not download the two bots before the sources are published.
      assert.equal((await C.client.request('GET', r.submissions.A.url)).status, 404);
      const token = (await admin.request('POST', '/api/v1/tokens', {json: {label: 'verify'}})).data.token;
      const verify = (...args) => spawnSync(
          S.python(), [path.join(S.ROOT, 'tools', 'velim_cli', 'main.py'), 'verify', ...args],
          {env: {...S.ENV, VELIM_ARENA_TOKEN: token}, encoding: 'utf8', timeout: 300000});
      const same = verify(`${base}/matches/${matchId}`);
      assert.equal(same.status, 0, same.stdout + same.stderr);
      assert.match(same.stdout, new RegExp(`match ${matchId}: the replay played again is byte-identical`));
      // The whole replay (the admin's download), with one byte changed.
      const whole = (await admin.request('GET', `/api/v1/matches/${matchId}/replay`, {raw: true})).data;
      const tampered = path.join(data, 'tampered.replay26');
      const changed = Buffer.from(whole);
      const at = Math.floor(changed.length / 2);
      changed[at] ^= 0x01;
      fs.writeFileSync(tampered, changed);
      const differs = verify(`${base}/matches/${matchId}`, '--replay', tampered);
      assert.equal(differs.status, 1, differs.stdout + differs.stderr);
      assert.match(differs.stdout, new RegExp(`tampered.replay26 differs from the replay played again at byte ${at}`));
      // Without a token, the submissions cannot be had.
      const anonymous = spawnSync(
          S.python(), [path.join(S.ROOT, 'tools', 'velim_cli', 'main.py'), 'verify', `${base}/matches/${matchId}`],
          {env: S.ENV, encoding: 'utf8', timeout: 60000});
      assert.equal(anonymous.status, 2, anonymous.stdout + anonymous.stderr);
      assert.match(anonymous.stderr, /cannot be downloaded: HTTP 401/);
      // Without the arena: the two bots, the map and the seed, against a replay file.
      const words = {ants: 'ANTS-SECRET', bees: 'BEES-SECRET'};
      const dirs = {};
      for (const side of ['a', 'b']) {
        dirs[side] = path.join(data, `verify-${side}`);
        fs.mkdirSync(dirs[side], {recursive: true});
        fs.writeFileSync(path.join(dirs[side], 'main.py'), printer(words[m[`team_${side}_name`]]));
      }
      const local = (replay) => verify(
          '--replay', replay, '--a', dirs.a, '--b', dirs.b, '--map', path.join(S.ROOT, 'maps', `${r.map.name}.map26`),
          '--seed', String(r.seed));
      const wholeFile = path.join(data, 'whole.replay26');
      fs.writeFileSync(wholeFile, whole);
      const ok = local(wholeFile);
      assert.equal(ok.status, 0, ok.stdout + ok.stderr);
      assert.match(ok.stdout, /whole\.replay26: the replay played again is byte-identical/);
      const bad = local(tampered);
      assert.equal(bad.status, 1, bad.stdout + bad.stderr);
      assert.match(bad.stdout, new RegExp(`differs from the replay played again at byte ${at}`));
    });

// Last: every answer the suite's requests got is one the description lists.
test('every API answer of this suite is documented in openapi.json, status codes included', () => {
  assert.ok(S.ANSWERS.length > 100);
  assert.deepEqual(S.undocumentedAnswers(), []);
});
