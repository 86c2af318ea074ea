// Loading a replay: embedded in the page, by ?replay=URL, with the file
// picker or dropped on the page, with the match's log beside it; the
// message box that tells how it goes.
(function() {
'use strict';

const page = self.VelimPage;
const {$, ReplayModel, board, loadSchema, plot, ui} = page;

// Rounds read between two looks at the page while a replay loads.
const LOAD_SLICE_MS = 50;
let schemaPromise = null;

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
    const text = embedded ?
        Promise.resolve(new TextDecoder().decode(base64Bytes(embedded.textContent))) :
        location.protocol === 'file:' ?
        Promise.reject(new Error(
            'a page opened from a file needs the schema inside it: write one with ./velim view, or serve the viewer with ./velim view --serve')) :
        fetch(new URL('../src/formats/velim.proto', document.baseURI)).then((r) => {
          if (!r.ok) throw new Error(`could not fetch the replay schema (HTTP ${r.status})`);
          return r.text();
        });
    schemaPromise = text.then(loadSchema);
  }
  return schemaPromise;
}

// The match's log (see the README): an object, or null when the bytes
// are no such log. It comes from outside, so only its shape is trusted.
function parseSidecar(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// Lets the page draw and take input between two slices of work; a
// message port, unlike a timer, is not slowed down in a background tab.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
function yieldToPage() {
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(0);
  });
}

// Reads a replay into a new model while the one on show stays as it is;
// the new one replaces it only once it is whole. A load started later
// makes this one give up.
async function loadBytes(bytes, name, sidecar) {
  const token = ++ui.load_token;
  page.stop();
  showMessage(`Reading ${name}…`, {progress: 0});
  const t0 = performance.now();
  const sch = await schema();
  const t1 = performance.now();
  const decoded = sch.decode(bytes);
  const t2 = performance.now();
  const model = new ReplayModel(decoded, sch, {defer: true});
  let slices = 0, longest = 0;
  for (;;) {
    const s0 = performance.now();
    const done = model.buildStep(LOAD_SLICE_MS);
    longest = Math.max(longest, performance.now() - s0);
    if (done) break;
    slices++;
    showMessage(
        `Reading ${name}: round ${model.loaded_rounds} of ${model.round_count}`,
        {progress: model.loaded_rounds / model.round_count});
    await yieldToPage();
    if (token !== ui.load_token) return null;
  }
  if (token !== ui.load_token) return null;
  const t3 = performance.now();
  install(model, name, sidecar || null);
  const t4 = performance.now();
  page.api.timings = {
    bytes: bytes.length,
    schema_ms: t1 - t0,
    decode_ms: t2 - t1,
    model_ms: t3 - t2,
    first_draw_ms: t4 - t3,
    total_ms: t4 - t0,
    rounds: model.round_count,
    // times the page was given back while reading, and the longest
    // stretch of reading between two of them
    slices,
    longest_slice_ms: longest,
    // from the start of the page's navigation: reading the page (and the
    // replay inside it) included
    since_navigation_ms: t4,
  };
  if (model.anomalies.length) console.warn('replay anomalies', model.anomalies);
  return page.api.timings;
}

function install(model, name, sidecar) {
  ui.model = model;
  ui.name = name;
  ui.selection = null;
  ui.follow = false;
  model.setSidecar(sidecar);
  ui.names = page.namesFrom(sidecar);
  page.api.error = null;
  board.setModel(model);
  plot.setModel(model);
  page.setFollow(false);
  $('file-name').textContent = name;
  $('file-name').title = name;
  $('file-name').classList.remove('muted');
  $('timeline').max = String(Math.max(0, model.round_count - 1));
  page.showNames();
  page.showOutcome(model);
  page.showTimelineMarks(model);
  ui.spoilers_shown = null;
  hideMessage();
  if (model.round_count === 0)
    showMessage('This replay has no rounds.', {closable: true});
  else if (model.truncated) {
    showMessage(
        `This replay is cut off: it shows rounds 0 to ${
            model.truncated.last_round}, the last one that arrived whole; how the match ended is not in the file (${
            model.truncated.reason}).`,
        {warning: true, closable: true});
  }
  page.resizeAll();
  // The address's moment belongs to the replay the page opened with.
  const wanted = ui.first_load ? page.hashMoment() : null;
  ui.first_load = false;
  page.applyMoment(wanted || {round: 0, unit: null});
  page.writeHash(false);
}

