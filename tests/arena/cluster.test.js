// Two `arena serve` processes on one PostgreSQL database and one data folder,
// as a competition that outgrew one machine runs them: every match is
// claimed and recorded once across both; one of them killed with -9 mid-run
// loses no match (the other plays those again, once) and plays none twice;
// it can join again at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {Store} = require(path.join(S.ARENA, 'lib', 'store.js'));
const {startCluster, postgresUnavailable} = require('./pg_cluster.js');

test(
    'two servers on one PostgreSQL: exactly once, and one killed with -9 mid-run loses nothing',
    {skip: postgresUnavailable() || false, timeout: 500000}, async () => {
      const cluster = await startCluster();
      const data = S.scratch();
      const servers = [];
      let db;
      try {
        const serve = async () => {
          const s = await S.startServer(data, ['--workers', '2', '--database', cluster.url]);
          servers.push(s);
          return s;
        };
        const one = await serve();
        const two = await serve();
        db = await Store.open(cluster.url, data);
        const admin = new S.Client(two.address);
        await admin.adminSignIn(two.adminLink);  // the newest link: each start makes one
        const bots = {starter: 'starter', rusher: 'rusher', idle: 'idle'};
        for (const [name, bot] of Object.entries(bots)) {
          const team = await S.makeTeam(one.address, admin, name);
          const up = await team.client.upload('bot.tar.gz', S.tarGz(S.botFiles(bot)));
          assert.equal(up.status, 201);
        }
        const idOf = async (server) => S.waitFor(
            'the server registered', async () => (await db.servers()).find((s) => s.pid === server.child.pid));
        const oneId = (await idOf(one)).id;
        const twoId = (await idOf(two)).id;
        // Both play; then the first is killed while it has matches running.
        await S.waitFor('both servers running matches', async () => {
          const running = await db.db.all("SELECT id, runner FROM matches WHERE status = 'running'");
          return running.some((m) => m.runner === oneId) && running.some((m) => m.runner === twoId);
        }, 240000, 100);
        one.child.removeAllListeners('exit');
        const killed = new Promise((r) => one.child.once('exit', r));
        one.child.kill('SIGKILL');
        await killed;
        // What it held when it died (the other takes it over only seconds later).
        const held = (await db.db.all("SELECT id FROM matches WHERE status = 'running' AND runner = ?", [oneId]))
                         .map((m) => m.id);
        assert.ok(held.length > 0);
        // The other takes them over (its process is gone from this machine) and plays them.
        await S.waitFor('the killed server\'s matches played', async () => {
          const rows =
              await db.db.all(`SELECT id, status FROM matches WHERE id IN (${held.map(() => '?').join(', ')})`, held);
          return rows.every((m) => m.status === 'done' || m.status === 'failed');
        }, 240000, 300);
        assert.ok(!(await db.servers()).some((s) => s.id === oneId), 'the killed server is gone from the list');
        // It joins again at once, and both play on.
        const again = await serve();
        const againId = (await idOf(again)).id;
        await S.waitFor(
            'the new process playing',
            async () =>
                (await db.db.get("SELECT COUNT(*) AS n FROM matches WHERE runner = ? AND status = 'done'", [againId]))
                        .n > 0 ||
                (await db.db.get("SELECT COUNT(*) AS n FROM matches WHERE runner = ?", [againId])).n > 0,
            240000, 300);
        assert.equal((await admin.request('POST', '/api/v1/admin/pause', {json: {}})).status, 200);
        await S.waitFor('the matches to end', async () => !(await db.queueCounts()).running, 120000, 300)
            .catch(async (err) => {
              const rows =
                  await db.db.all("SELECT id, runner, attempt, started_at FROM matches WHERE status = 'running'");
              const files = rows.map((r) => {
                const d = path.join(data, 'matches', String(r.id));
                return fs.existsSync(d) ? `${r.id}: ${JSON.stringify(fs.readdirSync(d, {recursive: true}))}` :
                                          `${r.id}: none`;
              });
              throw new Error(
                  `${err.message}: ${JSON.stringify(rows)} ${files} servers ${JSON.stringify(await db.servers())} ${
                      servers.map((x) => x.out.join('\n') + x.err.join('')).join('\n--\n')}`);
            });

        const matches = await db.db.all('SELECT id, status, attempt, rated, replay FROM matches ORDER BY id');
        const played = matches.filter((m) => m.status === 'done');
        assert.ok(played.length >= 6, `${played.length} matches played`);
        for (const m of matches) {
          // Played once: a second attempt only for the matches the killed server held (none for one it had
          // played to the end without recording it: that result is recorded from its file).
          if (m.status !== 'queued' && m.status !== 'cancelled') {
            assert.ok(
                m.attempt === 1 || (held.includes(m.id) && m.attempt === 2),
                `match ${m.id} was claimed ${m.attempt} times`);
          }
          const folders = fs.existsSync(path.join(data, 'matches', String(m.id))) ?
              fs.readdirSync(path.join(data, 'matches', String(m.id)))
                  .filter((f) => fs.existsSync(path.join(data, 'matches', String(m.id), f, 'result.json'))) :
              [];
          assert.ok(folders.length <= 1, `match ${m.id} has ${folders.length} results`);
        }
        for (const m of played.filter((x) => x.rated)) {
          const events =
              await db.db.get("SELECT COUNT(*) AS n FROM rating_events WHERE kind = 'match' AND match_id = ?", [m.id]);
          assert.equal(events.n, 2, `match ${m.id} rated once`);
        }
        const again2 = await db.recomputeRatings();
        for (const t of await db.teams())
          assert.ok(Math.abs(again2.get(t.id).rating - t.rating) < 1e-6, 'ratings agree');
      } finally {
        for (const s of servers) await S.stopServer(s);
        if (db) await db.close();
        await cluster.stop();
      }
    });
