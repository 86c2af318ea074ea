// The viewer page in headless Chromium, second part: why entities left the
// game (on a match the engine played in which each cause is known), the
// teams' names, the address of a moment, files that are not replays, a
// narrow touch screen, zoom and pan, and the small things of the controls.
// Screenshots land in the build directory (viewer-tests/).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {ROOT, PYTHON, FRONT_DOOR, DEATHS, MISHAPS, schema, encodeText, txt, artifactPath, playScriptedMatch, modelOf} =
    require('./support.js');
const {launch, openPage, writePage, serveViewer} = require('./browser_support.js');

// The deaths match (tests/viewer/deaths) and its log, played once for all
// the tests here. ./velim play may write the log itself; where it does not,
// the test writes what it would say: the bots' names and the traceback of
// b2's turn.
let played = null;
function deathsMatch() {
  if (!played) played = playDeaths();
  return played;
}

function playDeaths() {
  const match = playScriptedMatch('deaths.replay26', DEATHS);
  const m = modelOf(match.bytes);
  const role = {};
  for (let r = 0; r < m.round_count; r++) {
    for (const l of m.logsOf(r)) {
      const said = /^I am (\w+)/.exec(l.text || '');
      if (said) role[said[1]] = l.id;
    }
  }
  const logPath = match.path + '.log.json';
  if (!fs.existsSync(logPath)) {
    fs.writeFileSync(logPath, JSON.stringify({
      format: 'velim-match-log/1',
      bots: {A: 'alpha', B: 'beta'},
      map: 'board',
      seed: 1,
      entries: [{
        round: 2,
        unit: role.b2,
        team: 'B',
        kind: 'builder_bot',
        what: 'exception',
        text:
            'Traceback (most recent call last):\n  File "main.py", line 78, in b2\nZeroDivisionError: integer division or modulo by zero\n'
      }],
    }));
  }
  const log = JSON.parse(fs.readFileSync(logPath, 'utf8'));
  const gunner = [...m.born.keys()].find((id) => m.stateAt(m.round_count - 1).entities.get(id)?.kind === 'GUNNER');
  return {...match, model: m, role, gunner, log};
}

const feed = (page) => page.$$eval('#kill-feed .kill', (els) => els.map((e) => e.textContent));

async function tileClient(page, x, y) {
  return page.evaluate(([tx, ty]) => window.velimViewer.board.clientPoint(tx, ty), [x, y]);
}

// The board's colour at a tile's centre moved by (dx, dy) tiles.
async function pixel(page, x, y, dx = 0, dy = 0) {
  return page.evaluate(([tx, ty, ox, oy]) => {
    const b = window.velimViewer.board;
    const [cx, cy] = b.centre(tx, ty);
    const d = b.ctx.getImageData(Math.round(cx + ox * b.tile), Math.round(cy + oy * b.tile), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y, dx, dy]);
}

test('why each entity left the game: the kill feed, the selection, the marks and the names', async (t) => {
  const match = deathsMatch();
  const {role, gunner} = match;
  const [A, B] = [match.log.bots.A, match.log.bots.B];
  const browser = await launch();
  t.after(() => browser.close());
  const {page, errors} =
      await openPage(browser, 'file://' + writePage(match.path), {viewport: {width: 1400, height: 900}});

  assert.equal(await page.locator('#players').textContent(), `A${A}vsB${B}`);
  assert.deepEqual([await page.locator('#name-a').textContent(), await page.locator('#name-b').textContent()], [A, B]);
  assert.match(await page.locator('#outcome').textContent(), new RegExp(`^B${B} wins`));

  await page.evaluate(() => window.velimViewer.seek(2));
  assert.deepEqual(await feed(page), [
    `Barrier 7 (${A} (A)) destroyed by its owner, Builder bot ${role.a1} (${A} (A)) at (4, 1)`,
    `Builder bot ${role.a2} (${A} (A)) self-destructed at (0, 1)`,
    `Builder bot ${role.b2} (${B} (B)) removed: its turn raised an exception at (9, 4)`,
  ]);
  assert.match(await page.locator('#kill-feed pre').textContent(), /ZeroDivisionError/);

  // a1 is hit by the gunner from round 4 on and falls in round 9
  const deathRound = match.model.deathOf(role.a1).round;
  assert.equal(deathRound, 9);
  await page.evaluate((r) => window.velimViewer.seek(r), deathRound - 1);
  // a hit is a thin red ring round the tile; destroyed, a red cross over it
  const ring = await pixel(page, 3, 1, 0, -0.42);
  assert.ok(ring[0] > 180 && ring[1] < 120, `a hit shows a red ring: ${ring}`);
  const body = await pixel(page, 3, 1, 0.15, 0.15);
  assert.ok(body[2] > body[0] + 60, `no cross while it stands, its blue body shows: ${body}`);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(
      await feed(page), [`Builder bot ${role.a1} (${A} (A)) shot by Gunner ${gunner} (${B} (B)) at (3, 1)`]);
  const cross = await pixel(page, 3, 1, 0.15, 0.15);
  assert.ok(cross[0] > 200 && cross[1] < 100 && cross[2] < 100, `destroyed shows a red cross: ${cross}`);
  await page.screenshot({path: artifactPath('deaths-round-9.png')});

  // selected after its death, the unit says when, where and how
  await page.locator('#kill-feed .kill').first().click();
  await page.keyboard.press('End');
  const inspect = await page.locator('#inspect').innerText();
  assert.match(
      inspect,
      new RegExp(
          `Destroyed in round 9 at \\(3, 1\\): Builder bot ${role.a1} \\(${A} \\(A\\)\\) shot by Gunner ${gunner}`));
  assert.deepEqual(await feed(page), [`Core 1 (${A} (A)) removed: ${A} (A) resigned — “done here” at (1, 1)`]);
  await page.locator('#inspect .link').click();
  assert.equal(await page.locator('#round-label').textContent(), 'Round 9 / 20');

  // the timeline marks the core's fall; the side panel shows core hit points
  const marks = await page.$$eval('#timeline-marks .mark', (els) => els.map((e) => [e.className, e.dataset.round]));
  assert.ok(marks.some(([c, r]) => c === 'mark core a' && r === '20'), JSON.stringify(marks));
  await page.locator('#timeline-marks .mark.core').click();
  assert.equal(await page.locator('#round-label').textContent(), 'Round 20 / 20');
  assert.deepEqual(
      await page.$$eval('#stats-table tr[data-key="core_hp"] td', (tds) => tds.map((td) => td.textContent)),
      ['0', '500']);

  // names given on the command line win over the log's
  const {page: named} = await openPage(browser, 'file://' + writePage(match.path, ['--names', 'Ann <b>', 'Bo']));
  assert.equal(await named.locator('#players').textContent(), 'AAnn <b>vsBBo');
  assert.equal(await named.locator('#players b').count(), 0);

  // a light system setting gives a light page and board
  const {page: light} = await openPage(browser, 'file://' + writePage(match.path), {colorScheme: 'light'});
  const floor = await pixel(light, 9, 0);
  assert.ok(Math.min(...floor) > 150, `a light floor: ${floor}`);
  await light.screenshot({path: artifactPath('deaths-light.png')});
  assert.deepEqual(errors, []);
});

// Every control of the page, by what a person uses it for.
const CONTROLS = [
  '#open-button',
  '#help-button',
  '#zoom-in',
  '#zoom-out',
  '#fit',
  '#follow',
  '#first',
  '#back',
  '#play',
  '#forward',
  '#last',
  '#timeline',
  '#speed',
  '#show-indicators',
  '#show-transfers',
  '#show-all-hp',
  '#store-details summary',
  '#plot-tabs button',
  '#plot',
  '#logs-a',
  '#logs-b'
];

// Elements that stick out of the viewport sideways, and controls that cannot
// be brought into view or that something else covers.
async function layoutFaults(page) {
  // the width asked for: on a phone the page's own width grows with what
  // sticks out, and would hide it
  const width = page.viewportSize().width;
  return page.evaluate(([controls, W]) => {
    const faults = [];
    if (window.innerWidth !== W) faults.push(`the page is laid out ${window.innerWidth} px wide`);
    if (document.documentElement.scrollWidth > W)
      faults.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest('[hidden]') || getComputedStyle(el).visibility === 'hidden') continue;
      if (r.left < -0.5 || r.right > W + 0.5)
        faults.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} spans ${r.left}..${r.right}`);
    }
    for (const sel of controls) {
      for (const el of document.querySelectorAll(sel)) {
        el.scrollIntoView({block: 'center', inline: 'center'});
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        const top = document.elementFromPoint(x, y);
        // a checkbox's label or the element itself takes the click
        if (!top ||
            !(top === el || el.contains(top) || top.contains(el) || top.control === el ||
              (el.labels && [...el.labels].includes(top)))) {
          faults.push(`${sel} is covered by ${top ? top.tagName + '#' + top.id : 'nothing'} at ${x},${y}`);
        }
        if (r.top < 0 || r.bottom > window.innerHeight + 0.5) faults.push(`${sel} cannot be scrolled into view`);
      }
    }
    window.scrollTo(0, 0);
    return faults;
  }, [CONTROLS, width]);
}

// Elements of the side panel that stick out of it, statistics whose value
// does not show whole, and names that are cut without an ellipsis.
async function columnFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const side = document.getElementById('side').getBoundingClientRect();
    for (const el of document.querySelectorAll('#side *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest('[hidden]') || el.closest('details:not([open]) > div')) continue;
      if (r.left < side.left - 0.5 || r.right > side.right + 0.5)
        faults.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} spans ${r.left}..${r.right} of ${
            side.left}..${side.right}`);
    }
    for (const td of document.querySelectorAll('#stats-table td'))
      if (td.scrollWidth > td.clientWidth)
        faults.push(`the value ${td.textContent} is cut (${td.scrollWidth} > ${td.clientWidth})`);
    for (const el of document.querySelectorAll('#stats-table .name, #players .name')) {
      const style = getComputedStyle(el.closest('th') || el);
      if (el.scrollWidth > el.clientWidth + 0.5 && style.textOverflow !== 'ellipsis' &&
          getComputedStyle(el).textOverflow !== 'ellipsis')
        faults.push(`${el.textContent} is cut without an ellipsis`);
    }
    const top = document.getElementById('top').getBoundingClientRect();
    for (const el of document.querySelectorAll('#top > *')) {
      const r = el.getBoundingClientRect();
      if (r.width && (r.right > top.right + 0.5 || r.left < top.left - 0.5)) faults.push(`#${el.id} leaves the header`);
    }
    return faults;
  });
}

