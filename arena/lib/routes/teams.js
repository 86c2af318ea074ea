// Teams and signing in: sessions, invites, members, API tokens, the team
// list and a team's page.
'use strict';

const {hashPassword, checkPassword, passwordProblem} = require('../auth');
const {adminOnly, memberId, ownerOnly, signedIn, whoAmI} = require('../access');
const {HttpError, clearSessionCookie, found, num, sameOrigin, sendPage, setSessionCookie} = require('../http');
const {teamData} = require('../answers');
const {signinForm, invitePage, teamPage} = require('../html/teams');

async function teamRoutes(app, {store, signinLimit, linkBase}) {
  // --- sessions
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
    clearSessionCookie(reply);
    return {ok: true};
  });
  app.get('/signin', async (req, reply) => sendPage(reply, 'Sign in', req, signinForm));

  // --- invites: a team's sets the team's own password; a member's, the member's.
  const invited = async (secret) => {
    const team = await store.teamByInvite(secret);
    const member = team ? null : await store.memberByInvite(secret);
    if (!team && !member) throw new HttpError(404, 'this invite link is not valid (used or expired)');
    return {team, member};
  };
  app.post('/api/v1/invites/:secret', async (req, reply) => {
    if (!sameOrigin(req)) throw new HttpError(403, 'cross-site request refused');
    const {team, member} = await invited(req.params.secret);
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
  app.get('/invite/:secret', async (req, reply) => {
    const {team, member} = await invited(req.params.secret);
    const {title, body} = invitePage(team, member, req.params.secret);
    return sendPage(reply, title, req, body);
  });

  // --- members: invited by their team (any of its sign-ins) or by the admin.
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
  app.post('/api/v1/admin/teams/:id/members', async (req, reply) => {
    adminOnly(req);
    const team = found(await store.team(num(req.params.id)));
    if (team.is_admin) throw new HttpError(404, 'not found');
    return inviteMember(req, reply, team.id, 'the admin');
  });
  app.get('/api/v1/teams/:id/members', async (req) => {
    const id = num(req.params.id);
    ownerOnly(req, id);
    return {members: await store.members(id)};
  });

  // --- API tokens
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

  // --- the teams
  app.get('/api/v1/teams', async () => ({
                             teams: (await store.teams())
                                        .map(
                                            ({id, name, rating, rd, games, active_submission}) =>
                                                ({id, name, rating, rd, games, active_submission}))
                           }));
  app.get('/api/v1/teams/:id', async (req) => teamData(store, num(req.params.id)));
  app.get('/teams/:id', async (req, reply) => {
    const data = await teamData(store, num(req.params.id));
    const t = data.team;
    let own = null;
    if (req.viewer.team && (req.viewer.admin || req.viewer.team.id === t.id)) {
      own = {
        subs: await store.submissions(t.id),
        tokens: await store.tokens(t.id),
        members: await store.members(t.id),
        others: (await store.teams()).filter((o) => o.id !== t.id),
      };
    }
    const news = await store.announcements(5);
    return sendPage(reply, t.name, req, teamPage(data, req.viewer, linkBase(req), own, news));
  });
}

module.exports = teamRoutes;
