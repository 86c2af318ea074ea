// The map pool: a map is checked by the map checker before it joins, kept
// under DATA/maps/, and retired rather than deleted (old matches name it).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const {pythonJob} = require('./python_job');

const fileHash = (file) => require('node:crypto').createHash('sha256').update(fs.readFileSync(file)).digest('hex');

const NAME = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,59}$/;

class MapError extends Error {
  constructor(message) {
    super(message);
    this.status = 422;
  }
}

async function addMap(store, config, dataDir, name, bytes) {
  if (!NAME.test(name) || name.includes('..')) throw new MapError('a map name uses letters, digits, "_", "-" and "."');
  if (await store.mapByName(name)) throw new MapError(`a map named ${name} is in the pool`);
  const dir = path.join(dataDir, 'maps');
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.map26`);
  const tmp = path.join(dir, `.incoming-${process.pid}-${name}.map26`);
  fs.writeFileSync(tmp, bytes);
  const answer = await pythonJob(config, {mode: 'check_map', map: tmp});
  if (answer.error || !answer.problems || answer.problems.length) {
    fs.rmSync(tmp, {force: true});
    throw new MapError(`the map checker refused ${name}: ${answer.error || (answer.problems || []).join('; ')}`);
  }
  fs.renameSync(tmp, file);
  fs.chmodSync(file, 0o444);
  return store.addMap(name, file, answer, fileHash(file));
}

// On the first start, the bundled maps make the pool.
async function seedBundledMaps(store, config, dataDir) {
  await store.hashMaps(fileHash);
  if ((await store.maps({all: true})).length) return 0;
  const dir = path.join(config.root, 'maps');
  let n = 0;
  for (const f of fs.readdirSync(dir).filter((x) => x.endsWith('.map26')).sort()) {
    await addMap(store, config, dataDir, f.slice(0, -'.map26'.length), fs.readFileSync(path.join(dir, f)));
    n++;
  }
  return n;
}

module.exports = {
  addMap,
  seedBundledMaps,
  fileHash,
  MapError
};