// Names of 40 characters, the longest the arena takes: one without a
// space, and two teams of the same name.
const LONG_NAMES = [
  ['aggressive_turtle_v12b_aggressive_turtle', 'defensive builder v7 with a long tail xy'],
  ['the_very_same_forty_character_team_name_', 'the_very_same_forty_character_team_name_'],
];

test('a 1400x900 desktop and a 390x844 phone: everything fits, is reachable and works by touch', async (t) => {
  const match = deathsMatch();
  const browser = await launch();
  t.after(() => browser.close());
  const url = 'file://' + writePage(match.path);
  const {page: desk, errors: deskErrors} = await openPage(browser, url, {viewport: {width: 1400, height: 900}});
  assert.deepEqual(await layoutFaults(desk), []);
  assert.deepEqual(await columnFaults(desk), []);
  // on a desktop nothing scrolls: every control is on the first screen
  assert.equal(await desk.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true);

  // long names stay in their columns and leave every value whole, at both
  // sizes; the whole name is in the title and shows on a tap
  const longErrors = [];
  for (const names of LONG_NAMES) {
    names.forEach((n) => assert.equal(n.length, 40));
    // (a copy of the replay: its page must not take the place of the one above)
    const copy = artifactPath('long-names.replay26');
    fs.copyFileSync(match.path, copy);
    fs.copyFileSync(match.path + '.log.json', copy + '.log.json');
    const longUrl = 'file://' + writePage(copy, ['--names', ...names]);
    for (const viewport of [{width: 1400, height: 900}, {width: 390, height: 844}]) {
      const phone = viewport.width < 800;
      const {page: long, errors} =
          await openPage(browser, longUrl, {viewport, ...(phone ? {hasTouch: true, isMobile: true} : {})});
      longErrors.push(...errors);
      await long.evaluate(() => window.velimViewer.seek(20));
      const where = `${viewport.width}x${viewport.height} ${names[0]}`;
      assert.deepEqual(await layoutFaults(long), [], where);
      assert.deepEqual(await columnFaults(long), [], where);
      assert.deepEqual(
          await long.$$eval(
              '#stats-table .team-head', (els) => els.map((e) => [e.title, e.querySelector('.letter').textContent])),
          [[`${names[0]} (team A)`, 'A'], [`${names[1]} (team B)`, 'B']], where);
      assert.deepEqual(
          await long.$$eval('#stats-table tr[data-key="core_hp"] td', (tds) => tds.map((td) => td.textContent)),
          ['0', '500']);
      // the winner's letter and "wins" show, whatever is cut of the name
      const winner = await long.evaluate(() => {
        const w = document.querySelector('#outcome .winner');
        const box = document.getElementById('outcome').getBoundingClientRect();
        return {
          letter: w.querySelector('.letter').textContent,
          inside: w.getBoundingClientRect().right <= box.right + 0.5,
          ends: w.textContent.endsWith(' wins')
        };
      });
      assert.deepEqual(winner, {letter: 'B', inside: true, ends: true}, where);
      await long.screenshot(
          {path: artifactPath(`long-names-${viewport.width}-${names[0] === names[1] ? 'same' : 'two'}.png`)});
      const head = long.locator('#stats-table .team-head').nth(1);
      if (phone)
        await head.tap();
      else
        await head.click();
      const whole =
          await head.evaluate((el) => ({
                                h: el.getBoundingClientRect().height,
                                text: el.querySelector('.name').scrollWidth <= el.querySelector('.name').clientWidth
                              }));
      assert.ok(whole.text, `tapped, the whole name shows (${where})`);
      assert.deepEqual(await columnFaults(long), [], `${where}, name shown whole`);
      await long.close();
    }
  }

  const {page, errors} =
      await openPage(browser, url, {viewport: {width: 390, height: 844}, hasTouch: true, isMobile: true});
  await page.evaluate(() => window.velimViewer.seek(5));
  assert.deepEqual(await layoutFaults(page), []);
  // the whole board shows at the start, inside the screen
  const fit = await page.evaluate(() => {
    const b = window.velimViewer.board;
    const r = b.canvas.getBoundingClientRect();
    const area = b.boardRect();
    return {
      canvas: [r.left, r.right, r.top, r.bottom],
      whole: area.w === b.tile * b.model.width && area.h === b.tile * b.model.height,
      tile: b.tile / b.dpr
    };
  });
  assert.ok(fit.whole && fit.canvas[0] >= 0 && fit.canvas[1] <= 390 && fit.canvas[3] <= 844, JSON.stringify(fit));
  await page.screenshot({path: artifactPath('phone-board.png')});

  // the board's box is as high as the board needs: no empty canvas above
  // and below it; the header's buttons share the first line with the brand
  const boxes = await page.evaluate(() => {
    const b = window.velimViewer.board;
    const r = b.canvas.getBoundingClientRect();
    const rect = (id) => document.getElementById(id).getBoundingClientRect();
    return {
      emptyRows: r.height - b.boardRect().h / b.dpr,
      emptyColumns: r.width - b.boardRect().w / b.dpr,
      tile: b.tile / b.dpr,
      helpRow: Math.abs(rect('help-button').top - rect('open-button').top) < 1 &&
          rect('open-button').top < rect('players').top,
      helpRight: rect('top').right - rect('help-button').right,
    };
  });
  // (a margin of 12 px each side; the tiles are whole pixels, so up to one
  // tile's width of the row stays over)
  assert.ok(boxes.emptyRows <= 25 && boxes.emptyColumns < 24 + boxes.tile, JSON.stringify(boxes));
  assert.ok(boxes.helpRow && boxes.helpRight <= 12, JSON.stringify(boxes));

  // every touch target is 44 x 44 CSS pixels or more (a check box: its label)
  const targets = await page.evaluate((controls) => {
    const sizes = [];
    for (const sel of [...controls, '#timeline-marks .mark', '#kill-feed .kill', '#round-logs .who', '#help-close']) {
      for (const el of document.querySelectorAll(sel)) {
        const box = (el.type === 'checkbox' && el.labels && el.labels[0]) || el;
        const r = box.getBoundingClientRect();
        if (!r.width && !r.height) continue;
        sizes.push([sel, Math.round(r.width * 10) / 10, Math.round(r.height * 10) / 10]);
      }
    }
    return sizes;
  }, CONTROLS);
  assert.ok(targets.some(([sel]) => sel === '#timeline-marks .mark'), 'the timeline marks are measured');
  const small = targets.filter(([, w, h]) => w < 44 || h < 44);
  assert.deepEqual(small, []);
  t.diagnostic(`touch targets: ${targets.length}, smallest ${Math.min(...targets.map(([, w]) => w))} wide, ${
      Math.min(...targets.map(([, , h]) => h))} high`);

  // a tap selects what stands on the tile and brings its details into view
  const core = await tileClient(page, 8, 4);
  await page.touchscreen.tap(core.x, core.y);
  assert.match(await page.locator('#inspect').innerText(), /Core 2 · beta \(B\)|Core 2 · [^\n]*\(B\)/);
  await page.waitForFunction(() => {
    const r = document.querySelector('#inspect h3 + div').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  }, null, {timeout: 3000});
  await page.screenshot({path: artifactPath('phone-tapped.png')});

  // a swipe up that starts on the board scrolls the page while the whole
  // board shows; zoomed in, the same swipe moves the board instead
  await page.evaluate(() => window.scrollTo(0, 0));
  const cdp = await page.context().newCDPSession(page);
  const swipe = async () => {
    const r = await page.evaluate(() => {
      const b = document.getElementById('board').getBoundingClientRect();
      return {x: b.left + b.width / 2, y: b.top + b.height * 0.8, dy: b.height * 0.5};
    });
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: [{x: r.x, y: r.y}]});
    for (let k = 1; k <= 10; k++)
      await cdp.send(
          'Input.dispatchTouchEvent', {type: 'touchMove', touchPoints: [{x: r.x, y: r.y - (r.dy * k) / 10}]});
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
    await page.waitForTimeout(300);
    return page.evaluate(() => ({scroll: window.scrollY, oy: window.velimViewer.board.oy}));
  };
  const whole = await swipe();
  assert.ok(whole.scroll > 50, `the page scrolled: ${JSON.stringify(whole)}`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.locator('#zoom-in').tap();
  await page.locator('#zoom-in').tap();
  const before = await page.evaluate(() => window.velimViewer.board.oy);
  const zoomedIn = await swipe();
  assert.ok(zoomedIn.scroll < 5 && zoomedIn.oy < before, `the board moved, not the page: ${JSON.stringify(zoomedIn)}`);
  await page.locator('#fit').tap();
  await page.evaluate(() => window.scrollTo(0, 0));
  // the panels below the board are reachable
  await page.locator('#logs-panel').scrollIntoViewIfNeeded();
  assert.ok(await page.locator('#logs-panel').isVisible());
  await page.locator('#forward').tap();
  assert.equal(await page.locator('#round-label').textContent(), 'Round 6 / 20');
  await page.screenshot({path: artifactPath('phone-panels.png'), fullPage: true});

  // the help and the clip's box fit the phone's width too
  for (const [open, close] of [['#help-button', '#help-close'], ['#clip-button', '#clip-close']]) {
    await page.locator(open).tap();
    const wide = await page.evaluate(
        () =>
            [window.innerWidth, document.documentElement.scrollWidth,
             ...[...document.querySelectorAll('.help:not([hidden]) *')]
                 .filter((e) => e.getBoundingClientRect().right > 390.5)
                 .map((e) => e.tagName + '.' + e.className)]);
    assert.deepEqual(wide, [390, 390], open);
    await page.locator(close).tap();
  }

  // two fingers pinch apart: the board grows around them
  await page.evaluate(() => window.scrollTo(0, 0));
  const pinch = await page.evaluate(() => {
    const v = window.velimViewer;
    const canvas = v.board.canvas;
    const r = canvas.getBoundingClientRect();
    const mid = {x: r.left + r.width * 0.4, y: r.top + r.height * 0.45};
    const before = v.board.tileAt(mid.x, mid.y);
    const fire = (type, id, x, y) => canvas.dispatchEvent(new PointerEvent(
        type, {pointerId: id, pointerType: 'touch', clientX: x, clientY: y, bubbles: true, isPrimary: id === 1}));
    fire('pointerdown', 1, mid.x - 20, mid.y);
    fire('pointerdown', 2, mid.x + 20, mid.y);
    for (let k = 1; k <= 5; k++) {
      fire('pointermove', 1, mid.x - 20 - 12 * k, mid.y);
      fire('pointermove', 2, mid.x + 20 + 12 * k, mid.y);
    }
    fire('pointerup', 1, mid.x - 80, mid.y);
    fire('pointerup', 2, mid.x + 80, mid.y);
    return {zoom: v.board.zoom, before, after: v.board.tileAt(mid.x, mid.y), selection: v.selection && v.selection.id};
  });
  assert.ok(pinch.zoom > 2, `zoom ${pinch.zoom}`);
  assert.deepEqual(pinch.after, pinch.before);
  assert.equal(pinch.selection, 2, 'a pinch selects nothing');
  await page.screenshot({path: artifactPath('phone-pinched.png')});
  assert.deepEqual([...deskErrors, ...errors, ...longErrors], []);
});

