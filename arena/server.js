// ./velim arena serve: the web server, the scheduler and the match workers
// in one process. Ctrl-C (or SIGTERM) stops it cleanly; a restart resumes:
// matches that were running are played again, none is recorded twice.
'use strict';

const os = require('node:os');
const path = require('node:path');
const {parseArgs} = require('node:util');
const {Store} = require('./lib/store');
const {Runner} = require('./lib/runner');
const {buildApp} = require('./lib/app');
const {seedBundledMaps} = require('./lib/maps');
const {jobConfig, positiveMs} = require('./lib/config');
const {writeArenaFile} = require('./lib/arena_file');
const {makeLogger, errorFields} = require('./lib/log');

async function main(argv) {
  const {values} = parseArgs({
    args: argv,
    options: {
      data: {type: 'string', default: 'arena-data'},
      host: {type: 'string', default: '127.0.0.1'},
      port: {type: 'string', default: '8000'},
      workers: {type: 'string'},
      database: {type: 'string'},
      executor: {type: 'string', default: 'local'},
      'match-timeout': {type: 'string'},
      'turn-timeout': {type: 'string'},
      url: {type: 'string'},
      'trust-proxy': {type: 'string'},
    },
  });
  const dataDir = path.resolve(values.data);
  const workers = values.workers ? Number(values.workers) : Math.max(1, os.availableParallelism() - 1);
  if (!Number.isInteger(workers) || workers < 1) throw new Error('--workers must be a positive integer');
  if (!['local', 'slurm'].includes(values.executor)) throw new Error('--executor must be local or slurm');
  const config = jobConfig({
    matchTimeoutMs: positiveMs(values['match-timeout'], '--match-timeout'),
    turnTimeoutMs: positiveMs(values['turn-timeout'], '--turn-timeout'),
    workers
  });
  const publicUrl = values.url ? checkedUrl(values.url) : null;
  require('node:fs').mkdirSync(dataDir, {recursive: true});
  const logger = makeLogger(dataDir);
  // Nothing that fails later ends the server unseen, nor ends it at all.
  process.on('unhandledRejection', (err) => logger.error('unhandled failure', errorFields(err)));
  const store = await Store.open(values.database, dataDir);
  store.db.onError = (err) => logger.error('database connection lost', errorFields(err));
  await store.adminTeam();
  await seedBundledMaps(store, config, dataDir);
  let executor = null;
  if (values.executor === 'slurm') executor = new (require('./lib/slurm_executor').SlurmExecutor)({dataDir, config});
  const runner =
      new Runner({store, dataDir, config, workers, executor, log: (m) => console.log(`arena: ${m}`), logger});
  // Behind a reverse proxy: the client's address and scheme come from the
  // proxy's headers, but only from the proxy's own addresses (a list of
  // addresses or networks, or loopback, linklocal, uniquelocal).
  const trustProxy =
      values['trust-proxy'] ? values['trust-proxy'].split(',').map((a) => a.trim()).filter(Boolean) : false;
  const app = buildApp({store, runner, dataDir, root: config.root, config, publicUrl, log: logger, trustProxy});
  const listening = await app.listen({host: values.host, port: Number(values.port)});
  // Where teams reach the server: admin commands print their links with it.
  const address = publicUrl || listening;
  writeArenaFile(dataDir, {url: address, database: store.db.dialect});
  await runner.start();
  const link = await store.newAdminLink();
  console.log(`velim arena at ${listening}${publicUrl ? ` as ${publicUrl}` : ''} (data ${dataDir}, ${
      workers} workers, ${values.executor} executor, ${store.db.dialect}, turn limit ${
      config.turnTimeoutMs} ms, match limit ${config.matchTimeoutMs} ms)`);
  console.log(`admin sign-in link (once): ${address}/admin/signin?token=${link}`);
  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    console.log(`arena: ${signal}: stopping; running matches are played again on the next start`);
    await runner.stop();
    await app.close();
    await store.close();
    process.exit(0);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
}

// --url: the address teams use (a proxy's), without a trailing slash.
function checkedUrl(text) {
  let u;
  try {
    u = new URL(text);
  } catch {
    throw new Error(`--url must be an http:// or https:// address, not ${text}`);
  }
  if (!['http:', 'https:'].includes(u.protocol) || u.search || u.hash)
    throw new Error(`--url must be an http:// or https:// address, not ${text}`);
  return u.toString().replace(/\/+$/, '');
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    console.error(`velim arena: ${err.message}`);
    process.exit(1);
  });
}

module.exports = {main};
