// Matches and their replays: the list, a match, its replay and log with only
// what the viewer may see of them, and a team's challenge.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {filterReplayLogs} = require('../replay_filter');
const {bothSides} = require('../matchmaking');
const {sideOf, signedIn} = require('../access');
const {HttpError, found, num, sendPage} = require('../http');
const {CHALLENGE_QUOTA, listFilters, matchView} = require('../answers');
const {matchesPage, matchPage} = require('../html/matches');

async function matchRoutes(app, {store, runner, dataDir, linkBase}) {
  app.get('/api/v1/matches', async (req) => ({matches: await store.matchList(listFilters(req.query))}));
  app.get('/api/v1/matches/:id', async (req) => matchView(found(await store.match(num(req.params.id))), req.viewer));
  app.get('/api/v1/matches/:id/replay', async (req, reply) => {
    const m = found(await store.match(num(req.params.id)));
    if (!m.replay) throw new HttpError(404, 'this match has no replay');
    const bytes = fs.readFileSync(path.join(dataDir, m.replay));
    const side = sideOf(req.viewer, m);
    const body = side === 'all' ? bytes : filterReplayLogs(bytes, side, {indicators: true});
    return reply.type('application/octet-stream')
        .header('Cache-Control', 'private, no-store')
        .header('Content-Disposition', `attachment; filename="match-${m.id}.replay26"`)
        .send(body);
  });
  app.get('/api/v1/matches/:id/log', async (req, reply) => {
    const m = found(await store.match(num(req.params.id)));
    const side = sideOf(req.viewer, m);
    if (side === null)
      throw new HttpError(req.viewer.team ? 404 : 401, req.viewer.team ? 'not found' : 'sign in first');
    // The sidecar next to the replay (`<replay>.log.json`), when the match
    // wrote one, in its own shape with only the entries this viewer may see.
    const sidecar = m.replay ? path.join(dataDir, m.replay + '.log.json') : null;
    let body = [];
    if (sidecar && fs.existsSync(sidecar)) {
      const all = JSON.parse(fs.readFileSync(sidecar, 'utf8'));
      const mine = (e) => side === 'all' || (e && (e.team === side || e.team === (side === 'A' ? 0 : 1)));
      body = Array.isArray(all) ? all.filter(mine) : {...all, entries: (all.entries || []).filter(mine)};
    }
    return reply.header('Cache-Control', 'private, no-store').send(body);
  });
  // Unrated, both sides, on a random map of the pool.
  app.post('/api/v1/challenges', async (req, reply) => {
    const team = signedIn(req);
    if (req.viewer.admin) throw new HttpError(403, 'the admin account has no bot');
    const opponent = found(await store.team(Number(req.body && req.body.opponent)));
    if (opponent.id === team.id || opponent.is_admin) throw new HttpError(422, 'challenge another team');
    const mine = await store.activeSubmission(team.id);
    const theirs = await store.activeSubmission(opponent.id);
    if (!mine || !theirs) throw new HttpError(409, 'both teams need an active bot');
    if ((await store.challengesToday(team.id)) >= 2 * CHALLENGE_QUOTA)
      throw new HttpError(429, `at most ${CHALLENGE_QUOTA} challenges a day`);
    const maps = await store.maps();
    if (!maps.length) throw new HttpError(409, 'the map pool is empty');
    const map = maps[Math.floor(Math.random() * maps.length)];
    const seed = crypto.randomInt(1, 2 ** 31);
    const ids = await store.addMatches(bothSides(
        'challenge', {team_id: team.id, sub_id: mine.id}, {team_id: opponent.id, sub_id: theirs.id}, map.id, seed,
        {requested_by: team.id}));
    runner.tick().catch(() => {});
    return reply.code(201).send({matches: ids});
  });

  app.get('/matches', async (req, reply) => {
    const q = listFilters(req.query);
    const list = await store.matchList(q);
    const teams = await store.teams();
    const maps = await store.maps({all: true});
    return sendPage(reply, 'Matches', req, matchesPage(q, list, teams, maps));
  });
  app.get('/matches/:id', async (req, reply) => {
    const m = found(await store.match(num(req.params.id)));
    return sendPage(reply, `Match #${m.id}`, req, matchPage(m, sideOf(req.viewer, m), linkBase(req)));
  });
}

module.exports = matchRoutes;