// The element with the keyboard's focus, and whether it shows it (an
// outline of 2 px or more, drawn because the keyboard moved there).
async function focusShown(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return {
      at: el.id || el.className,
      shown: el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
    };
  });
}

test(
    'by keyboard alone: select a unit, follow it, jump to a mark, open and close the help, focus shown at each step',
    async (t) => {
      const match = deathsMatch();
      const browser = await launch();
      t.after(() => browser.close());
      const {page, errors} =
          await openPage(browser, 'file://' + writePage(match.path), {viewport: {width: 1400, height: 900}});
      const v = () =>
          page.evaluate(() => ({round: window.velimViewer.round, id: window.velimViewer.selection?.id ?? null}));
      const tabTo = async (test) => {
        for (let k = 0; k < 40; k++) {
          await page.keyboard.press('Tab');
          if (await page.evaluate(test)) return true;
        }
        return false;
      };

      // Tab reaches the board, a control with a name
      assert.ok(await tabTo(() => document.activeElement.id === 'board'), 'the board is not in the Tab order');
      assert.deepEqual(await focusShown(page), {at: 'board', shown: true});
      assert.match(await page.locator('#board').getAttribute('aria-label'), /^Game board/);
      for (let k = 0; k < 5; k++) await page.keyboard.press('ArrowRight');
      assert.equal((await v()).round, 5);

      // U and Shift+U walk the units in the order of their ids; B those of team B
      const units = await page.evaluate(
          () => [...window.velimViewer.model.stateAt(5).entities.values()]
                    .filter((e) => e.kind !== 'BARRIER')
                    .sort((a, b) => a.id - b.id)
                    .map((e) => [e.id, e.team]));
      await page.keyboard.press('u');
      assert.equal((await v()).id, units[0][0]);
      await page.keyboard.press('u');
      assert.equal((await v()).id, units[1][0]);
      await page.keyboard.press('Shift+U');
      assert.equal((await v()).id, units[0][0]);
      await page.keyboard.press('Shift+U');
      assert.equal((await v()).id, units[units.length - 1][0], 'Shift+U goes round the end');
      await page.keyboard.press('b');
      const firstB = units.find(([, team]) => team === 1)[0];
      assert.equal((await v()).id, firstB);
      const B = match.log.bots.B;
      assert.equal(firstB, 2);
      assert.equal(
          await page.locator('#board-said').textContent(), `Core 2 (${B} (B)) at (7, 4), 500 of 500 hit points`);
      assert.match(await page.locator('#inspect').innerText(), new RegExp(`Core 2 · ${B} \\(B\\)`));
      assert.deepEqual(await focusShown(page), {at: 'board', shown: true});

      // F follows it: zoomed in as far as this small board goes, the unit kept in view
      await page.keyboard.press('f');
      const followed = await page.evaluate((id) => {
        const w = window.velimViewer;
        const e = w.model.stateAt(w.round).entities.get(id);
        const r = w.board.canvas.getBoundingClientRect();
        const c = w.board.clientPoint(e.x + (e.kind === 'CORE' ? 1 : 0.5), e.y + (e.kind === 'CORE' ? 1 : 0.5));
        return {
          zoomed: w.board.zoom >= Math.min(2.5, w.board.maxZoom()),
          inView: c.x > r.left && c.x < r.right && c.y > r.top && c.y < r.bottom,
          pressed: document.getElementById('follow').getAttribute('aria-pressed')
        };
      }, firstB);
      assert.deepEqual(followed, {zoomed: true, inView: true, pressed: 'true'});
      await page.screenshot({path: artifactPath('keyboard-followed.png')});

      // N and P jump to the next and previous timeline mark
      const markRounds = await page.$$eval('#timeline-marks .mark', (els) => els.map((e) => Number(e.dataset.round)));
      const next = markRounds.find((r) => r > 5);
      await page.keyboard.press('n');
      assert.deepEqual(await v(), {round: next, id: firstB});
      await page.keyboard.press('p');
      assert.equal((await v()).round, markRounds.filter((r) => r < next).pop() ?? next);

      // Tab reaches one timeline mark; the arrows move between them, Enter jumps
      assert.ok(
          await tabTo(() => document.activeElement.classList.contains('mark')), 'no timeline mark in the Tab order');
      assert.equal(
          await page.evaluate(() => document.querySelectorAll('#timeline-marks .mark[tabindex="0"]').length), 1);
      const shownMark = await focusShown(page);
      assert.ok(shownMark.shown, JSON.stringify(shownMark));
      const roundBefore = (await v()).round;
      await page.keyboard.press('End');
      assert.equal((await v()).round, roundBefore, 'on a mark, End moves to the last mark, not the last round');
      await page.keyboard.press('Enter');
      assert.equal((await v()).round, markRounds[markRounds.length - 1]);
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Enter');
      assert.equal((await v()).round, markRounds[Math.min(1, markRounds.length - 1)]);
      assert.ok((await focusShown(page)).shown);
      await page.screenshot({path: artifactPath('keyboard-mark.png')});

      // ? opens the help with the focus in it, and a legend of every shape;
      // one Esc closes it, gives the focus back and keeps the selection
      await page.keyboard.press('?');
      assert.equal(await page.locator('#help').isVisible(), true);
      assert.equal(await page.evaluate(() => document.getElementById('help').contains(document.activeElement)), true);
      assert.ok((await focusShown(page)).shown);
      const legend = await page.$$eval('#legend div', (items) => items.map((d) => {
        const c = d.querySelector('canvas');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let painted = 0;
        for (let i = 3; i < px.length; i += 4)
          if (px[i] > 0) painted++;
        return [d.textContent, painted > 20];
      }));
      assert.deepEqual(
          legend.map(([name]) => name),
          ['Builder bot', 'Core', 'Gunner', 'Sentinel', 'Launcher', 'Conveyor', 'Splitter', 'Harvester', 'Barrier']);
      assert.ok(legend.every(([, painted]) => painted), JSON.stringify(legend));
      await page.screenshot({path: artifactPath('keyboard-help.png')});
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#help').isHidden(), true);
      assert.deepEqual(await focusShown(page), {at: 'help-button', shown: true});
      assert.equal((await v()).id, firstB, 'the Esc that closes the help keeps the selection');
      await page.keyboard.press('Escape');
      assert.equal((await v()).id, null);

      // Space on a button or a check box is theirs; elsewhere it plays; the
      // play button says whether it plays
      const play = page.locator('#play');
      assert.deepEqual(
          [await play.getAttribute('aria-pressed'), await play.getAttribute('aria-label')], ['false', 'Play']);
      await page.locator('#show-all-hp').focus();
      await page.keyboard.press(' ');
      assert.deepEqual(
          [await page.locator('#show-all-hp').isChecked(), await play.getAttribute('aria-pressed')], [true, 'false']);
      await page.locator('#board').focus();
      await page.keyboard.press(' ');
      assert.deepEqual(
          [await play.getAttribute('aria-pressed'), await play.getAttribute('aria-label')], ['true', 'Pause']);
      await play.focus();
      await page.keyboard.press(' ');
      assert.equal(await play.getAttribute('aria-pressed'), 'false');
      assert.ok(await page.locator('#stats-table').getAttribute('aria-label'));
      assert.deepEqual(errors, []);
    });

