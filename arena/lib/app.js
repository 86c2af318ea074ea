// The web server: the JSON API (documented in arena/openapi.json) and the
// pages built on it, the viewer of viewer/ served as it is, and who may see
// what. A request is signed in by a session cookie (pages; unsafe methods
// then need the session's CSRF token and a same-origin Origin) or by an API
// token (Authorization: Bearer).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const Fastify = require('fastify');
const {hashPassword, checkPassword, passwordProblem, AttemptLimit, sameSecret} = require('./auth');
const {filterReplayLogs} = require('./replay_filter');
const uploads = require('./uploads');
const pages = require('./pages');
const {jobConfig} = require('./config');
const {withTeamNames} = require('./messages');
const {DatabaseUnavailable} = require('./db');
const {errorFields} = require('./log');
const {esc} = pages;

const COOKIE = 'velim_session';
const CHALLENGE_QUOTA = 10;  // challenge pairings per team per day
const SAFE = new Set(['GET', 'HEAD', 'OPTIONS']);

// The viewer's files, served from the repository as they are: those its
// index.html names (viewer/page_files.js reads them from there), with the
// arena's own copy of the protobufjs bundle, and the replay schema.
function viewerFiles(root, arenaDir) {
  const {pageFiles} = require(path.join(root, 'viewer', 'page_files.js'));
  const files = {};
  for (const {ref, type} of pageFiles(path.join(root, 'viewer'))) {
    const file = ref.startsWith('node_modules/') ? path.join(arenaDir, ref) : path.join(root, 'viewer', ref);
    files[`/viewer/${ref}`] = [file, type];
  }
  files['/src/formats/velim.proto'] = [path.join(root, 'src', 'formats', 'velim.proto'), 'text/plain; charset=utf-8'];
  return files;
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Every limit a team's bot meets, as GET /api/v1/limits and the rules page publish them.
function publishedLimits(config) {
  const u = uploads.DEFAULT_LIMITS;
  return {
    upload_bytes: u.maxBytes,
    unpacked_bytes: u.maxTotalBytes,
    files: u.maxFiles,
    path_bytes: u.maxPathLength,
    depth: u.maxDepth,
    match_timeout_ms: config.matchTimeoutMs,
    turn_timeout_ms: config.turnTimeoutMs,
    validation_timeout_ms: config.validationTimeoutMs,
    challenges_per_day: CHALLENGE_QUOTA,
  };
}

function buildApp({
  store,
  runner,
  dataDir,
  root,
  config = jobConfig(),
  publicUrl = null,
  log = null,
  trustProxy = false,
  logger = false,
  signinLimit = new AttemptLimit({store})
}) {
  const limits = publishedLimits(config);
  // The address in links the server hands out: serve --url (a proxy's), else the request's own.
  const linkBase = (req) => publicUrl || origin(req);
  // A body a little over the upload limit is still read, so that its sender
  // gets the clear refusal instead of a connection cut mid-send.
  const READ_LIMIT = 4 * uploads.DEFAULT_LIMITS.maxBytes;
  const app = Fastify({logger, bodyLimit: READ_LIMIT, trustProxy});
  // Every route, for checking the API against its description.
  app.decorate('routeList', []);
  app.addHook('onRoute', (r) => {
    for (const method of [].concat(r.method))
      if (method !== 'HEAD') app.routeList.push({method, url: r.url});
  });
  app.register(require('@fastify/cookie'));
  app.register(require('@fastify/formbody'));
  app.addContentTypeParser(
      'application/octet-stream', {parseAs: 'buffer', bodyLimit: READ_LIMIT}, (req, body, done) => done(null, body));
  const arenaDir = path.dirname(__dirname);
  const files = viewerFiles(root, arenaDir);
  const openapi = JSON.parse(fs.readFileSync(path.join(arenaDir, 'openapi.json'), 'utf8'));

  app.setErrorHandler((err, req, reply) => {
    // A body over what the server reads at all: the same refusal, with the limit.
    if (err.code === 'FST_ERR_CTP_BODY_TOO_LARGE')
      err = new HttpError(413, `the upload is larger than ${uploads.DEFAULT_LIMITS.maxBytes / (1024 * 1024)} MiB`);
    // A body that cannot be read as what it says it is: refused input, as every other.
    if (!err.status && err.statusCode === 400 && /^FST_ERR_CTP_/.test(String(err.code)))
      err = new HttpError(422, `the request body cannot be read: ${err.message}`);
    const status = err.status || err.statusCode || 500;
    // Every failure of the server's own, one structured line each.
    if (status >= 500 && log)
      log.error('request failed', {method: req.method, url: req.url.split('?')[0], status, ...errorFields(err)});
    else if (status >= 500)
      req.log.error(err);
    const message = status >= 500 && !err.status ? 'internal error' : err.message;
    if (wantsHtml(req))
      return reply.code(status)
          .type('text/html')
          .send(pages.layout(`Error ${status}`, req.viewer || {}, `<p>${esc(message)}</p>`));
    return reply.code(status).send({error: message});
  });

  // Who is asking: { team, admin, via: 'token' | 'session' | null, csrf }.
  // Pages that need no database (the rules, the viewer's files, the API's
  // description and limits) are served while it is away, to the anonymous.
  app.addHook('preHandler', async (req) => {
    req.viewer = {team: null, admin: false, via: null, csrf: ''};
    try {
      await identify(req);
    } catch (err) {
      if (!(err instanceof DatabaseUnavailable && req.routeOptions.config && req.routeOptions.config.noDb)) throw err;
      req.viewer = {team: null, admin: false, via: null, csrf: ''};
    }
  });
  const identify = async (req) => {
    const auth = req.headers.authorization;
    if (auth && auth.startsWith('Bearer ')) {
      const team = await store.teamByToken(auth.slice(7).trim());
      if (!team) throw new HttpError(401, 'the API token is not valid (revoked or mistyped)');
      req.viewer = {team, admin: !!team.is_admin, via: 'token', csrf: '', member: memberOf(team)};
      return;
    }
    const secret = req.cookies[COOKIE];
    if (secret) {
      const s = await store.session(secret);
      if (s) req.viewer = {team: s, admin: !!s.is_admin, via: 'session', csrf: s.csrf, secret, member: memberOf(s)};
    }
    if (!SAFE.has(req.method) && req.viewer.via === 'session') {
      const given = req.headers['x-csrf-token'] || (req.body && req.body._csrf);
      if (!sameSecret(given, req.viewer.csrf) || !sameOrigin(req))
        throw new HttpError(403, 'cross-site request refused');
    }
  };
  const NO_DB = {config: {noDb: true}};
  // The member a session or a token belongs to (null: the team's own sign-in).
  const memberOf = (row) => (row.member_id ? {id: row.member_id, name: row.member_name} : null);
  const memberId = (req) => (req.viewer.member ? req.viewer.member.id : null);
  const whoAmI = (req) => {
    const t = req.viewer.team;
    return {
      team: t ? {id: t.id, name: t.name, admin: !!t.is_admin} : null,
      member: req.viewer.member || null,
    };
  };

  const signedIn = (req) => {
    if (!req.viewer.team) throw new HttpError(401, 'sign in first');
    return req.viewer.team;
  };
  const adminOnly = (req) => {
    signedIn(req);
    if (!req.viewer.admin) throw new HttpError(403, 'for admins only');
  };
  // The team itself or an admin; anyone else is told it does not exist.
  const ownerOnly = (req, teamId) => {
    signedIn(req);
    if (!req.viewer.admin && req.viewer.team.id !== Number(teamId)) throw new HttpError(404, 'not found');
  };
  const num = (v) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 1) throw new HttpError(404, 'not found');
    return n;
  };
  const found = (row) => {
    if (!row) throw new HttpError(404, 'not found');
    return row;
  };
  const page = (reply, title, req, body) =>
      reply.type('text/html; charset=utf-8').send(pages.layout(title, req.viewer, body, {csrf: req.viewer.csrf}));

  // --- static: the viewer
  for (const [url, [file, type]] of Object.entries(files)) {
    app.get(
        url, NO_DB,
        async (req, reply) => reply.type(type).header('Cache-Control', 'no-cache').send(fs.createReadStream(file)));
  }
  app.get('/api/v1/openapi.json', NO_DB, async () => openapi);
  app.get('/api/v1/limits', NO_DB, async () => limits);

  // --- sign-in
  app.post('/api/v1/session', async (req, reply) => {
    if (!sameOrigin(req)) throw new HttpError(403, 'cross-site request refused');
    const {name, password} = req.body || {};
    if (await signinLimit.blocked(String(name), req.ip))
      throw new HttpError(429, 'too many failed sign-in attempts; wait a few minutes');
    // A team's own sign-in, or a member's by the member's name.
    const given = String(name || '');
    const team = await store.teamByName(given);
    const member = team ? null : await store.memberByName(given);
    const hash = team ? team.password_hash : member ? member.password_hash : null;
    if (!hash || !(await checkPassword(String(password || ''), hash))) {
      await signinLimit.fail(String(name), req.ip);
      throw new HttpError(401, 'wrong name or password');
    }
    await signinLimit.clear(String(name), req.ip);
    const teamId = team ? team.id : member.team_id;
    const s = await store.newSession(teamId, undefined, member ? member.id : null);
    setSessionCookie(reply, s.secret);
    const t = team || (await store.team(teamId));
    return {
      team: {id: t.id, name: t.name, admin: !!t.is_admin},
      member: member ? {id: member.id, name: member.name} : null
    };
  });
  app.get('/api/v1/session', async (req) => whoAmI(req));
  app.delete('/api/v1/session', async (req, reply) => {
    if (req.viewer.secret) await store.endSession(req.viewer.secret);
    reply.clearCookie(COOKIE, {path: '/'});
    return {ok: true};
  });
  // A team's invite sets the team's own password; a member's, the member's.
  app.post('/api/v1/invites/:secret', async (req, reply) => {
    if (!sameOrigin(req)) throw new HttpError(403, 'cross-site request refused');
    const team = await store.teamByInvite(req.params.secret);
    const member = team ? null : await store.memberByInvite(req.params.secret);
    if (!team && !member) throw new HttpError(404, 'this invite link is not valid (used or expired)');
    const {password} = req.body || {};
    const problem = passwordProblem(password);
    if (problem) throw new HttpError(422, problem);
    if (team)
      await store.setPassword(team.id, await hashPassword(password));
    else
      await store.setMemberPassword(member.id, await hashPassword(password));
    const teamId = team ? team.id : member.team_id;
    const s = await store.newSession(teamId, undefined, member ? member.id : null);
    setSessionCookie(reply, s.secret);
    return {
      id: teamId,
      team: {id: teamId, name: team ? team.name : member.team_name},
      member: member ? {id: member.id, name: member.name} : null
    };
  });
  // Members: invited by their team (any of its sign-ins) or by the admin.
  const inviteMember = async (req, reply, teamId, invitedBy) => {
    let id;
    try {
      id = await store.addMember(teamId, String((req.body && req.body.name) || '').trim(), invitedBy);
    } catch (err) {
      throw new HttpError(422, err.message);
    }
    return reply.code(201).send({id, invite_url: `${linkBase(req)}/invite/${await store.newMemberInvite(id)}`});
  };
  app.post('/api/v1/members', async (req, reply) => {
    const team = signedIn(req);
    if (req.viewer.admin)
      throw new HttpError(403, 'the admin invites members from the team: POST /api/v1/admin/teams/ID/members');
    return inviteMember(req, reply, team.id, req.viewer.member ? req.viewer.member.name : team.name);
  });
  app.get('/api/v1/teams/:id/members', async (req) => {
    const id = num(req.params.id);
    ownerOnly(req, id);
    return {members: await store.members(id)};
  });
  app.post('/api/v1/admin/teams/:id/members', async (req, reply) => {
    adminOnly(req);
    const team = found(await store.team(num(req.params.id)));
    if (team.is_admin) throw new HttpError(404, 'not found');
    return inviteMember(req, reply, team.id, 'the admin');
  });
  // Announcements: the admin's rules clarifications and schedule, for everyone.
  app.get('/api/v1/announcements', async () => ({announcements: await store.announcements()}));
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
  app.get('/admin/signin', async (req, reply) => {
    const team = await store.useAdminLink(String(req.query.token || ''));
    if (!team) throw new HttpError(404, 'this admin sign-in link is not valid (used or expired)');
    const s = await store.newSession(team.id);
    setSessionCookie(reply, s.secret);
    return reply.redirect('/admin');
  });

  // --- public data
  const leaderboardData = async () =>
      ({phase: await store.phase(), paused: await store.paused(), teams: await store.leaderboard()});
  app.get('/api/v1/leaderboard', leaderboardData);
  app.get('/api/v1/teams', async () => ({
                             teams: (await store.teams())
                                        .map(
                                            ({id, name, rating, rd, games, active_submission}) =>
                                                ({id, name, rating, rd, games, active_submission}))
                           }));
  const teamData = async (id) => {
    const team = found(await store.team(id));
    if (team.is_admin) throw new HttpError(404, 'not found');
    // A team without a bot is not ranked.
    const row = (await store.leaderboard()).find((r) => r.id === team.id) || {
      rank: null,
      ...Object.fromEntries([
        'id', 'name', 'rating', 'rd', 'vol', 'games', 'wins', 'losses', 'draws', 'last_change'
      ].map((k) => [k, team[k]])),
      active_submission: null,
      active_since: null
    };
    return {
      team: row,
      history: await store.ratingHistory(team.id),
      matches: await store.matchList({team: team.id, limit: 20})
    };
  };
  app.get('/api/v1/teams/:id', async (req) => teamData(num(req.params.id)));
  app.get('/api/v1/matches', async (req) => ({matches: await store.matchList(listFilters(req.query))}));
  // The match process's own output holds both bots' output: for admins only.
  const matchView = (m, viewer) => {
    const {
      log,
      result,
      replay,
      slurm_dir,
      slurm_job,
      engine,
      turn_timeout_ms,
      replay_sha256,
      map_hash,
      sub_a_hash,
      sub_b_hash,
      ...rest
    } = m;
    return {
      ...rest,
      replay_url: replay ? `/api/v1/matches/${m.id}/replay` : null,
      reproduce: reproduction(m),
      ...(viewer.admin ? {log, slurm_job} : {})
    };
  };
  // What plays the match again, byte for byte (./velim verify MATCH_URL):
  // the engine, its turn limit, the map and the two submissions by their
  // hashes and where to download them, the seed, and the whole replay's hash
  // (the replay served to a viewer may have logs taken out).
  const reproduction = (m) => ({
    engine: m.engine,
    turn_timeout_ms: m.turn_timeout_ms,
    seed: Number(m.seed),
    map: {id: m.map_id, name: m.map_name, hash: m.map_hash, url: `/api/v1/maps/${m.map_id}/file`},
    submissions: Object.fromEntries(['a', 'b'].map(
        (x) =>
            [x.toUpperCase(),
             {id: m[`sub_${x}`], hash: m[`sub_${x}_hash`], url: `/api/v1/submissions/${m[`sub_${x}`]}/archive`}])),
    replay_sha256: m.replay_sha256,
  });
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
  app.get('/api/v1/maps', async () => ({maps: (await store.maps()).map(({path: p, ...m}) => m)}));
  app.get('/api/v1/maps/:id/file', async (req, reply) => {
    const m = found(await store.map(num(req.params.id)));
    return reply.type('application/octet-stream')
        .header('Content-Disposition', `attachment; filename="${m.name}.map26"`)
        .send(fs.readFileSync(m.path));
  });
  app.get('/api/v1/maps/:id', async (req) => {
    const {path: p, board, ...m} = found(await store.map(num(req.params.id)));
    return {...m, board: JSON.parse(board)};
  });
  app.get('/api/v1/finals', async () => {
    const f = await store.latestFinals();
    return {
      finals: f ? {
        id: f.id,
        status: f.status,
        created_at: f.created_at,
        finished_at: f.finished_at,
        message: f.message,
        standings: f.standings ? JSON.parse(f.standings) : null
      } :
                  null
    };
  });

  // --- a team's own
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
  const ownSubmission = async (req) => {
    const sub = found(await store.submission(num(req.params.id)));
    ownerOnly(req, sub.team_id);
    return sub;
  };
  // A submission's files, as a .tar.gz with the same content hash: for its
  // team and the admins, and for everyone once the admin publishes sources.
  app.get('/api/v1/submissions/:id/archive', async (req, reply) => {
    const sub = await readableSubmission(req);
    return reply.type('application/gzip')
        .header('Cache-Control', 'private, no-store')
        .header('Content-Disposition', `attachment; filename="submission-${sub.id}.tar.gz"`)
        .send(await uploads.packSubmission(sub.path));
  });
  app.get('/api/v1/submissions/:id', async (req) => submissionView(await ownSubmission(req)));
  // Its team's and the admins' own; everyone's once sources are published.
  const readableSubmission = async (req) => {
    const sub = found(await store.submission(num(req.params.id)));
    if ((await store.setting('sources_public', '0')) !== '1') ownerOnly(req, sub.team_id);
    return sub;
  };
  app.get('/api/v1/submissions/:id/source', async (req, reply) => {
    const sub = await readableSubmission(req);
    reply.header('Cache-Control', 'private, no-store');
    return {id: sub.id, files: sourceFiles(sub.path)};
  });
  app.post('/api/v1/submissions/:id/activate', async (req) => {
    const sub = await ownSubmission(req);
    if (!(await store.activate(sub.team_id, sub.id)))
      throw new HttpError(409, 'only a valid, enabled submission can be active');
    return submissionView(await store.submission(sub.id));
  });
  app.get('/api/v1/tokens', async (req) => ({tokens: await store.tokens(signedIn(req).id)}));
  app.post('/api/v1/tokens', async (req, reply) => {
    const team = signedIn(req);
    const t = await store.newToken(team.id, String((req.body && req.body.label) || '').slice(0, 60), memberId(req));
    return reply.code(201).send({id: t.id, token: t.secret});
  });
  app.delete('/api/v1/tokens/:id', async (req) => {
    const team = signedIn(req);
    if (!(await store.revokeToken(team.id, num(req.params.id)))) throw new HttpError(404, 'not found');
    return {ok: true};
  });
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
    const seed = require('node:crypto').randomInt(1, 2 ** 31);
    const {bothSides} = require('./matchmaking');
    const ids = await store.addMatches(bothSides(
        'challenge', {team_id: team.id, sub_id: mine.id}, {team_id: opponent.id, sub_id: theirs.id}, map.id, seed,
        {requested_by: team.id}));
    runner.tick().catch(() => {});
    return reply.code(201).send({matches: ids});
  });

  // --- admin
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
  app.post('/api/v1/admin/matches/:id/rerun', async (req) => {
    adminOnly(req);
    if (!(await store.rerun(num(req.params.id)))) throw new HttpError(409, 'only a failed match can be played again');
    runner.tick().catch(() => {});
    return {ok: true};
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
  app.post('/api/v1/admin/submissions/:id/disable', async (req) => {
    adminOnly(req);
    const done = await store.disableSubmission(num(req.params.id));
    if (!done) throw new HttpError(404, 'not found');
    return {ok: true, active_submission: done.active};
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
  app.get('/api/v1/admin/submissions/:id/source', async (req) => {
    adminOnly(req);
    const sub = found(await store.submission(num(req.params.id)));
    return {id: sub.id, files: sourceFiles(sub.path)};
  });

  // --- pages
  app.get('/', async (req, reply) => {
    const data = await leaderboardData();
    return reply.type('text/html; charset=utf-8')
        .send(pages.leaderboard(
            req.viewer, data.teams, {phase: data.phase, paused: data.paused, finals: await store.latestFinals()},
            {csrf: req.viewer.csrf}));
  });
  app.get('/signin', async (req, reply) => page(reply, 'Sign in', req, `
<form data-api="/api/v1/session" data-go="/"><label>Team <input name="name" id="name" autocomplete="username" required></label>
<label>Password <input name="password" id="password" type="password" autocomplete="current-password" required></label>
<button id="signin">Sign in</button> <span class="out"></span></form>`));
  app.get('/invite/:secret', async (req, reply) => {
    const team = await store.teamByInvite(req.params.secret);
    const member = team ? null : await store.memberByInvite(req.params.secret);
    if (!team && !member) throw new HttpError(404, 'this invite link is not valid (used or expired)');
    return page(
        reply, team ? `Welcome, ${team.name}` : `Welcome to ${member.team_name}, ${member.name}`, req,
        `<p>${
            team ? "Choose the team's password" :
                   `You sign in as <b>${esc(member.name)}</b>; choose your password`} (at least 10 characters).</p>
<form data-api="/api/v1/invites/${esc(encodeURIComponent(req.params.secret))}" data-go="/teams/{id}">
<input type="hidden" name="id" value="${
            team ?
                team.id :
                member
                    .team_id}"><label>Password <input name="password" id="password" type="password" autocomplete="new-password" required></label>
<button id="set-password">Set password</button> <span class="out"></span></form>`);
  });
  app.get('/teams/:id', async (req, reply) => {
    const data = await teamData(num(req.params.id));
    const t = data.team;
    const own = req.viewer.team && (req.viewer.admin || req.viewer.team.id === t.id);
    let privatePart = '';
    if (own) {
      const subs = await store.submissions(t.id);
      const tokens = await store.tokens(t.id);
      const members = await store.members(t.id);
      const others = (await store.teams()).filter((o) => o.id !== t.id);
      const by = (name) => (name ? ` <span class="muted">by ${esc(name)}</span>` : '');
      const memberInvite = req.viewer.admin ? `/api/v1/admin/teams/${t.id}/members` : '/api/v1/members';
      const membersPart = `<h2>Members</h2><p class="muted">Each member signs in with a name and password of their
own; tokens and submissions show who made them.</p><ul id="members">${
          members
              .map(
                  (m) =>
                      `<li>${esc(m.name)}${m.joined ? '' : ' (invite not used yet)'} <span class="muted">invited by ${
                          esc(m.invited_by)}</span></li>`)
              .join('') ||
          '<li class="muted">None yet.</li>'}</ul>
<form data-api="${
          memberInvite}" data-show="Invite link for the member: {invite_url}"><input name="name" id="member-name" placeholder="member's name" required>
<button id="invite-member">Invite a member</button> <span class="out" id="member-invite"></span></form>`;
      privatePart = `${membersPart}${
          t.active_submission ?
              '' :
              '<p class="box bad" id="no-bot">Your team has no active bot, so it plays no matches: upload one.</p>'}<h2>Submissions</h2>
${
          req.viewer.admin ?
              '' :
              `<form data-api="/api/v1/submissions" data-show="Submission #{id}: {status}">Upload a bot (.zip, .tar.gz or one .py):
<input type="file" id="upload" accept=".zip,.gz,.tgz,.py"> <button id="send">Upload</button> <span class="out" id="upload-result"></span></form>`}
<table id="submissions"><thead><tr><th>#</th><th>File</th><th>Status</th><th>Message</th><th>Active</th><th></th></tr></thead><tbody>
${
          subs.map(
                  (s) => `<tr data-status="${esc(s.status)}"><td>${s.id}</td><td>${esc(s.filename)}${
                      by(s.member_name)}</td><td class="status">${esc(s.status)}${s.disabled ? ' (disabled)' : ''}</td>
<td class="message"><code>${esc(s.message)}</code></td><td>${s.active ? 'active' : ''}</td>
<td>${
                      s.status === 'valid' && !s.active && !s.disabled ?
                          `<form data-api="/api/v1/submissions/${
                              s.id}/activate" style="border:0;padding:0;margin:0"><button>Make active</button></form>` :
                          ''}
<a href="/submissions/${s.id}/source">source</a>${
                      req.viewer.admin && !s.disabled ?
                          ` <form data-api="/api/v1/admin/submissions/${
                              s.id}/disable" style="display:inline;border:0;padding:0"><button>Disable</button></form>` :
                          ''}</td></tr>`)
              .join('')}
</tbody></table>
${
          req.viewer.admin ?
              '' :
              `<h2>API tokens</h2><p class="muted">For <code>./velim submit --server ${
                  esc(linkBase(req))} --token TOKEN BOT_DIR</code>. A token is shown once.</p>
<ul>${
                  tokens
                      .map(
                          (k) => `<li>#${k.id} ${esc(k.label)} ${esc(k.created_at.slice(0, 10))}${by(k.member_name)} ${
                              k.revoked_at ?
                                  '(revoked)' :
                                  `<form data-api="/api/v1/tokens/${
                                      k.id}" data-method="DELETE" style="display:inline;border:0;padding:0"><button>Revoke</button></form>`}</li>`)
                      .join('')}</ul>
<form data-api="/api/v1/tokens" data-show="New token (copy it now): {token}"><input name="label" placeholder="label"> <button id="new-token">New token</button> <span class="out" id="token"></span></form>
<h2>Challenge</h2><form data-api="/api/v1/challenges" data-show="Challenge queued: matches {matches}"><select name="opponent">${
                  others.map((o) => `<option value="${o.id}">${esc(o.name)}</option>`).join('')}</select>
<button>Challenge (unrated)</button> <span class="out"></span></form>`}`;
    }
    // The admin's announcements head every team's page.
    const news = await store.announcements(5);
    const newsPart = news.length ?
        `<div class="box" id="announcements"><h2>Announcements</h2>${
            news.map(
                    (a) => `<h3>${esc(a.title)} <span class="muted">${
                        esc(a.created_at.slice(0, 16).replace(
                            'T', ' '))}</span></h3><p>${esc(a.body).replace(/\n/g, '<br>')}</p>`)
                .join('')}</div>` :
        '';
    return page(
        reply, t.name, req,
        `${newsPart}<p>${t.rank ? `Rank ${t.rank}` : 'Not ranked: no active bot'} · rating ${pages.fmt(t.rating)} ± ${
            pages.fmt(2 * t.rd)} · ${t.games} games,
${t.wins}/${t.losses}/${t.draws} W/L/D · active submission ${
            t.active_submission ? '#' + t.active_submission : 'none'}</p>
<h2>Rating history</h2>${pages.historyPlot(data.history)}${privatePart}<h2>Recent matches</h2>${
            pages.matchTable(data.matches)}`);
  });
  app.get('/submissions/:id/source', async (req, reply) => {
    const sub = await readableSubmission(req);
    return page(
        reply, `Submission #${sub.id}`, req,
        sourceFiles(sub.path).map((f) => `<h3>${esc(f.path)}</h3><pre>${esc(f.text)}</pre>`).join(''));
  });
  app.get('/matches', async (req, reply) => {
    const q = listFilters(req.query);
    const list = await store.matchList(q);
    const teams = await store.teams();
    const maps = await store.maps({all: true});
    const opt = (v, label, cur) =>
        `<option value="${v}"${String(cur ?? '') === String(v) ? ' selected' : ''}>${esc(label)}</option>`;
    return page(
        reply, 'Matches', req,
        `<form method="get" action="/matches">
<select name="team">${opt('', 'any team', q.team)}${teams.map((t) => opt(t.id, t.name, q.team)).join('')}</select>
<select name="map">${opt('', 'any map', q.map)}${maps.map((m) => opt(m.id, m.name, q.map)).join('')}</select>
<select name="result">${opt('', 'any result', q.result)}${opt('win', "team's wins", q.result)}${
            opt('loss', "team's losses", q.result)}${opt('draw', 'draws', q.result)}${opt('A', 'A won', q.result)}${
            opt('B', 'B won', q.result)}</select>
<button>Filter</button></form>${pages.matchTable(list)}`);
  });
  app.get('/matches/:id', async (req, reply) => {
    const m = found(await store.match(num(req.params.id)));
    const side = sideOf(req.viewer, m);
    const replayUrl = `/api/v1/matches/${m.id}/replay`;
    let viewer = '<p class="muted">This match has no replay yet.</p>';
    if (m.replay) {
      // The viewer names the sides by their teams.
      const src = `/viewer/index.html?replay=${encodeURIComponent(replayUrl)}${
          side ? `&log=${encodeURIComponent(`/api/v1/matches/${m.id}/log`)}` :
                 ''}&names=${encodeURIComponent(m.team_a_name)}&names=${encodeURIComponent(m.team_b_name)}`;
      viewer = `<p><a href="${esc(replayUrl)}" download id="download">Download the replay</a>${
          side === 'all' ? ' (whole)' :
              side       ? ` (with team ${side}'s logs)` :
                           ' (without bot logs)'      }</p>
<iframe id="viewer" src="${esc(src)}" title="replay"></iframe>`;
    }
    const result = m.status === 'done' ? (m.winner === 'A' ? `${m.team_a_name} won` :
                                              m.winner === 'B' ? `${m.team_b_name} won` :
                                                                 'draw') :
                                                                 m.status;
    const log = side === 'all' && m.log ? `<h2>Log</h2><pre id="log">${esc(m.log)}</pre>` : '';
    const r = reproduction(m);
    const sub = (x, name) =>
        `<li>${esc(name)}'s submission #${r.submissions[x].id}: <code>${esc(r.submissions[x].hash)}</code> (<a href="${
            esc(r.submissions[x].url)}">download</a>, for its team; for everyone once the sources are published)</li>`;
    const reproduce = m.status === 'done' ? `<h2>Check it yourself</h2><ul id="reproduce">
<li>Engine <code>${esc(r.engine || 'unknown')}</code>, turn limit ${esc(r.turn_timeout_ms ?? '?')} ms, seed ${
                                                r.seed}</li>
<li>Map ${esc(r.map.name)}: <code>${esc(r.map.hash || '')}</code> (<a href="${esc(r.map.url)}">download</a>)</li>
${sub('A', m.team_a_name)}${sub('B', m.team_b_name)}
<li>The whole replay's sha256: <code>${esc(r.replay_sha256 || '')}</code></li></ul>
<p><code>./velim verify ${esc(linkBase(req))}/matches/${m.id}</code> plays it again in the sandbox and says whether the
replay is byte-identical.</p>` :
                                            '';
    return page(
        reply, `Match #${m.id}`, req,
        `<p><a href="/teams/${m.team_a}">${esc(m.team_a_name)}</a> (A) vs
<a href="/teams/${m.team_b}">${esc(m.team_b_name)}</a> (B) on ${esc(m.map_name)}, seed ${m.seed}, ${esc(m.kind)} ·
<b id="result">${esc(result)}</b>${
            m.win_condition ?
                ` (<span id="how">${esc(withTeamNames(m.win_condition, m.team_a_name, m.team_b_name))}</span>)` :
                ''}${m.turns ? ` after ${m.turns} rounds` : ''}${
            m.reason ? `: <span id="reason">${esc(m.reason)}</span>` : ''}</p>${viewer}${reproduce}${log}`);
  });
  app.get('/maps', async (req, reply) => {
    const maps = await store.maps({all: req.viewer.admin});
    const figures = [];
    for (const m of maps) {
      const full = await store.map(m.id);
      figures.push(`<figure>${pages.mapPreview(JSON.parse(full.board))}<figcaption>${esc(m.name)} ${m.width}×${
          m.height}${m.active ? '' : ' (retired)'}</figcaption></figure>`);
    }
    return page(
        reply, 'Map pool', req,
        `<div class="maps">${figures.join('') || '<p class="muted">The pool is empty.</p>'}</div>`);
  });
  app.get('/finals', async (req, reply) => {
    const f = await store.latestFinals();
    let body = '<p class="muted">No finals yet: they are played when the admin freezes the competition.</p>';
    if (f && f.standings) {
      const st = JSON.parse(f.standings);
      const names = st.team_names || {};
      const rows = (st.bots || [])
                       .map(
                           (r) => `<tr><td>${r.rank}</td><td>${esc(names[r.bot] || r.bot)}</td>
<td class="num">${pages.fmt(r.rating)} ± ${pages.fmt(r.uncertainty)}</td><td class="num">${r.wins}/${r.losses}/${
                               r.draws}</td>
<td class="num">${r.played}</td></tr>`)
                       .join('');
      body = `<p>Round robin over the active bots, every map, several seeds, finished ${esc(f.finished_at)}; ${
          st.matches} matches.
Ratings by the tournament's Bradley-Terry fit.</p><table id="finals"><thead><tr><th>#</th><th>Team</th><th class="num">Rating</th>
<th class="num">W/L/D</th><th class="num">Played</th></tr></thead><tbody>${rows}</tbody></table>`;
    } else if (f)
      body = `<p>Finals ${esc(f.status)}${f.message ? `: ${esc(f.message)}` : ''}.</p>`;
    if (f && f.standings && f.status !== 'done') {
      body = `<p><b>${
          f.status === 'running' ? 'Their failed matches are being played again' :
                                   `Finals ${esc(f.status)}${
                                       f.message ? `: ${esc(f.message)}` : ''}`}</b>; the standings so far:</p>${body}`;
    }
    return page(reply, 'Finals', req, body);
  });
  app.get('/rules', NO_DB, async (req, reply) => page(reply, 'Rules', req, rules(limits)));
  app.get('/admin', async (req, reply) => {
    adminOnly(req);
    const queue = await store.queueCounts();
    const failed = await store.matchList({status: 'failed', limit: 50});
    const cancelled = await store.matchList({status: 'cancelled', limit: 20});
    const finals = await store.latestFinals();
    const maps = await store.maps({all: true});
    const teams = await store.teams();
    return page(
        reply, 'Admin', req,
        `<div class="box">Phase <b>${esc(await store.phase())}</b> · ${
            (await store.paused()) ? '<b>paused</b>' : 'running'} ·
workers ${runner.workers} (${runner.busy} busy) · queue: ${esc(JSON.stringify(queue))}</div>
<form data-api="/api/v1/admin/pause" style="display:inline-block"><button id="pause">Pause</button></form>
<form data-api="/api/v1/admin/resume" style="display:inline-block"><button id="resume">Resume</button></form>
<form data-api="/api/v1/admin/phase"><select name="phase"><option>open</option><option>frozen</option><option>after</option></select><button>Switch phase</button> <span class="out"></span></form>
<h2>Announcements</h2><p class="muted">Shown on every team's page: rules clarifications, the schedule.</p>
<form data-api="/api/v1/admin/announcements"><input name="title" id="news-title" placeholder="title" required>
<textarea name="body" id="news-body" rows="3" cols="60" placeholder="text" required></textarea>
<button id="announce">Announce</button> <span class="out"></span></form>
<ul>${
            (await store.announcements())
                .map(
                    (a) => `<li>${esc(a.title)} <span class="muted">${esc(a.created_at.slice(0, 10))}</span>
<form data-api="/api/v1/admin/announcements/${
                        a.id}" data-method="DELETE" style="display:inline;border:0;padding:0"><button>Remove</button></form></li>`)
                .join('')}</ul>
<h2>Teams</h2><form data-api="/api/v1/admin/teams" data-show="Invite link for the team: {invite_url}"><input name="name" id="team-name" placeholder="team name" required>
<button id="add-team">Add team</button> <span class="out" id="invite"></span></form>
<ul>${
            teams
                .map(
                    (t) => `<li><a href="/teams/${t.id}">${esc(t.name)}</a>${
                        t.password_hash ? '' : ' (invite not used yet)'} · ${
                        t.active_submission ? `active bot #${t.active_submission}` :
                                              '<b class="bad">no active bot: not on the ladder</b>'}</li>`)
                .join('')}</ul>
<h2>Failed matches</h2>${
            failed
                .map(
                    (m) => `<div class="box"><a href="/matches/${m.id}">#${m.id}</a> ${esc(m.team_a_name)} vs ${
                        esc(m.team_b_name)}: ${esc(withTeamNames(m.win_condition, m.team_a_name, m.team_b_name))}${
                        m.reason ? ` (${esc(m.reason)})` : ''}
<form data-api="/api/v1/admin/matches/${
                        m.id}/rerun" style="display:inline;border:0"><button>Play again</button></form></div>`)
                .join('') ||
            '<p class="muted">None.</p>'}
<h2>Finals</h2>${finalsBox(finals)}
<h2>Cancelled matches</h2><p class="muted">Not played: a submission of theirs was disabled or replaced before they started.</p>
<ul id="cancelled">${
            cancelled
                .map(
                    (m) => `<li><a href="/matches/${m.id}">#${m.id}</a> ${esc(m.team_a_name)} vs ${
                        esc(m.team_b_name)} (${esc(m.kind)}): ${esc(m.reason)}</li>`)
                .join('') ||
            '<li class="muted">None.</li>'}</ul>
<h2>Maps</h2><ul>${
            maps.map(
                    (m) => `<li>${esc(m.name)} ${m.width}×${m.height} ${
                        m.active ? `<form data-api="/api/v1/admin/maps/${
                                       m.id}/retire" style="display:inline;border:0"><button>Retire</button></form>` :
                                   '(retired)'}</li>`)
                .join('')}</ul>
<form data-api="/api/v1/admin/maps" data-show="Map added">Add a map (.map26, checked by the map checker): <input type="file" accept=".map26"> <button>Add</button> <span class="out"></span></form>`);
  });

  return app;
}

