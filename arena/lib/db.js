// The two databases behind one small interface: SQLite (WAL, embedded, the
// default) and PostgreSQL. SQL is written once with `?` placeholders; the
// PostgreSQL adapter numbers them. Every method is async, so callers do not
// care which one they hold.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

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
    this.db.pragma('busy_timeout = 5000');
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
    return this._conn().all(sql, params);
  }
  async get(sql, params) {
    return this._conn().get(sql, params);
  }
  async run(sql, params) {
    return this.lock.run(() => this._conn().run(sql, params));
  }
  async exec(sql) {
    return this.lock.run(() => this.db.exec(sql));
  }
  async tx(fn) {
    return this.lock.run(async () => {
      this.db.exec('BEGIN IMMEDIATE');
      try {
        const out = await fn(this._conn());
        this.db.exec('COMMIT');
        return out;
      } catch (err) {
        if (this.db.inTransaction) this.db.exec('ROLLBACK');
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
    this.pool = new pg.Pool({connectionString: url, max: 8});
    this.dialect = 'postgres';
  }
  static _conn(client) {
    return {
      dialect: 'postgres',
      async all(sql, params = []) {
        return (await client.query(numbered(sql), params)).rows;
      },
      async get(sql, params = []) {
        return (await client.query(numbered(sql), params)).rows[0];
      },
      async run(sql, params = []) {
        const r = await client.query(numbered(sql), params);
        return {changes: r.rowCount, rows: r.rows};
      },
    };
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
    await this.pool.query(sql);
  }
  async tx(fn) {
    const client = await this.pool.connect();
    try {
      await client.query('BEGIN');
      const out = await fn(PgDb._conn(client));
      await client.query('COMMIT');
      return out;
    } catch (err) {
      await client.query('ROLLBACK').catch(() => {});
      throw err;
    } finally {
      client.release();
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
  open,
  SqliteDb,
  PgDb
};