test(
    'what went wrong shows: turns out of time and a turn that raised, on the board, the timeline and the output; how the match ended; a scale on every plot',
    async (t) => {
      // a1 (unit 3, team A) runs out of time in rounds 2 and 4, b1 (unit 4,
      // team B) raises in round 3 (tests/viewer/mishaps)
      const match = playScriptedMatch('mishaps.replay26', MISHAPS, ['--timeout', '100']);
      const browser = await launch();
      t.after(() => browser.close());
      const {page, errors} =
          await openPage(browser, 'file://' + writePage(match.path), {viewport: {width: 1400, height: 900}});
      const name = JSON.parse(fs.readFileSync(match.path + '.log.json', 'utf8')).bots;
      const marks = await page.$$eval(
          '#timeline-marks .mark',
          (els) => els.filter((e) => /timeout|exception/.test(e.className))
                       .map((e) => [e.className, e.dataset.round, e.title]));
      assert.deepEqual(marks, [
        ['mark timeout a', '2', `round 2: Builder bot 3 of ${name.A} (A): its turn ran out of time`],
        ['mark exception b', '3', `round 3: Builder bot 4 of ${name.B} (B): its turn raised an exception`],
        ['mark timeout a', '4', `round 4: Builder bot 3 of ${name.A} (A): its turn ran out of time`],
      ]);

      // marked on the board with nothing selected: an amber clock, a magenta "!"
      const badge = (r) => page.evaluate((round) => {
        const v = window.velimViewer;
        v.seek(round);
        return v.board.incident_spots.map((k) => {
          const d = v.board.ctx.getImageData(Math.round(k.x - k.r * 0.5), Math.round(k.y + k.r * 0.35), 1, 1).data;
          return [k.type, k.id, [d[0], d[1], d[2]]];
        });
      }, r);
      const [late, raised, calm] = [await badge(2), await badge(3), await badge(1)];
      assert.deepEqual(late.map(([type, id]) => [type, id]), [['timeout', 3]]);
      const amber = late[0][2];
      assert.ok(amber[0] > 200 && amber[1] > 130 && amber[2] < 90, `amber: ${amber}`);
      await page.evaluate(() => window.velimViewer.seek(2));
      await page.screenshot({path: artifactPath('mishaps-timeout.png')});
      assert.deepEqual(raised.map(([type, id]) => [type, id]), [['exception', 4]]);
      const magenta = raised[0][2];
      assert.ok(magenta[0] > 180 && magenta[2] > 200 && magenta[1] < 140, `magenta: ${magenta}`);
      assert.deepEqual(calm, []);
      assert.equal(await page.evaluate(() => window.velimViewer.selection), null);

      // and in the round's output, flagged; the traceback of the turn that raised
      const output = (round) => page.evaluate((r) => {
        window.velimViewer.seek(r);
        return [...document.querySelectorAll('#round-logs .entry')].map(
            (e) =>
                [e.querySelector('.who').textContent.split(' · ')[0], e.querySelector('.flag')?.textContent ?? null,
                 e.querySelector('.trace')?.textContent ?? null]);
      }, round);
      assert.deepEqual(
          (await output(2)).find(([who]) => who === 'Builder bot 3'), ['Builder bot 3', 'turn ran out of time', null]);
      const failed = (await output(3)).find(([who]) => who === 'Builder bot 4');
      assert.equal(failed[1], 'turn raised an exception; the unit is removed');
      assert.match(failed[2], /ValueError: b1 gives up/);
      await page.screenshot({path: artifactPath('mishaps-exception.png')});

      // the end, in full
      assert.equal(
          await page.locator('#match-line').textContent(),
          `${name.B} (B) wins in round 6: ${name.A} (A) resigned: “enough”.`);

      // every series on the plot has a scale of two values or more
      for (const k of await page.$$eval(
               '#plot-tabs button[aria-pressed="false"]', (bs) => bs.map((b) => b.dataset.metric)))
        await page.locator(`#plot-tabs button[data-metric="${k}"]`).click();
      const ticks = await page.evaluate(() => window.velimViewer.plot.ticks);
      assert.deepEqual(
          Object.keys(ticks).sort(), ['ammo', 'buildings', 'core_hp', 'titanium', 'titanium_collected', 'units']);
      for (const [k, values] of Object.entries(ticks)) assert.ok(values.length >= 2, `${k}: ${values}`);

      // a tie-break: why it was needed and each comparison up to the deciding one
      const rows = Array.from({length: 4}, () => new Array(6).fill(0));
      const stats = txt.stats({titanium: 30, collected: 70}, {titanium: 40, collected: 70});
      const tiePath = artifactPath('tie-break.replay26');
      fs.writeFileSync(tiePath, encodeText([
                         txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
                         txt.turn([txt.log(1, ''), txt.log(2, ''), stats]),
                         txt.turn([txt.removed(1), txt.removed(2), stats]),
                         'winner: B win_condition: "titanium_stored"',
                       ].join('\n')));
      const {page: tie, errors: tieErrors} = await openPage(
          browser, 'file://' + writePage(tiePath, ['--names', 'ann', 'bo']), {viewport: {width: 1400, height: 900}});
      assert.equal(
          await tie.locator('#match-line').textContent(),
          'bo (B) wins on a tie-break: the last cores of both teams fell in round 1; compared in turn: titanium collected A 70, B 70 (equal); harvesters owned A 0, B 0 (equal); titanium stored A 30, B 40 (bo (B) more).');
      assert.deepEqual([...errors, ...tieErrors], []);
    });

