// A team's submissions: the upload, its state, making one active, and its
// files (an archive and a source page) for its team, the admins, and everyone
// once the admin publishes the sources.
'use strict';

const path = require('node:path');
const uploads = require('../uploads');
const {errorFields} = require('../log');
const {memberId, ownerOnly, signedIn} = require('../access');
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

  app.get('/api/v1/teams/:id/submissions', async (req) => {
    const id = num(req.params.id);
    ownerOnly(req, id);
    return {submissions: (await store.submissions(id)).map(submissionView)};
  });
  app.post('/api/v1/submissions', async (req, reply) => {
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
  app.get('/api/v1/submissions/:id', async (req) => submissionView(await ownSubmission(req)));
  app.post('/api/v1/submissions/:id/activate', async (req) => {
    const sub = await ownSubmission(req);
    if (!(await store.activate(sub.team_id, sub.id)))
      throw new HttpError(409, 'only a valid, enabled submission can be active');
    return submissionView(await store.submission(sub.id));
  });
  // A submission's files, as a .tar.gz with the same content hash.
  app.get('/api/v1/submissions/:id/archive', async (req, reply) => {
    const sub = await readableSubmission(req);
    return reply.type('application/gzip')
        .header('Cache-Control', 'private, no-store')
        .header('Content-Disposition', `attachment; filename="submission-${sub.id}.tar.gz"`)
        .send(await uploads.packSubmission(sub.path));
  });
  app.get('/api/v1/submissions/:id/source', async (req, reply) => {
    const sub = await readableSubmission(req);
    reply.header('Cache-Control', 'private, no-store');
    return {id: sub.id, files: sourceFiles(sub.path)};
  });
  app.get('/submissions/:id/source', async (req, reply) => {
    const sub = await readableSubmission(req);
    return sendPage(reply, `Submission #${sub.id}`, req, sourcePage(sourceFiles(sub.path)));
  });
}

module.exports = submissionRoutes;
