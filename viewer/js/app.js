// The viewer page's start: the scripting interface (window.velimViewer, for
// the browser tests and the console) and the replay to open first. The
// page's parts (js/page/*.js, loaded before this file) meet in
// self.VelimPage.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KINDS, KIND_LABEL, SPEEDS, board, plot, setContent, ui} = page;

// ---- clips, full screen and links to a moment -----------------------------------

// Video frames must have even sides.
const even = (n) => Math.max(2, n + (n & 1));

// The line over the board in a clip: the teams' names and the round.
function drawClipHeader(g, w, h, round, last) {
  const light = lightScheme && lightScheme.matches;
  g.fillStyle = light ? '#ffffff' : '#1c2028';
  g.fillRect(0, 0, w, h);
  const size = Math.round(h * 0.42);
  g.font = `bold ${size}px "DejaVu Sans", sans-serif`;
  g.textBaseline = 'middle';
  const colours = light ? ['#2463d6', '#cc2f2f'] : ['#4f8cff', '#ff5d5d'];
  const pad = Math.round(h * 0.3);
  const roundText = page.spoilerFree() ? `Round ${round}` : `Round ${round} / ${last}`;
  g.textAlign = 'right';
  g.fillStyle = light ? '#1d2128' : '#e4e7ec';
  g.fillText(roundText, w - pad, h / 2);
  const room = (w - 3 * pad - g.measureText(roundText).width) / 2;
  g.textAlign = 'left';
  let x = pad;
  for (let t = 0; t < 2; t++) {
    let text = `${t === 0 ? 'A' : 'B'} ${page.teamName(t)}`;
    // a long name is cut to its half of the line
    while (text.length > 2 && g.measureText(text).width > room - size) text = text.slice(0, -2) + '…';
    g.fillStyle = colours[t];
    g.fillText(text, x, h / 2);
    x += room;
  }
}

// Records rounds from..to at rps rounds a second as a WebM video: each
// round is shown on the board and copied, under its header line, into a
// canvas that the browser's recorder films. Resolves with the video and
// its frame size.
async function recordClip(from, to, rps, onProgress) {
  const m = ui.model;
  if (!m || m.round_count === 0) throw new Error('no replay is open');
  if (typeof MediaRecorder === 'undefined') throw new Error('this browser cannot record video');
  const type =
      ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'].find((t) => MediaRecorder.isTypeSupported(t));
  if (!type) throw new Error('this browser cannot record WebM video');
  const last = m.round_count - 1;
  from = Math.max(0, Math.min(last, from | 0));
  to = Math.max(from, Math.min(last, to | 0));
  page.stop();
  const src = board.canvas;
  const w = even(src.width);
  const head = even(Math.round(Math.max(28, w / 28)));
  const h = even(src.height + head);
  const clip = document.createElement('canvas');
  clip.width = w;
  clip.height = h;
  const g = clip.getContext('2d');
  const stream = clip.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const recorder = new MediaRecorder(stream, {mimeType: type, videoBitsPerSecond: Math.min(8e6, w * h * 6)});
  const chunks = [];
  recorder.ondataavailable = (ev) => {
    if (ev.data && ev.data.size) chunks.push(ev.data);
  };
  const stopped = new Promise((resolve) => (recorder.onstop = resolve));
  const frame = (r) => {
    page.seek(r);
    g.fillStyle = '#000';
    g.fillRect(0, 0, w, h);
    g.drawImage(src, 0, head);
    drawClipHeader(g, w, head, r, last);
    track.requestFrame();
  };
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
  recorder.start();
  // each round stays on for 1/rps seconds, by the clock: the video lasts
  // (rounds) / rps
  const t0 = performance.now();
  const n = to - from + 1;
  for (let i = 0; i < n; i++) {
    frame(from + i);
    if (onProgress) onProgress(i / n);
    await wait(t0 + ((i + 1) * 1000) / rps - performance.now());
  }
  // the last round once more, so that it keeps its share of the time
  track.requestFrame();
  await wait(60);
  recorder.stop();
  await stopped;
  track.stop();
  page.writeHash(false);
  const blob = new Blob(chunks, {type: 'video/webm'});
  return {blob, width: w, height: h, rounds: n, seconds: n / rps, from, to};
}

