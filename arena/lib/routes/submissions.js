// A team's submissions: the upload, its state, making one active, and its
// files (an archive and a source page) for its team, the admins, and everyone
// once the admin publishes the sources.
'use strict';

const path = require('node:path');
const uploads = require('../uploads');
const {errorFields} = require('../log');
const {memberId, ownerOnly, signedIn} = require('../access');
const {
  SIGNED_IN,
  SIGNED_IN_OR_NOT,
  ref,
  json,
  refused,
  pageAnswers,
  idParam,
  NOT_SIGNED_IN,
  UNAVAILABLE,
  BAD_INPUT,
  REFUSED,
  bytes
} = require('../api_schema');
const {HttpError, found, num, sendPage} = require('../http');
const {sourceFiles, submissionView} = require('../answers');
const {sourcePage} = require('../html/submissions');

async function submissionRoutes(app, {store, runner, dataDir, log}) {
  const ownSubmission = async (req) => {
    const sub = found(await store.submission(num(req.params.id)));
    ownerOnly(req, sub.team_id);
    return sub;
  };
  // Its team's and the admins' own; everyone's once sources are published.
  const readableSubmission = async (req) => {
    const sub = found(await store.submission(num(req.params.id)));
    if ((await store.setting('sources_public', '0')) !== '1') ownerOnly(req, sub.team_id);
    return sub;
  };

  app.get(
      '/api/v1/teams/:id/submissions', {
        schema: {
          summary: 'A team\'s submissions, newest first (the team and admins)',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json(
                'submissions', {type: 'object', properties: {submissions: {type: 'array', items: ref('Submission')}}}),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        const id = num(req.params.id);
        ownerOnly(req, id);
        return {submissions: (await store.submissions(id)).map(submissionView)};
      });
  app.post(
      '/api/v1/submissions', {
        schema: {
          summary:
              'Upload a bot: the body is the file (.zip, .tar.gz or one .py), its name in X-Filename. Validated by the engine in the sandbox',
          tags: ['team'],
          security: SIGNED_IN,
          headers: {type: 'object', properties: {'X-Filename': {type: 'string'}}, required: ['X-Filename']},
          body: {content: {'application/octet-stream': {schema: {type: 'string', format: 'binary'}}}},
          response: {
            201: json('accepted, pending validation', {
              type: 'object',
              properties: {id: {type: 'integer'}, hash: {type: 'string'}, status: {type: 'string', enum: ['pending']}}
            }),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            409: REFUSED,
            413: REFUSED,
            415: REFUSED,
            422: REFUSED,
            503: UNAVAILABLE,
            507: refused('the arena\'s disk is full: the upload is not stored; tell the organisers')
          }
        }
      },
      async (req, reply) => {
        const team = signedIn(req);
        if (req.viewer.admin) throw new HttpError(403, 'the admin account has no bot');
        if ((await store.phase()) === 'frozen')
          throw new HttpError(409, 'the competition is frozen: no new submissions until the finals are over');
        if (!Buffer.isBuffer(req.body)) throw new HttpError(415, 'send the file as application/octet-stream');
        const filename = path.basename(String(req.headers['x-filename'] || ''));
        let unpacked;
        try {
          unpacked = await uploads.unpackSubmission(req.body, filename);
        } catch (err) {
          if (err.name !== 'UploadError') throw err;
          throw new HttpError(req.body.length > uploads.DEFAULT_LIMITS.maxBytes ? 413 : 422, err.message);
        }
        let dir;
        try {
          dir = uploads.storeSubmission(dataDir, unpacked);
        } catch (err) {
          if (err.code !== 'ENOSPC' && err.code !== 'EDQUOT') throw err;
          if (log) log.error('an upload could not be stored', {team: team.id, ...errorFields(err)});
          throw new HttpError(507, "the arena's disk is full: your upload was not stored; tell the organisers");
        }
        const id = await store.addSubmission(team.id, unpacked.hash, filename, dir, memberId(req));
        runner.tick().catch(() => {});
        return reply.code(201).send({id, hash: unpacked.hash, status: 'pending'});
      });
  app.get(
      '/api/v1/submissions/:id', {
        schema: {
          summary: 'A submission\'s status and the engine\'s message (the team and admins)',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('the submission', ref('Submission')),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => submissionView(await ownSubmission(req)));
  app.post(
      '/api/v1/submissions/:id/activate', {
        schema: {
          summary: 'Make an older valid submission the active bot again',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('the submission', ref('Submission')),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            409: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        const sub = await ownSubmission(req);
        if (!(await store.activate(sub.team_id, sub.id)))
          throw new HttpError(409, 'only a valid, enabled submission can be active');
        return submissionView(await store.submission(sub.id));
      });
  // A submission's files, as a .tar.gz with the same content hash.
  app.get(
      '/api/v1/submissions/:id/archive', {
        schema: {
          summary:
              'A submission\'s files as a .tar.gz that unpacks to its content hash: for its team and the admins, for everyone once the admin publishes the sources',
          tags: ['team'],
          security: SIGNED_IN_OR_NOT,
          params: idParam,
          response: {
            200: bytes('the archive', 'application/gzip'),
            403: REFUSED,
            404: refused('not found (or another team\'s)'),
            401: NOT_SIGNED_IN,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        const sub = await readableSubmission(req);
        return reply.type('application/gzip')
            .header('Cache-Control', 'private, no-store')
            .header('Content-Disposition', `attachment; filename="submission-${sub.id}.tar.gz"`)
            .send(await uploads.packSubmission(sub.path));
      });
  app.get(
      '/api/v1/submissions/:id/source', {
        schema: {
          summary: 'A submission\'s files (the team and admins)',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {200: json('files', ref('Files')), 401: REFUSED, 403: REFUSED, 404: REFUSED, 503: UNAVAILABLE}
        }
      },
      async (req, reply) => {
        const sub = await readableSubmission(req);
        reply.header('Cache-Control', 'private, no-store');
        return {id: sub.id, files: sourceFiles(sub.path)};
      });
  app.get(
      '/submissions/:id/source', {
        schema: {
          summary: 'A submission\'s files',
          tags: ['pages'],
          params: idParam,
          response: pageAnswers('the files', [401, 404, 503])
        }
      },
      async (req, reply) => {
        const sub = await readableSubmission(req);
        return sendPage(reply, `Submission #${sub.id}`, req, sourcePage(sourceFiles(sub.path)));
      });
}

module.exports = submissionRoutes;
