// The arena's records: teams, credentials, submissions, maps, matches and
// ratings, over either database (lib/db.js). Every rule about what may
// change together lives here, in one transaction each: a match is claimed
// by one statement, its result is recorded only by the attempt that claimed
// it, and its rating change is applied in the same transaction as the result.
'use strict';

const crypto = require('node:crypto');
const {open} = require('./db');
const {migrate} = require('./migrations');
const ratings = require('./ratings');

const now = () => new Date().toISOString();
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const COUNTED = new Set(['ok', 'bot_failed']);
const RATED_KINDS = new Set(['placement', 'ranked']);
const PHASES = ['open', 'frozen', 'after'];
// A row read to be written in the same transaction: locked on PostgreSQL
// (SQLite's transactions hold the whole database already).
const forUpdate = (t) => (t.dialect === 'postgres' ? ' FOR UPDATE' : '');

// Whether the match `m` (an alias or table name) may start now: both its
// submissions enabled and, for a rated match, each still its team's active
// bot (a team's rating belongs to its active bot). A challenge is unrated
// and names the two bots it was asked for, so it only needs them enabled.
const playable = (m) => ['sub_a', 'sub_b']
                            .map(
                                (side) => `EXISTS (SELECT 1 FROM submissions s WHERE s.id = ${m}.${
                                    side} AND s.disabled = 0 AND (s.active = 1 OR ${m}.kind = 'challenge'))`)
                            .join(' AND ');

// Why a submission can no longer play the match: in words, for the match lists.
function unplayableReason(sub, teamName, kind) {
  if (sub.disabled) return `${teamName}'s submission #${sub.id} was disabled by the admin`;
  if (!sub.active && kind !== 'challenge') return `${teamName}'s submission #${sub.id} is no longer its active bot`;
  return null;
}

class Store {
  constructor(db) {
    this.db = db;
  }

  static async open(url, dataDir) {
    const store = new Store(open(url, dataDir));
    await migrate(store.db);
    // The phase row always exists: claims and results lock it (lockPhase).
    await store.db.run("INSERT INTO settings (key, value) VALUES ('phase', 'open') ON CONFLICT (key) DO NOTHING");
    return store;
  }

  close() {
    return this.db.close();
  }

  // --- settings
  async setting(key, fallback = null) {
    const row = await this.db.get('SELECT value FROM settings WHERE key = ?', [key]);
    return row ? row.value : fallback;
  }
  async setSetting(key, value) {
    await this.db.tx(async (t) => {
      const r = await t.run('UPDATE settings SET value = ? WHERE key = ?', [String(value), key]);
      if (!r.changes) await t.run('INSERT INTO settings (key, value) VALUES (?, ?)', [key, String(value)]);
    });
  }
  async phase() {
    return this.setting('phase', 'open');
  }
  // A phase other than open cancels every rated match not yet started, in
  // the same transaction: a claim or a result that races with the change
  // waits for it (lockPhase) and sees the new phase.
  async setPhase(phase) {
    if (!PHASES.includes(phase)) throw new Error(`phase must be one of ${PHASES.join(', ')}`);
    return this.db.tx(async (t) => {
      await t.run("UPDATE settings SET value = ? WHERE key = 'phase'", [phase]);
      if (phase === 'open') return 0;
      const why = phase === 'frozen' ? 'the ladder was frozen for the finals before it started' :
                                       'the ladder was closed (phase after) before it started';
      return this._cancelQueued(t, "m.kind IN ('placement', 'ranked')", [], () => why);
    });
  }
  // The phase within a transaction, its row locked for reading (PostgreSQL:
  // a phase change waits for the claims and results that read it, and they
  // for it; SQLite's transactions are serial anyway).
  async lockPhase(t) {
    const row =
        await t.get(`SELECT value FROM settings WHERE key = 'phase'${t.dialect === 'postgres' ? ' FOR SHARE' : ''}`);
    return row ? row.value : 'open';
  }
  async paused() {
    return (await this.setting('paused', '0')) === '1';
  }

  // --- teams
  async addTeam(name, {admin = false} = {}) {
    if (!/^[A-Za-z0-9][A-Za-z0-9 _.-]{0,39}$/.test(name)) {
      throw new Error(
          'a team name is 1 to 40 letters, digits, blanks, "_", "." or "-", starting with a letter or digit');
    }
    const r = ratings.initialRating();
    const row = await this.db.tx(async (t) => {
      if (await t.get('SELECT id FROM teams WHERE name = ?', [name])) throw new Error(`a team named ${name} exists`);
      // Teams and members sign in by name: one name, one sign-in.
      if (await t.get('SELECT id FROM members WHERE name = ?', [name]))
        throw new Error(`a member is named ${name}: a team needs a name of its own`);
      const res = await t.run(
          'INSERT INTO teams (name, is_admin, rating, rd, vol, created_at) VALUES (?, ?, ?, ?, ?, ?) RETURNING id',
          [name, admin ? 1 : 0, r.rating, r.rd, r.vol, now()]);
      return res.rows[0];
    });
    return row.id;
  }
  async team(id) {
    return this.db.get('SELECT * FROM teams WHERE id = ?', [id]);
  }
  async teamByName(name) {
    return this.db.get('SELECT * FROM teams WHERE name = ?', [name]);
  }
  // Every team, with its active submission (null: it has no bot).
  async teams() {
    return this.db.all(
        `SELECT t.*, (SELECT s.id FROM submissions s WHERE s.team_id = t.id AND s.active = 1) AS active_submission
       FROM teams t WHERE t.is_admin = 0 ORDER BY t.id`);
  }
  async adminTeam() {
    let row = await this.db.get('SELECT * FROM teams WHERE is_admin = 1 ORDER BY id LIMIT 1');
    if (!row) row = await this.team(await this.addTeam('admin', {admin: true}));
    return row;
  }