// The latest finals on the admin page: how they went, and the button that
// plays their failed matches again once they are over.
function finalsBox(f) {
  if (!f) return '<p class="muted">None yet: they are played when the competition is frozen.</p>';
  const st = f.standings ? JSON.parse(f.standings) : null;
  const failed = st ? Object.values(st.not_counted || {}).reduce((n, x) => n + x, 0) : null;
  const rerun = f.status !== 'running' && (f.status === 'failed' || failed > 0);
  return `<div class="box" id="finals-status">Finals #${f.id}: <b>${esc(f.status)}</b>${
      f.message ?
          ` (${esc(f.message)})` :
          ''}${st ? ` · ${st.matches} matches recorded, ${failed} not counted (engine error, timeout or crash)` : ''}${
      rerun ? `<form data-api="/api/v1/admin/finals/rerun" style="border:0;padding:0"><button id="rerun-finals">
Play the failed finals matches again</button> <span class="out"></span></form>` :
              ''}</div>`;
}

// Which logs a viewer of a match may see: 'all' (admin), 'A' / 'B' (a team
// of the match), null (the public, other teams).
function sideOf(viewer, m) {
  if (viewer.admin) return 'all';
  if (!viewer.team) return null;
  if (viewer.team.id === m.team_a) return 'A';
  if (viewer.team.id === m.team_b) return 'B';
  return null;
}

