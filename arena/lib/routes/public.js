// What everyone may see: the viewer's files, the API's description and
// limits, the leaderboard, the announcements, the map pool and the finals,
// as JSON and as pages.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const pages = require('../pages');
const {NO_DB} = require('../access');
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
        url, {config: NO_DB},
        async (req, reply) => reply.type(type).header('Cache-Control', 'no-cache').send(fs.createReadStream(file)));
  }
  const openapi = JSON.parse(fs.readFileSync(path.join(ARENA_DIR, 'openapi.json'), 'utf8'));
  app.get('/api/v1/openapi.json', {config: NO_DB}, async () => openapi);
  app.get('/api/v1/limits', {config: NO_DB}, async () => limits);
  app.get('/api/v1/leaderboard', async () => leaderboardData(store));
  // Announcements: the admin's rules clarifications and schedule, for everyone.
  app.get('/api/v1/announcements', async () => ({announcements: await store.announcements()}));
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
  app.get('/api/v1/finals', async () => ({finals: finalsView(await store.latestFinals())}));

  app.get('/', async (req, reply) => {
    const data = await leaderboardData(store);
    return reply.type('text/html; charset=utf-8')
        .send(pages.leaderboard(
            req.viewer, data.teams, {phase: data.phase, paused: data.paused, finals: await store.latestFinals()},
            {csrf: req.viewer.csrf}));
  });
  app.get('/rules', {config: NO_DB}, async (req, reply) => sendPage(reply, 'Rules', req, rules(limits)));
  app.get('/maps', async (req, reply) => {
    const maps = [];
    for (const m of await store.maps({all: req.viewer.admin})) maps.push({...m, board: (await store.map(m.id)).board});
    return sendPage(reply, 'Map pool', req, mapPool(maps));
  });
  app.get('/finals', async (req, reply) => sendPage(reply, 'Finals', req, finalsPage(await store.latestFinals())));
}

module.exports = publicRoutes;
