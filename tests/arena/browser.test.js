// The arena in headless Chromium, as its users see it: the admin creates two
// teams; each signs in through its invite link and uploads a bot: alpha
// bots/starter, beta first a bot with a `finally` block (refused with the
// engine's message), then bots/idle. Matches play, the leaderboard (open all
// along, never reloaded) ranks starter above idle, a match page plays its
// replay in the viewer, and beta cannot see alpha's logs or source through
// the pages or the API. Screenshots land in the build directory (arena-tests/).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const S = require('./support.js');

const {chromium} = require(path.join(S.ARENA, 'node_modules', 'playwright-core'));
const {launchChromium} = require('../support/chromium.js');
const ARTIFACTS = path.join(S.BUILD, 'arena-tests');

async function launch() {
  return launchChromium(chromium, './velim arena --setup');
}

async function newPage(browser) {
  const context = await browser.newContext({viewport: {width: 1200, height: 900}});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  return page;
}

// The admin adds a team on the admin page and reads its invite link (the
// new one: the previous team's stays shown until the answer arrives).
async function addTeam(page, name) {
  const before = await page.locator('#invite').textContent();
  await page.fill('#team-name', name);
  await page.click('#add-team');
  await page.waitForFunction((old) => {
    const text = document.getElementById('invite').textContent;
    return text !== old && /invite\//.test(text);
  }, before);
  const text = await page.locator('#invite').textContent();
  return text.match(/(http\S+)/)[1];
}

// A team follows its invite link, sets its password and lands on its page.
async function join(browser, invite) {
  const page = await newPage(browser);
  await page.goto(invite);
  await page.fill('#password', 'a-long-team-password');
  await page.click('#set-password');
  await page.waitForURL(/\/teams\/\d+$/);
  return page;
}

