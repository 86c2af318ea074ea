'use strict';
// The throw-away PostgreSQL cluster the arena's database tests run on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const {Client} = require('pg');

const {startCluster, postgresUnavailable} = require('./pg_cluster');

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => socket.destroy() || resolve(true));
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
