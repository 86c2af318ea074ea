// The two databases behind one small interface: SQLite (WAL, embedded, the
// default) and PostgreSQL. SQL is written once with `?` placeholders; the
// PostgreSQL adapter numbers them. Every method is async, so callers do not
// care which one they hold.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The database cannot answer now (PostgreSQL down or unreachable, SQLite
// held by another process past the wait below): requests that need it answer
// 503 with this message, the others go on; the next statement tries again.
class DatabaseUnavailable extends Error {
  constructor(message, cause) {
    super(message);
    this.name = 'DatabaseUnavailable';
    this.status = 503;
    this.cause = cause;
  }
}

// SQLite: how long one statement may hold the event loop waiting for a lock
// another process holds (busy_timeout), and how long in all a statement or a
// transaction waits, in steps of that bound with the event loop free between
// them, before it gives up as busy.
const SQLITE_BUSY_MS = 50;
const SQLITE_WAIT_MS = 5000;

const isBusy = (err) => err && typeof err.code === 'string' && /^SQLITE_(BUSY|LOCKED)/.test(err.code);
const isFull = (err) => err && typeof err.code === 'string' && /^SQLITE_FULL/.test(err.code);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function patiently(fn) {
  const end = Date.now() + SQLITE_WAIT_MS;
  for (let pause = 10;; pause = Math.min(200, pause * 2)) {
    try {
      return await fn();
    } catch (err) {
      if (!isBusy(err)) {
        if (isFull(err)) throw new DatabaseUnavailable("the arena's disk is full: the database cannot be written", err);
        throw err;
      }
      if (Date.now() + pause > end)
        throw new DatabaseUnavailable('the database is busy (another process holds it); try again shortly', err);
      await sleep(pause);
    }
  }
}

// Statements of one SQLite connection run one transaction at a time: an
// async transaction holds the connection until it ends, and writes outside
// a transaction wait for it (better-sqlite3 itself is synchronous).
class Mutex {
  constructor() {
    this.tail = Promise.resolve();
  }
  run(fn) {
    const result = this.tail.then(fn);
    this.tail = result.catch(() => {});
    return result;
  }
}

class SqliteDb {
  constructor(file) {
    const Database = require('better-sqlite3');
    fs.mkdirSync(path.dirname(file), {recursive: true});
    this.file = file;
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('synchronous = NORMAL');
    this.db.pragma('foreign_keys = ON');
    this.db.pragma(`busy_timeout = ${SQLITE_BUSY_MS}`);
    this.dialect = 'sqlite';
    this.lock = new Mutex();
    this.cache = new Map();
  }
  stmt(sql) {
    let s = this.cache.get(sql);
    if (!s) {
      s = this.db.prepare(sql);
      this.cache.set(sql, s);
    }
    return s;
  }
  _conn() {
    const self = this;
    return {
      dialect: 'sqlite',
      async all(sql, params = []) {
        return self.stmt(sql).all(params);
      },
      async get(sql, params = []) {
        return self.stmt(sql).get(params);
      },
      async run(sql, params = []) {
        const s = self.stmt(sql);
        if (s.reader) return {changes: 0, rows: s.all(params)};
        const r = s.run(params);
        return {changes: r.changes};
      },
    };
  }
  async all(sql, params) {
    return patiently(() => this._conn().all(sql, params));
  }
  async get(sql, params) {
    return patiently(() => this._conn().get(sql, params));
  }
  async run(sql, params) {
    return this.lock.run(() => patiently(() => this._conn().run(sql, params)));
  }
  async exec(sql) {
    return this.lock.run(() => patiently(() => this.db.exec(sql)));
  }
  // A transaction waits for the write lock before it starts (BEGIN
  // IMMEDIATE), so a busy database never cuts one short halfway.
  async tx(fn) {
    return this.lock.run(async () => {
      await patiently(() => this.db.exec('BEGIN IMMEDIATE'));
      try {
        const out = await fn(this._conn());
        this.db.exec('COMMIT');
        return out;
      } catch (err) {
        if (this.db.inTransaction) this.db.exec('ROLLBACK');
        if (isFull(err)) throw new DatabaseUnavailable("the arena's disk is full: the database cannot be written", err);
        throw err;
      }
    });
  }
  async backup(dest) {
    await this.db.backup(dest);
  }
  async close() {
    await this.lock.run(() => this.db.close());
  }
}

