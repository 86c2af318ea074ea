// The viewer page in headless Chromium: self-contained pages written by
// `./velim view` for a match the engine played and for a large 1000-round
// replay, and the served viewer opening replays by URL and by file picker.
// Screenshots land in the build directory (viewer-tests/).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');
const {PYTHON, FRONT_DOOR, schema, artifactPath, playScriptedMatch} = require('./support.js');
const {launch, measurePlayback, openPage, writePage} = require('./browser_support.js');
const {makeLargeReplay} = require('./synthetic_replay.js');

// What the replay itself says about a round, decoded here without the viewer's model.
function roundStatsOf(replay, round) {
  const ev = schema.decodeTurn(replay.turns[round]).events.find((e) => e.round_stats);
  return [ev.round_stats.teams.team_a, ev.round_stats.teams.team_b];
}

// Canvas pixel (device units) at a tile's centre, as [r, g, b].
async function pixelAt(page, x, y) {
  return page.evaluate(([tx, ty]) => {
    const b = window.velimViewer.board;
    const [cx, cy] = b.centre(tx, ty);
    const d = b.ctx.getImageData(Math.round(cx), Math.round(cy), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y]);
}

// The figures of the RoundStats and of the board (core hit points aside).
async function statsShown(page) {
  return page.$$eval(
      '#stats-table tbody tr:not([data-key="core_hp"])',
      (rows) => rows.map((r) => [r.dataset.key, r.cells[1].textContent, r.cells[2].textContent]));
}

async function label(page) {
  return page.locator('#round-label').textContent();
}

test('a match the engine played: the round on show, its statistics, the board and a selected unit', async (t) => {
  const ROUND = 8;
  const match = playScriptedMatch('browser-match.replay26');
  const replay = schema.decode(match.bytes);
  const last = match.result.turns - 1;
  const browser = await launch();
  t.after(() => browser.close());
  const {page, errors} = await openPage(browser, 'file://' + writePage(match.path));
  // ./velim play writes the match log beside the replay; its bot names take the place of "Team B".
  const logPath = match.path + '.log.json';
  const nameB = fs.existsSync(logPath) ? JSON.parse(fs.readFileSync(logPath, 'utf8')).bots.B : null;
  const winner = nameB ? `B${nameB}` : 'Team B';
  const teamB = nameB ? `${nameB} (B)` : 'team B';
  const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.equal(await page.locator('#outcome').textContent(), `${winner} winsresigned — “seen enough” · 46 rounds`);

  await page.locator('#timeline').fill(String(ROUND));
  assert.equal(await label(page), `Round ${ROUND} / ${last}`);
  const stats = roundStatsOf(replay, ROUND);
  const shown = await statsShown(page);
  assert.deepEqual(shown.slice(0, 3), [
    ['titanium', String(stats[0].titanium), String(stats[1].titanium)],
    ['titanium_collected', String(stats[0].titanium_collected), String(stats[1].titanium_collected)],
    ['ammo', String(stats[0].ammo), String(stats[1].ammo)],
  ]);

  // The board: every entity drawn; the cores painted in their teams'
  // colours (A's anchor at (1,1), B's at (8,4)), unlike the floor.
  const {drawn, onBoard} = await page.evaluate(
      (r) => ({
        drawn: window.velimViewer.board.drawn_entities,
        onBoard: window.velimViewer.model.stateAt(r).entities.size,
      }),
      ROUND);
  assert.equal(drawn, onBoard);
  const [coreA, coreB, floor] = [await pixelAt(page, 2, 2), await pixelAt(page, 9, 5), await pixelAt(page, 10, 0)];
  assert.ok(coreA[2] > coreA[0] + 60, `core A is blue: ${coreA}`);
  assert.ok(coreB[0] > coreB[2] + 60, `core B is red: ${coreB}`);
  assert.ok(Math.max(...floor) < 60, `the floor is dark: ${floor}`);

  // Clicking team B's builder bot, which hits the harvester this round.
  const target = await page.evaluate(() => {
    const v = window.velimViewer;
    const [cx, cy] = v.board.centre(4, 3);
    const rect = v.board.canvas.getBoundingClientRect();
    return {x: rect.left + cx / v.board.dpr, y: rect.top + cy / v.board.dpr};
  });
  await page.mouse.click(target.x, target.y);
  const inspect = await page.locator('#inspect').innerText();
  assert.match(inspect, new RegExp(`Builder bot 4 · ${esc(teamB)}`));
  assert.match(inspect, /Position\s+\(4, 3\)/);
  assert.match(inspect, /Printed in round 8\s+hit the harvester/);
  await page.screenshot({path: artifactPath('match-round-8.png')});

  // The round's printed output, team B only; a click selects the unit.
  await page.locator('#logs-a').uncheck();
  const who = await page.$$eval('#round-logs .who', (els) => els.map((e) => e.textContent));
  assert.deepEqual(
      who, [`Core 2 · ${teamB} · (8, 4)`, `Builder bot 4 · ${teamB} · (4, 3)`, `Gunner 7 · ${teamB} · (6, 2)`]);
  assert.match(
      await page.locator('#round-logs').innerText(),
      new RegExp(`Gunner 7 · ${esc(teamB)} · \\(6, 2\\)\\s+fired at 3 2`));
  await page.locator('#round-logs .who', {hasText: 'Gunner 7'}).click();
  assert.match(
      await page.locator('#inspect').innerText(),
      new RegExp(`Gunner 7 · ${esc(teamB)}[\\s\\S]*Facing\\s+west[\\s\\S]*Printed in round 8\\s+fired at 3 2`));

  // The last round: every figure against the engine's result.
  await page.keyboard.press('End');
  assert.equal(await label(page), `Round ${last} / ${last}`);
  const r = match.result;
  assert.deepEqual(await statsShown(page), [
    ['titanium', String(r.a_titanium), String(r.b_titanium)],
    ['titanium_collected', String(r.a_titanium_collected), String(r.b_titanium_collected)],
    ['ammo', String(roundStatsOf(replay, last)[0].ammo), String(roundStatsOf(replay, last)[1].ammo)],
    ['units', String(r.a_units), String(r.b_units)],
    ['buildings', String(r.a_buildings), String(r.b_buildings)],
  ]);
  assert.deepEqual(errors, []);
});

test('a large 1000-round 60x60 replay: load, jump and playback times, and what a jump shows', async (t) => {
  const ROUND = 640;
  const {bytes, counts} = makeLargeReplay(schema, {rounds: 1000, width: 60, height: 60});
  const replayPath = artifactPath('large.replay26');
  fs.writeFileSync(replayPath, bytes);
  const replay = schema.decode(bytes);

  const browser = await launch();
  t.after(() => browser.close());
  const {page, errors} =
      await openPage(browser, 'file://' + writePage(replayPath), {viewport: {width: 1400, height: 900}});
  const timings = await page.evaluate(() => window.velimViewer.timings);
  assert.equal(timings.rounds, 1000);
  // the rounds were read in slices, the page drawing its progress between
  // them (each slice is meant to last about 50 ms)
  assert.ok(timings.slices >= 1, `read in ${timings.slices + 1} slices`);
  assert.ok(timings.longest_slice_ms < 200, `the longest slice of reading took ${timings.longest_slice_ms} ms`);

  // Jumps to rounds all over the match, each through the timeline slider
  // as a person drags it, each in its own task: the time of the input
  // handler (board and panels redrawn) and until the frame after it began.
  const jumps = [];
  const painted = [];
  let seed = 3;
  const spread = Array.from({length: 28}, () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % 1000);
  for (const r of [500, 17, 999, 3, 640, 641, 250, 873, 120, 0, 777, 401, ...spread]) {
    const [handler, frame] = await page.evaluate(
        (round) => new Promise((done) => {
          const slider = document.getElementById('timeline');
          const t0 = performance.now();
          slider.value = String(round);
          slider.dispatchEvent(new Event('input'));
          const t1 = performance.now();
          requestAnimationFrame(() => requestAnimationFrame(() => done([t1 - t0, performance.now() - t0])));
        }),
        r);
    assert.equal(await label(page), `Round ${r} / 999`);
    jumps.push(handler);
    painted.push(frame);
  }
  const sorted = [...jumps].sort((a, b) => a - b);
  const figures = {
    replay_bytes: bytes.length,
    events: replay.turns.reduce((n, turn) => n + schema.decodeTurn(turn).events.length, 0),
    load_ms: Math.round(timings.total_ms),
    page_ready_ms: Math.round(timings.since_navigation_ms),
    // rounds are decoded as the board is rebuilt
    decode_and_rebuild_ms: Math.round(timings.decode_ms + timings.model_ms),
    first_draw_ms: Math.round(timings.first_draw_ms),
    load_slices: timings.slices + 1,
    longest_load_slice_ms: Math.round(timings.longest_slice_ms),
    jump_median_ms: +sorted[sorted.length >> 1].toFixed(1),
    jump_p95_ms: +sorted[Math.ceil(sorted.length * 0.95) - 1].toFixed(1),
    jump_max_ms: +sorted[sorted.length - 1].toFixed(1),
    jumps_ms: jumps.map((j) => +j.toFixed(1)),
    jump_to_next_frame_max_ms: +Math.max(...painted).toFixed(1),
  };
  const play = await measurePlayback(page);
  figures.playback_fps = +play.fps.toFixed(1);
  figures.playback_rounds_per_s = +play.rounds_per_s.toFixed(1);
  t.diagnostic(`viewer figures: ${JSON.stringify(figures)}`);
  fs.writeFileSync(artifactPath('figures.json'), JSON.stringify(figures, null, 2));
  // The goals on an idle machine are a load under 1.5 s, jumps under 40 ms
  // (95th percentile) and 30 frames a second at 100 rounds a second; these
  // bounds catch a viewer that got several times slower without failing on
  // a busy machine.
  assert.ok(timings.total_ms < 5000, `loading took ${timings.total_ms} ms`);
  assert.ok(timings.since_navigation_ms < 8000, `the page took ${timings.since_navigation_ms} ms to show the replay`);
  assert.ok(figures.jump_p95_ms < 150, `95% of jumps took up to ${figures.jump_p95_ms} ms`);
  assert.ok(figures.playback_fps > 12, `playback drew ${figures.playback_fps} frames a second`);
  assert.ok(figures.playback_rounds_per_s > 40, `playback showed ${figures.playback_rounds_per_s} rounds a second`);

  await page.locator('#timeline').fill(String(ROUND));
  const stats = roundStatsOf(replay, ROUND);
  assert.deepEqual(await statsShown(page), [
    ['titanium', String(stats[0].titanium), String(stats[1].titanium)],
    ['titanium_collected', String(stats[0].titanium_collected), String(stats[1].titanium_collected)],
    ['ammo', String(stats[0].ammo), String(stats[1].ammo)],
    ['units', String(counts[ROUND][0].units), String(counts[ROUND][1].units)],
    ['buildings', String(counts[ROUND][0].buildings), String(counts[ROUND][1].buildings)],
  ]);
  const {drawn, onBoard} = await page.evaluate(
      (r) => ({
        drawn: window.velimViewer.board.drawn_entities,
        onBoard: window.velimViewer.model.stateAt(r).entities.size,
      }),
      ROUND);
  assert.equal(drawn, onBoard);
  // The team store (the replay's teams count the round in slots 0 and 1).
  await page.locator('#store-details summary').click();
  // the store is filled in once the details' toggle event has come
  await page.locator('#store div').first().waitFor();
  assert.equal(await page.locator('#store').innerText(), `A 0:${ROUND}\nB 1:${2 * ROUND}`);
  assert.equal(await page.locator('#store .changed').count(), 2);

  // Keyboard: a step forward, ten back.
  await page.keyboard.press('ArrowRight');
  assert.equal(await label(page), `Round ${ROUND + 1} / 999`);
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await label(page), `Round ${ROUND - 9} / 999`);
  await page.screenshot({path: artifactPath('large-round-631.png')});
  assert.deepEqual(errors, []);
});