function loadFailed(err, what) {
  console.error(err);
  page.api.error = err.message;
  const open = ui.model ? ` The replay on show is still ${ui.name}.` : '';
  showMessage(`Could not open ${what}: ${err.message}.${open}`, {error: true, closable: true});
}

async function loadFiles(files) {
  const list = Array.from(files || []);
  const logFile = list.find((f) => /\.json$/i.test(f.name));
  const replay = list.find((f) => f !== logFile) || null;
  if (!replay) {
    if (logFile)
      showMessage(`${logFile.name} is a match log; open it together with its replay.`, {error: true, closable: true});
    return;
  }
  try {
    const sidecar = logFile ? parseSidecar(await logFile.text()) : null;
    await loadBytes(new Uint8Array(await replay.arrayBuffer()), replay.name, sidecar);
  } catch (err) {
    loadFailed(err, replay.name);
  }
}

function nameOf(url) {
  const last = String(url).split(/[?#]/)[0].split('/').pop() || String(url);
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

// Fetches with progress when the server says how much is coming.
async function fetchBytes(url, name) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  const total = Number(r.headers.get('Content-Length')) || 0;
  if (!r.body || !total) return new Uint8Array(await r.arrayBuffer());
  const reader = r.body.getReader();
  const out = new Uint8Array(total);
  let got = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    if (got + value.length > total) throw new Error('the server sent more than it announced');
    out.set(value, got);
    got += value.length;
    showMessage(
        `Fetching ${name}: ${(got / 1048576).toFixed(1)} of ${(total / 1048576).toFixed(1)} MB`,
        {progress: got / total});
  }
  return got === total ? out : out.subarray(0, got);
}

async function fetchSidecar(url) {
  try {
    const r = await fetch(url);
    return r.ok ? parseSidecar(await r.text()) : null;
  } catch {
    return null;
  }
}

async function loadUrl(param, logParam) {
  let name = nameOf(param);
  try {
    let url;
    try {
      url = new URL(param, document.baseURI);
    } catch {
      throw new Error('the address given as replay= is not a URL');
    }
    if (!['http:', 'https:', 'file:', 'blob:'].includes(url.protocol))
      throw new Error(`the address given as replay= is a ${url.protocol} address`);
    name = nameOf(url.pathname);
    showMessage('Fetching ' + name + '…', {progress: 0});
    const [bytes, sidecar] =
        await Promise.all([fetchBytes(url, name), logParam ? fetchSidecar(new URL(logParam, document.baseURI)) : null]);
    await loadBytes(bytes, name, sidecar);
  } catch (err) {
    loadFailed(err, name);
  }
}

// options: { error, warning, closable, progress (0..1) }
function showMessage(text, options) {
  const o = options || {};
  const box = $('message');
  const body = $('message-text');
  body.replaceChildren(Object.assign(document.createElement('p'), {textContent: text}));
  box.classList.toggle('error', !!o.error);
  box.classList.toggle('warning', !!o.warning);
  $('message-close').hidden = !o.closable;
  const bar = $('progress');
  bar.hidden = o.progress === undefined;
  if (o.progress !== undefined) bar.value = o.progress;
  box.hidden = false;
}

function hideMessage() {
  $('message').hidden = true;
}
$('open-button').addEventListener('click', () => $('file-input').click());
$('file-input').addEventListener('change', (ev) => {
  if (ev.target.files.length) loadFiles(ev.target.files);
  ev.target.value = '';
});
$('message-close').addEventListener('click', hideMessage);
const wrap = $('board-wrap');
document.addEventListener('dragover', (ev) => {
  ev.preventDefault();
  wrap.classList.add('dragging');
});
document.addEventListener('dragleave', (ev) => {
  if (!ev.relatedTarget) wrap.classList.remove('dragging');
});
document.addEventListener('drop', (ev) => {
  ev.preventDefault();
  wrap.classList.remove('dragging');
  const files = ev.dataTransfer && ev.dataTransfer.files;
  if (files && files.length) loadFiles(files);
});

Object.assign(page, {base64Bytes, loadBytes, loadFailed, loadUrl, parseSidecar, schema});
})();
