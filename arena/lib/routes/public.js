// What everyone may see: the viewer's files, the API's description and
// limits, the leaderboard, the announcements, the map pool and the finals,
// as JSON and as pages.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const pages = require('../pages');
const {NO_DB} = require('../access');
const {
  PUBLIC,
  SHARED,
  str,
  int,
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
  REFUSED,
  bytes
} = require('../api_schema');
const {found, num, sendPage} = require('../http');
const {leaderboardData, finalsView} = require('../answers');
const {rules, mapPool, finalsPage} = require('../html/public');

const ARENA_DIR = path.join(__dirname, '..', '..');

// The viewer's files, served from the repository as they are: those its
// index.html names (viewer/page_files.js reads them from there), with the
// arena's own copy of the protobufjs bundle, and the replay schema.
function viewerFiles(root) {
  const {pageFiles} = require(path.join(root, 'viewer', 'page_files.js'));
  const files = {};
  for (const {ref, type} of pageFiles(path.join(root, 'viewer'))) {
    const file = ref.startsWith('node_modules/') ? path.join(ARENA_DIR, ref) : path.join(root, 'viewer', ref);
    files[`/viewer/${ref}`] = [file, type];
  }
  files['/src/formats/velim.proto'] = [path.join(root, 'src', 'formats', 'velim.proto'), 'text/plain; charset=utf-8'];
  return files;
}

