// The admin's: the one-time sign-in link, the competition's state and
// controls (pause, phase, finals, published sources), teams and their
// credentials, announcements, failed matches, submissions and maps.
'use strict';

const path = require('node:path');
const {adminOnly} = require('../access');
const {HttpError, found, num, sendPage, setSessionCookie} = require('../http');
const {sourceFiles} = require('../answers');
const {adminPage} = require('../html/admin');

async function adminRoutes(app, {store, runner, linkBase}) {
  app.get('/admin/signin', async (req, reply) => {
    const team = await store.useAdminLink(String(req.query.token || ''));
    if (!team) throw new HttpError(404, 'this admin sign-in link is not valid (used or expired)');
    const s = await store.newSession(team.id);
    setSessionCookie(reply, s.secret);
    return reply.redirect('/admin');
  });
  app.get('/admin', async (req, reply) => {
    adminOnly(req);
    const queue = await store.queueCounts();
    const failed = await store.matchList({status: 'failed', limit: 50});
    const cancelled = await store.matchList({status: 'cancelled', limit: 20});
    const finals = await store.latestFinals();
    const maps = await store.maps({all: true});
    const teams = await store.teams();
    return sendPage(reply, 'Admin', req, adminPage({
                      phase: await store.phase(),
                      paused: await store.paused(),
                      workers: runner.workers,
                      busy: runner.busy,
                      queue,
                      announcements: await store.announcements(),
                      teams,
                      failed,
                      finals,
                      cancelled,
                      maps
                    }));
  });

  app.get('/api/v1/admin/status', async (req) => {
    adminOnly(req);
    return {
      phase: await store.phase(),
      paused: await store.paused(),
      workers: runner.workers,
      busy: runner.busy,
      queue: await store.queueCounts(),
      failed: await store.matchList({status: 'failed', limit: 100}),
      cancelled: await store.matchList({status: 'cancelled', limit: 100})
    };
  });

  // --- the competition
  for (const [name, value] of [['pause', '1'], ['resume', '0']]) {
    app.post(`/api/v1/admin/${name}`, async (req) => {
      adminOnly(req);
      await store.setSetting('paused', value);
      runner.tick().catch(() => {});
      return {paused: value === '1'};
    });
  }
  app.post('/api/v1/admin/phase', async (req) => {
    adminOnly(req);
    try {
      await store.setPhase(String((req.body || {}).phase));
    } catch (err) {
      throw new HttpError(422, err.message);
    }
    if (req.body.phase === 'frozen' && runner.startFinals) runner.startFinals().catch(() => {});
    runner.tick().catch(() => {});
    return {phase: await store.phase()};
  });
  app.post('/api/v1/admin/finals/rerun', async (req) => {
    adminOnly(req);
    const f = await store.latestFinals();
    if (!f) throw new HttpError(409, 'there are no finals to play again');
    if (f.status === 'running' || !(await runner.rerunFinals()))
      throw new HttpError(409, 'the finals are being played; wait until they end');
    return {id: f.id, status: 'running'};
  });
  // After the competition the admin may publish every source (archives and
  // source pages open to all); taken back at any time.
  app.post('/api/v1/admin/sources', async (req) => {
    adminOnly(req);
    const open = !!(req.body && req.body.public);
    if (open && (await store.phase()) !== 'after')
      throw new HttpError(409, 'sources are published after the competition: switch to the phase after first');
    await store.setSetting('sources_public', open ? '1' : '0');
    return {public: open};
  });

  // --- teams and their credentials
  app.post('/api/v1/admin/teams', async (req, reply) => {
    adminOnly(req);
    let id;
    try {
      id = await store.addTeam(String((req.body && req.body.name) || '').trim());
    } catch (err) {
      throw new HttpError(422, err.message);
    }
    const invite = await store.newInvite(id);
    return reply.code(201).send({id, invite_url: `${linkBase(req)}/invite/${invite}`});
  });
  app.post('/api/v1/admin/teams/:id/invite', async (req) => {
    adminOnly(req);
    const team = found(await store.team(num(req.params.id)));
    return {invite_url: `${linkBase(req)}/invite/${await store.newInvite(team.id)}`};
  });
  app.post('/api/v1/admin/teams/:id/token', async (req) => {
    adminOnly(req);
    const team = found(await store.team(num(req.params.id)));
    await store.revokeAllTokens(team.id);
    return {token: (await store.newToken(team.id, 'reset by the admin')).secret};
  });

  // --- announcements: the rules clarifications and schedule every team's page shows.
  app.post('/api/v1/admin/announcements', async (req, reply) => {
    adminOnly(req);
    const title = String((req.body && req.body.title) || '').trim().slice(0, 200);
    const body = String((req.body && req.body.body) || '').trim().slice(0, 20000);
    if (!title || !body) throw new HttpError(422, 'an announcement has a title and a text');
    return reply.code(201).send({id: await store.addAnnouncement(title, body)});
  });
  app.delete('/api/v1/admin/announcements/:id', async (req) => {
    adminOnly(req);
    if (!(await store.deleteAnnouncement(num(req.params.id)))) throw new HttpError(404, 'not found');
    return {ok: true};
  });

  // --- matches, submissions, maps
  app.post('/api/v1/admin/matches/:id/rerun', async (req) => {
    adminOnly(req);
    if (!(await store.rerun(num(req.params.id)))) throw new HttpError(409, 'only a failed match can be played again');
    runner.tick().catch(() => {});
    return {ok: true};
  });
  app.post('/api/v1/admin/submissions/:id/disable', async (req) => {
    adminOnly(req);
    const done = await store.disableSubmission(num(req.params.id));
    if (!done) throw new HttpError(404, 'not found');
    return {ok: true, active_submission: done.active};
  });
  app.get('/api/v1/admin/submissions/:id/source', async (req) => {
    adminOnly(req);
    const sub = found(await store.submission(num(req.params.id)));
    return {id: sub.id, files: sourceFiles(sub.path)};
  });
  app.post('/api/v1/admin/maps', async (req, reply) => {
    adminOnly(req);
    if (!Buffer.isBuffer(req.body)) throw new HttpError(415, 'send the map file as application/octet-stream');
    const name = path.basename(String(req.headers['x-filename'] || ''), '.map26');
    const id = await runner.addMap(name, req.body);
    return reply.code(201).send({id});
  });
  app.post('/api/v1/admin/maps/:id/retire', async (req) => {
    adminOnly(req);
    if (!(await store.setMapActive(num(req.params.id), false))) throw new HttpError(404, 'not found');
    return {ok: true};
  });
}

module.exports = adminRoutes;
