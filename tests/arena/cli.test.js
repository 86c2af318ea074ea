// ./velim arena's admin subcommands on a data folder, and a server that
// stops cleanly on Ctrl-C and starts again on the same folder with what the
// commands did (and the failed sign-ins it counted).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {Store} = require(path.join(S.ARENA, 'lib', 'store.js'));

function arena(data, ...args) {
  const r = spawnSync(
      process.execPath, [path.join(S.ARENA, 'cli.js'), '--data', data, ...args], {env: S.ENV, encoding: 'utf8'});
  return {code: r.status, out: r.stdout.trim(), err: r.stderr.trim()};
}

test('admin commands refuse a folder that holds no arena and create none', () => {
  const parent = S.scratch();
  const typo = path.join(parent, 'arena-dta');
  const r = arena(typo, 'add-team', 'owls');
  assert.equal(r.code, 1);
  assert.match(r.err, /arena-dta holds no arena .*only \.\/velim arena serve --data .* creates one/);
  assert.equal(fs.existsSync(typo), false, 'no folder, no database made');
  const empty = S.scratch();
  for (const cmd of [['recompute'], ['admin-link'], ['pause']]) {
    const again = arena(empty, ...cmd);
    assert.equal(again.code, 1, cmd.join(' '));
    assert.match(again.err, /holds no arena/);
  }
  assert.deepEqual(fs.readdirSync(empty), []);
});

test(
    'admin subcommands beside a running server, with its address, and a server that stops cleanly on SIGINT',
    {timeout: 300000}, async (t) => {
      const data = S.scratch();
      const server = await S.startServer(data, ['--workers', '1']);
      // A failed assertion must not leave a server behind for the test run to wait on.
      t.after(() => S.stopServer(server));
      const invite = arena(data, 'add-team', 'owls');
      assert.equal(invite.code, 0, invite.err);
      assert.match(server.address, /:\d+$/);
      assert.ok(invite.out.startsWith(`${server.address}/invite/`), `${invite.out} is on the server's own port`);
      assert.match(invite.out, /\/invite\/[\w-]{20,}$/);
      assert.equal((await fetch(invite.out)).status, 200, 'the printed link works');
      assert.equal(arena(data, 'add-team', 'owls').code, 1, 'a name is taken once');

      const first = arena(data, 'reset-token', 'owls');
      const second = arena(data, 'reset-token', 'owls');
      assert.match(first.out, /^velim_/);
      let store = await Store.open(null, data);
      assert.equal(await store.teamByToken(first.out), undefined, 'a reset revokes the older token');
      assert.equal((await store.teamByToken(second.out)).name, 'owls');
      await store.close();

      // A lost admin link: a new one from the command line, no restart.
      const link = arena(data, 'admin-link');
      assert.equal(link.code, 0, link.err);
      assert.ok(link.out.startsWith(`${server.address}/admin/signin?token=`), link.out);
      const admin = new S.Client(server.address);
      await admin.adminSignIn(link.out);
      assert.equal((await admin.request('GET', '/api/v1/admin/status')).status, 200, 'the new link signs the admin in');
      assert.equal(
          (await new S.Client(server.address)
               .request('GET', new URL(server.adminLink).pathname + new URL(server.adminLink).search))
              .status,
          404, 'the older link is replaced');

      const bad = path.join(data, 'bad.map26');
      fs.writeFileSync(bad, Buffer.from([0x08, 0x02, 0x10, 0x02]));
      const refused = arena(data, 'add-map', bad, 'tiny');
      assert.equal(refused.code, 1);
      assert.match(refused.err, /the map checker refused tiny: /);
      const added = arena(data, 'add-map', path.join(S.ROOT, 'maps', 'open.map26'), 'open2');
      assert.equal(added.code, 0, added.err);
      assert.match(arena(data, 'add-map', path.join(S.ROOT, 'maps', 'default.map26')).err, /a map named default is in/);
      for (const m of ['open2', 'canyon', 'open', 'rich', 'sparse', 'walled'])
        assert.equal(arena(data, 'retire-map', m).code, 0);
      assert.equal(arena(data, 'pause').code, 0);
      assert.equal(arena(data, 'phase', 'sideways').code, 1);
      const backup = arena(data, 'backup', path.join(data, 'copy'));
      assert.equal(backup.code, 0, backup.err);
      const copy = await Store.open(`sqlite:${path.join(data, 'copy', 'arena.db')}`, data);
      assert.equal((await copy.teamByName('owls')).name, 'owls', 'the backup holds the records');
      await copy.close();
      assert.match(arena(data, 'recompute').out, /the ratings agree/);
      assert.equal(arena(data, 'frobnicate').code, 2);

      const maps = await (await fetch(`${server.address}/api/v1/maps`)).json();
      assert.deepEqual(maps.maps.map((m) => m.name), ['default'], 'the active pool');
      const page = await (await fetch(`${server.address}/maps`)).text();
      assert.equal((page.match(/<svg /g) || []).length, 1, 'one preview');
      const board = await (await fetch(`${server.address}/api/v1/leaderboard`)).json();
      assert.equal(board.paused, true);
      const guess = async (address) =>
          (await new S.Client(address).request('POST', '/api/v1/session', {json: {name: 'owls', password: 'guess'}}));
      const statuses = [];
      for (let i = 0; i < 6; i++) statuses.push((await guess(server.address)).status);
      assert.deepEqual(statuses, [401, 401, 401, 401, 401, 429]);
      server.child.removeAllListeners('exit');
      const exited = new Promise((r) => server.child.once('exit', (code, signal) => r([code, signal])));
      server.child.kill('SIGINT');
      assert.deepEqual(await exited, [0, null], 'Ctrl-C ends the server cleanly');
      // Behind a proxy: --url is the address the links carry.
      const again = await S.startServer(data, ['--workers', '1', '--url', 'https://arena.example.org/']);
      t.after(() => S.stopServer(again));
      assert.ok(again.adminLink.startsWith('https://arena.example.org/admin/signin?token='), again.adminLink);
      assert.match(arena(data, 'add-team', 'larks').out, /^https:\/\/arena\.example\.org\/invite\//);
      const stillRefused = await guess(again.address);
      assert.deepEqual(
          [stillRefused.status, stillRefused.data.error], [429, 'too many failed sign-in attempts; wait a few minutes'],
          'the failed sign-ins outlive the restart');
      await S.stopServer(again);
    });

test('SIGTERM to the pid ./velim arena serve runs as stops the whole server', {timeout: 120000}, async (t) => {
  const {spawn} = require('node:child_process');
  const data = S.scratch();
  const child = spawn(
      S.python(),
      [
        path.join(S.ROOT, 'tools', 'velim_cli', 'main.py'), 'arena', 'serve', '--data', data, '--port', '0',
        '--workers', '1'
      ],
      {env: S.ENV, stdio: ['ignore', 'pipe', 'pipe']});
  t.after(() => child.kill('SIGTERM'));
  const address = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/velim arena at (\S+)/);
      if (m && /admin sign-in link/.test(out)) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`ended early (${code}): ${out}`)));
  });
  assert.equal((await fetch(`${address}/rules`)).status, 200);
  child.removeAllListeners('exit');
  const exited = new Promise((r) => child.once('exit', (code, signal) => r([code, signal])));
  child.kill('SIGTERM');
  assert.deepEqual(await exited, [0, null], 'the server itself stopped cleanly');
  await assert.rejects(fetch(`${address}/rules`), 'nothing listens any more');
});