test(
    'without spoilers: the winner, the final figures and the marks ahead stay hidden, and the setting is remembered',
    async (t) => {
      const match = deathsMatch();
      const browser = await launch();
      t.after(() => browser.close());
      const context = await browser.newContext({viewport: {width: 1400, height: 900}, colorScheme: 'dark'});
      const url = 'file://' + writePage(match.path);
      const open = async () => {
        const page = await context.newPage();
        await page.goto(url);
        await page.waitForFunction(() => window.velimViewer && window.velimViewer.ready);
        await page.evaluate(() => window.velimViewer.ready.then(() => true));
        return page;
      };
      const seen = (page) => page.evaluate(() => {
        const shown = (id) => !document.getElementById(id).hidden && document.getElementById(id).offsetWidth > 0;
        const plot = window.velimViewer.plot;
        return {
          outcome: shown('outcome') && document.getElementById('outcome').textContent.includes('wins'),
          hiddenNote: shown('outcome-hidden'),
          line: shown('match-line'),
          label: document.getElementById('round-label').textContent,
          marks: [...document.querySelectorAll('#timeline-marks .mark')]
                     .filter((b) => !b.hidden)
                     .map((b) => Number(b.dataset.round)),
          plotUntil: plot.drawn_until,
        };
      });
      const page = await open();
      const errors = [];
      page.on('pageerror', (err) => errors.push(err.message));
      await page.evaluate(() => window.velimViewer.seek(5));
      assert.deepEqual(
          await seen(page),
          {outcome: true, hiddenNote: false, line: true, label: 'Round 5 / 20', marks: [2, 20], plotUntil: null});

      await page.locator('#spoiler-free').check();
      assert.deepEqual(
          await seen(page),
          {outcome: false, hiddenNote: true, line: false, label: 'Round 5', marks: [2], plotUntil: 5});
      await page.screenshot({path: artifactPath('spoiler-free.png')});
      // N has no mark ahead to jump to; playing on shows the marks as they pass
      await page.locator('#board').focus();
      await page.keyboard.press('n');
      assert.equal(await page.evaluate(() => window.velimViewer.round), 5);
      await page.keyboard.press('Shift+ArrowRight');
      assert.deepEqual((await seen(page)).marks, [2]);
      assert.equal((await seen(page)).plotUntil, 15);

      // remembered: a new page starts without spoilers; the last round tells the end
      const again = await open();
      assert.equal(await again.locator('#spoiler-free').isChecked(), true);
      await again.evaluate(() => window.velimViewer.seek(3));
      assert.deepEqual(
          await seen(again),
          {outcome: false, hiddenNote: true, line: false, label: 'Round 3', marks: [2], plotUntil: 3});
      await again.keyboard.press('End');
      assert.deepEqual(
          await seen(again),
          {outcome: true, hiddenNote: false, line: true, label: 'Round 20', marks: [2, 20], plotUntil: 20});
      await again.locator('#spoiler-free').uncheck();
      await again.keyboard.press('Home');
      assert.deepEqual(
          await seen(again),
          {outcome: true, hiddenNote: false, line: true, label: 'Round 0 / 20', marks: [2, 20], plotUntil: null});
      const third = await open();
      assert.equal(await third.locator('#spoiler-free').isChecked(), false);
      assert.deepEqual(errors, []);
    });

test(
    'a clip of 50 rounds as a WebM video that decodes at its length and size; full screen; a link to the moment',
    async (t) => {
      const {makeLargeReplay} = require('./synthetic_replay.js');
      const replayPath = artifactPath('clip.replay26');
      fs.writeFileSync(
          replayPath, makeLargeReplay(schema, {rounds: 120, width: 30, height: 20, builders: 12, turrets: 4}).bytes);
      const browser = await launch();
      t.after(() => browser.close());
      const context =
          await browser.newContext({viewport: {width: 1400, height: 900}, colorScheme: 'dark', acceptDownloads: true});
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(err.message));
      await page.goto('file://' + writePage(replayPath, ['--names', 'aggressive_turtle_v12b', 'defensive_builder_v7']));
      await page.waitForFunction(() => window.velimViewer && window.velimViewer.ready);
      await page.evaluate(() => window.velimViewer.ready.then(() => true));
      await page.evaluate(() => window.velimViewer.seek(30));

      // rounds 30 to 79 at 50 a second: a clip of 1 s
      await page.locator('#clip-button').click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'clip-from');
      assert.deepEqual(
          [await page.locator('#clip-from').inputValue(), await page.locator('#clip-to').inputValue()], ['30', '79']);
      await page.locator('#clip-speed').selectOption('50');
      const [download] =
          await Promise.all([page.waitForEvent('download', {timeout: 20000}), page.locator('#clip-record').click()]);
      assert.equal(download.suggestedFilename(), 'clip-rounds-30-79.webm');
      const file = artifactPath('clip-rounds-30-79.webm');
      await download.saveAs(file);
      const bytes = fs.readFileSync(file);
      assert.deepEqual([...bytes.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3], 'an EBML (WebM) file');
      assert.match(await page.locator('#clip-status').textContent(), /^Recorded rounds 30 to 79: 1\.0 s, \d+×\d+/);
      const made =
          await page.evaluate(() => ({
                                w: window.velimViewer.clip.width,
                                h: window.velimViewer.clip.height,
                                board: [window.velimViewer.board.canvas.width, window.velimViewer.board.canvas.height]
                              }));

      // the saved file decodes: its length, its frame size, and a frame of the board
      const decoded = await page.evaluate(async (b64) => {
        const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const video = document.createElement('video');
        video.muted = true;
        video.src = URL.createObjectURL(new Blob([data], {type: 'video/webm'}));
        await new Promise((ok, fail) => {
          video.onloadedmetadata = ok;
          video.onerror = () => fail(new Error('the clip does not decode'));
        });
        // a recorded WebM names no duration: seeking past the end finds it
        if (!Number.isFinite(video.duration)) {
          video.currentTime = 1e6;
          await new Promise((ok) => (video.ondurationchange = () => Number.isFinite(video.duration) && ok()));
        }
        const duration = video.duration;
        video.currentTime = duration / 2;
        await new Promise((ok) => (video.onseeked = ok));
        const c = document.createElement('canvas');
        c.width = video.videoWidth;
        c.height = video.videoHeight;
        const g = c.getContext('2d', {willReadFrequently: true});
        g.drawImage(video, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let bright = 0;
        for (let i = 0; i < px.length; i += 4)
          if (px[i] + px[i + 1] + px[i + 2] > 150) bright++;
        return {duration, width: video.videoWidth, height: video.videoHeight, bright: bright / (px.length / 4)};
      }, bytes.toString('base64'));
      t.diagnostic(`clip: ${bytes.length} bytes, ${decoded.duration.toFixed(3)} s, ${decoded.width}x${decoded.height}`);
      assert.ok(
          Math.abs(decoded.duration - 1.0) < 0.25, `50 rounds at 50 a second last about 1 s: ${decoded.duration}`);
      assert.deepEqual([decoded.width, decoded.height], [made.w, made.h]);
      assert.ok(made.w >= made.board[0] && made.h > made.board[1], 'the board and a header line above it');
      assert.ok(decoded.bright > 0.01, `the frame shows the board: ${decoded.bright}`);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#clip-dialog').isHidden(), true);

      // full screen, and back
      await page.locator('#fullscreen').click();
      await page.waitForFunction(() => document.getElementById('fullscreen').getAttribute('aria-pressed') === 'true');
      assert.equal(await page.evaluate(() => document.fullscreenElement === document.documentElement), true);
      await page.locator('#fullscreen').click();
      await page.waitForFunction(() => document.getElementById('fullscreen').getAttribute('aria-pressed') === 'false');
      assert.equal(await page.evaluate(() => document.fullscreenElement), null);

      // "copy link" copies the address of the round and the selection on show
      await page.evaluate(() => window.velimViewer.seek(42));
      await page.keyboard.press('u');
      const id = await page.evaluate(() => window.velimViewer.selection.id);
      await page.locator('#copy-link').click();
      await page.waitForFunction(() => window.velimViewer.copied !== null);
      const copied = await page.evaluate(() => window.velimViewer.copied);
      assert.equal(copied, page.url().split('#')[0] + `#round=42&unit=${id}`);
      assert.equal(await page.locator('#copy-said').textContent(), 'link copied');
      const {page: there} = await openPage(browser, copied);
      assert.deepEqual(
          await there.evaluate(() => [window.velimViewer.round, window.velimViewer.selection.id]), [42, id]);
      assert.deepEqual(errors, []);
    });

