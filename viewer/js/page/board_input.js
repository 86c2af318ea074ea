// The board's input: zoom, pan and follow, the pointer's tooltip, a click
// or a tap on a tile, drag and pinch gestures, the wheel, and the board's
// display toggles.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KIND_LABEL, board, ui} = page;

function setFollow(on) {
  ui.follow = on;
  $('follow').setAttribute('aria-pressed', on ? 'true' : 'false');
}

// A swipe that starts on the board scrolls the page while the whole
// board shows; zoomed in, it moves the board.
function touchMode() {
  const want = board.zoom > 1.0001 ? 'none' : 'pan-y';
  if (canvas.style.touchAction !== want) canvas.style.touchAction = want;
}

function viewChanged() {
  page.drawBoard();
  if (ui.hover) showTooltip();
}

const tooltip = $('tooltip');
function showTooltip() {
  const m = ui.model;
  const h = ui.hover;
  const t = m && h && board.tileAt(h.clientX, h.clientY);
  if (!t) {
    tooltip.hidden = true;
    return;
  }
  const state = m.stateAt(ui.round);
  const names = [state.botOn(t.x, t.y), state.buildingOn(t.x, t.y)].filter(Boolean).map(
      (e) => `${KIND_LABEL[e.kind]} ${e.id} (${e.team === 0 ? 'A' : 'B'}) ${e.hp}/${e.max_hp}`);
  tooltip.textContent = `(${t.x}, ${t.y})` + (names.length ? ' · ' + names.join(' · ') : '');
  const rect = $('board-wrap').getBoundingClientRect();
  // kept inside the board's box, also on a narrow screen
  const left = Math.min(h.clientX - rect.left + 14, Math.max(0, rect.width - tooltip.offsetWidth - 4));
  tooltip.style.left = `${Math.max(0, left)}px`;
  tooltip.style.top = `${h.clientY - rect.top + 14}px`;
  tooltip.hidden = false;
  tooltip.dataset.round = String(ui.round);
}

function clickTile(clientX, clientY) {
  const m = ui.model;
  if (!m) return;
  const t = board.tileAt(clientX, clientY);
  if (!t) {
    page.select(null);
    return;
  }
  const state = m.stateAt(ui.round);
  const bot = state.botOn(t.x, t.y);
  const building = state.buildingOn(t.x, t.y);
  // A second click on a tile with a bot on a building picks the building.
  const prev = ui.selection;
  let pick = bot || building;
  if (bot && building && prev && prev.id === bot.id) pick = building;
  page.select(pick ? {x: t.x, y: t.y, id: pick.id} : {x: t.x, y: t.y});
}

// One pointer drags the board (or, without moving, clicks a tile); two
// pinch it.
const pointers = new Map();
let gesture = null;
const canvas = $('board');
const DRAG_SLOP = 5;

function pinchOf() {
  const [a, b] = [...pointers.values()];
  return {dist: Math.hypot(a.x - b.x, a.y - b.y) || 1, x: (a.x + b.x) / 2, y: (a.y + b.y) / 2};
}

canvas.addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0 && ev.pointerType === 'mouse') return;
  pointers.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
  try {
    canvas.setPointerCapture(ev.pointerId);
  } catch { /* already gone */
  }
  if (pointers.size === 1)
    gesture = {type: 'press', x: ev.clientX, y: ev.clientY, lastX: ev.clientX, lastY: ev.clientY};
  else if (pointers.size === 2)
    gesture = {type: 'pinch', ...pinchOf()};
});

canvas.addEventListener('pointermove', (ev) => {
  if (ev.pointerType === 'mouse') ui.hover = {clientX: ev.clientX, clientY: ev.clientY};
  const p = pointers.get(ev.pointerId);
  if (!p || !gesture) {
    if (ui.hover) showTooltip();
    return;
  }
  p.x = ev.clientX;
  p.y = ev.clientY;
  if (gesture.type === 'pinch' && pointers.size === 2) {
    const now = pinchOf();
    board.zoomAt(now.x, now.y, now.dist / gesture.dist);
    board.panBy(now.x - gesture.x, now.y - gesture.y);
    gesture = {type: 'pinch', ...now};
    setFollow(false);
    viewChanged();
    return;
  }
  if (gesture.type === 'press' && Math.hypot(ev.clientX - gesture.x, ev.clientY - gesture.y) > DRAG_SLOP)
    gesture.type = 'pan';
  if (gesture.type === 'pan') {
    board.panBy(ev.clientX - gesture.lastX, ev.clientY - gesture.lastY);
    gesture.lastX = ev.clientX;
    gesture.lastY = ev.clientY;
    canvas.classList.add('panning');
    setFollow(false);
    viewChanged();
  } else if (ui.hover) {
    showTooltip();
  }
});

function endPointer(ev, cancelled) {
  if (!pointers.has(ev.pointerId)) return;
  pointers.delete(ev.pointerId);
  const g = gesture;
  if (pointers.size === 0) {
    gesture = null;
    canvas.classList.remove('panning');
    if (!cancelled && g && g.type === 'press') {
      clickTile(ev.clientX, ev.clientY);
      // on a touch screen the panels are below the board: bring what the
      // tap picked into view
      if (ev.pointerType === 'touch' && page.narrow && page.narrow.matches && ui.selection)
        $('inspect-panel').scrollIntoView({block: 'nearest', behavior: 'smooth'});
    }
  } else if (pointers.size === 1) {
    // one finger left after a pinch: it drags from here
    const [q] = [...pointers.values()];
    gesture = {type: 'pan', x: q.x, y: q.y, lastX: q.x, lastY: q.y};
  }
}
canvas.addEventListener('pointerup', (ev) => endPointer(ev, false));
canvas.addEventListener('pointercancel', (ev) => endPointer(ev, true));
canvas.addEventListener('pointerleave', (ev) => {
  if (ev.pointerType === 'mouse') {
    ui.hover = null;
    tooltip.hidden = true;
  }
});
canvas.addEventListener('wheel', (ev) => {
  if (!ui.model) return;
  ev.preventDefault();
  const unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? 400 : 1;
  board.zoomAt(ev.clientX, ev.clientY, Math.exp(-ev.deltaY * unit * 0.0015));
  viewChanged();
}, {passive: false});
for (const id of ['show-indicators', 'show-transfers', 'show-all-hp']) $(id).addEventListener('change', page.render);
$('zoom-in').addEventListener('click', () => {
  board.zoomBy(1.5);
  viewChanged();
});
$('zoom-out').addEventListener('click', () => {
  board.zoomBy(1 / 1.5);
  viewChanged();
});
$('fit').addEventListener('click', () => {
  setFollow(false);
  board.fit();
  viewChanged();
});
$('follow').addEventListener('click', () => {
  setFollow(!ui.follow);
  viewChanged();
});

Object.assign(page, {setFollow, showTooltip, touchMode, viewChanged});
})();