  // An invite link's secret: shown once, kept only as its hash.
  async newInvite(teamId, days = 14) {
    const secret = crypto.randomBytes(24).toString('base64url');
    const expires = new Date(Date.now() + days * 86400e3).toISOString();
    await this.db.run(
        'UPDATE teams SET invite_hash = ?, invite_expires = ? WHERE id = ?', [sha256(secret), expires, teamId]);
    return secret;
  }
  async teamByInvite(secret) {
    const row = await this.db.get('SELECT * FROM teams WHERE invite_hash = ?', [sha256(String(secret))]);
    return row && row.invite_expires > now() ? row : null;
  }
  async setPassword(teamId, passwordHash) {
    await this.db.run(
        'UPDATE teams SET password_hash = ?, invite_hash = NULL, invite_expires = NULL WHERE id = ?',
        [passwordHash, teamId]);
  }

  // The admin's one-time sign-in link: a fresh one replaces the last.
  async newAdminLink(hours = 24) {
    const secret = crypto.randomBytes(24).toString('base64url');
    await this.setSetting('admin_link', `${sha256(secret)} ${new Date(Date.now() + hours * 3600e3).toISOString()}`);
    return secret;
  }
  async useAdminLink(secret) {
    return this.db.tx(async (t) => {
      const row = await t.get("SELECT value FROM settings WHERE key = 'admin_link'");
      if (!row || !secret) return null;
      const [hash, expires] = row.value.split(' ');
      if (hash !== sha256(secret) || expires < now()) return null;
      await t.run("DELETE FROM settings WHERE key = 'admin_link'");
      return t.get('SELECT * FROM teams WHERE is_admin = 1 ORDER BY id LIMIT 1');
    });
  }

  // --- API tokens: the secret is shown once and stored hashed.
  async newToken(teamId, label = '', memberId = null) {
    const secret = 'velim_' + crypto.randomBytes(24).toString('base64url');
    const res = await this.db.run(
        'INSERT INTO tokens (team_id, token_hash, label, created_at, member_id) VALUES (?, ?, ?, ?, ?) RETURNING id',
        [teamId, sha256(secret), label, now(), memberId]);
    return {id: res.rows[0].id, secret};
  }
  // A team's tokens, each with who made it (member_name null: the team's own sign-in).
  async tokens(teamId) {
    return this.db.all(
        `SELECT tokens.id, tokens.label, tokens.created_at, tokens.revoked_at, tokens.member_id, members.name AS member_name
         FROM tokens LEFT JOIN members ON members.id = tokens.member_id WHERE tokens.team_id = ? ORDER BY tokens.id`,
        [teamId]);
  }
  async revokeToken(teamId, tokenId) {
    const r = await this.db.run(
        'UPDATE tokens SET revoked_at = ? WHERE id = ? AND team_id = ? AND revoked_at IS NULL',
        [now(), tokenId, teamId]);
    return r.changes === 1;
  }
  async revokeAllTokens(teamId) {
    await this.db.run('UPDATE tokens SET revoked_at = ? WHERE team_id = ? AND revoked_at IS NULL', [now(), teamId]);
  }
  async teamByToken(secret) {
    return this.db.get(
        `SELECT tokens.member_id, members.name AS member_name, teams.* FROM tokens JOIN teams ON teams.id = tokens.team_id
         LEFT JOIN members ON members.id = tokens.member_id WHERE tokens.token_hash = ? AND tokens.revoked_at IS NULL`,
        [sha256(String(secret))]);
  }

  // --- sessions: the cookie holds the secret, the table its hash.
  // A session of the team's own sign-in, or of one of its members (memberId).
  async newSession(teamId, hours = 24 * 7, memberId = null) {
    const secret = crypto.randomBytes(32).toString('base64url');
    const csrf = crypto.randomBytes(24).toString('base64url');
    const expires = new Date(Date.now() + hours * 3600e3).toISOString();
    await this.db.run(
        'INSERT INTO sessions (team_id, session_hash, csrf, created_at, expires_at, member_id) VALUES (?, ?, ?, ?, ?, ?)',
        [teamId, sha256(secret), csrf, now(), expires, memberId]);
    return {secret, csrf};
  }
  async session(secret) {
    const row = await this.db.get(
        `SELECT sessions.csrf, sessions.expires_at, sessions.member_id, members.name AS member_name, teams.*
         FROM sessions JOIN teams ON teams.id = sessions.team_id LEFT JOIN members ON members.id = sessions.member_id
         WHERE sessions.session_hash = ?`,
        [sha256(String(secret))]);
    return row && row.expires_at > now() ? row : null;
  }

