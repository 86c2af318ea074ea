// The viewer's figures on a large busy replay (tests/viewer/synthetic_replay.js),
// measured as the browser test does, several times in a row:
//
//   - load: the page's own timings (reading the rounds, the first draw);
//   - jump: the timeline slider's input handler, 40 rounds all over the match;
//   - playback: frames a second at 100 rounds a second, for 3 s.
//
// Each run opens a fresh page in one headless Chromium; the figures of every
// run are printed, then median and 95th percentile over the runs (jumps:
// over all of them). --profile writes a DevTools CPU profile of the jumps
// and of the playback of the last run, and prints the functions that took
// the most time of their own.
//
//   node bench/viewer_bench.js [--runs N] [--size 60x60] [--rounds 1000]
//                              [--viewport 1400x900] [--phone] [--profile DIR]
//                              [--trace DIR] [--pages A.html,B.html]
// (after ./velim view --setup; the page is written with ./velim view.
// --pages: pages ./velim view wrote before, of a replay of --rounds rounds,
// measured by turns, e.g. two versions of the viewer side by side.)
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {parseArgs} = require('node:util');

const ROOT = path.resolve(__dirname, '..');
const {schema} = require(path.join(ROOT, 'tests', 'viewer', 'support.js'));
const {launch, measurePlayback, openPage, writePage} =
    require(path.join(ROOT, 'tests', 'viewer', 'browser_support.js'));
const {makeLargeReplay} = require(path.join(ROOT, 'tests', 'viewer', 'synthetic_replay.js'));

const {values} = parseArgs({
  options: {
    runs: {type: 'string', default: '5'},
    size: {type: 'string', default: '60x60'},
    rounds: {type: 'string', default: '1000'},
    viewport: {type: 'string', default: '1400x900'},
    phone: {type: 'boolean', default: false},
    profile: {type: 'string'},
    trace: {type: 'string'},
    pages: {type: 'string'},
  },
});

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.max(0, Math.ceil(s.length * q) - 1)];
};
const median = (xs) => quantile(xs, 0.5);

// The rounds the browser test jumps to.
function jumpRounds(rounds) {
  let seed = 3;
  const spread = Array.from({length: 28}, () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % rounds);
  return [500, 17, 999, 3, 640, 641, 250, 873, 120, 0, 777, 401, ...spread].map((r) => Math.min(r, rounds - 1));
}

async function jumps(page, rounds) {
  const out = [];
  for (const r of rounds) {
    out.push(await page.evaluate(
        (round) => new Promise((done) => {
          const slider = document.getElementById('timeline');
          const t0 = performance.now();
          slider.value = String(round);
          slider.dispatchEvent(new Event('input'));
          const t1 = performance.now();
          requestAnimationFrame(() => requestAnimationFrame(() => done(t1 - t0)));
        }),
        r));
  }
  return out;
}

// Self time per function of a DevTools CPU profile, largest first.
function selfTimes(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${path.basename(f.url || '')}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  return {total, top: [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15)};
}

async function profiled(page, name, body) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', {interval: 100});
  await cdp.send('Profiler.start');
  const result = await body();
  const {profile} = await cdp.send('Profiler.stop');
  fs.mkdirSync(values.profile, {recursive: true});
  const file = path.join(values.profile, `${name}.cpuprofile`);
  fs.writeFileSync(file, JSON.stringify(profile));
  const {total, top} = selfTimes(profile);
  console.log(`\n${name}: ${total.toFixed(0)} ms sampled (${file})`);
  for (const [k, ms] of top)
    console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${(100 * ms / total).toFixed(1).padStart(5)}%  ${k}`);
  return result;
}

// Time per kind of task of a Chromium trace, per thread (the page's main
// thread, the compositor, raster and GPU threads), largest first: the work a
// CPU profile counts only as "(program)".
function traceTimes(events) {
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  }
  const xs = events.filter((e) => e.ph === 'X' && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  // own time: each event's duration less its children's
  const all = [];
  const open = new Map();
  for (const e of xs) {
    const thread = names.get(`${e.pid}:${e.tid}`) || `${e.pid}:${e.tid}`;
    const stack = open.get(thread) || [];
    open.set(thread, stack);
    while (stack.length && stack[stack.length - 1].end <= e.ts) all.push(stack.pop());
    const item = {key: `${thread} ${e.name}`, end: e.ts + e.dur, dur: e.dur, child: 0};
    if (stack.length) stack[stack.length - 1].child += e.dur;
    stack.push(item);
  }
  for (const stack of open.values()) all.push(...stack);
  const totals = new Map();
  for (const it of all) totals.set(it.key, (totals.get(it.key) || 0) + (it.dur - it.child) / 1000);
  return [...totals.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
}

async function traced(browser, page, name, body) {
  fs.mkdirSync(values.trace, {recursive: true});
  const file = path.join(values.trace, `${name}.trace.json`);
  await browser.startTracing(page, {
    path: file,
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'blink', 'cc', 'gpu', 'v8']
  });
  const result = await body();
  await browser.stopTracing();
  const data = JSON.parse(fs.readFileSync(file, 'utf8'));
  console.log(`\n${name}: own time per task and thread (${file})`);
  for (const [k, ms] of traceTimes(data.traceEvents || data)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${k}`);
  return result;
}

