// Shared helpers of the viewer's browser tests: Debian's Chromium driven by
// playwright-core, pages opened and written by ./velim view.
'use strict';

const assert = require('node:assert/strict');
const {execFileSync, spawn} = require('node:child_process');
const readline = require('node:readline');
const {chromium} = require('../../viewer/node_modules/playwright-core');
const {launchChromium} = require('../support/chromium.js');
const {PYTHON, FRONT_DOOR} = require('./support.js');

async function launch() {
  return launchChromium(chromium, './velim view --setup');
}

// options: the page's viewport, colour scheme, touch (see Playwright's
// newPage); requests: an array that collects the paths the page asks for;
// browserLog: one that collects what the browser itself reports about the
// page (its warnings and interventions, which are no console calls).
async function openPage(browser, url, options) {
  const {requests, browserLog, ...pageOptions} = options || {};
  const page = await browser.newPage({viewport: {width: 1400, height: 860}, colorScheme: 'dark', ...pageOptions});
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  if (requests) page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  if (browserLog) {
    const cdp = await page.context().newCDPSession(page);
    cdp.on('Log.entryAdded', ({entry}) => browserLog.push(`${entry.level}: ${entry.text}`));
    await cdp.send('Log.enable');
  }
  await page.goto(url);
  await page.waitForFunction(() => window.velimViewer && window.velimViewer.ready, null, {timeout: 30000});
  // (only the fact that it is ready comes back: the viewer's object, its
  // model inside, would be copied out of the page whole)
  await page.evaluate(() => window.velimViewer.ready.then(() => true));
  return {page, errors};
}

// Writes the self-contained page of a replay with ./velim view (extra: more arguments).
function writePage(replayPath, extra = []) {
  const htmlPath = replayPath.replace(/\.replay26$/, '.html');
  const said = execFileSync(PYTHON, [FRONT_DOOR, 'view', replayPath, ...extra], {encoding: 'utf8'});
  assert.equal(said.trim(), `wrote ${htmlPath}`);
  return htmlPath;
}


// Starts ./velim view --serve (args before it) on a free port, stopped when
// the test ends; returns the page's URL and the server's origin.
async function serveViewer(t, args) {
  const server =
      spawn(PYTHON, [FRONT_DOOR, 'view', ...args, '--serve', '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
  t.after(() => server.kill());
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({input: server.stdout}).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`view --serve exited with ${code}`)));
  });
  const url = line.match(/^Serving the replay viewer at (http:\/\/127\.0\.0\.1:\d+\/\S+)$/);
  assert.ok(url, line);
  return {url: url[1], origin: new URL(url[1]).origin};
}

// Playback at 100 rounds a second for 3 s from round 100: frames drawn and
// rounds shown per second.
async function measurePlayback(page) {
  await page.evaluate(() => window.velimViewer.seek(100));
  await page.locator('#speed').selectOption('100');
  return page.evaluate(() => new Promise((done) => {
                         const v = window.velimViewer;
                         const [r0, f0, t0] = [v.round, v.frames, performance.now()];
                         document.getElementById('play').click();
                         setTimeout(() => {
                           const [r1, f1, t1] = [v.round, v.frames, performance.now()];
                           document.getElementById('play').click();
                           done({fps: ((f1 - f0) * 1000) / (t1 - t0), rounds_per_s: ((r1 - r0) * 1000) / (t1 - t0)});
                         }, 3000);
                       }));
}

module.exports = {
  measurePlayback,
  launch,
  openPage,
  writePage,
  serveViewer
};