test('zoom and pan: wheel around the pointer, drag, fit, follow, and nothing drawn off the board', async (t) => {
  const {makeLargeReplay} = require('./synthetic_replay.js');
  const replayPath = artifactPath('zoom.replay26');
  fs.writeFileSync(
      replayPath, makeLargeReplay(schema, {rounds: 60, width: 60, height: 60, builders: 20, turrets: 4}).bytes);
  const browser = await launch();
  t.after(() => browser.close());
  const browserLog = [];
  const {page, errors} =
      await openPage(browser, 'file://' + writePage(replayPath), {viewport: {width: 1400, height: 900}, browserLog});
  const view = () => page.evaluate(() => {
    const b = window.velimViewer.board;
    const a = b.boardRect();
    return {zoom: b.zoom, ox: b.ox, oy: b.oy, tile: b.tile, whole: a.w === b.tile * 60 && a.h === b.tile * 60};
  });
  const tileAt = (p) => page.evaluate(([x, y]) => window.velimViewer.board.tileAt(x, y), [p.x, p.y]);
  assert.deepEqual((await view()).whole, true);

  // the wheel zooms in around the pointer: the tile under it stays under it
  const p = await tileClient(page, 40, 12);
  await page.mouse.move(p.x, p.y);
  for (let k = 0; k < 3; k++) await page.mouse.wheel(0, -240);
  await page.waitForFunction(() => window.velimViewer.board.zoom > 2);
  const zoomed = await view();
  assert.deepEqual(await tileAt(p), {x: 40, y: 12});
  assert.equal(zoomed.whole, false);

  // a drag moves the board with the pointer and selects nothing
  await page.mouse.down();
  await page.mouse.move(p.x - 100, p.y - 60, {steps: 5});
  await page.mouse.up();
  const panned = await view();
  assert.deepEqual([panned.ox - zoomed.ox, panned.oy - zoomed.oy], [-100, -60]);
  assert.equal(await page.evaluate(() => window.velimViewer.selection), null);
  assert.deepEqual(await tileAt({x: p.x - 100, y: p.y - 60}), {x: 40, y: 12});
  await page.screenshot({path: artifactPath('zoomed.png')});

  // zooming out stops at the whole board; "fit" goes straight there
  for (let k = 0; k < 12; k++) await page.locator('#zoom-out').click();
  assert.deepEqual([(await view()).zoom, (await view()).whole], [1, true]);
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  assert.ok((await view()).zoom > 2);
  await page.locator('#fit').click();
  assert.deepEqual([(await view()).zoom, (await view()).whole], [1, true]);

  // follow: the selected builder bot stays in view, round after round
  const bot = await page.evaluate(() => {
    const v = window.velimViewer;
    v.seek(30);
    const s = v.model.stateAt(v.round);
    return [...s.entities.values()].find((e) => e.kind === 'BUILDER_BOT' && e.x > 8 && e.y > 8 && e.x < 52 && e.y < 52);
  });
  const at = await tileClient(page, bot.x, bot.y);
  await page.mouse.click(at.x, at.y);
  assert.equal(await page.evaluate(() => window.velimViewer.selection.id), bot.id);
  await page.locator('#follow').click();
  for (let k = 0; k < 12; k++) {
    await page.keyboard.press('ArrowRight');
    const seen = await page.evaluate((id) => {
      const v = window.velimViewer;
      const e = v.model.stateAt(v.round).entities.get(id);
      if (!e) return 'gone';
      const r = v.board.canvas.getBoundingClientRect();
      const c = v.board.clientPoint(e.x, e.y);
      return c.x > r.left && c.x < r.right && c.y > r.top && c.y < r.bottom && v.board.zoom >= 2.5;
    }, bot.id);
    if (seen === 'gone') break;
    assert.equal(seen, true, `round ${await page.evaluate(() => window.velimViewer.round)}`);
  }
  assert.equal(await page.locator('#follow').getAttribute('aria-pressed'), 'true');

  // indicator lines and dots that point off the map are cut at its edge
  const rows = Array.from({length: 5}, () => new Array(6).fill(0));
  const small = artifactPath('offmap.replay26');
  fs.writeFileSync(small, encodeText([
                     txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 3}]),
                     txt.turn([
                       txt.line(1, [2, 2], [-40, 2], [0, 255, 0]), txt.dot(1, [-3, 2], [0, 255, 0]), txt.log(1, ''),
                       txt.stats({titanium: 1}, {titanium: 1})
                     ]),
                     'win_condition: "timeout"',
                   ].join('\n')));
  const {page: off} = await openPage(browser, 'file://' + writePage(small), {viewport: {width: 1400, height: 900}});
  const greens = await off.evaluate(() => {
    const b = window.velimViewer.board;
    const [, cy] = b.centre(0, 2);
    const row = b.ctx.getImageData(0, Math.round(cy), b.canvas.width, 1).data;
    const inside = [], outside = [];
    for (let x = 0; x < b.canvas.width; x++) {
      const green = row[4 * x + 1] > 200 && row[4 * x] < 80;
      if (green) (x >= b.ox && x < b.ox + 6 * b.tile ? inside : outside).push(x);
    }
    return {inside: inside.length, outside: outside.length};
  });
  assert.ok(greens.inside > 0, 'the line is drawn on the board');
  assert.equal(greens.outside, 0, 'nothing of it outside');
  // loading, zooming and jumping read pixels back from canvases kept for
  // reading: the browser has nothing to say about it
  assert.deepEqual(browserLog.filter((l) => /willReadFrequently|Canvas2D/.test(l)), []);
  assert.deepEqual(errors, []);
});