  // --- members: each with a sign-in of their own, invited by the team or
  // the admin (invitedBy: who, in words); a member's name is unique among
  // the members and the teams, as both sign in by name.
  async addMember(teamId, name, invitedBy) {
    if (!/^[A-Za-z0-9][A-Za-z0-9 _.-]{0,39}$/.test(name)) {
      throw new Error(
          'a member name is 1 to 40 letters, digits, blanks, "_", "." or "-", starting with a letter or digit');
    }
    return this.db.tx(async (t) => {
      if ((await t.get('SELECT id FROM members WHERE name = ?', [name])) ||
          (await t.get('SELECT id FROM teams WHERE name = ?', [name])))
        throw new Error(`the name ${name} is taken`);
      const res = await t.run(
          'INSERT INTO members (team_id, name, invited_by, created_at) VALUES (?, ?, ?, ?) RETURNING id',
          [teamId, name, invitedBy, now()]);
      return res.rows[0].id;
    });
  }
  async newMemberInvite(memberId, days = 14) {
    const secret = crypto.randomBytes(24).toString('base64url');
    const expires = new Date(Date.now() + days * 86400e3).toISOString();
    await this.db.run(
        'UPDATE members SET invite_hash = ?, invite_expires = ? WHERE id = ?', [sha256(secret), expires, memberId]);
    return secret;
  }
  async memberByInvite(secret) {
    const row = await this.db.get(
        'SELECT members.*, teams.name AS team_name FROM members JOIN teams ON teams.id = members.team_id WHERE members.invite_hash = ?',
        [sha256(String(secret))]);
    return row && row.invite_expires > now() ? row : null;
  }
  async setMemberPassword(memberId, passwordHash) {
    await this.db.run(
        'UPDATE members SET password_hash = ?, invite_hash = NULL, invite_expires = NULL WHERE id = ?',
        [passwordHash, memberId]);
  }
  async memberByName(name) {
    return this.db.get('SELECT * FROM members WHERE name = ?', [name]);
  }
  async members(teamId) {
    const rows = await this.db.all(
        'SELECT id, name, invited_by, created_at, password_hash FROM members WHERE team_id = ? ORDER BY id', [teamId]);
    return rows.map(({password_hash, ...m}) => ({...m, joined: !!password_hash}));
  }

  // --- announcements: the admin's, shown on every team's page.
  async addAnnouncement(title, body) {
    const res = await this.db.run(
        'INSERT INTO announcements (title, body, created_at) VALUES (?, ?, ?) RETURNING id', [title, body, now()]);
    return res.rows[0].id;
  }
  async announcements(limit = 50) {
    return this.db.all('SELECT * FROM announcements ORDER BY id DESC LIMIT ?', [limit]);
  }
  async deleteAnnouncement(id) {
    return (await this.db.run('DELETE FROM announcements WHERE id = ?', [id])).changes === 1;
  }
  async endSession(secret) {
    await this.db.run('DELETE FROM sessions WHERE session_hash = ?', [sha256(String(secret))]);
  }

  // --- failed sign-in attempts, by key ('ip:...', 'name:...'), kept as
  // the key's hash: how many since a time, a new failure (pruning those
  // older than `since` and all but the newest `cap`), and a key's clearing.
  async signinFailures(keys, since) {
    const hashes = keys.map((k) => sha256(String(k)));
    const rows = await this.db.all(
        `SELECT key_hash, COUNT(*) AS n FROM signin_failures WHERE key_hash IN (${
            hashes.map(() => '?').join(', ')}) AND failed_at > ? GROUP BY key_hash`,
        [...hashes, since]);
    const counts = new Map(rows.map((r) => [r.key_hash, r.n]));
    return keys.map((k, i) => counts.get(hashes[i]) || 0);
  }
  async addSigninFailure(keys, at, {since, cap}) {
    await this.db.tx(async (t) => {
      for (const k of keys)
        await t.run('INSERT INTO signin_failures (key_hash, failed_at) VALUES (?, ?)', [sha256(String(k)), at]);
      await t.run('DELETE FROM signin_failures WHERE failed_at <= ?', [since]);
      await t.run(
          'DELETE FROM signin_failures WHERE id <= (SELECT id FROM signin_failures ORDER BY id DESC LIMIT 1 OFFSET ?)',
          [cap]);
    });
  }
  async clearSigninFailures(key) {
    await this.db.run('DELETE FROM signin_failures WHERE key_hash = ?', [sha256(String(key))]);
  }