function openClipDialog() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const last = m.round_count - 1;
  $('clip-from').max = $('clip-to').max = String(last);
  $('clip-from').value = String(ui.round);
  $('clip-to').value = String(Math.min(last, ui.round + 49));
  $('clip-speed').value = String(SPEEDS.includes(page.speed()) && page.speed() <= 50 ? page.speed() : 10);
  $('clip-dialog').hidden = false;
  $('clip-from').focus();
}
function closeClipDialog() {
  const inside = $('clip-dialog').contains(document.activeElement);
  $('clip-dialog').hidden = true;
  if (inside) $('clip-button').focus();
}
let clipUrl = null;
$('clip-button').addEventListener('click', () => ($('clip-dialog').hidden ? openClipDialog() : closeClipDialog()));
$('clip-close').addEventListener('click', closeClipDialog);
$('clip-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const from = Number($('clip-from').value), to = Number($('clip-to').value), rps = Number($('clip-speed').value);
  const button = $('clip-record');
  button.disabled = true;
  $('clip-save').hidden = true;
  const bar = $('clip-progress');
  bar.hidden = false;
  setContent($('clip-status'), 'Recording…');
  try {
    const clip = await recordClip(from, to, rps, (f) => (bar.value = f));
    if (clipUrl) URL.revokeObjectURL(clipUrl);
    clipUrl = URL.createObjectURL(clip.blob);
    const base = (ui.name || 'replay').replace(/\.replay26$/, '').replace(/[^\w.-]+/g, '_');
    const save = $('clip-save');
    save.href = clipUrl;
    save.download = `${base}-rounds-${clip.from}-${clip.to}.webm`;
    save.hidden = false;
    setContent(
        $('clip-status'),
        `Recorded rounds ${clip.from} to ${clip.to}: ${clip.seconds.toFixed(1)} s, ${clip.width}×${clip.height}, ${
            (clip.blob.size / 1048576).toFixed(2)} MB.`);
    api.clip = clip;
    save.click();
  } catch (err) {
    setContent($('clip-status'), `Could not record: ${err.message}.`);
  } finally {
    button.disabled = false;
    bar.hidden = true;
  }
});

// Full screen: the whole page, controls and panels with it.
$('fullscreen').addEventListener('click', () => {
  if (document.fullscreenElement)
    document.exitFullscreen().catch(() => {});
  else if (document.documentElement.requestFullscreen)
    document.documentElement.requestFullscreen().catch(
        (err) => setContent($('copy-said'), `No full screen: ${err.message}`));
});
document.addEventListener('fullscreenchange', () => {
  $('fullscreen').setAttribute('aria-pressed', document.fullscreenElement ? 'true' : 'false');
  resizeAll();
  page.render();
});

// The address of the moment on show (the round and the selection), as
// the page keeps it.
function momentLink() {
  const sel = ui.selection;
  const hash = `#round=${ui.round}` + (sel && sel.id !== undefined ? `&unit=${sel.id}` : '');
  return location.href.split('#')[0] + hash;
}
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // without the clipboard API (or its permission): the older way
    const area = Object.assign(document.createElement('textarea'), {value: text});
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
$('copy-link').addEventListener('click', async () => {
  const link = momentLink();
  const ok = await copyText(link);
  api.copied = ok ? link : null;
  setContent($('copy-said'), ok ? 'link copied' : 'could not copy the link');
  setTimeout(() => setContent($('copy-said'), ''), 2500);
});

