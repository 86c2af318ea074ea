// The page's layout and looks: sizes of the board and the plot, the board's
// looks drawn ahead, and the light or dark theme.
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
    if (ui.model) board.prepareLooks(ui.model.looks(), ui.model.final_state);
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
  board.setTheme(light ? 'light' : 'dark');
  plot.setTheme(light ? 'light' : 'dark');
  page.render();
}
if (lightScheme) lightScheme.addEventListener('change', applyTheme);

Object.assign(page, {applyTheme, lightScheme, narrow, resizeAll});
})();
