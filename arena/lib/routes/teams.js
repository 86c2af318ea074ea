// Teams and signing in: sessions, invites, members, API tokens, the team
// list and a team's page.
'use strict';

const {hashPassword, checkPassword, passwordProblem} = require('../auth');
const {adminOnly, memberId, ownerOnly, sameOrigin, signedIn, whoAmI} = require('../access');
const {
  PUBLIC,
  SIGNED_IN,
  str,
  int,
  number,
  bool,
  nullable,
  obj,
  row,
  list,
  ref,
  json,
  refused,
  pageAnswers,
  idParam,
  BAD_TOKEN,
  NOT_SIGNED_IN,
  UNAVAILABLE,
  BAD_INPUT,
  REFUSED,
  CROSS_SITE
} = require('../api_schema');
const {HttpError, clearSessionCookie, found, num, sendPage, setSessionCookie} = require('../http');
const {teamData} = require('../answers');
const {signinForm, invitePage, teamPage} = require('../html/teams');

// A new member's answer: its id, and the link that sets its password.
const INVITED = obj({id: int, invite_url: str});

async function teamRoutes(app, {store, signinLimit, linkBase}) {
  // --- sessions
  app.post(
      '/api/v1/session', {
        schema: {
          summary: 'Sign in (sets the HttpOnly session cookie); failed attempts are limited per name and address',
          tags: ['sign-in'],
          security: PUBLIC,
          body: {
            content: {
              'application/json': {
                schema: {
                  type: 'object',
                  required: ['name', 'password'],
                  properties: {name: {type: 'string'}, password: {type: 'string'}}
                }
              }
            }
          },
          response: {
            200: json('signed in', ref('Who')),
            401: REFUSED,
            403: CROSS_SITE,
            422: BAD_INPUT,
            429: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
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
  app.get(
      '/api/v1/session', {
        schema: {
          summary: 'Who is signed in',
          tags: ['sign-in'],
          security: PUBLIC,
          response: {200: json('the team or null', ref('Who')), 401: BAD_TOKEN, 503: UNAVAILABLE}
        }
      },
      async (req) => whoAmI(req));
  app.delete(
      '/api/v1/session', {
        schema: {
          summary: 'Sign out',
          tags: ['sign-in'],
          security: PUBLIC,
          response:
              {200: json('signed out', ref('Done')), 401: BAD_TOKEN, 403: CROSS_SITE, 422: BAD_INPUT, 503: UNAVAILABLE}
        }
      },
      async (req, reply) => {
        if (req.viewer.secret) await store.endSession(req.viewer.secret);
        clearSessionCookie(reply);
        return {ok: true};
      });
  app.get(
      '/signin', {schema: {summary: 'The sign-in form', tags: ['pages'], response: pageAnswers('the form', [503])}},
      async (req, reply) => sendPage(reply, 'Sign in', req, signinForm));

  // --- invites: a team's sets the team's own password; a member's, the member's.
  const invited = async (secret) => {
    const team = await store.teamByInvite(secret);
    const member = team ? null : await store.memberByInvite(secret);
    if (!team && !member) throw new HttpError(404, 'this invite link is not valid (used or expired)');
    return {team, member};
  };
  app.post(
      '/api/v1/invites/:secret', {
        schema: {
          summary: 'Set a team\'s password through its invite link (once); signs the team in',
          tags: ['sign-in'],
          security: PUBLIC,
          params: {type: 'object', properties: {secret: {type: 'string'}}, required: ['secret']},
          body: {
            content: {
              'application/json': {
                schema:
                    {type: 'object', required: ['password'], properties: {password: {type: 'string', minLength: 10}}}
              }
            }
          },
          response:
              {
                200: json(
                    'password set, and signed in',
                    obj({id: int, team: obj({id: int, name: str}), member: nullable(obj({id: int, name: str}))})),
                401: BAD_TOKEN,
                403: CROSS_SITE,
                404: REFUSED,
                422: REFUSED,
                503: UNAVAILABLE
              }
        }
      },
      async (req, reply) => {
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
  app.get(
      '/invite/:secret', {
        schema: {
          summary: 'An invite: the form that sets the password',
          tags: ['pages'],
          params: obj({secret: str}, {required: ['secret']}),
          response: pageAnswers('the form', [404, 503])
        }
      },
      async (req, reply) => {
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
  app.post(
      '/api/v1/members', {
        schema: {
          summary:
              'Invites a member to the signed-in team: a sign-in of their own (name and password); answers the member\'s invite link',
          tags: ['team'],
          security: SIGNED_IN,
          body: {
            content: {
              'application/json': {schema: {type: 'object', required: ['name'], properties: {name: {type: 'string'}}}}
            }
          },
          response: {
            201: json('the member and the invite link', INVITED),
            401: NOT_SIGNED_IN,
            403: REFUSED,
            404: REFUSED,
            422: refused('not a valid name, or the name is taken (by a member or a team)'),
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        const team = signedIn(req);
        if (req.viewer.admin)
          throw new HttpError(403, 'the admin invites members from the team: POST /api/v1/admin/teams/ID/members');
        return inviteMember(req, reply, team.id, req.viewer.member ? req.viewer.member.name : team.name);
      });
  app.post(
      '/api/v1/admin/teams/:id/members', {
        schema: {
          summary: 'Invites a member to a team, as the admin',
          tags: ['admin'],
          security: SIGNED_IN,
          params: idParam,
          body: {
            content: {
              'application/json': {schema: {type: 'object', required: ['name'], properties: {name: {type: 'string'}}}}
            }
          },
          response: {
            201: json('the member and the invite link', INVITED),
            401: NOT_SIGNED_IN,
            403: REFUSED,
            404: REFUSED,
            422: refused('not a valid name, or the name is taken'),
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        adminOnly(req);
        const team = found(await store.team(num(req.params.id)));
        if (team.is_admin) throw new HttpError(404, 'not found');
        return inviteMember(req, reply, team.id, 'the admin');
      });
  app.get(
      '/api/v1/teams/:id/members', {
        schema: {
          summary: 'A team\'s members, who invited them and whether they have joined',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json(
                'members',
                obj({members: list(row({id: int, name: str, invited_by: str, created_at: str, joined: bool}))})),
            403: REFUSED,
            404: refused('not found (or another team)'),
            401: NOT_SIGNED_IN,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        const id = num(req.params.id);
        ownerOnly(req, id);
        return {members: await store.members(id)};
      });

  // --- API tokens
  app.get(
      '/api/v1/tokens', {
        schema: {
          summary: 'The team\'s API tokens (never their secrets)',
          tags: ['team'],
          security: SIGNED_IN,
          response: {
            200: json('tokens', obj({
                        tokens: list(row({
                          id: int,
                          label: str,
                          created_at: str,
                          revoked_at: nullable(str),
                          member_id: nullable(int),
                          member_name: nullable(str)
                        }))
                      })),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => ({tokens: await store.tokens(signedIn(req).id)}));
  app.post(
      '/api/v1/tokens', {
        schema: {
          summary: 'A new API token; its secret is shown once and stored hashed',
          tags: ['team'],
          security: SIGNED_IN,
          body: {content: {'application/json': {schema: obj({label: str})}}},
          response: {
            201: json('the token', {type: 'object', properties: {id: {type: 'integer'}, token: {type: 'string'}}}),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        const team = signedIn(req);
        const t = await store.newToken(team.id, String((req.body && req.body.label) || '').slice(0, 60), memberId(req));
        return reply.code(201).send({id: t.id, token: t.secret});
      });
  app.delete(
      '/api/v1/tokens/:id', {
        schema: {
          summary: 'Revoke a token',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json('revoked', ref('Done')),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            422: BAD_INPUT,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        const team = signedIn(req);
        if (!(await store.revokeToken(team.id, num(req.params.id)))) throw new HttpError(404, 'not found');
        return {ok: true};
      });

  // --- the teams
  app.get(
      '/api/v1/teams', {
        schema: {
          summary: 'Every team with its rating',
          tags: ['public'],
          security: PUBLIC,
          response: {
            200: json(
                'teams', obj({
                  teams: list(obj(
                      {id: int, name: str, rating: number, rd: number, games: int, active_submission: nullable(int)}))
                })),
            401: BAD_TOKEN,
            503: UNAVAILABLE
          }
        }
      },
      async () => ({
        teams: (await store.teams())
                   .map(
                       ({id, name, rating, rd, games, active_submission}) =>
                           ({id, name, rating, rd, games, active_submission}))
      }));
  app.get(
      '/api/v1/teams/:id', {
        schema: {
          summary:
              'A team: its leaderboard row, rating history (match results and submission resets) and recent matches',
          tags: ['public'],
          security: PUBLIC,
          params: idParam,
          response:
              {
                200: json('the team', obj({
                            team: ref('TeamRow'),
                            history: list(row({
                              seq: int,
                              kind: str,
                              match_id: nullable(int),
                              submission_id: nullable(int),
                              rating: number,
                              rd: number,
                              created_at: str
                            })),
                            matches: list(ref('Match'))
                          })),
                401: BAD_TOKEN,
                404: REFUSED,
                503: UNAVAILABLE
              }
        }
      },
      async (req) => teamData(store, num(req.params.id)));
  app.get(
      '/teams/:id', {
        schema:
            {summary: 'A team\'s page', tags: ['pages'], params: idParam, response: pageAnswers('the team', [404, 503])}
      },
      async (req, reply) => {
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
