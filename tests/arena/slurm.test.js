// --executor slurm: the arena hands its matches to the throw-away
// single-node Slurm cluster of the tournament tests, through the
// tournament's job-array path, and records what the tasks played.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const S = require('./support.js');

function startCluster() {
  const child = spawn(S.python(), [path.join(__dirname, 'slurm_cluster.py')], {stdio: ['pipe', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    readline.createInterface({input: child.stdout}).once('line', (line) => resolve({child, ...JSON.parse(line)}));
    child.on('exit', (code) => reject(new Error(`the cluster helper ended (${code})`)));
  });
}

test('matches played as Slurm array tasks are recorded with their replays', {timeout: 500000}, async (t) => {
  const cluster = await startCluster();
  if (cluster.skip) {
    cluster.child.stdin.end();
    t.skip(cluster.skip);
    return;
  }
  const data = S.scratch();
  let server;
  try {
    server = await S.startServer(data, ['--workers', '2', '--executor', 'slurm'], cluster.env);
    const admin = new S.Client(server.address);
    await admin.adminSignIn(server.adminLink);
    for (const [name, bot] of [['north', 'starter'], ['south', 'idle']]) {
      const team = await S.makeTeam(server.address, admin, name);
      assert.equal((await team.client.upload('bot.tar.gz', S.tarGz(S.botFiles(bot)))).status, 201);
    }
    const done = await S.waitFor('four matches through Slurm', async () => {
      const list = (await admin.request('GET', '/api/v1/matches')).data.matches;
      return list.filter((m) => m.status === 'done').length >= 4 && list;
    }, 400000, 1000);
    const batches = fs.readdirSync(path.join(data, 'slurm'));
    assert.ok(batches.length >= 1);
    const logs = batches.flatMap((b) => {
      const dir = path.join(data, 'slurm', b, 'slurm');
      return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.out')) : [];
    });
    assert.ok(logs.length >= 4, `Slurm task logs: ${logs.length}`);
    for (const m of done.filter((x) => x.status === 'done')) {
      const full = (await admin.request('GET', `/api/v1/matches/${m.id}/replay`, {raw: true}));
      assert.equal(full.status, 200, `match ${m.id} has its replay`);
    }
    const board = (await admin.request('GET', '/api/v1/leaderboard')).data.teams;
    assert.equal(board[0].name, 'north', 'starter leads idle');
    assert.ok(board.every((r) => r.games >= 2));
  } finally {
    if (server) await S.stopServer(server);
    cluster.child.stdin.end();
    await new Promise((r) => cluster.child.once('exit', r));
  }
});