function submissionView(s) {
  return {
    id: s.id,
    team_id: s.team_id,
    status: s.status,
    message: s.message,
    hash: s.hash,
    filename: s.filename,
    member: s.member_name || null,  // who uploaded it; null: the team's own sign-in
    active: !!s.active,
    disabled: !!s.disabled,
    created_at: s.created_at,
    validated_at: s.validated_at
  };
}

function sourceFiles(dir) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), {withFileTypes: true})
             .sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (e.name === '__pycache__') continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory())
        walk(r);
      else if (e.isFile())
        out.push({path: r, text: fs.readFileSync(path.join(dir, r), 'utf8')});
    }
  };
  walk('');
  return out;
}

function listFilters(q) {
  const n = (v) => (v === undefined || v === '' ? undefined : Number(v) || undefined);
  const result = ['win', 'loss', 'draw', 'A', 'B'].includes(q.result) ? q.result : undefined;
  return {team: n(q.team), map: n(q.map), result, limit: n(q.limit) || 50, before: n(q.before)};
}

// The address the client used: behind a trusted proxy, its scheme and host.
function origin(req) {
  return `${req.protocol}://${req.host}`;
}

// A browser's unsafe request carries Origin; it must be this server.
function sameOrigin(req) {
  const o = req.headers.origin;
  return !o || o === origin(req);
}