// The help takes the focus when it opens and gives it back to its button
// when it closes.
function openHelp() {
  drawLegend();
  $('help').hidden = false;
  $('help-close').focus();
}
function closeHelp() {
  const inside = $('help').contains(document.activeElement);
  $('help').hidden = true;
  if (inside) $('help-button').focus();
}
$('help-button').addEventListener('click', () => ($('help').hidden ? openHelp() : closeHelp()));
$('help-close').addEventListener('click', closeHelp);

// Every shape of the board, drawn as the board draws it, once.
let legendDrawn = false;
function drawLegend() {
  if (legendDrawn) return;
  legendDrawn = true;
  const box = $('legend');
  for (const kind of KINDS) {
    const item = document.createElement('div');
    item.appendChild(board.legend_icon(kind, 0, 28));
    item.appendChild(document.createTextNode(KIND_LABEL[kind]));
    box.appendChild(item);
  }
}

document.addEventListener('keydown', (ev) => {
  // Alt, Ctrl and Meta combinations belong to the browser and the system.
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const target = ev.target;
  if (target instanceof HTMLTextAreaElement) return;
  if (ev.key === 'Escape' && !$('clip-dialog').hidden && $('clip-dialog').contains(target)) {
    ev.preventDefault();
    closeClipDialog();
    return;
  }
  if (target instanceof HTMLInputElement && target.type !== 'range' && target.type !== 'checkbox') return;
  // a focused menu keeps its up/down keys; left and right step rounds
  if (target instanceof HTMLSelectElement && ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
  // a focused button, check box or summary takes Enter and Space itself
  const own = target instanceof HTMLButtonElement || target instanceof HTMLSelectElement ||
      (target instanceof HTMLInputElement && target.type === 'checkbox') ||
      (target instanceof HTMLElement && target.tagName === 'SUMMARY');
  if (own && (ev.key === 'Enter' || ev.key === ' ')) return;
  const m = ui.model;
  const step = ev.shiftKey ? 10 : 1;
  let handled = true;
  switch (ev.key) {
    case ' ':
      if (ui.playing)
        page.stop();
      else
        page.play();
      break;
    case 'ArrowRight':
      page.stop();
      page.seek(ui.round + step);
      page.writeHash(false);
      break;
    case 'ArrowLeft':
      page.stop();
      page.seek(ui.round - step);
      page.writeHash(false);
      break;
    case 'Home':
      page.jump(0);
      break;
    case 'End':
      if (m) page.jump(m.round_count - 1);
      break;
    case '[':
      page.changeSpeed(-1);
      break;
    case ']':
      page.changeSpeed(1);
      break;
    case '+':
    case '=':
      board.zoom_by(1.5);
      page.viewChanged();
      break;
    case '-':
      board.zoom_by(1 / 1.5);
      page.viewChanged();
      break;
    case '0':
      page.setFollow(false);
      board.fit();
      page.viewChanged();
      break;
    case 'f':
    case 'F':
      page.setFollow(!ui.follow);
      page.viewChanged();
      break;
    case 'i':
    case 'I':
      $('show-indicators').checked = !$('show-indicators').checked;
      page.render();
      break;
    case 't':
    case 'T':
      $('show-transfers').checked = !$('show-transfers').checked;
      page.render();
      break;
    case 'h':
    case 'H':
      $('show-all-hp').checked = !$('show-all-hp').checked;
      page.render();
      break;
    case 'Escape':
      // one Esc closes the help (or the clip's box) and leaves the selection alone
      if (!$('help').hidden)
        closeHelp();
      else if (!$('clip-dialog').hidden)
        closeClipDialog();
      else if (ui.selection)
        page.select(null);
      break;
    case '?':
      if ($('help').hidden)
        openHelp();
      else
        closeHelp();
      break;
    case 'u':
    case 'U':
      page.cycleUnit(ev.shiftKey ? -1 : 1);
      break;
    case 'a':
    case 'A':
    case 'b':
    case 'B':
      page.cycleUnit(ev.shiftKey ? -1 : 1, ev.key.toLowerCase() === 'a' ? 0 : 1);
      break;
    case 'n':
    case 'N':
    case 'p':
    case 'P': {
      const forward = ev.key.toLowerCase() === 'n';
      // without spoilers the marks ahead are unknown
      const r = forward && page.spoilerFree() ? null : page.markRound(forward ? 1 : -1);
      if (r !== null) page.jump(r);
      break;
    }
    default:
      handled = false;
  }
  if (handled) ev.preventDefault();
});

// The looks of the match are drawn for the board's tile size once the
// page has nothing else to do: after the board is on show, before the
// first jump to a busy round needs them (one that comes sooner draws what
// it needs itself).
function prepareLooks() {
  const run = () => {
    if (ui.model) board.prepare_looks(ui.model.looks(), ui.model.final_state);
  };
  if (window.requestIdleCallback)
    requestIdleCallback(run, {timeout: 500});
  else
    setTimeout(run, 0);
}

// On a narrow screen the board's box is as high as the whole board at
// its width (within 62% of the screen), so that no empty canvas shows.
const narrow = window.matchMedia ? window.matchMedia('(max-width: 840px)') : null;
function fitBoardBox() {
  const m = ui.model;
  const wrap = $('board-wrap');
  if (!narrow || !narrow.matches || !m || !m.width || !m.height) {
    wrap.style.removeProperty('--board-height');
    return;
  }
  const w = wrap.clientWidth;
  const margin = Math.min(12, w / 20);
  const tile = Math.floor((w - 2 * margin) / m.width);
  const h = Math.min(Math.round(window.innerHeight * 0.62), tile * m.height + 2 * margin);
  wrap.style.setProperty('--board-height', `${Math.max(200, h)}px`);
}

function resizeAll() {
  fitBoardBox();
  board.resize();
  if (ui.model) prepareLooks();
  page.resizePlot();
}

window.addEventListener('resize', () => {
  resizeAll();
  page.render();
});

// The page follows the system's light or dark setting; so do the canvases.
const lightScheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
function applyTheme() {
  const light = !!(lightScheme && lightScheme.matches);
  board.set_theme(light ? 'light' : 'dark');
  plot.set_theme(light ? 'light' : 'dark');
  page.render();
}
if (lightScheme) lightScheme.addEventListener('change', applyTheme);

// For scripted checks of the page (the browser tests) and the console.
const api = {
  seek: (r) => {
    page.stop();
    page.seek(r);
    return ui.round;
  },
  get round() {
    return ui.round;
  },
  get model() {
    return ui.model;
  },
  get selection() {
    return ui.selection;
  },
  get names() {
    return ui.names;
  },
  board,
  plot,
  timings: null,
  error: null,
  frames: 0,
  view: null,
  load_bytes: page.loadBytes,
  record_clip: recordClip,
  clip: null,
  copied: null,
};
window.velimViewer = api;
page.api = api;

// ---- start --------------------------------------------------------------------

function start() {
  applyTheme();
  page.resizePlot();
  const embedded = $('velim-replay');
  const params = new URLSearchParams(location.search);
  const param = params.get('replay');
  let job;
  if (embedded) {
    const log = $('velim-log');
    let sidecar = null;
    if (log) {
      try {
        sidecar = page.parseSidecar(new TextDecoder().decode(page.base64Bytes(log.textContent)));
      } catch {
        sidecar = null;
      }
    }
    job = Promise.resolve()
              .then(
                  () => page.loadBytes(
                      page.base64Bytes(embedded.textContent), embedded.dataset.name || 'replay', sidecar))
              .catch((err) => page.loadFailed(err, 'the embedded replay'));
  } else if (param) {
    job = page.loadUrl(param, params.get('log'));
  } else {
    job = page.schema().then(() => {}, (err) => page.loadFailed(err, 'the replay schema'));
  }
  api.ready = job.then(() => api);
}
start();

Object.assign(page, {narrow, resizeAll});
})();
