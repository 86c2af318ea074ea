// The arena's store, the same suite on SQLite and on a throw-away
// PostgreSQL 15 cluster: migrations, credentials, the claim-and-record rule
// of matches (one result per match, stale attempts refused, running ones
// played again after a restart), ratings online and recomputed, filters.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {scratch, ARENA} = require('./support.js');

const {Store} = require(path.join(ARENA, 'lib', 'store.js'));
const {migrate, MIGRATIONS} = require(path.join(ARENA, 'lib', 'migrations.js'));
const {startCluster, postgresUnavailable} = require('./pg_cluster.js');
const {AttemptLimit} = require(path.join(ARENA, 'lib', 'auth.js'));

const OK = (winner) => ({status: 'ok', winner, win_condition: 'core_destroyed', turns: 100});

// Two teams with active submissions on one map, ready for matches.
async function league(store, names = ['red', 'blue']) {
  const map = await store.addMap('m1', '/maps/m1.map26', {width: 2, height: 1, rows: [[0, 0]], cores: []});
  const teams = [];
  for (const name of names) {
    const id = await store.addTeam(name);
    const sub = await store.addSubmission(id, `hash-${name}`, 'main.py', `/subs/${name}`);
    assert.equal((await store.claimValidation()).id, sub);
    assert.equal(await store.finishValidation(sub, true, '', 0), true);
    teams.push({id, sub});
  }
  return {map, teams};
}

function pairing(kind, x, y, map, seed = 7) {
  return [
    {kind, team_a: x.id, team_b: y.id, sub_a: x.sub, sub_b: y.sub, map_id: map, seed},
    {kind, team_a: y.id, team_b: x.id, sub_a: y.sub, sub_b: x.sub, map_id: map, seed},
  ];
}

// Every migration's text, as a live arena ran it: an arena already past a
// version never runs it again, so an edit would reach new databases only.
// A new migration adds its line (the failure prints it).
const MIGRATION_TEXTS = {
  1: '7b59b08880cf4e7f',
  2: '608ce94ad0aa1506',
  3: '1916453059c638fb',
  4: '8289f82eba9d00a0',
  5: '64b5cd56b1579e50',
  6: '7222119195e94788',
  7: '5fffc417f46edd6f',
  8: '11adbe8d8d750c38',
};
test('migrations are numbered in order and none applied is edited', () => {
  const texts = Object.fromEntries(
      MIGRATIONS.map((m) => [m.version, crypto.createHash('sha256').update(m.sql).digest('hex').slice(0, 16)]));
  assert.deepEqual(MIGRATIONS.map((m) => m.version), MIGRATIONS.map((m, i) => i + 1), 'versions 1, 2, 3, ...');
  assert.deepEqual(texts, MIGRATION_TEXTS, 'a migration applied is never edited: append one instead');
});

