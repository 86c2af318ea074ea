// The faults the arena survives: PostgreSQL stopped under a running server
// (it serves what needs no database, answers 503 where it needs one, logs it
// and recovers by itself), another process holding the SQLite database (no
// request holds the event loop), and a full data folder (the team is told,
// the failure logged, no submission left validating).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {startCluster, postgresUnavailable} = require('./pg_cluster.js');

// The structured lines of a server's standard error.
function logLines(server) {
  return server.err.join('').split('\n').filter(Boolean).flatMap((l) => {
    try {
      return [JSON.parse(l)];
    } catch {
      return [];
    }
  });
}

async function timed(fn) {
  const t = Date.now();
  const r = await fn();
  return {ms: Date.now() - t, ...r};
}

test(
    'PostgreSQL stopped under a running server: 503 where it is needed, the rest served, recovered by itself',
    {skip: postgresUnavailable() || false, timeout: 300000}, async () => {
      const cluster = await startCluster();
      const data = S.scratch();
      const server = await S.startServer(data, ['--workers', '1', '--database', cluster.url]);
      try {
        const admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        const team = await S.makeTeam(server.address, admin, 'moles');
        assert.equal((await admin.request('GET', '/api/v1/leaderboard')).status, 200);
        cluster.halt();
        const anon = new S.Client(server.address);
        const board = await anon.request('GET', '/api/v1/leaderboard');
        assert.deepEqual(
            [board.status, board.data.error], [503, 'the database cannot be reached right now; try again shortly']);
        assert.equal((await team.client.request('POST', '/api/v1/tokens', {json: {label: 'x'}})).status, 503);
        const page = await anon.request('GET', '/', {headers: {accept: 'text/html'}});
        assert.equal(page.status, 503);
        assert.match(page.data, /the database cannot be reached right now/);
        for (const url of ['/rules', '/api/v1/limits', '/api/v1/openapi.json', '/viewer/index.html'])
          assert.equal((await team.client.request('GET', url)).status, 200, `${url} needs no database`);
        // The scheduler keeps trying without ending the server.
        await new Promise((r) => setTimeout(r, 1500));
        assert.equal(server.child.exitCode, null, 'the server is still running');
        const lines = logLines(server);
        assert.ok(lines.some((l) => l.level === 'error' && l.msg === 'request failed' && l.status === 503), 'logged');
        assert.ok(fs.readFileSync(path.join(data, 'arena.log'), 'utf8').includes('"status":503'), 'also in the file');
        cluster.resume();
        await S.waitFor(
            'the database back', async () => (await anon.request('GET', '/api/v1/leaderboard')).status === 200, 60000);
        const token = await team.client.request('POST', '/api/v1/tokens', {json: {label: 'after'}});
        assert.equal(token.status, 201, 'the session survived: writes work again');
        await S.waitFor(
            'the scheduler back', async () => logLines(server).some((l) => l.msg === 'scheduler: the database is back'),
            30000);
      } finally {
        await S.stopServer(server);
        await cluster.stop();
      }
    });

test('another process holding the SQLite database never holds up the event loop', {timeout: 120000}, async () => {
  const data = S.scratch();
  const server = await S.startServer(data, ['--workers', '1']);
  try {
    const admin = new S.Client(server.address);
    await admin.adminSignIn(server.adminLink);
    const team = await S.makeTeam(server.address, admin, 'voles');
    // A writer of another process takes the database for 3 s.
    const HOLD_MS = 3000;
    const holder = spawn(
        process.execPath,
        [
          '-e',
          `
      const db = require(${JSON.stringify(path.join(S.ARENA, 'node_modules', 'better-sqlite3'))})(${
              JSON.stringify(path.join(data, 'arena.db'))});
      db.exec('BEGIN EXCLUSIVE');
      db.prepare("UPDATE settings SET value = value WHERE key = 'phase'").run();
      console.log('held');
      setTimeout(() => { db.exec('COMMIT'); db.close(); }, ${HOLD_MS});`
        ],
        {stdio: ['ignore', 'pipe', 'inherit']});
    await new Promise((r) => holder.stdout.once('data', r));
    const held = Date.now();
    const write = timed(() => team.client.request('POST', '/api/v1/tokens', {json: {label: 'during'}}));
    const times = [];
    while (Date.now() - held < HOLD_MS - 300) {
      for (const url of ['/rules', '/api/v1/leaderboard', '/matches'])
        times.push((await timed(() => new S.Client(server.address).request('GET', url))).ms);
      await new Promise((r) => setTimeout(r, 50));
    }
    const w = await write;
    assert.ok(times.length > 20);
    assert.ok(
        Math.max(...times) < 400, `every request answered at once while the lock was held: ${Math.max(...times)} ms`);
    // The write waited for the lock, with the event loop free, and went through.
    assert.equal(w.status, 201, JSON.stringify(w.data));
    assert.ok(w.ms >= HOLD_MS - 800, `${w.ms} ms`);
  } finally {
    await S.stopServer(server);
  }
});

// A data folder of its own small file system, filled up.
function smallDisk() {
  const dir = S.scratch('velim-arena-disk-');
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=12m', 'tmpfs', dir]);
  return r.status === 0 ? dir : null;
}
const disk = process.getuid() === 0 ? smallDisk() : null;

test(
    'a full data folder: the team is told, the failure is logged, no submission stays validating',
    {skip: disk ? false : 'needs root to mount a small tmpfs', timeout: 200000}, async () => {
      const data = path.join(disk, 'data');
      const server = await S.startServer(data, ['--workers', '1']);
      const filler = path.join(disk, 'filler');
      const fill = () => {
        const fd = fs.openSync(filler, 'a');
        try {
          for (;;) fs.writeSync(fd, Buffer.alloc(64 * 1024));
        } catch (err) {
          if (err.code !== 'ENOSPC') throw err;
        } finally {
          fs.closeSync(fd);
        }
      };
      try {
        const admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        const team = await S.makeTeam(server.address, admin, 'shrews');
        fill();
        const up = await team.client.upload('main.py', Buffer.from(S.botFiles('idle')['main.py'] + '\n# full\n'));
        assert.deepEqual(
            [up.status, up.data.error],
            [507, "the arena's disk is full: your upload was not stored; tell the organisers"]);
        assert.ok(
            logLines(server).some((l) => l.level === 'error' && l.msg === 'an upload could not be stored'),
            'logged to standard error although the log file cannot grow');
        // Room for the upload, none for its validation's trial match.
        fs.rmSync(filler);
        const sub = await team.client.upload('main.py', Buffer.from(S.botFiles('starter')['main.py']));
        assert.equal(sub.status, 201, JSON.stringify(sub.data));
        fill();
        await new Promise((r) => setTimeout(r, 3000));
        fs.rmSync(filler);
        const final = await S.waitFor('the validation to end', async () => {
          const s = (await team.client.request('GET', `/api/v1/submissions/${sub.data.id}`)).data;
          return s.status === 'valid' || s.status === 'invalid' ? s : null;
        }, 90000);
        if (final.status === 'invalid') assert.match(final.message, /disk is full|could not be validated/);
      } finally {
        await S.stopServer(server);
        spawnSync('umount', [disk]);
      }
    });
