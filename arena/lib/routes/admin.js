// The admin's: the one-time sign-in link, the competition's state and
// controls (pause, phase, finals, published sources), teams and their
// credentials, announcements, failed matches, submissions and maps.
'use strict';

const path = require('node:path');
const {adminOnly} = require('../access');
const {
  SIGNED_IN,
  str,
  int,
  bool,
  nullable,
  obj,
  list,
  ref,
  json,
  refused,
  pageAnswers,
  idParam,
  NOT_SIGNED_IN,
  UNAVAILABLE,
  BAD_INPUT,
  REFUSED
} = require('../api_schema');
const {HttpError, found, num, sendPage, setSessionCookie} = require('../http');
const {sourceFiles} = require('../answers');
const {adminPage} = require('../html/admin');

async function adminRoutes(app, {store, runner, linkBase}) {
  app.get(
      '/admin/signin', {
        schema: {
          summary: 'Sign in as the admin by the one-time link ./velim arena admin-link prints',
          tags: ['pages'],
          querystring: obj({token: str}),
          response: {302: {description: 'signed in: on to the admin page'}, ...pageAnswers(null, [404, 503])}
        }
      },
      async (req, reply) => {
        const team = await store.useAdminLink(String(req.query.token || ''));
        if (!team) throw new HttpError(404, 'this admin sign-in link is not valid (used or expired)');
        const s = await store.newSession(team.id);
        setSessionCookie(reply, s.secret);
        return reply.redirect('/admin');
      });
  app.get(
      '/admin',
      {schema: {summary: 'The admin page', tags: ['pages'], response: pageAnswers('the admin page', [401, 403, 503])}},
      async (req, reply) => {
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

  app.get(
      '/api/v1/admin/status', {
        schema: {
          summary: 'Phase, pause, workers, queue counts, failed matches and cancelled matches (with their reason)',
          tags: ['admin'],
          security: SIGNED_IN,
          response: {
            200: json(
                'the competition\'s state', obj({
                  phase: str,
                  paused: bool,
                  workers: int,
                  busy: int,
                  queue:
                      {type: 'object', description: 'the number of matches in each status', additionalProperties: int},
                  failed: list(ref('Match')),
                  cancelled: list(ref('Match'))
                })),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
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
  for (const [name, value, summary] of [
           ['pause', '1', 'Stop starting matches'], ['resume', '0', 'Start matches again']]) {
    const schema = {
      summary,
      tags: ['admin'],
      security: SIGNED_IN,
      response: {
        200: json('done', obj({paused: bool})),
        401: REFUSED,
        403: REFUSED,
        404: REFUSED,
        422: BAD_INPUT,
        503: UNAVAILABLE
      }
    };
    app.post(`/api/v1/admin/${name}`, {schema}, async (req) => {
      adminOnly(req);
      await store.setSetting('paused', value);
      runner.tick().catch(() => {});
      return {paused: value === '1'};
    });
  }
  app.post(
      '/api/v1/admin/phase', {
        schema: {
          summary: 'Switch the phase: open, frozen (starts the finals), after',
          tags: ['admin'],
          security: SIGNED_IN,
          body: {
            content: {
              'application/json':
                  {schema: {type: 'object', properties: {phase: {type: 'string', enum: ['open', 'frozen', 'after']}}}}
            }
          },
          response: {
            200: json('the phase now', obj({phase: str})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: refused('not a phase (open, frozen, after)'),
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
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
  app.post(
      '/api/v1/admin/finals/rerun', {
        schema: {
          summary:
              'Play the failed matches of the latest finished finals again (those not counted: engine error, timeout, crash, or never recorded); the others stay as recorded, and the finals row is updated in place',
          tags: ['admin'],
          security: SIGNED_IN,
          response: {
            200: json(
                'done',
                {type: 'object', properties: {id: {type: 'integer'}, status: {type: 'string', enum: ['running']}}}),
            401: REFUSED,
            403: REFUSED,
            409: refused('no finished finals (none yet, or they are being played)'),
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        const f = await store.latestFinals();
        if (!f) throw new HttpError(409, 'there are no finals to play again');
        if (f.status === 'running' || !(await runner.rerunFinals()))
          throw new HttpError(409, 'the finals are being played; wait until they end');
        return {id: f.id, status: 'running'};
      });
  // After the competition the admin may publish every source (archives and
  // source pages open to all); taken back at any time.
  app.post(
      '/api/v1/admin/sources', {
        schema: {
          summary:
              'Publishes every submission\'s source and archive to everyone (only in the phase after), or takes them back',
          tags: ['admin'],
          security: SIGNED_IN,
          body: {content: {'application/json': {schema: {type: 'object', properties: {public: {type: 'boolean'}}}}}},
          response: {
            200: json('whether the sources are published now', obj({public: bool})),
            401: NOT_SIGNED_IN,
            403: REFUSED,
            404: REFUSED,
            409: refused('not in the phase after'),
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        const open = !!(req.body && req.body.public);
        if (open && (await store.phase()) !== 'after')
          throw new HttpError(409, 'sources are published after the competition: switch to the phase after first');
        await store.setSetting('sources_public', open ? '1' : '0');
        return {public: open};
      });

  // --- teams and their credentials
  app.post(
      '/api/v1/admin/teams', {
        schema: {
          summary: 'Add a team; answers its invite link',
          tags: ['admin'],
          security: SIGNED_IN,
          body: {
            content: {
              'application/json': {schema: {type: 'object', required: ['name'], properties: {name: {type: 'string'}}}}
            }
          },
          response: {
            201: json('the team, and its invite link', obj({id: int, invite_url: str})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: refused('not a valid team name, or the name is taken'),
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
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
  app.post(
      '/api/v1/admin/teams/:id/invite', {
        schema: {
          summary: 'A fresh invite link for a team (to reset its password)',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('a new invite link (the old one stops working)', obj({invite_url: str})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        const team = found(await store.team(num(req.params.id)));
        return {invite_url: `${linkBase(req)}/invite/${await store.newInvite(team.id)}`};
      });
  app.post(
      '/api/v1/admin/teams/:id/token', {
        schema: {
          summary: 'Revoke a team\'s tokens and make a new one',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('the new token, shown once (every other is revoked)', obj({token: str})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        const team = found(await store.team(num(req.params.id)));
        await store.revokeAllTokens(team.id);
        return {token: (await store.newToken(team.id, 'reset by the admin')).secret};
      });

  // --- announcements: the rules clarifications and schedule every team's page shows.
  app.post(
      '/api/v1/admin/announcements', {
        schema: {
          summary: 'Adds an announcement (shown on every team\'s page)',
          tags: ['admin'],
          security: SIGNED_IN,
          body: {
            content: {
              'application/json': {
                schema: {
                  type: 'object',
                  required: ['title', 'body'],
                  properties: {title: {type: 'string'}, body: {type: 'string'}}
                }
              }
            }
          },
          response: {
            201: json('the announcement', obj({id: int})),
            401: NOT_SIGNED_IN,
            403: REFUSED,
            404: REFUSED,
            422: refused('a title and a text are needed'),
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        adminOnly(req);
        const title = String((req.body && req.body.title) || '').trim().slice(0, 200);
        const body = String((req.body && req.body.body) || '').trim().slice(0, 20000);
        if (!title || !body) throw new HttpError(422, 'an announcement has a title and a text');
        return reply.code(201).send({id: await store.addAnnouncement(title, body)});
      });
  app.delete(
      '/api/v1/admin/announcements/:id', {
        schema: {
          summary: 'Removes an announcement',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('done', ref('Done')),
            401: NOT_SIGNED_IN,
            403: REFUSED,
            404: refused('refused or no such announcement'),
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        if (!(await store.deleteAnnouncement(num(req.params.id)))) throw new HttpError(404, 'not found');
        return {ok: true};
      });

  // --- matches, submissions, maps
  app.post(
      '/api/v1/admin/matches/:id/rerun', {
        schema: {
          summary: 'Play a failed match again',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('done', ref('Done')),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            409: refused('only a failed match can be played again'),
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        if (!(await store.rerun(num(req.params.id))))
          throw new HttpError(409, 'only a failed match can be played again');
        runner.tick().catch(() => {});
        return {ok: true};
      });
  app.post(
      '/api/v1/admin/submissions/:id/disable', {
        schema: {
          summary: 'Disable a submission (it stops playing)',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('done, and the team\'s active submission now', obj({ok: bool, active_submission: nullable(int)})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        const done = await store.disableSubmission(num(req.params.id));
        if (!done) throw new HttpError(404, 'not found');
        return {ok: true, active_submission: done.active};
      });
  app.get(
      '/api/v1/admin/submissions/:id/source', {
        schema: {
          summary: 'Any submission\'s files',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {200: json('the files', ref('Files')), 401: REFUSED, 403: REFUSED, 404: REFUSED, 503: UNAVAILABLE}
        }
      },
      async (req) => {
        adminOnly(req);
        const sub = found(await store.submission(num(req.params.id)));
        return {id: sub.id, files: sourceFiles(sub.path)};
      });
  app.post(
      '/api/v1/admin/maps', {
        schema: {
          summary: 'Add a map file (X-Filename names it); refused unless the map checker accepts it',
          tags: ['admin'],
          security: SIGNED_IN,
          headers: {type: 'object', properties: {'X-Filename': {type: 'string'}}, required: ['X-Filename']},
          body: {content: {'application/octet-stream': {schema: {type: 'string', format: 'binary'}}}},
          response: {
            201: json('the map, added to the pool', obj({id: int})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            415: refused('not sent as application/octet-stream'),
            422: refused('the map checker refused the map, or its name'),
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        adminOnly(req);
        if (!Buffer.isBuffer(req.body)) throw new HttpError(415, 'send the map file as application/octet-stream');
        const name = path.basename(String(req.headers['x-filename'] || ''), '.map26');
        const id = await runner.addMap(name, req.body);
        return reply.code(201).send({id});
      });
  app.post(
      '/api/v1/admin/maps/:id/retire', {
        schema: {
          summary: 'Take a map out of the pool',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('done', ref('Done')),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        adminOnly(req);
        if (!(await store.setMapActive(num(req.params.id), false))) throw new HttpError(404, 'not found');
        return {ok: true};
      });
}

module.exports = adminRoutes;
