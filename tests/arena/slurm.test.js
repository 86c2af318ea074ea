// --executor slurm: the arena hands its matches to the throw-away
// single-node Slurm cluster of the tournament tests, through the
// tournament's job-array path, and records what the tasks played. A restart
// adopts the tasks still on Slurm instead of submitting them again; a task
// that leaves the queue without a result is submitted again, a bounded
// number of times, and then its match fails with the reason.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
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

let cluster;
test.before(async () => {
  cluster = await startCluster();
});
test.after(async () => {
  cluster.child.stdin.end();
  await new Promise((r) => cluster.child.once('exit', r));
});

test('matches played as Slurm array tasks are recorded with their replays', {timeout: 500000}, async (t) => {
  if (cluster.skip) {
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
  }
});

// Busy for a while every turn: a match lasts long enough to outlive a server.
const SLOW = 'class Player:\n    def run(self, c):\n        for _ in range(1000000):\n            pass\n';

// The arena's matches, read beside the running server.
function matchRows(data, ids) {
  const Database = require(path.join(S.ARENA, 'node_modules', 'better-sqlite3'));
  const db = new Database(path.join(data, 'arena.db'), {readonly: true, fileMustExist: true});
  try {
    return ids.map((id) => db.prepare('SELECT * FROM matches WHERE id = ?').get(id));
  } finally {
    db.close();
  }
}

function slurm(command, ...args) {
  const r = spawnSync(command, args, {env: {...process.env, ...cluster.env}, encoding: 'utf8', timeout: 30000});
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Task -> state of every task Slurm still has.
function slurmTasks() {
  return new Map(slurm('squeue', '-h', '-r', '-o', '%i %T').split('\n').filter(Boolean).map((l) => l.split(' ')));
}

// Every job key the arena ever submitted, from the batches' task lists.
function submittedKeys(data) {
  const keys = [];
  const top = path.join(data, 'slurm');
  for (const batch of fs.existsSync(top) ? fs.readdirSync(top) : []) {
    const lists = path.join(top, batch, 'slurm');
    for (const f of fs.existsSync(lists) ? fs.readdirSync(lists).filter((n) => n.endsWith('.list')) : [])
      keys.push(...fs.readFileSync(path.join(lists, f), 'utf8').split('\n').filter(Boolean));
  }
  return keys.sort();
}

test(
    'a restart waits for the tasks still on Slurm; a task lost without a result is retried, then its match fails',
    {timeout: 500000}, async (t) => {
      if (cluster.skip) {
        t.skip(cluster.skip);
        return;
      }
      const data = S.scratch();
      const args = ['--workers', '2', '--executor', 'slurm'];
      let server = await S.startServer(data, args, cluster.env);
      try {
        let admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        // No ladder: the only matches are the challenge's two.
        await admin.request('POST', '/api/v1/admin/phase', {json: {phase: 'after'}});
        const teams = [];
        for (const name of ['hare', 'tortoise']) {
          const team = await S.makeTeam(server.address, admin, name);
          const sub = (await team.client.upload('main.py', Buffer.from(SLOW))).data.id;
          teams.push({...team, sub});
        }
        for (const team of teams) {
          await S.waitFor('validation', async () => {
            return (await team.client.request('GET', `/api/v1/submissions/${team.sub}`)).data.status === 'valid';
          }, 200000, 500);
        }
        const [m1, m2] =
            (await teams[0].client.request('POST', '/api/v1/challenges', {json: {opponent: teams[1].id}})).data.matches;
        const before = await S.waitFor('both tasks running on Slurm', async () => {
          const rows = matchRows(data, [m1, m2]);
          const tasks = slurmTasks();
          return rows.every((m) => m.slurm_job && tasks.get(m.slurm_job) === 'RUNNING') && rows;
        }, 120000, 200);
        assert.deepEqual(before.map((m) => [m.status, m.attempt]), [['running', 1], ['running', 1]]);

        // The server dies; its tasks go on. m1's task is then known only from
        // its batch's task file (as after a stop between the submission and
        // its record).
        server.child.removeAllListeners('exit');
        server.child.kill('SIGKILL');
        await new Promise((r) => server.child.once('exit', r));
        const tasks = slurmTasks();
        assert.equal(tasks.get(before[0].slurm_job), 'RUNNING', 'the tasks outlive the server');
        const tasksFile = JSON.parse(fs.readFileSync(path.join(before[0].slurm_dir, 'tasks.json'), 'utf8'));
        assert.equal(tasksFile[`match${m1}.1`], before[0].slurm_job);
        const Database = require(path.join(S.ARENA, 'node_modules', 'better-sqlite3'));
        const db = new Database(path.join(data, 'arena.db'));
        db.prepare('UPDATE matches SET slurm_job = NULL WHERE id = ?').run(m1);
        db.close();

        server = await S.startServer(data, args, cluster.env);
        assert.ok(server.out.some((l) => /2 matches still on Slurm: their tasks are waited for/.test(l)), server.out);
        admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        // m2's task leaves the queue without a result, every time it is submitted.
        const seen = [];
        for (let attempt = 1; attempt <= 3; attempt++) {
          const [m] = await S.waitFor(`m2's attempt ${attempt} on Slurm`, async () => {
            const rows = matchRows(data, [m2]);
            return rows[0].attempt === attempt && rows[0].slurm_job && slurmTasks().has(rows[0].slurm_job) && rows;
          }, 120000, 200);
          seen.push(m.slurm_job);
          slurm('scancel', m.slurm_job);
        }
        const [done, failed] = await S.waitFor('both matches to end', async () => {
          const rows = matchRows(data, [m1, m2]);
          return rows[0].status === 'done' && rows[1].status === 'failed' && rows;
        }, 200000, 500);

        // m1 was played once, by its first task, and recorded from it.
        assert.deepEqual([done.attempt, done.slurm_job, done.tries], [1, before[0].slurm_job, 0]);
        assert.ok(fs.existsSync(path.join(data, done.replay)), 'with its replay');
        // m2: three tasks, each lost, then failed with the reason; not counted.
        assert.equal(new Set(seen).size, 3, `three tasks: ${seen}`);
        assert.deepEqual([failed.attempt, failed.tries, failed.win_condition, failed.rated], [3, 3, 'lost', 0]);
        assert.equal(failed.reason, `its Slurm task ended without a result 3 times (the last: ${seen[2]})`);
        const shown = (await admin.request('GET', `/api/v1/matches/${m2}`)).data;
        assert.deepEqual([shown.status, shown.reason], ['failed', failed.reason]);
        assert.deepEqual(
            submittedKeys(data), [`match${m1}.1`, `match${m2}.1`, `match${m2}.2`, `match${m2}.3`],
            'nothing was submitted twice');
        // A failed match can be played again by the admin, with its tries afresh.
        assert.equal((await admin.request('POST', `/api/v1/admin/matches/${m2}/rerun`, {json: {}})).status, 200);
        const again = await S.waitFor('the rerun', async () => {
          const [m] = matchRows(data, [m2]);
          return m.status === 'done' && m;
        }, 200000, 500);
        assert.deepEqual([again.attempt, again.tries], [4, 0]);
      } finally {
        await S.stopServer(server);
      }
    });
