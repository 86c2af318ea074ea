// node arena/tools/openapi.js [--check]: writes arena/openapi.json, the API's
// description, from the routes' schemas (lib/openapi.js); --check writes
// nothing and exits 1 when the committed file differs from what the routes say.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const {buildApp} = require('../lib/app');
const {FILE, describeApi, documentText} = require('../lib/openapi');

async function main(argv) {
  // The routes only: no database, no matches.
  const app = buildApp({store: {}, runner: {}, dataDir: '/nonexistent', root: path.join(__dirname, '..', '..')});
  await app.ready();
  const text = documentText(describeApi(app.routeList));
  await app.close();
  const relative = path.relative(process.cwd(), FILE);
  if (argv.includes('--check')) {
    const same = fs.existsSync(FILE) && fs.readFileSync(FILE, 'utf8') === text;
    console.log(
        same ? `${relative} is what the routes say` :
               `${relative} differs from the routes' schemas: run node arena/tools/openapi.js`);
    return same ? 0 : 1;
  }
  fs.writeFileSync(FILE, text);
  console.log(`wrote ${relative}`);
  return 0;
}

main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
  console.error(err.message);
  process.exit(2);
});
