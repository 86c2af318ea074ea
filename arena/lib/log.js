// The server's log: one JSON object a line ({"time", "level", "msg", ...}),
// to standard error and appended to DATA/arena.log. A log file that cannot be
// written (a full disk) never stops the server: standard error still gets it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const FILE = 'arena.log';

function makeLogger(dataDir, {stderr = process.stderr} = {}) {
  const file = dataDir ? path.join(dataDir, FILE) : null;
  let fileBroken = false;
  const write = (level, msg, fields = {}) => {
    const line = JSON.stringify({time: new Date().toISOString(), level, msg, ...fields}) + '\n';
    stderr.write(line);
    if (!file) return;
    try {
      fs.appendFileSync(file, line);
      if (fileBroken) fileBroken = false;
    } catch (err) {
      if (!fileBroken) {
        fileBroken = true;
        stderr.write(
            JSON.stringify(
                {time: new Date().toISOString(), level: 'error', msg: `cannot write ${file}`, error: err.message}) +
            '\n');
      }
    }
  };
  return {
    info: (msg, fields) => write('info', msg, fields),
    warn: (msg, fields) => write('warn', msg, fields),
    error: (msg, fields) => write('error', msg, fields),
  };
}

// The fields that describe an error in a log line.
function errorFields(err) {
  return {error: err && err.message ? err.message : String(err), ...(err && err.code ? {code: err.code} : {})};
}

module.exports = {
  makeLogger,
  errorFields,
  FILE
};
