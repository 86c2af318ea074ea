// Schema migrations, applied in order, each once, each in its own
// transaction; schema_migrations remembers which ran. `{{id}}` is the
// dialect's auto-numbered primary key, `{{real}}` its double-precision number. Times are ISO-8601 UTC text.
'use strict';

const MIGRATIONS = [
  {
    version: 1,
    name: 'teams, sign-in, submissions, maps, matches, ratings',
    sql: `
CREATE TABLE teams (
  id {{id}}, name TEXT NOT NULL UNIQUE, is_admin INTEGER NOT NULL DEFAULT 0,
  password_hash TEXT, invite_hash TEXT UNIQUE, invite_expires TEXT,
  rating {{real}} NOT NULL, rd {{real}} NOT NULL, vol {{real}} NOT NULL,
  games INTEGER NOT NULL DEFAULT 0, wins INTEGER NOT NULL DEFAULT 0, losses INTEGER NOT NULL DEFAULT 0,
  draws INTEGER NOT NULL DEFAULT 0, last_change TEXT, created_at TEXT NOT NULL);
CREATE TABLE tokens (
  id {{id}}, team_id INTEGER NOT NULL REFERENCES teams(id), token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE sessions (
  id {{id}}, team_id INTEGER NOT NULL REFERENCES teams(id), session_hash TEXT NOT NULL UNIQUE,
  csrf TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL);
CREATE TABLE submissions (
  id {{id}}, team_id INTEGER NOT NULL REFERENCES teams(id), hash TEXT NOT NULL, filename TEXT NOT NULL,
  path TEXT NOT NULL, status TEXT NOT NULL, message TEXT NOT NULL DEFAULT '', active INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0, placement_left INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, validated_at TEXT);
CREATE INDEX submissions_team ON submissions(team_id, id);
CREATE INDEX submissions_status ON submissions(status, id);
CREATE TABLE maps (
  id {{id}}, name TEXT NOT NULL UNIQUE, path TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL,
  board TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL);
CREATE TABLE matches (
  id {{id}}, kind TEXT NOT NULL, team_a INTEGER NOT NULL REFERENCES teams(id),
  team_b INTEGER NOT NULL REFERENCES teams(id), sub_a INTEGER NOT NULL REFERENCES submissions(id),
  sub_b INTEGER NOT NULL REFERENCES submissions(id), map_id INTEGER NOT NULL REFERENCES maps(id),
  seed INTEGER NOT NULL, status TEXT NOT NULL, attempt INTEGER NOT NULL DEFAULT 0, requested_by INTEGER,
  winner TEXT, win_condition TEXT, turns INTEGER, result TEXT, replay TEXT, log TEXT,
  rated INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, started_at TEXT, finished_at TEXT);
CREATE INDEX matches_status ON matches(status, id);
CREATE INDEX matches_team_a ON matches(team_a, id);
CREATE INDEX matches_team_b ON matches(team_b, id);
CREATE INDEX matches_finished ON matches(finished_at);
CREATE TABLE rating_events (
  seq {{id}}, kind TEXT NOT NULL, team_id INTEGER NOT NULL, match_id INTEGER, submission_id INTEGER,
  rating {{real}} NOT NULL, rd {{real}} NOT NULL, vol {{real}} NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX rating_events_team ON rating_events(team_id, seq);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE finals (
  id {{id}}, status TEXT NOT NULL, out_dir TEXT NOT NULL, standings TEXT, message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, finished_at TEXT);
`,
  },
  {
    version: 2,
    name: 'cancelled matches and their reason; the submission a placement match is owed to',
    sql: `
ALTER TABLE matches ADD COLUMN reason TEXT;
ALTER TABLE matches ADD COLUMN placement_of INTEGER;
`,
  },
  {
    version: 3,
    name: "a match's Slurm task, its batch folder and its tasks lost without a result",
    sql: `
ALTER TABLE matches ADD COLUMN slurm_job TEXT;
ALTER TABLE matches ADD COLUMN slurm_dir TEXT;
ALTER TABLE matches ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;
`,
  },
  {
    version: 4,
    name: 'failed sign-in attempts',
    sql: `
CREATE TABLE signin_failures (id {{id}}, key_hash TEXT NOT NULL, failed_at TEXT NOT NULL);
CREATE INDEX signin_failures_key ON signin_failures(key_hash, failed_at);
CREATE INDEX signin_failures_time ON signin_failures(failed_at);
`,
  },
  {
    version: 5,
    name: 'finals played again: only their failed matches',
    sql: `
ALTER TABLE finals ADD COLUMN retry_failed INTEGER NOT NULL DEFAULT 0;
`,
  },
  {
    version: 6,
    name: 'what reproduces a match: the engine, its turn limit, the replay hash; the map hash',
    sql: `
ALTER TABLE matches ADD COLUMN engine TEXT;
ALTER TABLE matches ADD COLUMN turn_timeout_ms INTEGER;
ALTER TABLE matches ADD COLUMN replay_sha256 TEXT;
ALTER TABLE maps ADD COLUMN hash TEXT;
`,
  },
  {
    version: 7,
    name:
        "a team's members, each with a sign-in of their own; who made a session, a token, a submission; announcements",
    sql: `
CREATE TABLE members (
  id {{id}}, team_id INTEGER NOT NULL REFERENCES teams(id), name TEXT NOT NULL UNIQUE, password_hash TEXT,
  invite_hash TEXT UNIQUE, invite_expires TEXT, invited_by TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX members_team ON members(team_id, id);
ALTER TABLE sessions ADD COLUMN member_id INTEGER REFERENCES members(id);
ALTER TABLE tokens ADD COLUMN member_id INTEGER REFERENCES members(id);
ALTER TABLE submissions ADD COLUMN member_id INTEGER REFERENCES members(id);
CREATE TABLE announcements (id {{id}}, title TEXT NOT NULL, body TEXT NOT NULL, created_at TEXT NOT NULL);
`,
  },
  {
    version: 8,
    name: 'the serve processes of one arena, and which of them runs a match, a validation, the finals',
    sql: `
CREATE TABLE servers (id TEXT PRIMARY KEY, host TEXT NOT NULL, pid INTEGER NOT NULL, started_at TEXT NOT NULL, seen_at TEXT NOT NULL);
ALTER TABLE matches ADD COLUMN runner TEXT;
ALTER TABLE submissions ADD COLUMN runner TEXT;
ALTER TABLE finals ADD COLUMN runner TEXT;
`,
  },
];

const TYPES = {
  sqlite: {id: 'INTEGER PRIMARY KEY AUTOINCREMENT', real: 'REAL'},
  postgres: {id: 'BIGSERIAL PRIMARY KEY', real: 'DOUBLE PRECISION'},
};

async function migrate(db) {
  await db.exec(
      'CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)');
  const done = new Set((await db.all('SELECT version FROM schema_migrations')).map((r) => r.version));
  const applied = [];
  for (const m of MIGRATIONS) {
    if (done.has(m.version)) continue;
    const statements =
        m.sql.replace(/\{\{(\w+)\}\}/g, (_, k) => TYPES[db.dialect][k]).split(';').map((s) => s.trim()).filter(Boolean);
    await db.tx(async (t) => {
      for (const s of statements) await t.run(s);
      await t.run(
          'INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)',
          [m.version, m.name, new Date().toISOString()]);
    });
    applied.push(m.version);
  }
  return applied;
}

module.exports = {
  MIGRATIONS,
  migrate
};