// another(store): a second connection to the same database, as a second server has.
function suite(kind, open, reopen, another) {
  test(`${kind}: migrations run once and the schema answers`, async () => {
    const store = await open();
    try {
      assert.deepEqual(await migrate(store.db), [], 'a second migration run applies nothing');
      const rows = await store.db.all('SELECT version FROM schema_migrations ORDER BY version');
      assert.deepEqual(rows.map((r) => r.version), MIGRATIONS.map((m) => m.version));
    } finally {
      await store.close();
    }
  });

  test(`${kind}: tokens, sessions, invites and the admin link`, async () => {
    const store = await open();
    try {
      const id = await store.addTeam('gamma');
      await assert.rejects(store.addTeam('gamma'), /exists/);
      await assert.rejects(store.addTeam('../x'), /team name/);
      const t1 = await store.newToken(id, 'ci');
      const t2 = await store.newToken(id, 'laptop');
      assert.equal((await store.teamByToken(t1.secret)).id, id);
      const stored = await store.db.all('SELECT token_hash FROM tokens');
      assert.ok(
          stored.every((r) => r.token_hash !== t1.secret && r.token_hash !== t2.secret), 'tokens are stored hashed');
      assert.equal(await store.revokeToken(id, t1.id), true);
      assert.equal(await store.teamByToken(t1.secret), undefined, 'a revoked token signs nobody in');
      assert.equal((await store.teamByToken(t2.secret)).id, id);
      await store.revokeAllTokens(id);
      assert.equal(await store.teamByToken(t2.secret), undefined);

      const invite = await store.newInvite(id);
      assert.equal((await store.teamByInvite(invite)).id, id);
      await store.setPassword(id, 'scrypt$hash');
      assert.equal(await store.teamByInvite(invite), null, 'an invite link works once');

      const s = await store.newSession(id);
      assert.equal((await store.session(s.secret)).id, id);
      assert.equal((await store.session(s.secret)).csrf, s.csrf);
      await store.endSession(s.secret);
      assert.equal(await store.session(s.secret), null);

      await store.adminTeam();
      const link = await store.newAdminLink();
      assert.equal(await store.useAdminLink('wrong'), null);
      assert.equal((await store.useAdminLink(link)).is_admin, 1);
      assert.equal(await store.useAdminLink(link), null, 'the admin link works once');
    } finally {
      await store.close();
    }
  });

  test(
      `${kind}: members sign in on their own; sessions, tokens and submissions record who; announcements`, async () => {
        const store = await open();
        try {
          const team = await store.addTeam('owls');
          const other = await store.addTeam('larks');
          const ann = await store.addMember(team, 'ann', 'owls');
          await assert.rejects(store.addMember(other, 'ann', 'the admin'), /the name ann is taken/);
          await assert.rejects(
              store.addMember(other, 'owls', 'the admin'), /the name owls is taken/, 'nor a team name');
          await assert.rejects(store.addMember(other, '../x', 'the admin'), /member name/);
          await assert.rejects(store.addTeam('ann'), /a member is named ann/, 'nor a team by a member\'s name');
          const bob = await store.addMember(team, 'bob', 'the admin');
          const invite = await store.newMemberInvite(ann);
          assert.equal(await store.teamByInvite(invite), null, "a member's invite is not the team's");
          assert.deepEqual(
              [(await store.memberByInvite(invite)).id, (await store.memberByInvite(invite)).team_name], [ann, 'owls']);
          await store.setMemberPassword(ann, 'scrypt$ann');
          assert.equal(await store.memberByInvite(invite), null, 'a member invite works once');
          assert.equal((await store.memberByName('ann')).password_hash, 'scrypt$ann');
          assert.deepEqual(
              (await store.members(team)).map((m) => [m.name, m.invited_by, m.joined]),
              [['ann', 'owls', true], ['bob', 'the admin', false]]);
          assert.deepEqual(await store.members(other), []);

          const s = await store.newSession(team, 1, ann);
          const seen = await store.session(s.secret);
          assert.deepEqual([seen.id, seen.member_id, seen.member_name], [team, ann, 'ann']);
          const own = await store.session((await store.newSession(team)).secret);
          assert.deepEqual([own.member_id, own.member_name], [null, null], "the team's own sign-in");
          const tok = await store.newToken(team, 'ci', bob);
          assert.deepEqual(
              [(await store.teamByToken(tok.secret)).member_name, (await store.tokens(team))[0].member_name],
              ['bob', 'bob']);
          const sub = await store.addSubmission(team, 'h', 'main.py', '/subs/x', ann);
          assert.equal((await store.submission(sub)).member_name, 'ann');
          assert.equal((await store.submissions(team))[0].member_name, 'ann');

          const first = await store.addAnnouncement('Schedule', 'Finals on Friday');
          const second = await store.addAnnouncement('Rules', 'No reading files');
          assert.deepEqual((await store.announcements()).map((a) => a.id), [second, first], 'newest first');
          assert.equal(await store.deleteAnnouncement(first), true);
          assert.equal(await store.deleteAnnouncement(first), false);
          assert.deepEqual((await store.announcements()).map((a) => a.title), ['Rules']);
        } finally {
          await store.close();
        }
      });

  test(
      `${kind}: sign-in attempts are limited per name and address, per address much higher, across a restart`,
      async () => {
        let store = await open();
        try {
          const limit = new AttemptLimit({store, max: 3, addressMax: 10, windowMs: 1000});
          for (let i = 0; i < 3; i++) {
            assert.equal(await limit.blocked('x', '10.0.0.1', 100), false);
            await limit.fail('x', '10.0.0.1', 100);
          }
          assert.equal(await limit.blocked('x', '10.0.0.1', 200), true);
          // One shared address (behind NAT): the other teams there still sign in; the name from elsewhere too.
          assert.equal(await limit.blocked('other', '10.0.0.1', 200), false, 'other names at the same address');
          assert.equal(await limit.blocked('x', '10.0.0.2', 200), false, 'the same name from another address');
          for (let i = 0; i < 7; i++) await limit.fail(`guess${i}`, '10.0.0.1', 150);
          assert.equal(await limit.blocked('other', '10.0.0.1', 200), true, 'many failures block the address');
          assert.equal(await limit.blocked('x', '10.0.0.1', 1200), false, 'the window passes');
          const stored = await store.db.all('SELECT key_hash FROM signin_failures');
          assert.ok(stored.every((r) => /^[0-9a-f]{64}$/.test(r.key_hash)), 'keys are kept as hashes');

          // The counts are in the database: a new server process sees them.
          store = await reopen(store);
          const after = new AttemptLimit({store, max: 3, addressMax: 10, windowMs: 1000});
          assert.equal(await after.blocked('x', '10.0.0.1', 200), true, 'still blocked after a restart');
          // A failure prunes what left the window; a success clears its name at its address only.
          const rows = async () => (await store.db.get('SELECT COUNT(*) AS n FROM signin_failures')).n;
          assert.equal(await rows(), 20);
          await after.fail('y', '10.0.0.3', 5000);
          assert.equal(await rows(), 2, 'the failures from before the window are gone');
          await after.fail('y', '10.0.0.3', 5100);
          assert.equal(await after.blocked('y', '10.0.0.3', 5200), false);
          await after.fail('y', '10.0.0.3', 5150);
          assert.equal(await after.blocked('y', '10.0.0.3', 5200), true);
          await after.clear('y', '10.0.0.3');
          assert.deepEqual(
              [await after.blocked('y', '10.0.0.3', 5200), await rows()], [false, 3], 'the address keeps its count');
          // And the table holds at most `cap` rows, the newest.
          const capped = new AttemptLimit({store, max: 1000, addressMax: 1000, windowMs: 1e9, cap: 10});
          for (let i = 0; i < 20; i++) await capped.fail(`spray${i}`, `10.1.0.${i}`, 6000 + i);
          assert.equal(await rows(), 10);
          assert.deepEqual(
              await store.signinFailures(['ip:10.1.0.19', 'ip:10.1.0.0'], '1970-01-01T00:00:00.000Z'), [1, 0]);
        } finally {
          await store.close();
        }
      });

  test(`${kind}: a match is claimed once, recorded once, and played again after a stop`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y]} = await league(store);
      const [m1, m2] = await store.addMatches(pairing('ranked', x, y, map));
      const c1 = await store.claimMatch();
      const c2 = await store.claimMatch();
      assert.deepEqual([c1.id, c2.id], [m1, m2]);
      assert.equal(await store.claimMatch(), null, 'nothing is claimed twice');
      // The server stops with both running: both are played again, as new attempts.
      assert.equal(await store.requeueRunning(), 2);
      const again = await store.claimMatch();
      assert.equal(again.id, m1);
      assert.equal(again.attempt, c1.attempt + 1);
      assert.equal(await store.recordMatch(m1, c1.attempt, OK('A'), 'r'), false, 'the stale attempt is not recorded');
      assert.equal(await store.recordMatch(m1, again.attempt, OK('A'), 'r'), true);
      assert.equal(await store.recordMatch(m1, again.attempt, OK('A'), 'r'), false, 'a result is recorded once');
      const red = await store.team(x.id);
      assert.deepEqual([red.games, red.wins, red.losses], [1, 1, 0]);
      assert.equal((await store.db.all('SELECT * FROM rating_events WHERE match_id = ?', [m1])).length, 2);
      // A failed match is not counted, keeps its log, and can be played again.
      const c3 = await store.claimMatch();
      assert.equal(await store.recordMatch(c3.id, c3.attempt, {status: 'crashed', stderr_tail: 'Killed'}, null), true);
      const failed = await store.match(c3.id);
      assert.deepEqual([failed.status, failed.rated, failed.log], ['failed', 0, 'Killed']);
      assert.equal((await store.team(x.id)).games, 1);
      assert.equal(await store.rerun(c3.id), true);
      assert.equal((await store.claimMatch()).id, c3.id);
    } finally {
      await store.close();
    }
  });

  test(`${kind}: matches on Slurm stay running over a restart; a lost task is retried, then fails`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y]} = await league(store);
      const [m1, m2] = await store.addMatches(pairing('ranked', x, y, map));
      const c1 = await store.claimMatch();
      const c2 = await store.claimMatch();
      assert.equal(await store.setSlurmBatch(m1, c1.attempt, '/data/slurm/batch-1'), true);
      assert.equal(await store.setSlurmTask(m1, c1.attempt, '17_0'), true);
      assert.equal(await store.setSlurmTask(m1, c1.attempt + 1, '17_9'), false, 'only for the attempt that claimed it');
      // A restart of the Slurm executor keeps m1 running for its task; m2 was never handed to Slurm.
      assert.equal(await store.requeueRunning({keepSlurm: true}), 1);
      assert.deepEqual((await store.slurmRunning()).map((m) => [m.id, m.slurm_job]), [[m1, '17_0']]);
      assert.equal((await store.match(m2)).status, 'queued');
      assert.equal(await store.slurmTaskLost(m1, c1.attempt + 1, 3), null, 'a stale attempt changes nothing');
      // Its task is lost twice: queued again each time, as a new attempt without the old task.
      let attempt = c1.attempt;
      for (const tries of [1, 2]) {
        assert.equal(await store.slurmTaskLost(m1, attempt, 3), 'retry');
        const m = await store.match(m1);
        assert.deepEqual([m.status, m.tries, m.slurm_job, m.slurm_dir], ['queued', tries, null, null]);
        const again = await store.claimMatch();
        assert.equal(again.id, m1);
        attempt = again.attempt;
        await store.setSlurmBatch(m1, attempt, `/data/slurm/batch-${tries + 1}`);
        await store.setSlurmTask(m1, attempt, `${18 + tries}_0`);
      }
      assert.equal(await store.slurmTaskLost(m1, attempt, 3), 'failed');
      const failed = await store.match(m1);
      assert.deepEqual(
          [failed.status, failed.tries, failed.rated, failed.win_condition, failed.reason],
          ['failed', 3, 0, 'lost', 'its Slurm task ended without a result 3 times (the last: 20_0)']);
      assert.equal(await store.recordMatch(m1, attempt, OK('A'), 'r'), false, 'a late result is not recorded');
      assert.equal((await store.team(x.id)).games, 0);
      // The admin plays it again: its tries start afresh; a plain restart plays it again too.
      assert.equal(await store.rerun(m1), true);
      assert.deepEqual([(await store.match(m1)).tries, (await store.match(m1)).reason], [0, null]);
      const last = await store.claimMatch();
      await store.setSlurmBatch(m1, last.attempt, '/data/slurm/batch-4');
      const other = await store.claimMatch();
      assert.deepEqual([last.id, other.id, other.attempt], [m1, m2, c2.attempt + 1]);
      assert.equal(await store.requeueAttempt(m2, c2.attempt), false, 'a stale attempt is not queued');
      assert.equal(await store.requeueRunning(), 2, 'without keepSlurm every running match is played again');
    } finally {
      await store.close();
    }
  });

  test(`${kind}: matches of a submission that may no longer play are cancelled with their reason`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y, z]} = await league(store, ['red', 'blue', 'green']);
      const status = async (id) => {
        const m = await store.match(id);
        return [m.status, m.reason];
      };
      const ranked = await store.addMatches(pairing('ranked', x, y, map));
      const challenge = await store.addMatches(pairing('challenge', x, z, map));
      // z owes placements; the first match of its pairing carries the debt.
      await store.db.run('UPDATE submissions SET placement_left = 2 WHERE id = ?', [z.sub]);
      const placementList = pairing('placement', z, y, map);
      placementList[0].placement_of = z.sub;
      const placement = await store.addMatches(placementList);
      const oldChallenge = await store.addMatches(pairing('challenge', y, z, map));
      assert.equal((await store.submission(z.sub)).placement_left, 1);

      // The admin disables red's bot: its ranked and challenge matches go.
      assert.deepEqual(await store.disableSubmission(x.sub), {active: null});
      for (const id of [...ranked, ...challenge]) {
        const [st, reason] = await status(id);
        assert.equal(st, 'cancelled', `match ${id}`);
        assert.equal(reason, `red's submission #${x.sub} was disabled by the admin`);
      }
      // Blue makes a new bot active: its rated matches of the old one go, the
      // placement owed to green is owed again; a challenge names its bots and stays.
      const fresh = await store.addSubmission(y.id, 'hash-blue-2', 'main.py', '/subs/blue2');
      await store.claimValidation();
      await store.finishValidation(fresh, true, '', 0);
      for (const id of placement)
        assert.deepEqual(await status(id), ['cancelled', `blue's submission #${y.sub} is no longer its active bot`]);
      assert.equal((await store.submission(z.sub)).placement_left, 2, 'the cancelled placement is owed again');
      assert.deepEqual(await status(oldChallenge[0]), ['queued', null]);

      // A state change that raced with scheduling (no cancellation ran): the
      // claim checks the submissions again in its own statement.
      const late = await store.addMatches(pairing('ranked', {id: y.id, sub: fresh}, z, map));
      await store.db.run('UPDATE submissions SET disabled = 1 WHERE id = ?', [fresh]);
      const claimed = [];
      for (let c; (c = await store.claimMatch());) claimed.push(c.id);
      assert.deepEqual(claimed, oldChallenge, 'only the challenge of two enabled bots is played');
      for (const id of late)
        assert.deepEqual(await status(id), ['cancelled', `blue's submission #${fresh} was disabled by the admin`]);

      // Cancelled matches are listed with their reason, count for nobody and cost no challenge.
      const listed = await store.matchList({status: 'cancelled'});
      assert.deepEqual(listed.map((m) => m.id).sort((a, b) => a - b), [...ranked, ...challenge, ...placement, ...late]);
      assert.ok(listed.every((m) => /^(red|blue)'s submission #\d+ /.test(m.reason)));
      assert.equal((await store.queueCounts()).cancelled, 8);
      for (const t of [x, y, z]) assert.equal((await store.team(t.id)).games, 0);
      await store.db.run('UPDATE matches SET requested_by = ?', [x.id]);
      assert.equal(await store.challengesToday(x.id), 2, 'the two played challenges only');
    } finally {
      await store.close();
    }
  });

  test(
      `${kind}: two servers on one database claim each match once; a server that is gone hands its work over`,
      async () => {
        const one = await open();
        const two = await another(one);
        try {
          const {map, teams: [x, y]} = await league(one);
          const ids = [];
          for (let seed = 1; seed <= 15; seed++)
            ids.push(...(await one.addMatches(pairing('ranked', x, y, map, seed))));
          await one.registerServer('s1', 'host-a', 1);
          await two.registerServer('s2', 'host-b', 2);
          // Both claim as fast as they can, at once.
          const claims = {s1: [], s2: []};
          const drain = async (store, me) => {
            for (let c; (c = await store.claimMatch(me));) claims[me].push(c);
          };
          await Promise.all([drain(one, 's1'), drain(two, 's2'), drain(one, 's1'), drain(two, 's2')]);
          const all = [...claims.s1, ...claims.s2].map((c) => c.id).sort((a, b) => a - b);
          assert.deepEqual(all, ids, 'every match claimed, none twice');
          assert.ok(claims.s1.every((c) => c.runner === 's1') && claims.s2.every((c) => c.runner === 's2'));
          const sub = await one.addSubmission(x.id, 'hash-x-2', 'main.py', '/subs/x2');
          assert.equal((await two.claimValidation('s2')).id, sub);

          // s2 is gone (not seen since): s1 takes its matches and validation back to the queue, once.
          const later = new Date(Date.now() + 60e3).toISOString();
          const none = await one.reclaimOrphans('s1', {deadBefore: new Date(Date.now() - 60e3).toISOString()});
          assert.deepEqual([none.matches, none.validations, none.dead], [0, 0, []], 'a live server keeps its work');
          assert.deepEqual(
              (await one.orphanedMatches('s1', {deadBefore: later})).map((m) => m.id),
              claims.s2.map((c) => c.id).sort((a, b) => a - b), "s2's running matches, before they are queued");
          const got = await one.reclaimOrphans('s1', {deadBefore: later});
          assert.deepEqual([got.matches, got.validations, got.dead], [claims.s2.length, 1, ['s2']]);
          assert.deepEqual((await one.reclaimOrphans('s1', {deadBefore: later})).matches, 0, 'handed over once');
          assert.deepEqual((await one.servers()).map((s) => s.id), ['s1']);
          assert.equal((await one.submission(sub)).status, 'pending');
          // s2's attempts are stale: their results are refused; s1 plays them again.
          if (claims.s2.length) {
            const lost = claims.s2[0];
            const again = await one.claimMatch('s1');
            assert.equal(again.id, lost.id);
            assert.equal(await two.recordMatch(lost.id, lost.attempt, OK('A'), 'r'), false);
            assert.equal(await one.recordMatch(again.id, again.attempt, OK('A'), 'r'), true);
          }
          assert.equal(await two.heartbeat('s2'), false, 's2 is told it was taken for gone');
          // One that stops cleanly hands its work back at once; one of this machine whose process is gone too.
          await one.leaveServer('s1');
          assert.equal((await one.queueCounts()).running || 0, 0);
          await two.registerServer('s3', 'host-b', 3);
          const c = await two.claimMatch('s3');
          const byPid = await one.reclaimOrphans('s4', {deadBefore: '1970-01-01', isDead: (srv) => srv.pid === 3});
          assert.deepEqual([byPid.matches, byPid.dead], [1, ['s3']]);
          assert.equal((await one.match(c.id)).status, 'queued');
        } finally {
          await two.close();
          await one.close();
        }
      });

  test(`${kind}: results recorded at once by two servers rate one after the other`, async () => {
    const one = await open();
    const two = await another(one);
    try {
      const {map, teams} = await league(one, ['t1', 't2', 't3']);
      const [x, y, z] = teams;
      for (let seed = 1; seed <= 10; seed++) {
        await one.addMatches(pairing('ranked', x, y, map, seed));
        await one.addMatches(pairing('ranked', y, z, map, seed));
      }
      const claimed = [];
      for (let c; (c = await one.claimMatch('s1'));) claimed.push(c);
      // Every result at once, half through each connection.
      await Promise.all(
          claimed.map((c, i) => (i % 2 ? two : one).recordMatch(c.id, c.attempt, OK(['A', 'B', 'draw'][i % 3]), 'r')));
      const again = await one.recomputeRatings();
      for (const t of await one.teams()) {
        assert.ok(
            Math.abs(again.get(t.id).rating - t.rating) < 1e-6,
            `${t.name}: ${t.rating} online, ${again.get(t.id).rating} again`);
        assert.equal(t.games, t.name === 't2' ? 40 : 20);
      }
    } finally {
      await two.close();
      await one.close();
    }
  });

  test(
      `${kind}: a team whose active bot is disabled falls back to its newest valid one, or is off the ladder`,
      async () => {
        const store = await open();
        try {
          const {teams: [x, y]} = await league(store);
          const subs = [x.sub];
          for (const n of [2, 3]) {
            const id = await store.addSubmission(x.id, `hash-red-${n}`, 'main.py', `/subs/red${n}`);
            await store.claimValidation();
            await store.finishValidation(id, n === 2, n === 2 ? '' : 'refused', 0);
            subs.push(id);
          }
          const [oldest, newer, refused] = subs;
          assert.equal((await store.activeSubmission(x.id)).id, newer);
          assert.deepEqual(
              await store.disableSubmission(newer), {active: oldest}, 'the newest valid one left (not the invalid)');
          assert.equal((await store.activeSubmission(x.id)).id, oldest);
          assert.equal(
              (await store.submission(newer)).message,
              `disabled by the admin; your active bot is submission #${oldest} again`);
          const board = new Map((await store.leaderboard()).map((r) => [r.id, r.active_submission]));
          assert.deepEqual(
              [board.get(x.id), board.get(y.id)], [oldest, y.sub], 'still on the ladder with its older bot');
          assert.deepEqual(await store.disableSubmission(oldest), {active: null});
          assert.match((await store.submission(oldest)).message, /your team has no other valid submission/);
          assert.equal(await store.activeSubmission(x.id), undefined);
          assert.deepEqual(
              (await store.leaderboard()).map((r) => r.id), [y.id], 'a team without a bot is not on the leaderboard');
          const listed = (await store.teams()).map((t) => [t.id, t.active_submission]);
          assert.deepEqual(listed, [[x.id, null], [y.id, y.sub]]);
          assert.deepEqual(await store.disableSubmission(refused), {active: null});
          assert.equal(await store.disableSubmission(9999), null);
        } finally {
          await store.close();
        }
      });

  test(`${kind}: a match records what reproduces it, with its map's and submissions' hashes`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y]} = await league(store);
      await store.hashMaps((file) => `hash-of-${file}`);
      assert.equal((await store.map(map)).hash, 'hash-of-/maps/m1.map26', 'a map recorded without its hash gets it');
      const hashed = await store.addMap('m2', '/maps/m2.map26', {width: 1, height: 1, rows: [[0]], cores: []}, 'ab12');
      await store.hashMaps(() => 'never');
      assert.equal((await store.map(hashed)).hash, 'ab12');
      const [id] = await store.addMatches(pairing('ranked', x, y, map));
      const c = await store.claimMatch('s1');
      await store.recordMatch(
          c.id, c.attempt, OK('A'), 'matches/1/attempt1/replay.replay26',
          {engine: 'f00d+modified', turnTimeoutMs: 200, replaySha256: 'cafe'});
      const m = await store.match(id);
      assert.deepEqual(
          [m.engine, m.turn_timeout_ms, m.replay_sha256, m.map_hash, m.sub_a_hash, m.sub_b_hash],
          ['f00d+modified', 200, 'cafe', 'hash-of-/maps/m1.map26', 'hash-red', 'hash-blue']);
    } finally {
      await store.close();
    }
  });

  test(`${kind}: leaving the open phase cancels rated matches not started and rates nothing`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y]} = await league(store);
      const running = await store.addMatches(pairing('ranked', x, y, map, 1));
      const before = (await store.claimMatch()).id;
      assert.equal(before, running[0]);
      const ranked = [running[1], ...(await store.addMatches(pairing('ranked', x, y, map, 2)))];
      await store.db.run('UPDATE submissions SET placement_left = 1 WHERE id = ?', [x.sub]);
      const list = pairing('placement', x, y, map, 3);
      list[0].placement_of = x.sub;
      const placement = await store.addMatches(list);
      const challenge = await store.addMatches(pairing('challenge', x, y, map, 4));

      assert.equal(await store.setPhase('frozen'), ranked.length + placement.length);
      for (const id of [...ranked, ...placement]) {
        const m = await store.match(id);
        assert.deepEqual([m.status, m.reason], ['cancelled', 'the ladder was frozen for the finals before it started']);
      }
      assert.equal((await store.submission(x.sub)).placement_left, 1, 'the placement is owed again');
      // Only challenges start outside open, even ranked matches queued afterwards.
      const late = await store.addMatches(pairing('ranked', x, y, map, 5));
      const claimed = [];
      for (let c; (c = await store.claimMatch());) claimed.push(c.id);
      assert.deepEqual(claimed, challenge);
      for (const id of late) assert.equal((await store.match(id)).status, 'queued');

      // A rated match that ends after the freeze changes no rating.
      const ratingsBefore = (await store.leaderboard()).map((r) => [r.id, r.rating, r.rd]);
      assert.equal(await store.recordMatch(before, 1, OK('A'), 'r.replay26'), true);
      const done = await store.match(before);
      assert.deepEqual(
          [done.status, done.rated, done.reason], ['done', 0, 'it ended after the ladder closed: not rated']);
      await store.setPhase('after');
      for (const id of late) assert.equal((await store.match(id)).status, 'cancelled');
      // In after, a new active submission leaves the published ranking as it is.
      const fresh = await store.addSubmission(y.id, 'hash-blue-2', 'main.py', '/subs/blue2');
      await store.claimValidation();
      assert.equal(await store.finishValidation(fresh, true, '', 0), true);
      assert.equal((await store.activeSubmission(y.id)).id, fresh);
      assert.deepEqual((await store.leaderboard()).map((r) => [r.id, r.rating, r.rd]), ratingsBefore);
      // Open again: the ladder plays and rates as before.
      await store.setPhase('open');
      const again = await store.addMatches(pairing('ranked', x, {id: y.id, sub: fresh}, map, 6));
      const c = await store.claimMatch();
      assert.equal(c.id, again[0]);
      await store.recordMatch(c.id, c.attempt, OK('A'), 'r.replay26');
      assert.equal((await store.match(c.id)).rated, 1);
    } finally {
      await store.close();
    }
  });

  test(`${kind}: ratings recomputed from the match table equal the online ones`, async () => {
    const store = await open();
    try {
      const {map, teams} = await league(store, ['t1', 't2', 't3']);
      const results = ['A', 'B', 'draw', 'A', 'A', 'B'];
      let i = 0;
      for (const [x, y] of [[0, 1], [1, 2], [0, 2]]) {
        for (const id of await store.addMatches(pairing('ranked', teams[x], teams[y], map, 10 + i))) {
          const c = await store.claimMatch();
          assert.equal(c.id, id);
          await store.recordMatch(c.id, c.attempt, OK(results[i++]), 'r');
        }
        if (x === 0 && y === 1) {
          // A new submission in the middle: rating kept, uncertainty raised again.
          const before = await store.team(teams[0].id);
          const sub = await store.addSubmission(teams[0].id, 'hash-new', 'main.py', '/subs/new');
          await store.claimValidation();
          await store.finishValidation(sub, true, '', 3);
          const after = await store.team(teams[0].id);
          assert.equal(after.rating, before.rating);
          assert.ok(after.rd >= 200 && after.rd >= before.rd);
          assert.equal((await store.activeSubmission(teams[0].id)).id, sub);
          assert.equal((await store.submission(teams[0].sub)).active, 0, 'the older submission stays, inactive');
          assert.equal(await store.activate(teams[0].id, teams[0].sub), true, 'and can be made active again');
          assert.equal((await store.activeSubmission(teams[0].id)).id, teams[0].sub);
        }
      }
      // A challenge is played but changes no rating.
      const [ch] = await store.addMatches(pairing('challenge', teams[0], teams[1], map).slice(0, 1));
      const c = await store.claimMatch();
      assert.equal(c.id, ch);
      const before = await store.team(teams[0].id);
      await store.recordMatch(c.id, c.attempt, OK('B'), 'r');
      assert.equal((await store.team(teams[0].id)).rating, before.rating);

      const again = await store.recomputeRatings();
      for (const t of teams) {
        const row = await store.team(t.id);
        assert.ok(Math.abs(again.get(t.id).rating - row.rating) < 1e-9, `${row.name} rating`);
        assert.ok(Math.abs(again.get(t.id).rd - row.rd) < 1e-9, `${row.name} uncertainty`);
      }
      const board = await store.leaderboard();
      assert.deepEqual(board.map((r) => r.rank), [1, 2, 3]);
      assert.equal(board.reduce((n, r) => n + r.games, 0), 12);
    } finally {
      await store.close();
    }
  });

  test(`${kind}: the match list filters by team, map and result`, async () => {
    const store = await open();
    try {
      const {map, teams: [x, y, z]} = await league(store, ['p', 'q', 'r']);
      const map2 = await store.addMap('m2', '/maps/m2.map26', {width: 1, height: 1, rows: [[0]], cores: []});
      const plan = [[x, y, map, 'A'], [y, x, map, 'A'], [x, z, map2, 'B'], [z, y, map2, 'draw']];
      for (const [a, b, m, w] of plan) {
        await store.addMatches(pairing('ranked', a, b, m).slice(0, 1));
        const c = await store.claimMatch();
        await store.recordMatch(c.id, c.attempt, OK(w), 'r');
      }
      const ids = async (f) => (await store.matchList(f)).map((m) => m.id).sort();
      const cases = [
        [{}, [1, 2, 3, 4]],
        [{team: x.id}, [1, 2, 3]],
        [{map: map2}, [3, 4]],
        [{team: x.id, result: 'win'}, [1]],
        [{team: x.id, result: 'loss'}, [2, 3]],
        [{result: 'draw'}, [4]],
        [{result: 'B'}, [3]],
        [{team: y.id, map}, [1, 2]],
        [{limit: 2}, [3, 4]],
      ];
      for (const [filter, expected] of cases) assert.deepEqual(await ids(filter), expected, JSON.stringify(filter));
    } finally {
      await store.close();
    }
  });
}

