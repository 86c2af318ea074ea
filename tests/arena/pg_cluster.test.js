'use strict';
// The throw-away PostgreSQL cluster the arena's database tests run on.

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const {ARENA} = require('./support.js');

const {Client} = require(path.join(ARENA, 'node_modules', 'pg'));

const {startCluster, postgresUnavailable} = require('./pg_cluster');

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

test(
    'a cluster starts on 127.0.0.1, answers through the pg driver, and is gone after stop',
    {skip: postgresUnavailable() || false, timeout: 180000}, async () => {
      const cluster = await startCluster();
      let stopped = false;
      try {
        const url = new URL(cluster.url);
        assert.equal(url.hostname, '127.0.0.1');
        assert.ok(url.password.length >= 16, 'the cluster has a password of its own');
        const client = new Client({connectionString: cluster.url});
        await client.connect();
        try {
          const {rows} = await client.query('SHOW server_version');
          assert.match(rows[0].server_version, /^15\./);
          await client.query('CREATE TABLE t (id serial PRIMARY KEY, name text NOT NULL)');
          await client.query('INSERT INTO t (name) VALUES ($1), ($2)', ['é', "o'hara"]);
          const names = await client.query('SELECT name FROM t ORDER BY id');
          assert.deepEqual(names.rows.map((r) => r.name), ['é', "o'hara"]);
          assert.equal((await client.query('SELECT current_database() AS db')).rows[0].db, 'velim');
        } finally {
          await client.end();
        }
        const wrong = new URL(cluster.url);
        wrong.password = 'not-the-password';
        const intruder = new Client({connectionString: wrong.toString()});
        await assert.rejects(intruder.connect(), /password authentication failed/);
        await cluster.stop();
        stopped = true;
        assert.equal(await accepts(cluster.port), false, 'nothing listens on the port after stop');
        assert.equal(fs.existsSync(cluster.dataDir), false, 'the data directory is removed');
      } finally {
        if (!stopped) await cluster.stop();
      }
    });

// A test process with a cluster that ends without stopping it: by Ctrl-C, by
// SIGTERM (a runner's stop), or by exiting early. The cluster goes with it.
const HOLDER = `
const path = require('node:path');
require(process.argv[1]).startCluster().then((c) => {
  console.log(JSON.stringify({port: c.port, home: path.dirname(c.dataDir)}));
  process.stdin.once('data', () => process.exit(3));
  setInterval(() => {}, 1000);
});`;

test(
    'a test process stopped by SIGINT or SIGTERM, or exiting early, takes its cluster down',
    {skip: postgresUnavailable() || false, timeout: 300000}, async () => {
      for (const how of ['SIGINT', 'SIGTERM', 'exit']) {
        const child = spawn(
            process.execPath, ['-e', HOLDER, path.join(__dirname, 'pg_cluster.js')],
            {stdio: ['pipe', 'pipe', 'inherit']});
        const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
        const started = await new Promise((resolve, reject) => {
          readline.createInterface({input: child.stdout}).once('line', (line) => resolve(JSON.parse(line)));
          child.once('exit', (code) => reject(new Error(`the holder ended (${code}) before its cluster was up`)));
        });
        assert.equal(await accepts(started.port), true, `${how}: the cluster is up`);
        if (how === 'exit')
          child.stdin.write('stop\n');
        else
          child.kill(how);
        const {code, signal} = await ended;
        assert.deepEqual(
            how === 'exit' ? [code, signal] : [signal], how === 'exit' ? [3, null] : [how],
            `${how}: the process ends as it would have`);
        assert.equal(await accepts(started.port), false, `${how}: nothing listens on the port`);
        assert.equal(fs.existsSync(started.home), false, `${how}: the directory is removed`);
      }
    });
