// The address of the moment on show, #round=R&unit=ID, kept up to date;
// the back button steps back through the jumps.
(function() {
'use strict';

const page = self.VelimPage;
const {ui} = page;

function hashMoment() {
  const h = new URLSearchParams(location.hash.replace(/^#/, ''));
  const round = Number.parseInt(h.get('round'), 10);
  const unit = Number.parseInt(h.get('unit'), 10);
  if (!Number.isFinite(round) && !Number.isFinite(unit)) return null;
  return {round: Number.isFinite(round) ? round : 0, unit: Number.isFinite(unit) ? unit : null};
}

function applyMoment(moment) {
  const m = ui.model;
  if (!m) return;
  ui.selection = null;
  if (moment.unit !== null) {
    const r = Math.max(0, Math.min(m.round_count - 1, moment.round));
    const e = m.stateAt(r).entities.get(moment.unit);
    const d = m.deathOf(moment.unit);
    if (e)
      ui.selection = {x: e.x, y: e.y, id: e.id};
    else if (d || m.born.has(moment.unit) || moment.unit <= m.core_ids[0].length + m.core_ids[1].length) {
      ui.selection = {x: d ? d.x : 0, y: d ? d.y : 0, id: moment.unit};
    }
  }
  page.seek(moment.round);
}

function writeHash(push) {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const sel = ui.selection;
  const hash = `#round=${ui.round}` + (sel && sel.id !== undefined ? `&unit=${sel.id}` : '');
  if (location.hash === hash) return;
  const url = location.pathname + location.search + hash;
  try {
    if (push)
      history.pushState(null, '', url);
    else
      history.replaceState(null, '', url);
  } catch {
    // a page opened from a file may refuse to change its address
  }
}

window.addEventListener('popstate', () => {
  const moment = hashMoment();
  if (moment && ui.model) {
    page.stop();
    applyMoment(moment);
  }
});

Object.assign(page, {applyMoment, hashMoment, writeHash});
})();
