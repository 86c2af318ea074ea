// The viewer page: loading a replay (embedded, ?replay=URL, file picker or
// drag and drop), playback controls, the panels and the keyboard.
(function () {
  'use strict';

  const { loadSchema } = self.VelimReplaySchema;
  const { ReplayModel, KINDS } = self.VelimReplayModel;
  const { BoardView } = self.VelimBoardView;
  const { PlotView } = self.VelimPlotView;

  const $ = (id) => document.getElementById(id);
  const KIND_LABEL = {
    BUILDER_BOT: 'Builder bot', CORE: 'Core', GUNNER: 'Gunner', SENTINEL: 'Sentinel', LAUNCHER: 'Launcher',
    CONVEYOR: 'Conveyor', SPLITTER: 'Splitter', HARVESTER: 'Harvester', BARRIER: 'Barrier',
  };
  const KIND_PLURAL = {
    BUILDER_BOT: 'builders', CORE: 'cores', GUNNER: 'gunners', SENTINEL: 'sentinels', LAUNCHER: 'launchers',
    CONVEYOR: 'conveyors', SPLITTER: 'splitters', HARVESTER: 'harvesters', BARRIER: 'barriers',
  };
  const DIRECTION_LABEL = ['north', 'north-east', 'east', 'south-east', 'south', 'south-west', 'west', 'north-west', 'none'];
  const ENV_LABEL = { EMPTY: 'floor', WALL: 'wall', ORE_TITANIUM: 'titanium ore' };
  const SPEEDS = [1, 2, 5, 10, 20, 50, 100];

  const board = new BoardView($('board'));
  const plot = new PlotView($('plot'));
  const ui = {
    model: null,
    round: 0,
    playing: false,
    metric: 'titanium',
    selection: null, // { x, y, id }: id follows a unit as it moves
    last_frame: 0,
    carry: 0,
  };
  let schemaPromise = null;

  // ---- loading --------------------------------------------------------------

  function base64Bytes(text) {
    const clean = text.replace(/\s+/g, '');
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(clean);
    const bin = atob(clean);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The schema is the project's velim.proto: embedded in a self-contained
  // page, fetched from its place in the source tree otherwise.
  function schema() {
    if (!schemaPromise) {
      const embedded = $('velim-proto');
      const text = embedded
        ? Promise.resolve(new TextDecoder().decode(base64Bytes(embedded.textContent)))
        : location.protocol === 'file:'
          ? Promise.reject(new Error('a page opened from a file needs the schema inside it: write one with ./velim view, or serve the viewer with ./velim view --serve'))
          : fetch('../src/formats/velim.proto').then((r) => {
            if (!r.ok) throw new Error(`could not fetch the replay schema (HTTP ${r.status})`);
            return r.text();
          });
      schemaPromise = text.then(loadSchema);
    }
    return schemaPromise;
  }

  async function loadBytes(bytes, name) {
    stop();
    showMessage('Loading ' + name + '…');
    const t0 = performance.now();
    const sch = await schema();
    const t1 = performance.now();
    const decoded = sch.decode(bytes);
    const t2 = performance.now();
    const model = new ReplayModel(decoded, sch); // decodes the rounds
    const t3 = performance.now();
    ui.model = model;
    ui.selection = null;
    board.set_model(model);
    plot.set_model(model);
    plot.resize();
    $('file-name').textContent = name;
    $('file-name').classList.remove('muted');
    $('timeline').max = String(Math.max(0, model.round_count - 1));
    showOutcome(model);
    hideMessage();
    if (model.round_count === 0) showMessage('This replay has no rounds.');
    seek(0);
    const t4 = performance.now();
    api.timings = {
      bytes: bytes.length, schema_ms: t1 - t0, decode_ms: t2 - t1, model_ms: t3 - t2,
      first_draw_ms: t4 - t3, total_ms: t4 - t0, rounds: model.round_count,
      // from the start of the page's navigation: reading the page (and the
      // replay inside it) included
      since_navigation_ms: t4,
    };
    if (model.anomalies.length) console.warn('replay anomalies', model.anomalies);
    return api.timings;
  }

  function loadFailed(err, what) {
    console.error(err);
    showMessage(`Could not open ${what}: ${err.message}`, true);
    api.error = err.message;
  }

  async function loadFile(file) {
    try {
      await loadBytes(new Uint8Array(await file.arrayBuffer()), file.name);
    } catch (err) {
      loadFailed(err, file.name);
    }
  }

  async function loadUrl(url) {
    const name = decodeURIComponent(url.split('/').pop() || url);
    try {
      showMessage('Fetching ' + name + '…');
      const r = await fetch(url);
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      await loadBytes(new Uint8Array(await r.arrayBuffer()), name);
    } catch (err) {
      loadFailed(err, name);
    }
  }

  function showMessage(text, isError) {
    const box = $('message');
    box.replaceChildren();
    const p = document.createElement('p');
    p.textContent = text;
    box.appendChild(p);
    box.classList.toggle('error', !!isError);
    box.hidden = false;
  }

  function hideMessage() {
    $('message').hidden = true;
  }

  function showOutcome(model) {
    const o = model.outcome();
    const box = $('outcome');
    box.replaceChildren();
    const main = document.createElement('span');
    if (o.winner === 'A' || o.winner === 'B') {
      main.textContent = `Team ${o.winner} wins`;
      main.className = o.winner === 'A' ? 'team-a' : 'team-b';
    } else {
      main.textContent = 'Draw';
    }
    box.appendChild(main);
    const detail = document.createElement('span');
    detail.className = 'detail';
    let text = (o.win_condition || 'no outcome recorded').replace(/_/g, ' ');
    if (o.resign_message !== null) text += ` — “${o.resign_message}”`;
    detail.textContent = `${text} · ${o.rounds} rounds`;
    box.appendChild(detail);
    if (model.anomalies.length) {
      // A replay that contradicts itself is shown as far as it makes sense.
      const warn = document.createElement('span');
      warn.className = 'detail warning';
      const first = model.anomalies[0];
      warn.textContent = `⚠ ${model.anomalies.length >= 100 ? '100+' : model.anomalies.length} inconsistencies, first in round ${first.round}: ${first.text}`;
      box.appendChild(warn);
    }
  }

  // ---- showing a round ------------------------------------------------------

  function seek(round) {
    const m = ui.model;
    if (!m) return;
    ui.round = Math.max(0, Math.min(m.round_count - 1, round | 0));
    render();
  }

  function options() {
    const sel = [];
    const m = ui.model;
    const state = m.state_at(ui.round);
    if (ui.selection) {
      const s = ui.selection;
      const e = s.id !== undefined ? state.entities.get(s.id) : null;
      if (e) sel.push({ x: e.x, y: e.y, w: e.kind === 'CORE' ? 2 : 1, h: e.kind === 'CORE' ? 2 : 1 });
      else if (s.id === undefined) sel.push({ x: s.x, y: s.y });
    }
    return {
      indicators: $('show-indicators').checked,
      transfers: $('show-transfers').checked,
      all_hp: $('show-all-hp').checked,
      selection: sel,
    };
  }

  function render() {
    const m = ui.model;
    if (!m || m.round_count === 0) return;
    const r = ui.round;
    const state = m.state_at(r);
    board.draw(state, m.marks[r], options());
    $('timeline').value = String(r);
    $('round-label').textContent = `Round ${r} / ${m.round_count - 1}`;
    $('stats-round').textContent = String(r);
    renderStats(state, r);
    plot.draw(ui.metric, r);
    renderInspect(state, r);
    renderRoundLogs(state, r);
  }

  // Everything the units printed in the round, team by team as filtered;
  // a click on a unit selects it.
  function renderRoundLogs(state, r) {
    const m = ui.model;
    $('logs-round').textContent = String(r);
    const box = $('round-logs');
    box.replaceChildren();
    const show = [$('logs-a').checked, $('logs-b').checked];
    // units removed during the round are no longer on the board; their
    // removal mark still names them
    const gone = new Map();
    for (const k of m.marks[r]) if (k.type === 'removed') gone.set(k.id, k);
    let shown = 0, more = 0;
    for (const l of m.logs_of(r)) {
      if (!l.text) continue;
      const e = state.entities.get(l.id) || gone.get(l.id);
      if (e && !show[e.team]) continue;
      if (shown >= 200) { more++; continue; }
      shown++;
      const entry = document.createElement('div');
      entry.className = 'entry';
      const who = document.createElement('div');
      who.className = 'who ' + (e ? (e.team === 0 ? 'team-a' : 'team-b') : 'muted');
      who.textContent = e ? `${KIND_LABEL[e.kind]} ${l.id} · team ${e.team === 0 ? 'A' : 'B'}${e.x !== undefined ? ` · (${e.x}, ${e.y})` : ''}` : `unit ${l.id}`;
      who.addEventListener('click', () => {
        ui.selection = { x: e ? e.x : 0, y: e ? e.y : 0, id: l.id };
        render();
      });
      const pre = document.createElement('pre');
      pre.textContent = l.text;
      entry.append(who, pre);
      if (l.interrupted) entry.appendChild(Object.assign(document.createElement('div'), { className: 'flag', textContent: 'turn ran out of time' }));
      box.appendChild(entry);
    }
    if (more) box.appendChild(Object.assign(document.createElement('p'), { className: 'muted', textContent: `and ${more} more` }));
    box.className = shown ? '' : 'muted';
    if (!shown) box.textContent = 'Nothing.';
  }

  function renderStats(state, r) {
    const m = ui.model;
    const stats = [m.team_stats(0, r), m.team_stats(1, r)];
    for (const row of $('stats-table').tBodies[0].rows) {
      const key = row.dataset.key;
      row.cells[1].textContent = String(stats[0][key]);
      row.cells[2].textContent = String(stats[1][key]);
    }
    const box = $('kind-counts');
    box.replaceChildren();
    for (let t = 0; t < 2; t++) {
      const line = document.createElement('div');
      const label = document.createElement('span');
      label.className = t === 0 ? 'team-a' : 'team-b';
      label.textContent = t === 0 ? 'A ' : 'B ';
      line.appendChild(label);
      const parts = [];
      for (const k of KINDS) {
        const n = state.count(t, k);
        if (n) parts.push(`${n} ${n === 1 ? KIND_LABEL[k].toLowerCase() : KIND_PLURAL[k]}`);
      }
      line.appendChild(document.createTextNode(parts.join(' · ') || 'nothing on the board'));
      box.appendChild(line);
    }
    if ($('store-details').open) renderStore(stats, r);
  }

  // The team store as published at the end of the round: the slots that
  // are not 0, and those that changed since the round before.
  function renderStore(stats, r) {
    const box = $('store');
    box.replaceChildren();
    for (let t = 0; t < 2; t++) {
      const before = r > 0 ? ui.model.team_stats(t, r - 1).store : new Array(16).fill(0);
      const line = document.createElement('div');
      const label = document.createElement('span');
      label.className = t === 0 ? 'team-a' : 'team-b';
      label.textContent = t === 0 ? 'A' : 'B';
      line.appendChild(label);
      let any = false;
      stats[t].store.forEach((v, i) => {
        if (v === 0 && before[i] === 0) return;
        any = true;
        const slot = document.createElement('span');
        slot.textContent = ` ${i}:${v}`;
        if (v !== before[i]) slot.className = 'changed';
        line.appendChild(slot);
      });
      if (!any) line.appendChild(document.createTextNode(' all 0'));
      box.appendChild(line);
    }
  }

  function describe(e) {
    const box = document.createElement('div');
    const title = document.createElement('h3');
    title.className = e.team === 0 ? 'team-a' : 'team-b';
    title.textContent = `${KIND_LABEL[e.kind]} ${e.id} · team ${e.team === 0 ? 'A' : 'B'}`;
    box.appendChild(title);
    const rows = [['Id', e.id], ['Position', `(${e.x}, ${e.y})`], ['Hit points', `${e.hp} / ${e.max_hp}`]];
    if (e.kind === 'BUILDER_BOT' || e.kind === 'CORE' || e.kind === 'GUNNER' || e.kind === 'SENTINEL' || e.kind === 'LAUNCHER') {
      rows.push(['Action cooldown', e.action_cooldown]);
    }
    if (e.kind === 'BUILDER_BOT') rows.push(['Move cooldown', e.move_cooldown]);
    if (e.kind === 'CONVEYOR' || e.kind === 'SPLITTER' || e.kind === 'GUNNER' || e.kind === 'SENTINEL') {
      rows.push(['Facing', DIRECTION_LABEL[e.direction]]);
    }
    if (e.kind === 'CONVEYOR' || e.kind === 'SPLITTER') {
      rows.push(['Carries', e.held === null ? 'nothing' : e.held < 0 ? 'titanium' : `titanium #${e.held}`]);
    }
    if (e.kind === 'HARVESTER') rows.push(['Ready in', e.timer === 0 ? 'ready' : `${e.timer} rounds`]);
    const dl = document.createElement('dl');
    for (const [k, v] of rows) {
      const dt = document.createElement('dt');
      dt.textContent = k;
      const dd = document.createElement('dd');
      dd.textContent = String(v);
      dl.append(dt, dd);
    }
    box.appendChild(dl);
    return box;
  }

  function heading(text) {
    const h = document.createElement('h3');
    h.textContent = text;
    return h;
  }

  function logBlock(text, earlier) {
    const pre = document.createElement('pre');
    pre.className = earlier ? 'log earlier' : 'log';
    pre.textContent = text;
    return pre;
  }

  function renderInspect(state, r) {
    const box = $('inspect');
    box.replaceChildren();
    const m = ui.model;
    const sel = ui.selection;
    if (!sel) {
      box.className = 'muted';
      box.textContent = 'Click a tile or a unit.';
      return;
    }
    box.className = '';
    let x = sel.x, y = sel.y;
    let followed = null;
    if (sel.id !== undefined) {
      followed = state.entities.get(sel.id) || null;
      if (!followed) {
        const p = document.createElement('p');
        p.className = 'muted';
        p.textContent = `Entity ${sel.id} is not on the board at the end of round ${r}.`;
        box.appendChild(p);
      } else {
        x = followed.x;
        y = followed.y;
      }
    }
    box.appendChild(heading(`Tile (${x}, ${y}) · ${ENV_LABEL[m.environment(x, y)] || 'outside the map'}`));
    const building = state.building_on(x, y);
    const bot = state.bot_on(x, y);
    const shown = [];
    if (followed) shown.push(followed);
    for (const e of [bot, building]) if (e && e !== followed) shown.push(e);
    for (const e of shown) box.appendChild(describe(e));
    if (!shown.length && sel.id === undefined) box.appendChild(Object.assign(document.createElement('p'), { className: 'muted', textContent: 'Nothing stands here.' }));

    // The printed log of the unit on show (the followed one, else the bot or
    // turret on this tile).
    const takesTurns = (e) => e && ['BUILDER_BOT', 'CORE', 'GUNNER', 'SENTINEL', 'LAUNCHER'].includes(e.kind);
    const unit = [followed, bot, building].find(takesTurns);
    // a unit no longer on the board may still have printed in this round
    const logId = unit ? unit.id : followed ? undefined : sel.id;
    if (logId === undefined) return;
    box.appendChild(heading(`Printed in round ${r}`));
    const logs = m.logs_of(r, logId);
    if (!logs.length) {
      box.appendChild(Object.assign(document.createElement('p'), { className: 'muted', textContent: 'No turn this round.' }));
    }
    for (const l of logs) {
      box.appendChild(logBlock(l.text || '(nothing printed)', false));
      if (l.interrupted) box.appendChild(Object.assign(document.createElement('div'), { className: 'flag', textContent: 'turn ran out of time' }));
    }
    const earlier = [];
    for (let k = r - 1; k >= 0 && k >= r - 50 && earlier.length < 3; k--) {
      for (const l of m.logs_of(k, logId)) if (l.text) earlier.push([k, l.text]);
    }
    if (earlier.length) {
      box.appendChild(heading('Earlier output'));
      for (const [k, text] of earlier) box.appendChild(logBlock(`round ${k}:\n${text}`, true));
    }
  }

  // ---- playback ---------------------------------------------------------------

  function speed() {
    return Number($('speed').value) || 10;
  }

  function play() {
    const m = ui.model;
    if (!m || m.round_count === 0) return;
    if (ui.round >= m.round_count - 1) seek(0);
    ui.playing = true;
    ui.last_frame = performance.now();
    ui.carry = 0;
    $('play').classList.add('playing');
    requestAnimationFrame(frame);
  }

  function stop() {
    ui.playing = false;
    $('play').classList.remove('playing');
  }

  function frame(now) {
    if (!ui.playing) return;
    ui.carry += ((now - ui.last_frame) / 1000) * speed();
    ui.last_frame = now;
    const steps = Math.floor(ui.carry);
    if (steps > 0) {
      ui.carry -= steps;
      const last = ui.model.round_count - 1;
      seek(Math.min(last, ui.round + steps));
      if (ui.round >= last) { stop(); return; }
    }
    requestAnimationFrame(frame);
  }

  function changeSpeed(dir) {
    const i = SPEEDS.indexOf(speed());
    const j = Math.max(0, Math.min(SPEEDS.length - 1, (i < 0 ? 3 : i) + dir));
    $('speed').value = String(SPEEDS[j]);
  }

  // ---- wiring -----------------------------------------------------------------

  $('play').addEventListener('click', () => (ui.playing ? stop() : play()));
  $('back').addEventListener('click', () => { stop(); seek(ui.round - 1); });
  $('forward').addEventListener('click', () => { stop(); seek(ui.round + 1); });
  $('first').addEventListener('click', () => { stop(); seek(0); });
  $('last').addEventListener('click', () => { stop(); if (ui.model) seek(ui.model.round_count - 1); });
  $('timeline').addEventListener('input', (ev) => seek(Number(ev.target.value)));
  for (const id of ['show-indicators', 'show-transfers', 'show-all-hp']) $(id).addEventListener('change', render);
  $('store-details').addEventListener('toggle', render);
  for (const id of ['logs-a', 'logs-b']) $(id).addEventListener('change', render);
  $('file-input').addEventListener('change', (ev) => { if (ev.target.files[0]) loadFile(ev.target.files[0]); ev.target.value = ''; });
  $('help-button').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });

  for (const b of $('plot-tabs').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      ui.metric = b.dataset.metric;
      for (const o of $('plot-tabs').querySelectorAll('button')) o.classList.toggle('active', o === b);
      render();
    });
  }
  $('plot').addEventListener('click', (ev) => { const r = plot.round_at(ev.clientX); if (r !== null) { stop(); seek(r); } });

  $('board').addEventListener('click', (ev) => {
    const m = ui.model;
    if (!m) return;
    const t = board.tile_at(ev.clientX, ev.clientY);
    if (!t) { ui.selection = null; render(); return; }
    const state = m.state_at(ui.round);
    const bot = state.bot_on(t.x, t.y);
    const building = state.building_on(t.x, t.y);
    // A second click on a tile with a bot on a building picks the building.
    const prev = ui.selection;
    let pick = bot || building;
    if (bot && building && prev && prev.id === bot.id) pick = building;
    ui.selection = pick ? { x: t.x, y: t.y, id: pick.id } : { x: t.x, y: t.y };
    render();
  });

  const tooltip = $('tooltip');
  $('board').addEventListener('mousemove', (ev) => {
    const m = ui.model;
    const t = m && board.tile_at(ev.clientX, ev.clientY);
    if (!t) { tooltip.hidden = true; return; }
    const state = m.state_at(ui.round);
    const names = [state.bot_on(t.x, t.y), state.building_on(t.x, t.y)].filter(Boolean)
      .map((e) => `${KIND_LABEL[e.kind]} ${e.id} (${e.team === 0 ? 'A' : 'B'}) ${e.hp}/${e.max_hp}`);
    tooltip.textContent = `(${t.x}, ${t.y})` + (names.length ? ' · ' + names.join(' · ') : '');
    const rect = $('board-wrap').getBoundingClientRect();
    tooltip.style.left = `${ev.clientX - rect.left + 14}px`;
    tooltip.style.top = `${ev.clientY - rect.top + 14}px`;
    tooltip.hidden = false;
  });
  $('board').addEventListener('mouseleave', () => { tooltip.hidden = true; });

  document.addEventListener('keydown', (ev) => {
    if (ev.target instanceof HTMLInputElement && ev.target.type !== 'range' && ev.target.type !== 'checkbox') return;
    if (ev.target instanceof HTMLSelectElement) return;
    const m = ui.model;
    const jump = ev.shiftKey ? 10 : 1;
    let handled = true;
    switch (ev.key) {
      case ' ': if (ui.playing) stop(); else play(); break;
      case 'ArrowRight': stop(); seek(ui.round + jump); break;
      case 'ArrowLeft': stop(); seek(ui.round - jump); break;
      case 'Home': stop(); seek(0); break;
      case 'End': stop(); if (m) seek(m.round_count - 1); break;
      case '[': changeSpeed(-1); break;
      case ']': changeSpeed(1); break;
      case 'i': case 'I': $('show-indicators').checked = !$('show-indicators').checked; render(); break;
      case 't': case 'T': $('show-transfers').checked = !$('show-transfers').checked; render(); break;
      case 'h': case 'H': $('show-all-hp').checked = !$('show-all-hp').checked; render(); break;
      case 'Escape': ui.selection = null; $('help').hidden = true; render(); break;
      case '?': $('help').hidden = !$('help').hidden; break;
      default: handled = false;
    }
    if (handled) ev.preventDefault();
  });

  const wrap = $('board-wrap');
  document.addEventListener('dragover', (ev) => { ev.preventDefault(); wrap.classList.add('dragging'); });
  document.addEventListener('dragleave', (ev) => { if (!ev.relatedTarget) wrap.classList.remove('dragging'); });
  document.addEventListener('drop', (ev) => {
    ev.preventDefault();
    wrap.classList.remove('dragging');
    const file = ev.dataTransfer && ev.dataTransfer.files[0];
    if (file) loadFile(file);
  });

  window.addEventListener('resize', () => { board.resize(); plot.resize(); render(); });

  // For scripted checks of the page (the browser tests) and the console.
  const api = {
    seek: (r) => { stop(); seek(r); return ui.round; },
    get round() { return ui.round; },
    get model() { return ui.model; },
    board,
    timings: null,
    error: null,
    load_bytes: loadBytes,
  };
  window.velimViewer = api;

  // ---- start --------------------------------------------------------------------

  function start() {
    const embedded = $('velim-replay');
    const param = new URLSearchParams(location.search).get('replay');
    let job;
    if (embedded) {
      job = loadBytes(base64Bytes(embedded.textContent), embedded.dataset.name || 'replay').catch((err) => loadFailed(err, 'the embedded replay'));
    } else if (param) {
      job = loadUrl(param);
    } else {
      job = schema().then(() => {}, (err) => loadFailed(err, 'the replay schema'));
    }
    api.ready = job.then(() => api);
  }
  start();
})();
