'use strict';
// A throw-away PostgreSQL 15 cluster for the tests: a fresh data directory under the system's temporary
// directory, served on a free port of 127.0.0.1 only, with a random password, stopped and removed at the end.
// PostgreSQL refuses to run as root, so under root the cluster runs as the unprivileged user 'nobody' from a
// directory only that user can enter. A run that ends early (its own end, an exception, Ctrl-C or SIGTERM) still
// stops the server and removes the directory; only SIGKILL leaves them behind.

const {spawnSync, execFileSync} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const VERSION = 15;
const USER = 'velim';
const DATABASE = 'velim';

function binDir() {
  const candidates = [`/usr/lib/postgresql/${VERSION}/bin`];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir && fs.existsSync(path.join(dir, 'pg_ctl')))
      candidates.push(path.dirname(fs.realpathSync(path.join(dir, 'pg_ctl'))));
  }
  for (const dir of candidates) {
    const initdb = path.join(dir, 'initdb');
    if (!fs.existsSync(initdb) || !fs.existsSync(path.join(dir, 'pg_ctl'))) continue;
    const version = spawnSync(initdb, ['--version'], {encoding: 'utf8'}).stdout || '';
    if (new RegExp(`\\(PostgreSQL\\) ${VERSION}\\.`).test(version)) return dir;
  }
  return null;
}

// Why no cluster can start here, or null when one can.
function postgresUnavailable() {
  if (binDir() === null) {
    return `PostgreSQL ${VERSION} is not installed (Debian package postgresql-${VERSION}, ` +
        'in the package group "arena" that ./velim installs)';
  }
  if (process.getuid() === 0 && spawnSync('id', ['-u', 'nobody']).status !== 0) {
    return 'running as root and there is no unprivileged user "nobody" to run PostgreSQL as';
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs a PostgreSQL program as the cluster's owner; throws with its output when it fails.
function runAs(owner, program, args) {
  const result = spawnSync(program, args, {
    uid: owner.uid,
    gid: owner.gid,
    cwd: owner.home,
    env: {PATH: process.env.PATH, HOME: owner.home, LC_ALL: 'C', TZ: 'UTC'},
    encoding: 'utf8',
    timeout: 120000,
  });
  if (result.status !== 0) {
    const output = `${result.stdout || ''}${result.stderr || ''}${result.error ? result.error.message : ''}`;
    throw new Error(`${path.basename(program)} failed (${result.status}): ${output.trim()}`);
  }
  return result.stdout;
}

function removeTree(dir) {
  fs.rmSync(dir, {recursive: true, force: true});
}

const STOP_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// Runs `stop` when the process exits or is told to stop by a signal; the
// signal then ends the process as it would have (unless someone else
// listens for it too). Answers the function that takes these hooks away.
function onProcessEnd(stop) {
  const onSignal = (signal) => {
    remove();
    stop();
    if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
  };
  const remove = () => {
    process.removeListener('exit', stop);
    for (const signal of STOP_SIGNALS) process.removeListener(signal, onSignal);
  };
  process.on('exit', stop);
  for (const signal of STOP_SIGNALS) process.on(signal, onSignal);
  return remove;
}

// -> { url, port, dataDir, stop() }, or null when PostgreSQL 15 is missing (postgresUnavailable() says why).
async function startCluster() {
  if (postgresUnavailable() !== null) return null;
  const bin = binDir();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velim-pg-'));
  const owner = {uid: process.getuid(), gid: process.getgid(), home};
  if (owner.uid === 0) {
    owner.uid = Number(execFileSync('id', ['-u', 'nobody'], {encoding: 'utf8'}));
    owner.gid = Number(execFileSync('id', ['-g', 'nobody'], {encoding: 'utf8'}));
    fs.chownSync(home, owner.uid, owner.gid);
  }
  fs.chmodSync(home, 0o700);
  const dataDir = path.join(home, 'data');
  const password = crypto.randomBytes(18).toString('base64url');
  let running = false;
  const stopNow = () => {
    if (running) {
      spawnSync(
          path.join(bin, 'pg_ctl'), ['-D', dataDir, '-m', 'immediate', '-w', 'stop'],
          {uid: owner.uid, gid: owner.gid, cwd: home, stdio: 'ignore', timeout: 60000});
      running = false;
    }
    removeTree(home);
  };
  // A test run that ends early still takes its cluster down.
  const unhook = onProcessEnd(stopNow);
  try {
    const pwfile = path.join(home, 'pwfile');
    fs.writeFileSync(pwfile, password + '\n', {mode: 0o600});
    fs.chownSync(pwfile, owner.uid, owner.gid);
    runAs(owner, path.join(bin, 'initdb'), [
      '-D', dataDir, '-U', USER, '--pwfile', pwfile, '--auth', 'scram-sha-256', '--encoding', 'UTF8', '--locale', 'C',
      '--no-sync'
    ]);
    fs.rmSync(pwfile);
    let port;
    for (let attempt = 0;; attempt++) {
      port = await freePort();
      // Later settings win: a retry on another port appends its own.
      fs.appendFileSync(
          path.join(dataDir, 'postgresql.conf'),
          `\nlisten_addresses = '127.0.0.1'\nport = ${port}\nunix_socket_directories = '${home}'\n` +
              'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 40\n');
      try {
        runAs(
            owner, path.join(bin, 'pg_ctl'),
            ['-D', dataDir, '-l', path.join(home, 'server.log'), '-w', '-t', '60', 'start']);
        running = true;
        break;
      } catch (err) {
        // Another process may have taken the port between the probe and the start.
        if (attempt >= 2) throw new Error(`${err.message}\n${readLog(home)}`);
      }
    }
    const env = {PGPASSWORD: password};
    const createdb = spawnSync(
        path.join(bin, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', USER, DATABASE],
        {env: {...env, PATH: process.env.PATH}, encoding: 'utf8', timeout: 60000});
    if (createdb.status !== 0) throw new Error(`createdb failed: ${createdb.stderr}`);
    return {
      url: `postgresql://${USER}:${encodeURIComponent(password)}@127.0.0.1:${port}/${DATABASE}`,
      port,
      dataDir,
      log: () => readLog(home),
      // Stops the server, keeping its data (a database that goes away), and starts it again on the same port.
      halt() {
        runAs(owner, path.join(bin, 'pg_ctl'), ['-D', dataDir, '-m', 'fast', '-w', '-t', '60', 'stop']);
        running = false;
      },
      resume() {
        runAs(
            owner, path.join(bin, 'pg_ctl'),
            ['-D', dataDir, '-l', path.join(home, 'server.log'), '-w', '-t', '60', 'start']);
        running = true;
      },
      async stop() {
        unhook();
        stopNow();
      },
    };
  } catch (err) {
    unhook();
    stopNow();
    throw err;
  }
}

function readLog(home) {
  try {
    return fs.readFileSync(path.join(home, 'server.log'), 'utf8');
  } catch {
    return '';
  }
}

module.exports = {
  startCluster,
  postgresUnavailable
};
