// Who is asking and what they may see. A request is signed in by a session
// cookie (pages; unsafe methods then need the session's CSRF token and a
// same-origin Origin) or by an API token (Authorization: Bearer); every route
// checks its own rights with the guards below.
'use strict';

const {sameSecret} = require('./auth');
const {DatabaseUnavailable} = require('./db');
const {COOKIE, HttpError, origin} = require('./http');

const SAFE = new Set(['GET', 'HEAD', 'OPTIONS']);
// The route option of pages that need no database (the rules, the viewer's
// files, the API's description and limits): served while it is away, to the anonymous.
const NO_DB = {
  noDb: true
};

const anonymous = () => ({team: null, admin: false, via: null, csrf: ''});

// The member a session or a token belongs to (null: the team's own sign-in).
const memberOf = (row) => (row.member_id ? {id: row.member_id, name: row.member_name} : null);

// The preHandler of every route: req.viewer = { team, admin, via: 'token' |
// 'session' | null, csrf, secret, member }.
function viewerHook(store) {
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
  return async (req) => {
    req.viewer = anonymous();
    try {
      await identify(req);
    } catch (err) {
      if (!(err instanceof DatabaseUnavailable && req.routeOptions.config && req.routeOptions.config.noDb)) throw err;
      req.viewer = anonymous();
    }
  };
}

// A browser's unsafe request carries Origin; it must be this server.
function sameOrigin(req) {
  const o = req.headers.origin;
  return !o || o === origin(req);
}

const memberId = (req) => (req.viewer.member ? req.viewer.member.id : null);

const whoAmI = (req) => {
  const t = req.viewer.team;
  return {
    team: t ? {id: t.id, name: t.name, admin: !!t.is_admin} : null,
    member: req.viewer.member || null,
  };
};

function signedIn(req) {
  if (!req.viewer.team) throw new HttpError(401, 'sign in first');
  return req.viewer.team;
}

function adminOnly(req) {
  signedIn(req);
  if (!req.viewer.admin) throw new HttpError(403, 'for admins only');
}

// The team itself or an admin; anyone else is told it does not exist.
function ownerOnly(req, teamId) {
  signedIn(req);
  if (!req.viewer.admin && req.viewer.team.id !== Number(teamId)) throw new HttpError(404, 'not found');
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

module.exports = {
  NO_DB,
  viewerHook,
  sameOrigin,
  memberId,
  whoAmI,
  signedIn,
  adminOnly,
  ownerOnly,
  sideOf
};
