// Showing a round: the board and every panel, for the round on show.
(function() {
'use strict';

const page = self.VelimPage;
const {$, board, setContent, ui} = page;

const PANEL_INTERVAL_MS = 150;

function seek(round) {
  const m = ui.model;
  if (!m) return;
  ui.round = Math.max(0, Math.min(m.round_count - 1, round | 0));
  render();
}

// A jump someone made (not a step or playback): the address records it,
// so the back button returns to where it was.
function jump(round) {
  page.stop();
  seek(round);
  page.writeHash(true);
}

function selectedEntity(state) {
  const s = ui.selection;
  return s && s.id !== undefined && s.id !== null ? state.entities.get(s.id) || null : null;
}

function options(state) {
  const sel = [];
  if (ui.selection) {
    const s = ui.selection;
    const e = selectedEntity(state);
    if (e)
      sel.push({x: e.x, y: e.y, w: e.kind === 'CORE' ? 2 : 1, h: e.kind === 'CORE' ? 2 : 1});
    else if (s.id === undefined)
      sel.push({x: s.x, y: s.y});
  }
  return {
    incidents: ui.model.incidentsIn(ui.round),
    indicators: $('show-indicators').checked,
    transfers: $('show-transfers').checked,
    all_hp: $('show-all-hp').checked,
    selection: sel,
  };
}

function drawBoard() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const state = m.stateAt(ui.round);
  if (ui.follow) {
    const e = selectedEntity(state);
    if (e) {
      if (board.zoom < 2.5) board.zoom = Math.min(board.maxZoom(), 3);
      const span = e.kind === 'CORE' ? 1 : 0.5;
      board.centreOn(e.x + span, e.y + span);
    }
  }
  board.draw(state, m.marks[ui.round], options(state));
  page.touchMode();
  page.api.view = {zoom: board.zoom, tile: board.tile / board.dpr, cx: board.cx, cy: board.cy};
}

function render() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const r = ui.round;
  const state = m.stateAt(r);
  drawBoard();
  $('timeline').value = String(r);
  if (document.activeElement === null || !document.activeElement.classList.contains('mark')) page.rovingMark();
  setContent($('round-label'), page.spoilerFree() ? `Round ${r}` : `Round ${r} / ${m.round_count - 1}`);
  if (page.spoilerFree() || ui.spoilers_shown !== true) page.showSpoilers();
  setContent($('stats-round'), String(r));
  page.renderStats(state, r);
  page.drawPlot();
  // While playing fast, the text panels (a log line per unit and round)
  // follow a few times a second rather than at every frame.
  const now = performance.now();
  if (!ui.playing || now - ui.panels_at >= PANEL_INTERVAL_MS) {
    ui.panels_at = now;
    page.renderInspect(state, r);
    page.renderFeed(r);
    page.renderRoundLogs(state, r);
  }
  if (ui.hover) page.showTooltip();
}

Object.assign(page, {drawBoard, jump, render, seek});
})();