async function upload(page, name, buffer) {
  await page.setInputFiles('#upload', {name, mimeType: 'application/octet-stream', buffer});
  await page.click('#send');
  await page.waitForFunction(
      () => /Submission #\d+: pending/.test(document.getElementById('upload-result').textContent));
  return Number((await page.locator('#upload-result').textContent()).match(/#(\d+)/)[1]);
}

// Reloads the team page until submission `id` is validated; its row's status and message.
async function validated(page, id) {
  return S.waitFor(`submission ${id} validated`, async () => {
    await page.reload();
    const row = page.locator('#submissions tr', {has: page.locator(`td:text-is("${id}")`)});
    const status = (await row.locator('.status').textContent()).trim();
    return status === 'valid' || status === 'invalid' ?
        {status, message: (await row.locator('.message').textContent()).trim()} :
        null;
  }, 120000, 500);
}

test('two teams, two bots, a ranking, a replay and privacy, in Chromium', {timeout: 540000}, async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  const data = S.scratch();
  const server = await S.startServer(data, ['--workers', '3']);
  const browser = await launch();
  try {
    const admin = await newPage(browser);
    await admin.goto(server.adminLink);
    await admin.waitForURL(/\/admin$/);
    const inviteA = await addTeam(admin, 'alpha');
    const inviteB = await addTeam(admin, 'beta');

    const board = await newPage(browser);
    await board.goto(server.address + '/');
    assert.equal(await board.locator('#board tr').count(), 0, 'teams without a bot are not on the leaderboard');

    const alpha = await join(browser, inviteA);
    const beta = await join(browser, inviteB);
    const alphaId = Number(alpha.url().match(/(\d+)$/)[1]);
    const subA = await upload(alpha, 'starter.tar.gz', S.tarGz(S.botFiles('starter')));
    const refused = await upload(beta, 'main.py', Buffer.from(S.FINALLY_BOT));
    assert.deepEqual(await validated(beta, refused), {
      status: 'invalid',
      message: 'Your bot failed validation: ValueError: <bot>/main.py:6: `finally` blocks are not allowed'
    });
    await beta.screenshot({path: path.join(ARTIFACTS, 'refused.png')});
    const subB = await upload(beta, 'main.py', Buffer.from(S.botFiles('idle')['main.py']));
    assert.equal((await validated(alpha, subA)).status, 'valid');
    assert.equal((await validated(beta, subB)).status, 'valid');

    // The leaderboard page, never reloaded, shows the ranking as matches are recorded.
    await board.waitForFunction(() => {
      const rows =
          [...document.querySelectorAll('#board tr')].map((r) => [...r.cells].map((c) => c.textContent.trim()));
      return rows.length === 2 && rows[0][1] === 'alpha' && Number(rows[0][3]) >= 6;
    }, null, {timeout: 300000, polling: 500});
    await board.screenshot({path: path.join(ARTIFACTS, 'leaderboard.png')});
    assert.deepEqual(board.errors, []);

    // A match page plays its replay in the viewer.
    const matches = await (await fetch(`${server.address}/api/v1/matches?team=${alphaId}`)).json();
    const played = matches.matches.find((m) => m.status === 'done');
    await beta.goto(`${server.address}/matches/${played.id}`);
    const frame = beta.frameLocator('#viewer');
    await frame.locator('#round-label').waitFor();
    const viewer = beta.frames().find((f) => f.url().includes('/viewer/index.html'));
    await viewer.waitForFunction(() => window.velimViewer && window.velimViewer.model, null, {timeout: 60000});
    assert.deepEqual(
        [await frame.locator('#name-a').textContent(), await frame.locator('#name-b').textContent()],
        [played.team_a_name, played.team_b_name], 'the viewer names the sides by their teams');
    const rounds = await viewer.evaluate(() => window.velimViewer.model.round_count);
    assert.equal(rounds, played.turns, 'the viewer holds every round of the match');
    const shown =
        await viewer.evaluate(() => window.velimViewer.seek(Math.floor(window.velimViewer.model.round_count / 2)));
    assert.equal(shown, Math.floor(rounds / 2));
    await beta.screenshot({path: path.join(ARTIFACTS, 'match.png')});
    assert.match(
        await beta.locator('#download').getAttribute('href'), new RegExp(`/api/v1/matches/${played.id}/replay$`));

    // beta sees none of alpha's logs or source, through pages or API.
    // idle prints nothing: every log line in the replay beta is shown would be alpha's.
    const logsShown = await viewer.evaluate(() => {
      const m = window.velimViewer.model;
      let n = 0;
      for (let r = 0; r < m.round_count; r++) n += m.logsOf(r).filter((l) => l.text).length;
      return n;
    });
    assert.equal(logsShown, 0, "beta's viewer shows none of alpha's logs");
    const whole = await admin.evaluate(async (id) => {
      const r = await fetch(`/api/v1/matches/${id}/replay`);
      return new TextDecoder('latin1').decode(new Uint8Array(await r.arrayBuffer()));
    }, played.id);
    assert.match(whole, /attack: /, 'while starter did print (the admin sees it)');
    const privateFromBeta = await beta.evaluate(async ([sub, team, match]) => {
      const get = async (u) => (await fetch(u)).status;
      return [
        await get(`/api/v1/submissions/${sub}`), await get(`/api/v1/submissions/${sub}/source`),
        await get(`/submissions/${sub}/source`), await get(`/api/v1/teams/${team}/submissions`)
      ];
    }, [subA, alphaId, played.id]);
    assert.deepEqual(privateFromBeta, [404, 404, 404, 404]);
    const replayForBeta = await beta.evaluate(async (id) => {
      const b = new Uint8Array(await (await fetch(`/api/v1/matches/${id}/replay`)).arrayBuffer());
      return b.length;
    }, played.id);
    assert.ok(replayForBeta > 0);
    await beta.goto(`${server.address}/teams/${alphaId}`);
    assert.equal(
        await beta.locator('#submissions').count(), 0, "alpha's submissions are not on beta's view of alpha's page");
    assert.doesNotMatch(await beta.content(), /starter\.tar\.gz|source<\/a>/);
    await alpha.goto(`${server.address}/teams/${alphaId}`);
    assert.equal(await alpha.locator('#submissions').count(), 1, 'alpha sees its own');
    for (const p of [admin, alpha, beta]) assert.deepEqual(p.errors, []);
  } finally {
    await browser.close();
    await S.stopServer(server);
  }
});

test(
    'a member signs in, an announcement, a validation out of time and the freeze, in Chromium', {timeout: 300000},
    async () => {
      fs.mkdirSync(ARTIFACTS, {recursive: true});
      const data = S.scratch();
      const server = await S.startServer(data, ['--workers', '1', '--turn-timeout', '100']);
      const browser = await launch();
      try {
        const admin = await newPage(browser);
        await admin.goto(server.adminLink);
        await admin.waitForURL(/\/admin$/);
        const gamma = await join(browser, await addTeam(admin, 'gamma'));
        const delta = await join(browser, await addTeam(admin, 'delta'));
        const gammaUrl = gamma.url();

        // The admin announces; it heads every team's page.
        await admin.fill('#news-title', 'Schedule');
        await admin.fill('#news-body', 'The ladder freezes at noon.');
        await admin.click('#announce');
        await admin.waitForFunction(
            () => /Schedule/.test(document.body.textContent) &&
                !!document.querySelector('form[data-api^="/api/v1/admin/announcements/"]'));
        await delta.reload();
        assert.match(await delta.locator('#announcements').textContent(), /Schedule.*The ladder freezes at noon\./s);

        // gamma invites a member, who joins and signs in on her own.
        await gamma.fill('#member-name', 'gina');
        await gamma.click('#invite-member');
        await gamma.waitForFunction(() => /invite\//.test(document.getElementById('member-invite').textContent));
        const memberInvite = (await gamma.locator('#member-invite').textContent()).match(/(http\S+)/)[1];
        const gina = await join(browser, memberInvite);
        assert.equal(gina.url(), gammaUrl, "she lands on her team's page");
        assert.match(await gina.locator('#me').textContent(), /gina \(gamma\)/);
        await gina.click('#signout');
        await gina.waitForURL(server.address + '/');
        await gina.goto(server.address + '/signin');
        await gina.fill('#name', 'gina');
        await gina.fill('#password', 'a-long-team-password');
        await gina.click('#signin');
        await gina.waitForURL(server.address + '/');
        assert.match(await gina.locator('#me').textContent(), /gina \(gamma\)/);
        await gina.goto(gammaUrl);
        assert.match(await gina.locator('#members').textContent(), /gina.*invited by gamma/s);

        // A bot stuck in its turn: refused within the minute, with the limit and the turn.
        const sleeper = 'import time\nclass Player:\n    def run(self, c):\n        time.sleep(600)\n';
        const stuck = await upload(gina, 'main.py', Buffer.from(sleeper));
        const refused = await validated(gina, stuck);
        assert.equal(refused.status, 'invalid');
        assert.match(refused.message, /^your bot's turn in round 0 \(unit \d+\) ran past the turn limit of 100 ms/);
        await gina.screenshot({path: path.join(ARTIFACTS, 'validation-timeout.png')});
        assert.match(await gina.locator('#submissions').textContent(), /by gina/);

        // Two bots, a ladder with matches waiting; the freeze cancels those not started.
        const g = await upload(gina, 'main.py', Buffer.from(S.botFiles('idle')['main.py']));
        const d = await upload(delta, 'main.py', Buffer.from(S.botFiles('idle')['main.py']));
        assert.equal((await validated(gina, g)).status, 'valid');
        assert.equal((await validated(delta, d)).status, 'valid');
        const queued = async () =>
            (await (await admin.context().request.get(`${server.address}/api/v1/admin/status`)).json()).queue.queued ||
            0;
        await S.waitFor('ranked matches waiting', async () => (await queued()) > 0, 120000, 200);
        await admin.reload();
        await admin.selectOption('select[name=phase]', 'frozen');
        await admin.click('form[data-api="/api/v1/admin/phase"] button');
        await admin.waitForFunction(
            () => /frozen/.test(document.querySelector('form[data-api="/api/v1/admin/phase"] .out').textContent) ||
                /Phase <b>frozen/.test(document.body.innerHTML));
        await admin.goto(server.address + '/admin');
        const cancelled = await admin.locator('#cancelled').textContent();
        assert.match(cancelled, /the ladder was frozen for the finals before it started/);
        assert.equal(await queued(), 0, 'no ranked match waits any more');
        await admin.screenshot({path: path.join(ARTIFACTS, 'frozen.png')});
        for (const p of [admin, gamma, delta, gina]) assert.deepEqual(p.errors, []);
      } finally {
        await browser.close();
        await S.stopServer(server);
      }
    });