function wantsHtml(req) {
  return !req.url.startsWith('/api/') && (req.headers.accept || '').includes('text/html');
}

// HttpOnly and SameSite always; Secure when the server is reached over HTTPS.
function setSessionCookie(reply, secret) {
  reply.setCookie(COOKIE, secret, {
    path: '/',
    httpOnly: true,
    sameSite: 'lax',
    secure: reply.request.protocol === 'https',
    maxAge: 7 * 86400,
  });
}

const mib = (n) => `${n / (1024 * 1024)} MiB`;

const rules = (l) => `
<h2>Limits</h2><table id="limits">
<tr><td>Upload (.zip, .tar.gz or one .py)</td><td class="num">${mib(l.upload_bytes)}</td></tr>
<tr><td>All files unpacked</td><td class="num">${mib(l.unpacked_bytes)}</td></tr>
<tr><td>Files in a submission</td><td class="num">${l.files}</td></tr>
<tr><td>A path inside it; folders deep</td><td class="num">${l.path_bytes} bytes; ${l.depth}</td></tr>
<tr><td>One unit's turn</td><td class="num">${l.turn_timeout_ms} ms</td></tr>
<tr><td>One match, wall clock</td><td class="num">${l.match_timeout_ms / 1000} s</td></tr>
<tr><td>The trial match of a validation</td><td class="num">${l.validation_timeout_ms / 1000} s</td></tr>
<tr><td>Challenges a day</td><td class="num">${l.challenges_per_day}</td></tr></table>
<p>A turn that runs past its limit (the engine allows about 10% more) is interrupted by a <code>SystemExit</code> in
your code and the unit plays on; one stuck in a long call (a <code>time.sleep</code>) past 50 times the limit ends the
match, lost by your bot. The same limits hold for every match, the validation's included.</p>
<h2>Taking part</h2><p>Your team's newest valid submission is its active bot; older valid ones can be made active again
from the team page. Each submission is checked by the engine itself before it plays: the source check and a trial load,
then a short match against <code>idle</code>. A refused submission shows the engine's own message.</p>
<h2>Ratings</h2><p>Glicko-2, one rating period per match, both sides of every pairing on the same map and seed. A new
active submission keeps the team's rating and its history, and raises its uncertainty to at least 200 again, so that it
settles quickly. New submissions first play placement matches against opponents from the top to the bottom of the
table. The leaderboard ranks by rating minus twice the uncertainty.</p>
<h2>What stays private</h2><p>What your bot prints and draws (its units' logs and indicators) and your source are shown
only to your team and the organisers. Replays served to anyone else have your team's logs removed.</p>
<h2>What the two bots of one match can still learn of each other</h2><p>Plainly: both bots run in one process, each
unit in its own sub-interpreter, and that process can read both bots' files. A bot that reads files can therefore read
its opponent's source during a match. Both bots share one CPU budget and one memory limit of the match process, so one
can also notice the other's load. The match cannot reach the network, other matches, the arena's database or other
teams' logs, and what a bot prints reaches only its own team. Reading an opponent's files is against these rules;
organisers see every source and every log.</p>
<h2>Phases</h2><p><b>open</b>: submissions and the ranked ladder. <b>frozen</b>: no new submissions; a finals round
robin over the active bots, many games per pairing, published on the Finals page. <b>after</b>: submissions and
challenge matches, no rating changes. Challenges (unrated, both sides, on a map of the pool) are open in every phase,
up to ${l.challenges_per_day} a day per team.</p>`;

module.exports = {
  buildApp,
  HttpError,
  COOKIE,
  sideOf,
  publishedLimits,
  rules
};