test('the address keeps the round and the selection; back steps through the jumps', async (t) => {
  const match = deathsMatch();
  const a1 = match.role.a1;
  const browser = await launch();
  t.after(() => browser.close());
  const url = 'file://' + writePage(match.path);
  const {page, errors} = await openPage(browser, `${url}#round=12&unit=${a1}`);
  const where =
      async () => [await page.locator('#round-label').textContent(), await page.evaluate(() => location.hash)];
  assert.deepEqual(await where(), ['Round 12 / 20', `#round=12&unit=${a1}`]);
  assert.match(await page.locator('#inspect').innerText(), /^Destroyed in round 9 at \(3, 1\)/);

  await page.keyboard.press('End');
  assert.deepEqual(await where(), ['Round 20 / 20', `#round=20&unit=${a1}`]);
  // a step replaces the address instead of piling up history
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await where(), ['Round 19 / 20', `#round=19&unit=${a1}`]);
  const core = await tileClient(page, 8, 4);
  await page.mouse.click(core.x, core.y);
  assert.deepEqual(await where(), ['Round 19 / 20', '#round=19&unit=2']);
  await page.locator('#timeline').fill('4');
  assert.deepEqual(await where(), ['Round 4 / 20', '#round=4&unit=2']);

  await page.goBack();
  assert.deepEqual(await where(), ['Round 19 / 20', '#round=19&unit=2']);
  await page.goBack();
  assert.deepEqual(await where(), ['Round 19 / 20', `#round=19&unit=${a1}`]);
  await page.goBack();
  assert.deepEqual(await where(), ['Round 12 / 20', `#round=12&unit=${a1}`]);
  await page.goForward();
  assert.equal((await where())[0], 'Round 19 / 20');

  // a link to a moment opens there in a new page too
  const {page: other} = await openPage(browser, `${url}#round=3`);
  assert.equal(await other.locator('#round-label').textContent(), 'Round 3 / 20');
  assert.equal(await other.evaluate(() => window.velimViewer.selection), null);
  assert.deepEqual(errors, []);
});

// Where round r's bytes end in a replay file (the outer message read on the wire).
function roundEnds(bytes) {
  const ends = [];
  let at = 0;
  while (at < bytes.length) {
    const field = bytes[at] >> 3;
    let len = 0, shift = 0, p = at + 1;
    for (;;) {
      const b = bytes[p++];
      len += (b & 0x7f) * 2 ** shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    at = p + len;
    if (field === 3) ends.push(at);
  }
  return ends;
}

test(
    'bad files: one closable message each, the open replay stays usable; a cut-off replay shows its whole rounds',
    async (t) => {
      const match = deathsMatch();
      const dir = artifactPath('bad-files');
      fs.mkdirSync(dir, {recursive: true});
      const file = (name, bytes) => {
        const p = path.join(dir, name);
        fs.writeFileSync(p, bytes);
        return p;
      };
      let seed = 99;
      const random = Buffer.alloc(3000, 0).map(() => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24);
      const cutAt = roundEnds(match.bytes)[14] + 7;  // inside round 15
      const bad = [
        [
          file('empty.replay26', Buffer.alloc(0)),
          /^Could not open empty\.replay26: the file is empty\. The replay on show is still deaths\.replay26\.$/
        ],
        [
          file('default.map26', fs.readFileSync(path.join(ROOT, 'maps', 'default.map26'))),
          /^Could not open default\.map26: this is a map file \(a \d+x\d+ board\), not a replay/
        ],
        [file('noise.replay26', random), /^Could not open noise\.replay26: not a readable replay file: /],
      ];
      const cut = file('cut.replay26', match.bytes.subarray(0, cutAt));

      // ./velim view refuses the files that are no replay, and warns of the cut one
      for (const [p] of bad) {
        const run = spawnSync(PYTHON, [FRONT_DOOR, 'view', p, '-o', path.join(dir, 'out.html')], {encoding: 'utf8'});
        assert.equal(run.status, 1, p);
        assert.match(
            run.stderr, new RegExp(`^velim view: ${p.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} is not a replay: `),
            run.stderr);
      }
      const cutRun = spawnSync(PYTHON, [FRONT_DOOR, 'view', cut], {encoding: 'utf8'});
      assert.equal(cutRun.status, 0);
      assert.match(cutRun.stderr, /is cut off; the viewer shows its 15 whole rounds/);

      // the served viewer: the replay with its log (log=), then the bad ones
      const {url, origin} = await serveViewer(t, [match.path]);
      assert.match(url, /[?&]log=%2Freplay%2Fdeaths\.replay26\.log\.json/);
      assert.equal((await fetch(origin + '/favicon.ico')).status, 204);
      const browser = await launch();
      t.after(() => browser.close());
      const asked = [];
      const {page, errors} = await openPage(browser, url, {requests: asked});
      assert.equal(await page.locator('#players').textContent(), `A${match.log.bots.A}vsB${match.log.bots.B}`);
      await page.evaluate(() => window.velimViewer.seek(7));
      for (const [p, text] of bad) {
        await page.evaluate(() => {
          window.velimViewer.error = null;
        });
        await page.setInputFiles('#file-input', p);
        await page.waitForFunction(() => window.velimViewer.error);
        assert.match(await page.locator('#message-text').textContent(), text);
        await page.screenshot({path: artifactPath(`bad-${path.basename(p)}.png`)});
        await page.locator('#message-close').click();
        assert.equal(await page.locator('#message').isHidden(), true);
        // the replay on show is whole and works
        assert.equal(await page.locator('#file-name').textContent(), 'deaths.replay26');
        assert.equal(await page.locator('#round-label').textContent(), 'Round 7 / 20');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await page.locator('#round-label').textContent(), 'Round 7 / 20');
        assert.match(await page.locator('#outcome').textContent(), /wins/);
      }

      await page.setInputFiles('#file-input', cut);
      await page.waitForFunction(() => document.getElementById('file-name').textContent === 'cut.replay26');
      assert.equal(await page.locator('#round-label').textContent(), 'Round 0 / 14');
      assert.match(
          await page.locator('#message-text').textContent(),
          /^This replay is cut off: it shows rounds 0 to 14, the last one that arrived whole; /);
      assert.match(await page.locator('#outcome').textContent(), /^Outcome missing/);
      await page.screenshot({path: artifactPath('bad-cut.png')});
      await page.locator('#message-close').click();
      await page.keyboard.press('End');
      assert.equal(await page.locator('#round-label').textContent(), 'Round 14 / 14');

      // a malformed address is a message, not an error of the page
      const {page: odd, errors: oddErrors} = await openPage(browser, origin + '/viewer/index.html?replay=%E0%A4%A');
      assert.match(await odd.locator('#message-text').textContent(), /^Could not open /);
      assert.ok(asked.includes('/replay/deaths.replay26.log.json') && !asked.includes('/favicon.ico'), asked.join(' '));
      assert.deepEqual([...errors, ...oddErrors], []);
    });

