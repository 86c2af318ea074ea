// DATA/arena.json: what makes a data folder an arena. `serve` writes it (and
// only serve: an admin command on a folder without it is refused, so that a
// mistyped --data does not start an empty arena of its own), with the
// address teams reach the server at (the --url given, or where it listens)
// and the kind of database that holds its records (never its URL, which may
// carry a password).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const FILE = 'arena.json';

function readArenaFile(dataDir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dataDir, FILE), 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new Error(`${path.join(dataDir, FILE)} cannot be read: ${err.message}`);
  }
}

function writeArenaFile(dataDir, fields) {
  const doc = {...(readArenaFile(dataDir) || {}), ...fields};
  const tmp = path.join(dataDir, `.${FILE}.${process.pid}`);
  fs.writeFileSync(tmp, JSON.stringify(doc, null, 1) + '\n');
  fs.renameSync(tmp, path.join(dataDir, FILE));
  return doc;
}

// The arena of an admin command's --data (and --database), or why there is none.
function arenaOf(dataDir, databaseUrl) {
  const doc = readArenaFile(dataDir);
  // A folder from before arena.json: its SQLite database is the arena.
  if (!doc && !databaseUrl && fs.existsSync(path.join(dataDir, 'arena.db'))) return {database: 'sqlite'};
  if (!doc) {
    throw new Error(
        `${dataDir} holds no arena (no ${FILE}); only ./velim arena serve --data ${dataDir} creates one: check --data`);
  }
  if (doc.database === 'postgres' && !databaseUrl)
    throw new Error(`the arena in ${dataDir} keeps its records in PostgreSQL: give --database postgresql://...`);
  return doc;
}

module.exports = {
  readArenaFile,
  writeArenaFile,
  arenaOf
};
