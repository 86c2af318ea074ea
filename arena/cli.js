// ./velim arena SUBCOMMAND: what an organiser scripts, straight on the
// arena's database (safe beside a running server: SQLite in WAL mode, or
// PostgreSQL).
//   add-team NAME            prints the team's invite link
//   reset-token NAME         revokes the team's API tokens, prints a new one
//   add-map FILE [NAME]      checks the map and adds it to the pool
//   retire-map NAME          takes a map out of the pool
//   pause | resume           stops / restarts handing out matches
//   phase open|frozen|after  switches the competition's phase
//   backup DEST              a consistent copy of the database (SQLite) and the data folder's paths
//   recompute                recomputes every rating from the match table and compares
//   admin-link               a new one-time admin sign-in link (the last one stops working)
// Each works on an arena that `serve` created (DATA/arena.json) and prints
// links on the address the server recorded there.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const {parseArgs} = require('node:util');
const {Store} = require('./lib/store');
const {addMap} = require('./lib/maps');
const {jobConfig} = require('./lib/config');
const {arenaOf} = require('./lib/arena_file');

const USAGE =
    `usage: ./velim arena serve [--data DIR] [--host H] [--port P] [--workers N] [--database URL] [--executor local|slurm]
                           [--turn-timeout MS (default 200)] [--match-timeout MS (default 600000)]
                           [--url PUBLIC_URL] [--trust-proxy PROXY_ADDRESSES]
       ./velim arena [--data DIR] [--database URL] [--url URL] add-team NAME | reset-token NAME | add-map FILE [NAME] |
                     retire-map NAME | pause | resume | phase open|frozen|after | backup DEST | recompute | admin-link`;

const COMMANDS = [
  'add-team', 'reset-token', 'add-map', 'retire-map', 'pause', 'resume', 'phase', 'backup', 'recompute', 'admin-link'
];

async function main(argv) {
  const {values, positionals} = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {data: {type: 'string', default: 'arena-data'}, database: {type: 'string'}, url: {type: 'string'}},
  });
  const [cmd, ...rest] = positionals;
  const dataDir = path.resolve(values.data);
  const need = (n) => {
    if (rest.length < n) throw new Error(USAGE);
  };
  if (!cmd) throw new Error(USAGE);
  if (!COMMANDS.includes(cmd)) throw new Error(USAGE);
  const arena = arenaOf(dataDir, values.database);
  // The links printed are on the server's own address (serve records it).
  const url = (values.url || arena.url || 'http://127.0.0.1:8000').replace(/\/+$/, '');
  const store = await Store.open(values.database, dataDir);
  try {
    const team = async (name) => {
      const t = await store.teamByName(name);
      if (!t) throw new Error(`no team named ${name}`);
      return t;
    };
    switch (cmd) {
      case 'add-team': {
        need(1);
        const id = await store.addTeam(rest[0]);
        console.log(`${url}/invite/${await store.newInvite(id)}`);
        break;
      }
      case 'admin-link':
        // A fresh link replaces the last, used or not.
        console.log(`${url}/admin/signin?token=${await store.newAdminLink()}`);
        break;
      case 'reset-token': {
        need(1);
        const t = await team(rest[0]);
        await store.revokeAllTokens(t.id);
        console.log((await store.newToken(t.id, 'reset from the command line')).secret);
        break;
      }
      case 'add-map': {
        need(1);
        const name = rest[1] || path.basename(rest[0]).replace(/\.map26$/, '');
        const id = await addMap(store, jobConfig(), dataDir, name, fs.readFileSync(rest[0]));
        console.log(`map ${name} added (#${id})`);
        break;
      }
      case 'retire-map': {
        need(1);
        const m = await store.mapByName(rest[0]);
        if (!m) throw new Error(`no map named ${rest[0]}`);
        await store.setMapActive(m.id, false);
        console.log(`map ${rest[0]} retired`);
        break;
      }
      case 'pause':
      case 'resume':
        await store.setSetting('paused', cmd === 'pause' ? '1' : '0');
        console.log(cmd === 'pause' ? 'paused: no new matches start' : 'resumed');
        break;
      case 'phase':
        need(1);
        await store.setPhase(rest[0]);
        console.log(`phase ${rest[0]}`);
        break;
      case 'backup': {
        need(1);
        if (store.db.dialect !== 'sqlite')
          throw new Error('for PostgreSQL, back up with pg_dump; replays and submissions are under the data folder');
        fs.mkdirSync(rest[0], {recursive: true});
        const dest = path.join(path.resolve(rest[0]), 'arena.db');
        await store.db.backup(dest);
        console.log(
            `database copied to ${dest}; replays and submissions stay under ${dataDir} (copy them with the folder)`);
        break;
      }
      case 'recompute': {
        const again = await store.recomputeRatings();
        let worst = 0;
        for (const t of await store.teams()) {
          const r = again.get(t.id);
          worst = Math.max(worst, Math.abs(r.rating - t.rating), Math.abs(r.rd - t.rd));
          console.log(`${t.name}: ${t.rating.toFixed(2)} ± ${t.rd.toFixed(2)} recorded, ${r.rating.toFixed(2)} ± ${
              r.rd.toFixed(2)} recomputed`);
        }
        console.log(worst < 1e-6 ? 'the ratings agree' : `the ratings differ by up to ${worst}`);
        break;
      }
      default:
        throw new Error(USAGE);
    }
  } finally {
    await store.close();
  }
}

if (require.main === module) {
  const argv = process.argv.slice(2);
  const run = argv[0] === 'serve' ? require('./server').main(argv.slice(1)) : main(argv);
  run.catch((err) => {
    console.error(err.message.startsWith('usage:') ? err.message : `velim arena: ${err.message}`);
    process.exit(err.message.startsWith('usage:') ? 2 : 1);
  });
}

module.exports = {main};
