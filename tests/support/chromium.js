// Debian's Chromium, headless, driven by playwright-core: the one launcher of
// the browser tests (the viewer's and the arena's, each with the
// playwright-core of its own npm packages). Chromium is found on PATH; its
// background networking is off (the machine has no network to offer it), and
// its sandbox is off only when the tests run as root, where it will not start.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch { /* not here */
    }
  }
  return null;
}

// chromium: playwright-core's `chromium`; setup: the command that installs it.
async function launchChromium(chromium, setup) {
  const executablePath = onPath('chromium');
  assert.ok(executablePath, `Debian chromium is not on PATH (${setup} installs it)`);
  const args = [
    '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({executablePath, headless: true, args});
}

module.exports = {launchChromium};