test(
    'the controls: speed menu and arrows, modified keys, Tab to open, timeline drag, tooltip, background tab, long resign message',
    async (t) => {
      const match = deathsMatch();
      const browser = await launch();
      t.after(() => browser.close());
      const {page, errors} =
          await openPage(browser, 'file://' + writePage(match.path), {viewport: {width: 1400, height: 900}});
      const round = () => page.evaluate(() => window.velimViewer.round);
      await page.evaluate(() => window.velimViewer.seek(5));

      // after a choice in the speed menu, and with the menu focused, the
      // arrows step rounds and leave the speed alone
      await page.locator('#speed').selectOption('50');
      await page.keyboard.press('ArrowRight');
      await page.locator('#speed').focus();
      await page.keyboard.press('ArrowRight');
      assert.deepEqual([await round(), await page.locator('#speed').inputValue()], [7, '50']);

      // keys with Alt, Ctrl or Meta are the browser's
      const prevented = await page.evaluate(() => {
        const seen = [];
        window.addEventListener('keydown', (ev) => {
          if (!['Alt', 'Control', 'Meta', 'Shift'].includes(ev.key)) seen.push(ev.defaultPrevented);
        });
        window.velimViewerSeen = seen;
      });
      assert.equal(prevented, undefined);
      await page.keyboard.press('Alt+ArrowLeft');
      await page.keyboard.press('Control+h');
      await page.keyboard.press('ArrowLeft');
      assert.deepEqual(await page.evaluate(() => window.velimViewerSeen), [false, false, true]);
      assert.deepEqual([await round(), await page.locator('#show-all-hp').isChecked()], [6, false]);

      // "Open replay…" is reached with Tab and opens the file chooser
      await page.evaluate(() => document.activeElement.blur());
      let reached = false;
      for (let k = 0; k < 10 && !reached; k++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement.id === 'open-button');
      }
      assert.ok(reached, '"Open replay…" is not in the Tab order');
      // Enter on it opens the file picker (the hidden input is clicked; the
      // picker itself is the browser's)
      await page.evaluate(() => {
        window.pickerOpened = 0;
        document.getElementById('file-input').addEventListener('click', (ev) => {
          window.pickerOpened++;
          ev.preventDefault();
        });
      });
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => window.pickerOpened), 1);

      // grabbing the timeline pauses playback
      await page.locator('#speed').selectOption('1');
      await page.locator('#play').click();
      assert.equal(await page.locator('#play').getAttribute('class'), 'button icon wide playing');
      const box = await page.locator('#timeline').boundingBox();
      await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
      await page.mouse.up();
      assert.equal(await page.locator('#play').getAttribute('class'), 'button icon wide');

      // the tooltip follows keyboard steps: a1 stands at (3, 1) in round 8, not in 9
      await page.evaluate(() => window.velimViewer.seek(8));
      const a1 = await tileClient(page, 3, 1);
      await page.mouse.move(a1.x, a1.y);
      assert.match(await page.locator('#tooltip').textContent(), /^\(3, 1\) · Builder bot \d+ \(A\) 5\/40$/);
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.locator('#tooltip').textContent(), '(3, 1)');

      // a frozen tab (here: a page busy for 2 s) does not make playback leap
      await page.evaluate(() => window.velimViewer.seek(2));
      await page.locator('#play').click();
      const leap =
          await page.evaluate(() => new Promise((done) => {
                                const v = window.velimViewer;
                                requestAnimationFrame(() => {
                                  const before = v.round;
                                  const end = performance.now() + 2000;
                                  while (performance.now() < end) { /* busy */
                                  }
                                  requestAnimationFrame(() => requestAnimationFrame(() => done(v.round - before)));
                                });
                              }));
      assert.ok(leap <= 1, `playback at 1 round/s leapt ${leap} rounds over a 2 s freeze`);
      await page.keyboard.press('Space');

      // a 500-character resign message leaves the header one line high
      const rows = Array.from({length: 4}, () => new Array(6).fill(0));
      const long = 'word '.repeat(100).trim();
      const longPath = artifactPath('long-resign.replay26');
      fs.writeFileSync(longPath, encodeText([
                         txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
                         txt.turn([txt.removed(1), txt.log(1, ''), txt.stats({titanium: 1}, {titanium: 1})]),
                         `winner: B resign_message: "${long}" win_condition: "resigned"`,
                       ].join('\n')));
      const {page: resigned} =
          await openPage(browser, 'file://' + writePage(longPath), {viewport: {width: 1400, height: 900}});
      const header = await resigned.evaluate(
          () => ({h: document.getElementById('top').offsetHeight, w: document.documentElement.scrollWidth}));
      const plainHeader = await page.evaluate(() => document.getElementById('top').offsetHeight);
      assert.deepEqual(header, {h: plainHeader, w: 1400});
      assert.ok(
          (await resigned.locator('#match-line').textContent()).includes(long),
          'the side panel shows the whole message');
      await resigned.screenshot({path: artifactPath('long-resign.png')});
      assert.deepEqual(errors, []);
    });

test('the printed output follows the round on show: entries, flags, the team filter and the overflow', async (t) => {
  // cores 1 (A) and 2 (B); builder bots 3 (A) and 4 (B) appear in round 0
  const rows = Array.from({length: 4}, () => new Array(6).fill(0));
  const stats = txt.stats({titanium: 1}, {titanium: 1});
  const many = Array.from({length: 205}, (_, i) => txt.log(3, `line ${i}`));
  const logsPath = artifactPath('printed.replay26');
  fs.writeFileSync(logsPath, encodeText([
                     txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
                     txt.turn([
                       txt.snapshot('BUILDER_BOT', {id: 3, team: 0, x: 2, y: 0, hp: 40, max_hp: 40}),
                       txt.snapshot('BUILDER_BOT', {id: 4, team: 1, x: 3, y: 3, hp: 40, max_hp: 40}),
                       txt.log(1, 'core a'), txt.log(3, 'bot a'), txt.log(4, 'bot b late', true), stats
                     ]),
                     txt.turn([txt.log(4, 'bot b'), stats]),
                     txt.turn([txt.log(1, ''), stats]),
                     txt.turn([...many, stats]),
                     'win_condition: "timeout"',
                   ].join('\n')));
  const browser = await launch();
  t.after(() => browser.close());
  const {page, errors} =
      await openPage(browser, 'file://' + writePage(logsPath), {viewport: {width: 1400, height: 900}});
  const shown = (round) => page.evaluate((r) => {
    window.velimViewer.seek(r);
    const box = document.getElementById('round-logs');
    return {
      entries: [...box.querySelectorAll('.entry')].map(
          (e) => [e.querySelector('.who').textContent, e.querySelector('pre').textContent, !!e.querySelector('.flag')]),
      last: box.lastChild.textContent,
    };
  }, round);
  const round0 = {
    entries: [
      ['Core 1 · team A · (0, 0)', 'core a', false], ['Builder bot 3 · team A · (2, 0)', 'bot a', false],
      ['Builder bot 4 · team B · (3, 3)', 'bot b late', true]
    ],
    last: 'Builder bot 4 · team B · (3, 3)bot b lateturn ran out of time',
  };
  const round1 = {
    entries: [['Builder bot 4 · team B · (3, 3)', 'bot b', false]],
    last: 'Builder bot 4 · team B · (3, 3)bot b'
  };
  // from more entries to fewer, to none, to the most, and back
  assert.deepEqual(await shown(0), round0);
  assert.deepEqual(await shown(1), round1);
  assert.deepEqual(await shown(2), {entries: [], last: 'Nothing.'});
  const round3 = await shown(3);
  assert.equal(round3.entries.length, 200);
  assert.deepEqual(round3.entries[199], ['Builder bot 3 · team A · (2, 0)', 'line 199', false]);
  assert.equal(round3.last, 'and 5 more');
  assert.deepEqual(await shown(0), round0);
  assert.deepEqual(await shown(1), round1);

  // an entry selects its unit, also after it showed another one
  await page.locator('#round-logs .who').click();
  assert.equal(await page.evaluate(() => window.velimViewer.selection.id), 4);
  await page.locator('#logs-b').uncheck();
  assert.deepEqual(await shown(0), {entries: round0.entries.slice(0, 2), last: 'Builder bot 3 · team A · (2, 0)bot a'});
  await page.locator('#round-logs .who', {hasText: 'Core 1'}).click();
  assert.equal(await page.evaluate(() => window.velimViewer.selection.id), 1);
  assert.deepEqual(errors, []);
});

test('another replay of the same size shows its own terrain', async (t) => {
  const stats = txt.stats({titanium: 1}, {titanium: 1});
  const replay = (rows) => encodeText([
    txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
    txt.turn([txt.log(1, ''), stats]),
    'win_condition: "timeout"',
  ].join('\n'));
  const floor = Array.from({length: 4}, () => new Array(6).fill(0));
  const walled = floor.map((row, y) => row.map((tile, x) => (x === 2 && y === 1 ? 1 : tile)));
  const browser = await launch();
  t.after(() => browser.close());
  const floorPath = artifactPath('floor.replay26');
  fs.writeFileSync(floorPath, replay(floor));
  const {page, errors} =
      await openPage(browser, 'file://' + writePage(floorPath), {viewport: {width: 1400, height: 900}});
  const wallTile = () => pixel(page, 2, 1);
  assert.ok(Math.max(...await wallTile()) < 60, 'floor first');
  await page.evaluate(
      (b64) => window.velimViewer.load_bytes(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)), 'walled.replay26'),
      replay(walled).toString('base64'));
  const wall = await wallTile();
  assert.ok(wall[2] > 80, `the wall of the second replay is drawn: ${wall}`);
  assert.deepEqual(errors, []);
});
