// The viewer page's start: the scripting interface (window.velimViewer, for
// the browser tests and the console) and the replay to open first. The
// page's parts (js/page/*.js, loaded before this file) meet in
// self.VelimPage.
(function() {
'use strict';

const page = self.VelimPage;
const {$, board, plot, ui} = page;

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

function start() {
  page.applyTheme();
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
})();
