// The viewer page's start: the scripting interface (window.velimViewer, for
// the browser tests and the console) and the replay to open first. The
// page's parts (js/page/*.js, loaded before this file) meet in
// self.VelimPage.
(function() {
'use strict';

const page = self.VelimPage;
const {$, board, plot, ui} = page;

document.addEventListener('keydown', (ev) => {
  // Alt, Ctrl and Meta combinations belong to the browser and the system.
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const target = ev.target;
  if (target instanceof HTMLTextAreaElement) return;
  if (ev.key === 'Escape' && !$('clip-dialog').hidden && $('clip-dialog').contains(target)) {
    ev.preventDefault();
    page.closeClipDialog();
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
        page.closeHelp();
      else if (!$('clip-dialog').hidden)
        page.closeClipDialog();
      else if (ui.selection)
        page.select(null);
      break;
    case '?':
      if ($('help').hidden)
        page.openHelp();
      else
        page.closeHelp();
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
  record_clip: page.recordClip,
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

Object.assign(page, {lightScheme, narrow, resizeAll});
})();
