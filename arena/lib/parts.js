// The upload and rating parts, from their own modules when present.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
function pick(name, standin) {
  return require(fs.existsSync(path.join(__dirname, name + '.js')) ? './' + name : standin);
}
module.exports = { uploads: pick('uploads', './uploads_standin'), ratings: pick('ratings', './ratings_standin') };
