// Matches and their replays: the list, a match, its replay and log with only
// what the viewer may see of them, and a team's challenge.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {filterReplayLogs} = require('../replay_filter');
const {bothSides} = require('../matchmaking');
const {sideOf, signedIn} = require('../access');
const {PUBLIC, SIGNED_IN, int, obj, list, ref, json, bytes, pageAnswers, idParam, BAD_TOKEN, UNAVAILABLE, REFUSED} =
    require('../api_schema');
const {HttpError, found, num, sendPage} = require('../http');
const {CHALLENGE_QUOTA, listFilters, matchView} = require('../answers');
const {matchesPage, matchPage} = require('../html/matches');

// The match list's filters (the API's and the page's form).
const MATCH_FILTERS = {
  type: 'object',
  properties: {
    team: {type: 'integer'},
    map: {type: 'integer'},
    result: {
      type: 'string',
      enum: ['win', 'loss', 'draw', 'A', 'B'],
      description: 'win/loss from the given team\'s side; A/B: which side won'
    },
    limit: {type: 'integer', maximum: 500, default: 50},
    before: {type: 'integer', description: 'only matches with a smaller id (paging)'}
  }
};

async function matchRoutes(app, {store, runner, dataDir, linkBase}) {
  app.get(
      '/api/v1/matches', {
        schema: {
          summary: 'Finished and cancelled matches, newest first',
          tags: ['public'],
          security: PUBLIC,
          querystring: MATCH_FILTERS,
          response: {
            200: json('matches', {type: 'object', properties: {matches: {type: 'array', items: ref('Match')}}}),
            401: BAD_TOKEN,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => ({matches: await store.matchList(listFilters(req.query))}));
  app.get(
      '/api/v1/matches/:id', {
        schema: {
          summary:
              'One match: teams, submissions, map, seed, kind, status, result; for admins also the match process\'s output of a failed match (log)',
          tags: ['public'],
          security: PUBLIC,
          params: idParam,
          response: {200: json('the match', ref('MatchDetail')), 401: BAD_TOKEN, 404: REFUSED, 503: UNAVAILABLE}
        }
      },
      async (req) => matchView(found(await store.match(num(req.params.id))), req.viewer));
  app.get(
      '/api/v1/matches/:id/replay', {
        schema: {
          summary:
              'The replay (.replay26). Admins get it whole; a team of the match gets its own units\' logs and drawings only; everyone else none',
          tags: ['public'],
          security: PUBLIC,
          params: idParam,
          response:
              {200: bytes('replay bytes', 'application/octet-stream'), 401: BAD_TOKEN, 404: REFUSED, 503: UNAVAILABLE}
        }
      },
      async (req, reply) => {
        const m = found(await store.match(num(req.params.id)));
        if (!m.replay) throw new HttpError(404, 'this match has no replay');
        const whole = fs.readFileSync(path.join(dataDir, m.replay));
        const side = sideOf(req.viewer, m);
        const body = side === 'all' ? whole : filterReplayLogs(whole, side, {indicators: true});
        return reply.type('application/octet-stream')
            .header('Cache-Control', 'private, no-store')
            .header('Content-Disposition', `attachment; filename="match-${m.id}.replay26"`)
            .send(body);
      });
  app.get(
      '/api/v1/matches/:id/log', {
        schema: {
          summary:
              'The match\'s log sidecar (<replay>.log.json) in its own shape, with only the entries of the viewer\'s team (all for admins); [] when there is none',
          tags: ['team'],
          security: SIGNED_IN,
          params: idParam,
          response: {
            200: json(
                'the log sidecar in its own shape (a list of entries, or an object with `entries`), with only the entries this viewer may see',
                {}),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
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
  app.post(
      '/api/v1/challenges', {
        schema: {
          summary:
              'Challenge another team to an unrated pairing (both sides, one map of the pool); limited per team per day',
          tags: ['team'],
          security: SIGNED_IN,
          body: {
            content: {
              'application/json':
                  {schema: {type: 'object', required: ['opponent'], properties: {opponent: {type: 'integer'}}}}
            }
          },
          response: {
            201: json('the two matches', obj({matches: list(int)})),
            401: REFUSED,
            403: REFUSED,
            404: REFUSED,
            409: REFUSED,
            422: REFUSED,
            429: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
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

  app.get(
      '/matches', {
        schema: {
          summary: 'The match list, filtered',
          tags: ['pages'],
          querystring: MATCH_FILTERS,
          response: pageAnswers('the match list', [503])
        }
      },
      async (req, reply) => {
        const q = listFilters(req.query);
        const list = await store.matchList(q);
        const teams = await store.teams();
        const maps = await store.maps({all: true});
        return sendPage(reply, 'Matches', req, matchesPage(q, list, teams, maps));
      });
  app.get(
      '/matches/:id', {
        schema: {
          summary: 'A match: its replay in the viewer, how it ended, how to check it',
          tags: ['pages'],
          params: idParam,
          response: pageAnswers('the match', [404, 503])
        }
      },
      async (req, reply) => {
        const m = found(await store.match(num(req.params.id)));
        return sendPage(reply, `Match #${m.id}`, req, matchPage(m, sideOf(req.viewer, m), linkBase(req)));
      });
}

module.exports = matchRoutes;