// Opens the same database again, as a restarted server does.
async function reopenSqlite(store) {
  await store.close();
  return Store.open(`sqlite:${store.db.file}`, scratch());
}
suite('SQLite', () => Store.open(null, scratch()), reopenSqlite, (st) => Store.open(`sqlite:${st.db.file}`, scratch()));

const pgSkip = postgresUnavailable();
let cluster = null;
let dbNumber = 0;
test.before(async () => {
  if (!pgSkip) cluster = await startCluster();
});
test.after(async () => {
  if (cluster) await cluster.stop();
});
// One fresh database per test, in the one cluster.
async function openPg() {
  const {Client} = require(path.join(ARENA, 'node_modules', 'pg'));
  const name = `arena_test_${process.pid}_${++dbNumber}`;
  const admin = new Client({connectionString: cluster.url});
  await admin.connect();
  await admin.query(`CREATE DATABASE ${name}`);
  await admin.end();
  const url = new URL(cluster.url);
  url.pathname = `/${name}`;
  const store = await Store.open(url.toString(), scratch());
  store.url = url.toString();
  return store;
}
async function reopenPg(store) {
  await store.close();
  const again = await Store.open(store.url, scratch());
  again.url = store.url;
  return again;
}
if (pgSkip)
  test('PostgreSQL store suite', {skip: pgSkip}, () => {});
else
  suite('PostgreSQL', openPg, reopenPg, (st) => Store.open(st.url, scratch()));

test('SQLite runs in WAL mode', async () => {
  const dir = scratch();
  const store = await Store.open(null, dir);
  try {
    assert.equal(store.db.db.pragma('journal_mode', {simple: true}), 'wal');
    assert.ok(fs.existsSync(path.join(dir, 'arena.db')));
  } finally {
    await store.close();
  }
});
