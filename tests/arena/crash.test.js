// kill -9 of the server while matches run, then a restart: no match is
// lost, none is counted twice, no match process outlives the server, and
// the ratings still follow from the match table.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {Store} = require(path.join(S.ARENA, 'lib', 'store.js'));

// Busy for a while every turn, so matches are running when the server dies.
const SLOW = 'class Player:\n    def run(self, c):\n        for _ in range(30000):\n            pass\n';

// Processes (other than this one) whose command line names the data folder.
function processesOf(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (Number(pid) !== process.pid && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(dir)) found.push(pid);
    } catch { /* gone */
    }
  }
  return found;
}

test(
    'a server killed with SIGKILL mid-match resumes with nothing lost or counted twice', {timeout: 500000},
    async () => {
      const data = S.scratch();
      let server = await S.startServer(data, ['--workers', '4']);
      try {
        const admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        for (const name of ['one', 'two', 'three']) {
          const t = await S.makeTeam(server.address, admin, name);
          assert.equal((await t.client.upload('main.py', Buffer.from(SLOW))).status, 201);
        }
        await S.waitFor('matches both done and running', async () => {
          const s = (await admin.request('GET', '/api/v1/admin/status')).data;
          return (s.queue.done || 0) >= 2 && (s.queue.running || 0) >= 2;
        }, 240000, 100);
        server.child.kill('SIGKILL');
        await new Promise((r) => server.child.once('exit', r));
        await S.waitFor(
            'the match processes to end with the server', async () => processesOf(data).length === 0, 30000, 200);

        let store = await Store.open(null, data);
        const before = await store.db.all('SELECT id, status, finished_at, winner FROM matches ORDER BY id');
        await store.close();
        const running = before.filter((m) => m.status === 'running').map((m) => m.id);
        const done = before.filter((m) => m.status === 'done');
        assert.ok(running.length >= 1, 'the kill caught matches running');

        server = await S.startServer(data, ['--workers', '4']);
        const admin2 = new S.Client(server.address);
        await admin2.adminSignIn(server.adminLink);
        await S.waitFor('the interrupted matches to be played again', async () => {
          const list = await Promise.all(
              running.map(async (id) => (await admin2.request('GET', `/api/v1/matches/${id}`)).data.status));
          return list.every((st) => st === 'done' || st === 'failed');
        }, 300000, 300);
        await admin2.request('POST', '/api/v1/admin/pause', {json: {}});
        await S.waitFor(
            'the workers to finish', async () => (await admin2.request('GET', '/api/v1/admin/status')).data.busy === 0,
            300000);
        await S.stopServer(server);

        store = await Store.open(null, data);
        try {
          const after = new Map((await store.db.all('SELECT * FROM matches')).map((m) => [m.id, m]));
          for (const m of before) assert.ok(after.has(m.id), `match ${m.id} is still there`);
          for (const m of done) {
            const now = after.get(m.id);
            assert.deepEqual(
                [now.status, now.finished_at, now.winner], [m.status, m.finished_at, m.winner],
                `match ${m.id} was not played again`);
          }
          // Played again as a new attempt, unless it had been played to the end before the kill: then its
          // result file is recorded (the same attempt), and it is not played twice.
          for (const id of running) {
            const m = after.get(id);
            const finished = fs.existsSync(path.join(data, 'matches', String(id), 'attempt1', 'result.json'));
            assert.ok(m.attempt >= 2 || (m.attempt === 1 && finished), `match ${id}: attempt ${m.attempt}`);
          }
          const rated = [...after.values()].filter((m) => m.rated);
          const events = await store.db.all(
              "SELECT match_id, COUNT(*) AS n FROM rating_events WHERE kind = 'match' GROUP BY match_id");
          assert.equal(events.length, rated.length, 'every rated match changed the ratings');
          assert.ok(events.every((e) => e.n === 2), 'once for each of its two teams');
          for (const team of await store.teams()) {
            const games = rated.filter((m) => m.team_a === team.id || m.team_b === team.id).length;
            assert.equal(team.games, games, `${team.name}: games counted once each`);
          }
          const again = await store.recomputeRatings();
          for (const team of await store.teams()) {
            assert.ok(
                Math.abs(again.get(team.id).rating - team.rating) < 1e-9, `${team.name}: rating recomputes the same`);
          }
          const replays = [...after.values()].filter((m) => m.status === 'done');
          for (const m of replays) assert.ok(fs.existsSync(path.join(data, m.replay)), `match ${m.id} has its replay`);
        } finally {
          await store.close();
        }
      } finally {
        await S.stopServer(server);
      }
    });

test('finals cut short by SIGKILL go on after the restart and count every match once', {timeout: 500000}, async () => {
  const data = S.scratch();
  let server = await S.startServer(data, ['--workers', '4']);
  try {
    let admin = new S.Client(server.address);
    await admin.adminSignIn(server.adminLink);
    for (const m of (await admin.request('GET', '/api/v1/maps')).data.maps.slice(2)) {
      await admin.request('POST', `/api/v1/admin/maps/${m.id}/retire`, {json: {}});
    }
    for (const name of ['east', 'west']) {
      const t = await S.makeTeam(server.address, admin, name);
      const sub = (await t.client.upload('main.py', Buffer.from(SLOW))).data.id;
      await S.waitFor(
          'validation',
          async () => (await t.client.request('GET', `/api/v1/submissions/${sub}`)).data.status === 'valid');
    }
    await admin.request('POST', '/api/v1/admin/pause', {json: {}});
    await admin.request('POST', '/api/v1/admin/phase', {json: {phase: 'frozen'}});
    // 2 maps x 3 seeds x both sides: 12 matches; some recorded, not all, when the server dies.
    const Database = require(path.join(S.ARENA, 'node_modules', 'better-sqlite3'));
    const recorded = () => {
      const dirs = fs.existsSync(path.join(data, 'finals')) ? fs.readdirSync(path.join(data, 'finals')) : [];
      const db = dirs.length && path.join(data, 'finals', dirs[0], 'results.db');
      if (!db || !fs.existsSync(db)) return 0;
      const d = new Database(db, {readonly: true, fileMustExist: true});
      try {
        return d.prepare('SELECT COUNT(*) AS n FROM matches').get().n;
      } catch {
        return 0;
      } finally {
        d.close();
      }
    };
    await S.waitFor('some finals matches', async () => recorded() >= 1, 300000, 100);
    assert.ok(recorded() < 12, 'the kill comes before the end');
    server.child.removeAllListeners('exit');
    server.child.kill('SIGKILL');
    await new Promise((r) => server.child.once('exit', r));
    await S.waitFor(
        'the match processes to end with the server', async () => processesOf(data).length === 0, 30000, 200);
    server = await S.startServer(data, ['--workers', '4']);
    const finals = await S.waitFor('the finals', async () => {
      const f = (await new S.Client(server.address).request('GET', '/api/v1/finals')).data.finals;
      return f && f.status !== 'running' && f;
    }, 400000, 1000);
    assert.equal(finals.status, 'done', finals.message);
    assert.equal(finals.standings.matches, 12, 'every finals match recorded once');
    assert.equal(recorded(), 12);
    const played = finals.standings.bots.reduce((n, b) => n + b.played + b.not_counted, 0);
    assert.equal(played, 24, 'each match counted for its two bots, once');
  } finally {
    await S.stopServer(server);
  }
});