  // --- submissions
  async addSubmission(teamId, hash, filename, dir, memberId = null) {
    const res = await this.db.run(
        "INSERT INTO submissions (team_id, hash, filename, path, status, created_at, member_id) VALUES (?, ?, ?, ?, 'pending', ?, ?) RETURNING id",
        [teamId, hash, filename, dir, now(), memberId]);
    return res.rows[0].id;
  }
  // A submission with who uploaded it (member_name null: the team's own sign-in).
  async submission(id) {
    return this.db.get(
        'SELECT s.*, members.name AS member_name FROM submissions s LEFT JOIN members ON members.id = s.member_id WHERE s.id = ?',
        [id]);
  }
  async submissions(teamId) {
    return this.db.all(
        'SELECT s.*, members.name AS member_name FROM submissions s LEFT JOIN members ON members.id = s.member_id WHERE s.team_id = ? ORDER BY s.id DESC',
        [teamId]);
  }
  async activeSubmission(teamId) {
    return this.db.get('SELECT * FROM submissions WHERE team_id = ? AND active = 1', [teamId]);
  }
  // The oldest submission waiting for validation, now marked as validating
  // by the server `runner`.
  async claimValidation(runner = null) {
    const res = await this.db.run(
        "UPDATE submissions SET status = 'validating', runner = ? WHERE id = (SELECT id FROM submissions WHERE status = 'pending' ORDER BY id LIMIT 1) AND status = 'pending' RETURNING *",
        [runner]);
    return res.rows[0] || null;
  }
  // A valid submission becomes the team's active bot, restarts its
  // uncertainty and owes placement matches.
  async finishValidation(id, valid, message, placements) {
    return this.db.tx(async (t) => {
      const sub = await t.get('SELECT * FROM submissions WHERE id = ?', [id]);
      if (!sub || sub.status !== 'validating') return false;
      await t.run(
          'UPDATE submissions SET status = ?, message = ?, validated_at = ? WHERE id = ?',
          [valid ? 'valid' : 'invalid', message, now(), id]);
      if (valid) await this._activate(t, sub, placements);
      return true;
    });
  }
  async _activate(t, sub, placements) {
    await t.run('UPDATE submissions SET active = 0 WHERE team_id = ? AND active = 1', [sub.team_id]);
    await t.run('UPDATE submissions SET active = 1, placement_left = ? WHERE id = ?', [placements, sub.id]);
    const team = await t.get(`SELECT * FROM teams WHERE id = ?${forUpdate(t)}`, [sub.team_id]);
    // Outside the open ladder the published ranking stands: no reset.
    if ((await this.lockPhase(t)) === 'open') {
      const r = ratings.resetUncertainty({rating: team.rating, rd: team.rd, vol: team.vol});
      await t.run('UPDATE teams SET rd = ?, vol = ?, last_change = ? WHERE id = ?', [r.rd, r.vol, now(), team.id]);
      await t.run(
          "INSERT INTO rating_events (kind, team_id, submission_id, rating, rd, vol, created_at) VALUES ('reset', ?, ?, ?, ?, ?, ?)",
          [team.id, sub.id, r.rating, r.rd, r.vol, now()]);
    }
    // The rated matches of the team's older bots that have not started are not played.
    await this._cancelUnplayable(t, '(m.team_a = ? OR m.team_b = ?)', [team.id, team.id]);
  }
  // An older valid submission made active again by its team.
  async activate(teamId, id, placements = 0) {
    return this.db.tx(async (t) => {
      const sub = await t.get('SELECT * FROM submissions WHERE id = ? AND team_id = ?', [id, teamId]);
      if (!sub || sub.status !== 'valid' || sub.disabled) return false;
      if (!sub.active) await this._activate(t, sub, placements);
      return true;
    });
  }
  // A disabled submission plays no match that has not started yet. When it
  // was its team's active bot, the team's newest remaining valid submission
  // takes over; its message tells the team which, or that none is left.
  // -> {active: the team's active submission id or null} (null: no such submission).
  async disableSubmission(id) {
    return this.db.tx(async (t) => {
      const sub = await t.get('SELECT * FROM submissions WHERE id = ?', [id]);
      if (!sub) return null;
      await t.run('UPDATE submissions SET disabled = 1, active = 0 WHERE id = ?', [id]);
      let active =
          sub.active ? null : await t.get('SELECT id FROM submissions WHERE team_id = ? AND active = 1', [sub.team_id]);
      if (sub.active) {
        active = await t.get(
            "SELECT * FROM submissions WHERE team_id = ? AND status = 'valid' AND disabled = 0 ORDER BY id DESC LIMIT 1",
            [sub.team_id]);
        if (active) await this._activate(t, active, 0);
        await t.run('UPDATE submissions SET message = ? WHERE id = ?', [
          `disabled by the admin; ${
              active ? `your active bot is submission #${active.id} again` :
                       'your team has no other valid submission, so it plays no matches until it uploads one'}`,
          id
        ]);
      } else if (!sub.disabled) {
        await t.run("UPDATE submissions SET message = 'disabled by the admin' WHERE id = ?", [id]);
      }
      await this._cancelUnplayable(t, '(m.sub_a = ? OR m.sub_b = ?)', [id, id]);
      return {active: active ? active.id : null};
    });
  }
  // Validations cut short by a stop are validated again.
  async requeueValidations() {
    await this.db.run("UPDATE submissions SET status = 'pending' WHERE status = 'validating'");
  }

  // --- maps
  async addMap(name, file, board, hash = null) {
    const res = await this.db.run(
        'INSERT INTO maps (name, path, width, height, board, hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id',
        [name, file, board.width, board.height, JSON.stringify({rows: board.rows, cores: board.cores}), hash, now()]);
    return res.rows[0].id;
  }
  // Maps recorded before their hash was: hashed from their file once.
  async hashMaps(hashOf) {
    for (const m of await this.db.all('SELECT id, path FROM maps WHERE hash IS NULL'))
      await this.db.run('UPDATE maps SET hash = ? WHERE id = ? AND hash IS NULL', [hashOf(m.path), m.id]);
  }
  async maps({all = false} = {}) {
    return this.db.all(`SELECT id, name, path, width, height, active, created_at FROM maps${
        all ? '' : ' WHERE active = 1'} ORDER BY id`);
  }
  async map(id) {
    return this.db.get('SELECT * FROM maps WHERE id = ?', [id]);
  }
  async mapByName(name) {
    return this.db.get('SELECT * FROM maps WHERE name = ?', [name]);
  }
  async setMapActive(id, active) {
    const r = await this.db.run('UPDATE maps SET active = ? WHERE id = ?', [active ? 1 : 0, id]);
    return r.changes === 1;
  }

  // --- matches
  async addMatches(list) {
    return this.db.tx(async (t) => {
      const ids = [];
      for (const m of list) {
        const res = await t.run(
            "INSERT INTO matches (kind, team_a, team_b, sub_a, sub_b, map_id, seed, status, requested_by, placement_of, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?) RETURNING id",
            [
              m.kind, m.team_a, m.team_b, m.sub_a, m.sub_b, m.map_id, m.seed, m.requested_by || null,
              m.placement_of || null, now()
            ]);
        ids.push(res.rows[0].id);
        if (m.placement_of) {
          await t.run(
              'UPDATE submissions SET placement_left = placement_left - 1 WHERE id = ? AND placement_left > 0',
              [m.placement_of]);
        }
      }
      return ids;
    });
  }
  // The next queued match that may still be played, claimed in one
  // statement that checks its submissions again: its attempt number is what
  // a result must show to be recorded. Queued matches that may no longer be
  // played (a state change raced with their scheduling) are cancelled first.
  // Outside the open phase only challenges start.
  async claimMatch(runner = null) {
    return this.db.tx(async (t) => {
      const onlyChallenges = (await this.lockPhase(t)) !== 'open';
      await this._cancelUnplayable(t);
      const kind = onlyChallenges ? " AND m.kind = 'challenge'" : '';
      // PostgreSQL: two servers claiming at once take different rows (the
      // second skips the row the first holds), and the claim's own WHERE
      // checks the row again.
      const skip = t.dialect === 'postgres' ? ' FOR UPDATE SKIP LOCKED' : '';
      const res = await t.run(
          `UPDATE matches SET status = 'running', attempt = attempt + 1, started_at = ?, slurm_job = NULL, slurm_dir = NULL, runner = ?
           WHERE id = (SELECT m.id FROM matches m WHERE m.status = 'queued' AND ${playable('m')}${
              kind} ORDER BY m.id LIMIT 1${skip})
             AND status = 'queued' AND ${playable('matches')} RETURNING *`,
          [now(), runner]);
      return res.rows[0] || null;
    });
  }
  // Cancels the queued matches (of those `where` picks) that may no longer
  // be played, each with its reason; a cancelled placement match is owed
  // again to its submission while that one may still play.
  async _cancelUnplayable(t, where = '', params = []) {
    return this._cancelQueued(t, `NOT (${playable('m')})${where ? ` AND ${where}` : ''}`, params, (m) => {
      const side = (p) => ({id: m[`${p}_id`], disabled: m[`${p}_disabled`], active: m[`${p}_active`]});
      return unplayableReason(side('a'), m.team_a_name, m.kind) || unplayableReason(side('b'), m.team_b_name, m.kind);
    });
  }
  // Cancels the queued matches that `where` picks, each with reasonOf(row).
  async _cancelQueued(t, where, params, reasonOf) {
    const rows = await t.all(
        `SELECT m.id, m.kind, m.placement_of, ta.name AS team_a_name, tb.name AS team_b_name,
                sa.id AS a_id, sa.disabled AS a_disabled, sa.active AS a_active,
                sb.id AS b_id, sb.disabled AS b_disabled, sb.active AS b_active
         FROM matches m JOIN submissions sa ON sa.id = m.sub_a JOIN submissions sb ON sb.id = m.sub_b
           JOIN teams ta ON ta.id = m.team_a JOIN teams tb ON tb.id = m.team_b
         WHERE m.status = 'queued' AND ${where} ORDER BY m.id`,
        params);
    const at = now();
    for (const m of rows) {
      const reason = reasonOf(m);
      const r = await t.run(
          "UPDATE matches SET status = 'cancelled', reason = ?, finished_at = ? WHERE id = ? AND status = 'queued'",
          [reason, at, m.id]);
      if (r.changes && m.placement_of) {
        await t.run(
            'UPDATE submissions SET placement_left = placement_left + 1 WHERE id = ? AND active = 1 AND disabled = 0',
            [m.placement_of]);
      }
    }
    return rows.length;
  }
  // Matches that were running when the server stopped are played again;
  // with `keepSlurm`, those handed to Slurm stay running, for the Slurm
  // executor to wait for their tasks (slurmRunning).
  async requeueRunning({keepSlurm = false} = {}) {
    const r = await this.db.run(
        `UPDATE matches SET status = 'queued' WHERE status = 'running'${keepSlurm ? ' AND slurm_dir IS NULL' : ''}`);
    return r.changes;
  }

  // --- the serve processes of one arena on one database. Each says it is
  // alive (seen_at) every few seconds; what a server that is gone (not seen
  // for a while, or its process gone from this machine) had claimed is
  // queued again, once, by whichever server notices first.
  async registerServer(id, host, pid) {
    const at = now();
    await this.db.run(
        'INSERT INTO servers (id, host, pid, started_at, seen_at) VALUES (?, ?, ?, ?, ?)', [id, host, pid, at, at]);
  }
  async heartbeat(id) {
    return (await this.db.run('UPDATE servers SET seen_at = ? WHERE id = ?', [now(), id])).changes === 1;
  }
  async servers() {
    return this.db.all('SELECT * FROM servers ORDER BY started_at');
  }
  // The running matches (not on Slurm) of servers that are gone, before
  // they are queued again: one that finished before its server went may
  // have its result on disk, to record rather than play again.
  async orphanedMatches(me, {deadBefore, isDead = () => false} = {}) {
    const others = await this.db.all('SELECT * FROM servers WHERE id <> ?', [me]);
    const dead = others.filter((s) => s.seen_at < deadBefore || isDead(s)).map((s) => s.id);
    return this.db.all(
        `SELECT * FROM matches WHERE status = 'running' AND slurm_dir IS NULL AND (runner IS NULL${
            dead.length ? ` OR runner IN (${dead.map(() => '?').join(', ')})` : ''}) ORDER BY id`,
        dead);
  }
  // -> {matches, validations, finals: [finals ids now ours], slurm: n now ours}.
  // Matches still on Slurm stay running: with `adoptSlurm` they become ours
  // (the Slurm executor then waits for their tasks), else they stay theirs.
  async reclaimOrphans(me, {deadBefore, isDead = () => false, adoptSlurm = false} = {}) {
    return this.db.tx(async (t) => {
      const others = await t.all('SELECT * FROM servers WHERE id <> ?', [me]);
      const dead = others.filter((s) => s.seen_at < deadBefore || isDead(s)).map((s) => s.id);
      const whose = `(runner IS NULL${dead.length ? ` OR runner IN (${dead.map(() => '?').join(', ')})` : ''})`;
      const out = {matches: 0, validations: 0, finals: [], slurm: 0, dead};
      out.matches =
          (await t.run(
               `UPDATE matches SET status = 'queued', runner = NULL WHERE status = 'running' AND slurm_dir IS NULL AND ${
                   whose}`,
               dead))
              .changes;
      if (adoptSlurm) {
        out.slurm =
            (await t.run(
                 `UPDATE matches SET runner = ? WHERE status = 'running' AND slurm_dir IS NOT NULL AND ${whose}`,
                 [me, ...dead]))
                .changes;
      }
      out.validations =
          (await t.run(
               `UPDATE submissions SET status = 'pending', runner = NULL WHERE status = 'validating' AND ${whose}`,
               dead))
              .changes;
      const finals = await t.all(`SELECT id FROM finals WHERE status = 'running' AND ${whose}`, dead);
      for (const f of finals) await t.run('UPDATE finals SET runner = ? WHERE id = ?', [me, f.id]);
      out.finals = finals.map((f) => f.id);
      if (dead.length) await t.run(`DELETE FROM servers WHERE id IN (${dead.map(() => '?').join(', ')})`, dead);
      return out;
    });
  }
  // A server that stops cleanly hands its work back at once.
  async leaveServer(id) {
    await this.db.tx(async (t) => {
      await t.run(
          "UPDATE matches SET status = 'queued', runner = NULL WHERE status = 'running' AND slurm_dir IS NULL AND runner = ?",
          [id]);
      await t.run(
          "UPDATE submissions SET status = 'pending', runner = NULL WHERE status = 'validating' AND runner = ?", [id]);
      await t.run("UPDATE finals SET runner = NULL WHERE status = 'running' AND runner = ?", [id]);
      await t.run('DELETE FROM servers WHERE id = ?', [id]);
    });
  }

  // --- matches on Slurm: the batch folder is recorded before the batch is
  // submitted and the task once Slurm has accepted it, each only for the
  // attempt that claimed the match.
  // Matches on Slurm (those of server `runner`, when given).
  async slurmRunning(runner) {
    return this.db.all(
        `SELECT * FROM matches WHERE status = 'running' AND slurm_dir IS NOT NULL${
            runner ? ' AND (runner = ? OR runner IS NULL)' : ''} ORDER BY id`,
        runner ? [runner] : []);
  }
  async setSlurmBatch(id, attempt, dir) {
    const r = await this.db.run(
        "UPDATE matches SET slurm_dir = ?, slurm_job = NULL WHERE id = ? AND attempt = ? AND status = 'running'",
        [dir, id, attempt]);
    return r.changes === 1;
  }
  async setSlurmTask(id, attempt, task) {
    const r = await this.db.run(
        "UPDATE matches SET slurm_job = ? WHERE id = ? AND attempt = ? AND status = 'running'", [task, id, attempt]);
    return r.changes === 1;
  }
  // An attempt that never reached Slurm: the match waits in the queue again.
  async requeueAttempt(id, attempt) {
    const r = await this.db.run(
        "UPDATE matches SET status = 'queued', slurm_dir = NULL, slurm_job = NULL WHERE id = ? AND attempt = ? AND status = 'running'",
        [id, attempt]);
    return r.changes === 1;
  }
  // The attempt's task left Slurm without a result: the match is queued for
  // a new attempt until `maxTries` tasks in all were lost, then it fails
  // with the reason. 'retry', 'failed', or null when the attempt is stale.
  async slurmTaskLost(id, attempt, maxTries) {
    return this.db.tx(async (t) => {
      const m = await t.get('SELECT * FROM matches WHERE id = ?', [id]);
      if (!m || m.status !== 'running' || m.attempt !== attempt) return null;
      const tries = m.tries + 1;
      if (tries < maxTries) {
        await t.run(
            "UPDATE matches SET status = 'queued', tries = ?, slurm_dir = NULL, slurm_job = NULL WHERE id = ?",
            [tries, id]);
        return 'retry';
      }
      const reason = `its Slurm task ended without a result ${tries} times (the last: ${m.slurm_job})`;
      await t.run(
          "UPDATE matches SET status = 'failed', tries = ?, win_condition = 'lost', result = ?, log = ?, reason = ?, rated = 0, finished_at = ? WHERE id = ?",
          [tries, JSON.stringify({status: 'lost', error: reason}), reason, reason, now(), id]);
      return 'failed';
    });
  }
  // Teams that can play: an active, enabled submission each.
  async entrants() {
    return this.db.all(`SELECT t.id AS team_id, s.id AS sub_id, s.path AS sub_path, t.rating, t.rd, s.placement_left,
              t.games + (SELECT COUNT(*) FROM matches m WHERE (m.team_a = t.id OR m.team_b = t.id)
                         AND m.status IN ('queued', 'running') AND m.kind IN ('placement', 'ranked')) AS load
       FROM teams t JOIN submissions s ON s.team_id = t.id AND s.active = 1 AND s.disabled = 0
       WHERE t.is_admin = 0 ORDER BY t.id`);
  }
  async queueCounts() {
    const rows = await this.db.all('SELECT status, COUNT(*) AS n FROM matches GROUP BY status');
    return Object.fromEntries(rows.map((r) => [r.status, r.n]));
  }
  // Records the result of one attempt once; a rated kind changes both
  // teams' ratings in the same transaction. False when the attempt is stale.
  // `how` is what reproduces it: {engine, turnTimeoutMs, replaySha256}.
  async recordMatch(id, attempt, record, replay, how = {}) {
    return this.db.tx(async (t) => {
      const m = await t.get(`SELECT * FROM matches WHERE id = ?${forUpdate(t)}`, [id]);
      if (!m || m.status !== 'running' || m.attempt !== attempt) return false;
      const counted = COUNTED.has(record.status);
      const winner = counted ? record.winner : null;
      // A rated match that ends after the ladder closed is recorded unrated.
      const closed = counted && RATED_KINDS.has(m.kind) && (await this.lockPhase(t)) !== 'open';
      const rated = counted && RATED_KINDS.has(m.kind) && !closed;
      const log = counted ? null : String(record.stderr_tail || record.error || '').slice(-8000);
      await t.run(
          'UPDATE matches SET status = ?, winner = ?, win_condition = ?, turns = ?, result = ?, replay = ?, log = ?, rated = ?, reason = ?, engine = ?, turn_timeout_ms = ?, replay_sha256 = ?, finished_at = ? WHERE id = ?',
          [
            counted ? 'done' : 'failed', winner, record.win_condition || record.status, record.turns ?? null,
            JSON.stringify(record), counted ? replay : null, log, rated ? 1 : 0,
            closed ? 'it ended after the ladder closed: not rated' : m.reason, how.engine || null,
            how.turnTimeoutMs ?? null, counted ? how.replaySha256 || null : null, now(), id
          ]);
      if (rated) await this._rate(t, m, winner);
      return true;
    });
  }
  async _rate(t, m, winner) {
    // Both teams' rows locked (in id order, so two results never wait on
    // each other): results recorded at once by two servers rate one after
    // the other, in the order of their rating events.
    for (const id of [m.team_a, m.team_b].sort((x, y) => x - y))
      await t.get(`SELECT id FROM teams WHERE id = ?${forUpdate(t)}`, [id]);
    const a = await t.get('SELECT * FROM teams WHERE id = ?', [m.team_a]);
    const b = await t.get('SELECT * FROM teams WHERE id = ?', [m.team_b]);
    const scoreA = winner === 'A' ? 1 : winner === 'B' ? 0 : 0.5;
    const [na, nb] = ratings.rateMatch(a, b, scoreA);
    const at = now();
    for (const [team, r, score] of [[a, na, scoreA], [b, nb, 1 - scoreA]]) {
      const col = score === 1 ? 'wins' : score === 0 ? 'losses' : 'draws';
      await t.run(
          `UPDATE teams SET rating = ?, rd = ?, vol = ?, games = games + 1, ${col} = ${
              col} + 1, last_change = ? WHERE id = ?`,
          [r.rating, r.rd, r.vol, at, team.id]);
      await t.run(
          "INSERT INTO rating_events (kind, team_id, match_id, rating, rd, vol, created_at) VALUES ('match', ?, ?, ?, ?, ?, ?)",
          [team.id, m.id, r.rating, r.rd, r.vol, at]);
    }
  }
  async rerun(id) {
    const r = await this.db.run(
        "UPDATE matches SET status = 'queued', log = NULL, reason = NULL, tries = 0 WHERE id = ? AND status = 'failed'",
        [id]);
    return r.changes === 1;
  }
  async match(id) {
    return this.db.get(
        `SELECT m.*, ta.name AS team_a_name, tb.name AS team_b_name, maps.name AS map_name, maps.hash AS map_hash,
              sa.hash AS sub_a_hash, sb.hash AS sub_b_hash FROM matches m
       JOIN teams ta ON ta.id = m.team_a JOIN teams tb ON tb.id = m.team_b JOIN maps ON maps.id = m.map_id
       JOIN submissions sa ON sa.id = m.sub_a JOIN submissions sb ON sb.id = m.sub_b WHERE m.id = ?`,
        [id]);
  }
  // Finished matches, newest first; filters: team id, map id, result
  // ('win' / 'loss' / 'draw' from the team's side, or 'A' / 'B' / 'draw').
  async matchList({team, map, result, status, limit = 50, before} = {}) {
    const where = [];
    const params = [];
    if (status) {
      where.push('m.status = ?');
      params.push(status);
    } else
      where.push("m.status <> 'queued' AND m.status <> 'running'");  // not indexable: the list walks ids newest first
    if (team) {
      where.push('(m.team_a = ? OR m.team_b = ?)');
      params.push(team, team);
    }
    if (map) {
      where.push('m.map_id = ?');
      params.push(map);
    }
    if (result === 'draw')
      where.push("m.status = 'done' AND m.winner NOT IN ('A', 'B')");
    else if (team && (result === 'win' || result === 'loss')) {
      where.push(
          result === 'win' ? "((m.team_a = ? AND m.winner = 'A') OR (m.team_b = ? AND m.winner = 'B'))" :
                             "((m.team_a = ? AND m.winner = 'B') OR (m.team_b = ? AND m.winner = 'A'))");
      params.push(team, team);
    } else if (result === 'A' || result === 'B') {
      where.push('m.winner = ?');
      params.push(result);
    }
    if (before) {
      where.push('m.id < ?');
      params.push(before);
    }
    params.push(Math.min(Math.max(1, Number(limit) || 50), 500));
    return this.db.all(
        `SELECT m.id, m.kind, m.team_a, m.team_b, ta.name AS team_a_name, tb.name AS team_b_name, m.map_id, maps.name AS map_name,
              m.seed, m.status, m.winner, m.win_condition, m.turns, m.reason, m.finished_at
       FROM matches m JOIN teams ta ON ta.id = m.team_a JOIN teams tb ON tb.id = m.team_b JOIN maps ON maps.id = m.map_id
       WHERE ${where.join(' AND ')} ORDER BY m.id DESC LIMIT ?`,
        params);
  }

  // --- ratings
  // The teams that have a bot, ranked; a team without one is not on it.
  async leaderboard() {
    const rows = await this.db.all(
        `SELECT t.id, t.name, t.rating, t.rd, t.vol, t.games, t.wins, t.losses, t.draws, t.last_change,
              s.id AS active_submission, s.created_at AS active_since
       FROM teams t JOIN submissions s ON s.team_id = t.id AND s.active = 1 WHERE t.is_admin = 0`);
    rows.sort((x, y) => ratings.conservative(y) - ratings.conservative(x) || y.rating - x.rating || x.id - y.id);
    return rows.map((r, i) => ({rank: i + 1, ...r}));
  }
  async ratingHistory(teamId) {
    return this.db.all(
        'SELECT seq, kind, match_id, submission_id, rating, rd, created_at FROM rating_events WHERE team_id = ? ORDER BY seq',
        [teamId]);
  }
  // Every rating again from the match table, in the order the results and
  // the submission resets were recorded: the same numbers as the online ones.
  async recomputeRatings() {
    const teams = await this.db.all('SELECT id FROM teams');
    const current = new Map(teams.map((t) => [t.id, ratings.initialRating()]));
    const events = await this.db.all(
        `SELECT e.seq, e.kind, e.team_id, e.match_id, m.team_a, m.team_b, m.winner FROM rating_events e
       LEFT JOIN matches m ON m.id = e.match_id ORDER BY e.seq`);
    const seen = new Set();
    for (const e of events) {
      if (e.kind === 'reset')
        current.set(e.team_id, ratings.resetUncertainty(current.get(e.team_id)));
      else if (!seen.has(e.match_id)) {
        seen.add(e.match_id);
        const scoreA = e.winner === 'A' ? 1 : e.winner === 'B' ? 0 : 0.5;
        const [na, nb] = ratings.rateMatch(current.get(e.team_a), current.get(e.team_b), scoreA);
        current.set(e.team_a, na);
        current.set(e.team_b, nb);
      }
    }
    return current;
  }

  // --- finals
  async addFinals(outDir, runner = null) {
    const res = await this.db.run(
        "INSERT INTO finals (status, out_dir, created_at, runner) VALUES ('running', ?, ?, ?) RETURNING id",
        [outDir, now(), runner]);
    return res.rows[0].id;
  }
  // Finals that failed keep the standings they had (none the first time).
  async finishFinals(id, standings, message = '') {
    if (standings) {
      await this.db.run(
          "UPDATE finals SET status = 'done', standings = ?, message = ?, retry_failed = 0, finished_at = ? WHERE id = ?",
          [JSON.stringify(standings), message, now(), id]);
    } else {
      await this.db.run(
          "UPDATE finals SET status = 'failed', message = ?, retry_failed = 0, finished_at = ? WHERE id = ?",
          [message, now(), id]);
    }
  }
  // Finished finals (done or failed) run again for their failed matches:
  // true for the one request that switched them back to running.
  async rerunFinals(id, runner = null) {
    const r = await this.db.run(
        "UPDATE finals SET status = 'running', retry_failed = 1, message = '', finished_at = NULL, runner = ? WHERE id = ? AND status IN ('done', 'failed')",
        [runner, id]);
    return r.changes === 1;
  }
  async latestFinals() {
    return this.db.get('SELECT * FROM finals ORDER BY id DESC LIMIT 1');
  }
  async challengesToday(teamId) {
    const since = new Date(Date.now() - 86400e3).toISOString();
    const row = await this.db.get(
        "SELECT COUNT(*) AS n FROM matches WHERE kind = 'challenge' AND requested_by = ? AND created_at > ? AND status <> 'cancelled'",
        [teamId, since]);
    return row.n;
  }
}

module.exports = {
  Store,
  PHASES,
  sha256
};