test('served viewer: a replay by URL, by file picker or dropped, and nothing else served', async (t) => {
  const replayPath = artifactPath('small.replay26');
  fs.writeFileSync(
      replayPath, makeLargeReplay(schema, {rounds: 60, width: 20, height: 16, builders: 6, turrets: 2}).bytes);
  const server =
      spawn(PYTHON, [FRONT_DOOR, 'view', replayPath, '--serve', '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
  t.after(() => server.kill());
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({input: server.stdout}).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`view --serve exited with ${code}`)));
  });
  const url = line.match(/^Serving the replay viewer at (http:\/\/127\.0\.0\.1:\d+\/\S+)$/);
  assert.ok(url, line);
  const origin = new URL(url[1]).origin;

  for (const [p, status] of [
           ['/src/formats/velim.proto', 200], ['/viewer/package.json', 404], ['/tools/velim_cli/view.py', 404],
           ['/replay/other.replay26', 404]]) {
    assert.equal((await fetch(origin + p)).status, status, p);
  }

  const browser = await launch();
  t.after(() => browser.close());
  const {page, errors} = await openPage(browser, url[1]);
  assert.equal(await page.locator('#file-name').textContent(), 'small.replay26');
  assert.equal(await page.locator('#round-label').textContent(), 'Round 0 / 59');

  // The same page without a replay: pick one with the file picker.
  const {page: empty} = await openPage(browser, origin + '/viewer/index.html');
  assert.equal(await empty.locator('#round-label').textContent(), 'Round –');
  await empty.setInputFiles('#file-input', replayPath);
  await empty.waitForFunction(() => window.velimViewer.timings);
  await empty.keyboard.press('End');
  assert.equal(await empty.locator('#round-label').textContent(), 'Round 59 / 59');

  // Or drop one on the page.
  await empty.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const drop = new DataTransfer();
    drop.items.add(new File([bytes], 'dropped.replay26'));
    document.getElementById('board').dispatchEvent(
        new DragEvent('drop', {dataTransfer: drop, bubbles: true, cancelable: true}));
  }, fs.readFileSync(replayPath).toString('base64'));
  await empty.waitForFunction(() => document.getElementById('file-name').textContent === 'dropped.replay26');
  assert.equal(await empty.locator('#round-label').textContent(), 'Round 0 / 59');

  // A file that is no replay is reported on the page.
  const junk = artifactPath('junk.replay26');
  fs.writeFileSync(junk, Buffer.from([0x1a, 0xff, 0xff, 0xff, 0x0f]));
  await empty.setInputFiles('#file-input', junk);
  await empty.waitForFunction(() => window.velimViewer.error);
  assert.match(
      await empty.locator('#message-text').textContent(),
      /^Could not open junk\.replay26: not a readable replay file: /);
  assert.deepEqual(errors, []);
});