async function publicRoutes(app, {store, root, limits}) {
  for (const [url, [file, type]] of Object.entries(viewerFiles(root))) {
    app.get(
        url, {
          config: NO_DB,
          schema: {
            summary: 'A file of the replay viewer',
            tags: ['pages'],
            response: {200: {description: 'the file', content: {[type]: {schema: str}}}}
          }
        },
        async (req, reply) => reply.type(type).header('Cache-Control', 'no-cache').send(fs.createReadStream(file)));
  }
  const openapi = JSON.parse(fs.readFileSync(path.join(ARENA_DIR, 'openapi.json'), 'utf8'));
  app.get(
      '/api/v1/openapi.json', {
        config: NO_DB,
        schema: {
          summary: 'This document',
          tags: ['public'],
          security: PUBLIC,
          response: {200: json('OpenAPI 3.0', obj({}, {additionalProperties: true})), 401: BAD_TOKEN}
        }
      },
      async () => openapi);
  app.get(
      '/api/v1/limits', {
        config: NO_DB,
        schema: {
          summary:
              'Every limit a submission and its matches meet: upload size, unpacked size, file count, path length and depth, the wall clock of a match and of a validation, the turn limit, challenges a day',
          tags: ['public'],
          security: PUBLIC,
          response: {
            200: json('the limits', {
              type: 'object',
              properties: {
                upload_bytes: {type: 'integer'},
                unpacked_bytes: {type: 'integer'},
                files: {type: 'integer'},
                path_bytes: {type: 'integer'},
                depth: {type: 'integer'},
                match_timeout_ms: {type: 'integer'},
                turn_timeout_ms: {type: 'integer'},
                validation_timeout_ms: {type: 'integer'},
                challenges_per_day: {type: 'integer'}
              }
            }),
            401: BAD_TOKEN
          }
        }
      },
      async () => limits);
  app.get(
      '/api/v1/leaderboard', {
        schema: {
          summary:
              'Phase, pause state and the ranked teams (rank, rating ± rd, games, W/L/D, active submission, last change)',
          tags: ['public'],
          security: PUBLIC,
          response: {200: json('the leaderboard', ref('Leaderboard')), 401: BAD_TOKEN, 503: UNAVAILABLE}
        }
      },
      async () => leaderboardData(store));
  // Announcements: the admin's rules clarifications and schedule, for everyone.
  app.get(
      '/api/v1/announcements', {
        schema: {
          summary: 'The admin\'s announcements, newest first',
          tags: ['public'],
          security: PUBLIC,
          response: {
            200: json(
                'announcements', obj({announcements: list(row({id: int, title: str, body: str, created_at: str}))})),
            401: NOT_SIGNED_IN,
            503: UNAVAILABLE
          }
        }
      },
      async () => ({announcements: await store.announcements()}));
  app.get(
      '/api/v1/maps', {
        schema: {
          summary: 'The active map pool',
          tags: ['public'],
          security: PUBLIC,
          response: {200: json('maps', obj({maps: list(ref('Map'))})), 401: BAD_TOKEN, 503: UNAVAILABLE}
        }
      },
      async () => ({maps: (await store.maps()).map(({path: p, ...m}) => m)}));
  app.get(
      '/api/v1/maps/:id/file', {
        schema: {
          summary: 'The map file itself (.map26), whose sha256 is the map hash a match record names',
          tags: ['public'],
          security: PUBLIC,
          params: idParam,
          response: {
            200: bytes('the map file', 'application/octet-stream'),
            404: refused('no such map'),
            401: NOT_SIGNED_IN,
            503: UNAVAILABLE
          }
        }
      },
      async (req, reply) => {
        const m = found(await store.map(num(req.params.id)));
        return reply.type('application/octet-stream')
            .header('Content-Disposition', `attachment; filename="${m.name}.map26"`)
            .send(fs.readFileSync(m.path));
      });
  app.get(
      '/api/v1/maps/:id', {
        schema: {
          summary: 'One map with its board (tile codes and cores) for previews',
          tags: ['public'],
          security: PUBLIC,
          params: idParam,
          response: {
            200: json('map', row({
                        ...SHARED.Map.properties,
                        hash: nullable(str),
                        board: row({rows: list(list(int)), cores: list(row({x: int, y: int, team: int}))})
                      })),
            401: BAD_TOKEN,
            404: REFUSED,
            503: UNAVAILABLE
          }
        }
      },
      async (req) => {
        const {path: p, board, ...m} = found(await store.map(num(req.params.id)));
        return {...m, board: JSON.parse(board)};
      });
  app.get(
      '/api/v1/finals', {
        schema: {
          summary: 'The latest finals round robin and its standings',
          tags: ['public'],
          security: PUBLIC,
          response: {
            200: json('finals', obj({
                        finals: nullable(obj({
                          id: int,
                          status: str,
                          created_at: str,
                          finished_at: nullable(str),
                          message: nullable(str),
                          standings: nullable(obj({}, {
                            additionalProperties: true,
                            description: 'the tournament\'s standings, as it writes them'
                          }))
                        }))
                      })),
            401: BAD_TOKEN,
            503: UNAVAILABLE
          }
        }
      },
      async () => ({finals: finalsView(await store.latestFinals())}));

  app.get(
      '/', {schema: {summary: 'The leaderboard', tags: ['pages'], response: pageAnswers('the leaderboard', [503])}},
      async (req, reply) => {
        const data = await leaderboardData(store);
        return reply.type('text/html; charset=utf-8')
            .send(pages.leaderboard(
                req.viewer, data.teams, {phase: data.phase, paused: data.paused, finals: await store.latestFinals()},
                {csrf: req.viewer.csrf}));
      });
  app.get(
      '/rules', {
        config: NO_DB,
        schema: {summary: 'The rules, with the limits', tags: ['pages'], response: pageAnswers('the rules', [])}
      },
      async (req, reply) => sendPage(reply, 'Rules', req, rules(limits)));
  app.get(
      '/maps',
      {schema: {summary: 'The map pool, with previews', tags: ['pages'], response: pageAnswers('the map pool', [503])}},
      async (req, reply) => {
        const maps = [];
        for (const m of await store.maps({all: req.viewer.admin}))
          maps.push({...m, board: (await store.map(m.id)).board});
        return sendPage(reply, 'Map pool', req, mapPool(maps));
      });
  app.get(
      '/finals',
      {schema: {summary: 'The finals\' standings', tags: ['pages'], response: pageAnswers('the finals', [503])}},
      async (req, reply) => sendPage(reply, 'Finals', req, finalsPage(await store.latestFinals())));
}

module.exports = publicRoutes;