// Opens the page as openPage does, under the CPU profiler from the start.
async function profiledOpen(browser, url, pageOptions) {
  const page = await browser.newPage({colorScheme: 'dark', ...pageOptions});
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await profiled(page, 'load', async () => {
    await page.goto(url);
    await page.waitForFunction(() => window.velimViewer && window.velimViewer.ready, null, {timeout: 30000});
    await page.evaluate(() => window.velimViewer.ready);
  });
  return {page, errors};
}

async function main() {
  const [width, height] = values.size.split('x').map(Number);
  const [vw, vh] = values.phone ? [390, 844] : values.viewport.split('x').map(Number);
  const rounds = Number(values.rounds);
  const runs = Number(values.runs);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-bench-'));
  let pages = values.pages ? values.pages.split(',') : null;
  if (!pages) {
    const replayPath = path.join(dir, `large-${width}x${height}.replay26`);
    fs.writeFileSync(replayPath, makeLargeReplay(schema, {rounds, width, height}).bytes);
    pages = [writePage(replayPath)];
  }
  const pageOptions = {viewport: {width: vw, height: vh}};
  if (values.phone) Object.assign(pageOptions, {hasTouch: true, isMobile: true});
  console.log(`${pages.join(', ')}: viewport ${vw}x${vh}${values.phone ? ' (phone)' : ''}; ${runs} runs each; ${
      rounds} rounds; load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

  const browser = await launch();
  const all = pages.map(() => ({load: [], jump_p95: [], jumps: [], fps: [], rounds_per_s: []}));
  try {
    for (let run = 0; run < runs; run++) {
      // with several pages, their runs take turns
      for (let p = 0; p < pages.length; p++) {
        const url = 'file://' + path.resolve(pages[p]);
        const last = run === runs - 1 && values.profile;
        const {page, errors} =
            last ? await profiledOpen(browser, url, pageOptions) : await openPage(browser, url, pageOptions);
        const timings = await page.evaluate(() => window.velimViewer.timings);
        const trace = run === runs - 1 && values.trace;
        const measure = (name, body) => last ? profiled(page, name, body) :
            trace                            ? traced(browser, page, name, body) :
                                               body();
        const js = await measure('jumps', () => jumps(page, jumpRounds(rounds)));
        const play = await measure('playback', () => measurePlayback(page));
        if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
        await page.close();
        const a = all[p];
        a.load.push(timings.total_ms);
        a.jump_p95.push(quantile(js, 0.95));
        a.jumps.push(...js);
        a.fps.push(play.fps);
        a.rounds_per_s.push(play.rounds_per_s);
        console.log(`run ${run + 1}${pages.length > 1 ? ` page ${p + 1}` : ''}: load ${
            timings.total_ms.toFixed(0)} ms (model ${timings.model_ms.toFixed(0)}, first draw ${
            timings.first_draw_ms.toFixed(0)}); jump median ${median(js).toFixed(1)} p95 ${
            quantile(js, 0.95).toFixed(1)} max ${Math.max(...js).toFixed(1)} ms; playback ${play.fps.toFixed(1)} fps, ${
            play.rounds_per_s.toFixed(1)} rounds/s; load average ${os.loadavg()[0].toFixed(2)}`);
      }
    }
  } finally {
    await browser.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
  const f = (xs, d = 1) => `median ${median(xs).toFixed(d)} p95 ${quantile(xs, 0.95).toFixed(d)}`;
  all.forEach((a, p) => {
    console.log(`${pages[p]}:`);
    console.log(`  load ms: ${f(a.load, 0)}`);
    console.log(`  jump p95 ms per run: ${f(a.jump_p95)}; all ${a.jumps.length} jumps: ${f(a.jumps)}`);
    console.log(`  playback fps: median ${median(a.fps).toFixed(1)}, lowest ${
        Math.min(...a.fps).toFixed(1)}; rounds/s: ${f(a.rounds_per_s)}`);
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