function numbered(sql) {
  let n = 0;
  return sql.replace(/\?/g, () => `$${++n}`);
}

class PgDb {
  constructor(url) {
    const pg = require('pg');
    // COUNT(*) and BIGINT come back as strings by default; every number here fits a double.
    pg.types.setTypeParser(20, (v) => Number(v));
    pg.types.setTypeParser(1700, (v) => Number(v));
    this.pool = new pg.Pool({connectionString: url, max: 8, connectionTimeoutMillis: 5000});
    this.dialect = 'postgres';
    this.onError = () => {};
    // An idle connection that the server ends (PostgreSQL stopped) is an
    // 'error' of the pool: logged, never the end of the arena. The pool opens
    // new connections once the server is back.
    this.pool.on('error', (err) => this.onError(err));
  }
  static _conn(client) {
    const query = async (sql, params) => {
      try {
        return await client.query(numbered(sql), params);
      } catch (err) {
        throw PgDb.unavailable(err);
      }
    };
    return {
      dialect: 'postgres',
      async all(sql, params = []) {
        return (await query(sql, params)).rows;
      },
      async get(sql, params = []) {
        return (await query(sql, params)).rows[0];
      },
      async run(sql, params = []) {
        const r = await query(sql, params);
        return {changes: r.rowCount, rows: r.rows};
      },
    };
  }
  // A failure to reach the server (refused, cut, shutting down, out of
  // connections, timed out) as DatabaseUnavailable; others as they are.
  static unavailable(err) {
    if (err instanceof DatabaseUnavailable) return err;
    const code = String((err && err.code) || '');
    const lost =
        /^(ECONNREFUSED|ECONNRESET|ETIMEDOUT|EHOSTUNREACH|ENOTFOUND|EPIPE|57P0[123]|08\w{3}|53300)$/.test(code) ||
        /Connection terminated|timeout exceeded when trying to connect|Client has encountered a connection error|not queryable/i
            .test(String(err && err.message));
    return lost ? new DatabaseUnavailable('the database cannot be reached right now; try again shortly', err) : err;
  }
  async all(sql, params) {
    return PgDb._conn(this.pool).all(sql, params);
  }
  async get(sql, params) {
    return PgDb._conn(this.pool).get(sql, params);
  }
  async run(sql, params) {
    return PgDb._conn(this.pool).run(sql, params);
  }
  async exec(sql) {
    await PgDb._conn(this.pool).run(sql);
  }
  // A transaction that PostgreSQL ended for a deadlock or a serialization
  // failure (two servers' transactions crossing) is run again from the start.
  async tx(fn) {
    for (let attempt = 1;; attempt++) {
      try {
        return await this._tx(fn);
      } catch (err) {
        if (!['40P01', '40001'].includes(err && err.code) || attempt >= 5) throw err;
        await new Promise((r) => setTimeout(r, 10 * attempt * Math.random()));
      }
    }
  }
  async _tx(fn) {
    let client;
    try {
      client = await this.pool.connect();
    } catch (err) {
      throw PgDb.unavailable(err);
    }
    try {
      await client.query('BEGIN');
      const out = await fn(PgDb._conn(client));
      await client.query('COMMIT');
      return out;
    } catch (err) {
      const lost = PgDb.unavailable(err);
      if (!(lost instanceof DatabaseUnavailable)) await client.query('ROLLBACK').catch(() => {});
      // A connection that failed is not given back to the pool for reuse.
      client.release(lost instanceof DatabaseUnavailable ? lost : undefined);
      client = null;
      throw lost;
    } finally {
      if (client) client.release();
    }
  }
  async close() {
    await this.pool.end();
  }
}

function open(url, dataDir) {
  if (url && /^postgres(ql)?:\/\//.test(url)) return new PgDb(url);
  if (url && !url.startsWith('sqlite:'))
    throw new Error(`unknown database URL ${url} (postgresql://... or sqlite:FILE)`);
  const file = url ? url.slice('sqlite:'.length) : path.join(dataDir, 'arena.db');
  return new SqliteDb(path.resolve(file));
}

module.exports = {
  DatabaseUnavailable,
  SQLITE_BUSY_MS,
  SQLITE_WAIT_MS,
  open,
  SqliteDb,
  PgDb
};
