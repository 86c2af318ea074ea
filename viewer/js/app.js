// The viewer page's start: the scripting interface (window.velimViewer, for
// the browser tests and the console) and the replay to open first. The
// page's parts (js/page/*.js, loaded before this file) meet in
// self.VelimPage.
(function() {
'use strict';

const page = self.VelimPage;
const {$, board, plot, ui} = page;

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
