// The statistics panel: the teams' figures at the end of the round, the
// kinds on the board and the team store.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KINDS, KIND_LABEL, KIND_PLURAL, setText, ui} = page;

// The statistics table's cells and the two lines of kinds on the board,
// as text nodes to update in place.
let statCells = null;
const kindLines = [];

function renderStats(state, r) {
  const m = ui.model;
  const stats = [m.teamStats(0, r), m.teamStats(1, r)];
  if (!statCells) {
    statCells = [...$('stats-table').tBodies[0].rows].map((row) => {
      const texts = [document.createTextNode(''), document.createTextNode('')];
      row.cells[1].replaceChildren(texts[0]);
      row.cells[2].replaceChildren(texts[1]);
      return {key: row.dataset.key, texts};
    });
  }
  for (const {key, texts} of statCells) {
    setText(texts[0], String(stats[0][key]));
    setText(texts[1], String(stats[1][key]));
  }
  const box = $('kind-counts');
  if (!kindLines.length || !box.contains(kindLines[0])) {
    kindLines.length = 0;
    box.replaceChildren();
    for (let t = 0; t < 2; t++) {
      const line = document.createElement('div');
      const label = document.createElement('span');
      label.className = t === 0 ? 'team-a' : 'team-b';
      label.textContent = t === 0 ? 'A ' : 'B ';
      line.appendChild(label);
      kindLines.push(line.appendChild(document.createTextNode('')));
      box.appendChild(line);
    }
  }
  for (let t = 0; t < 2; t++) {
    const parts = [];
    for (const k of KINDS) {
      const n = state.count(t, k);
      if (n) parts.push(`${n} ${n === 1 ? KIND_LABEL[k].toLowerCase() : KIND_PLURAL[k]}`);
    }
    setText(kindLines[t], parts.join(' · ') || 'nothing on the board');
  }
  if ($('store-details').open) renderStore(stats, r);
}

// The team store as published at the end of the round: the slots that
// are not 0, and those that changed since the round before.
function renderStore(stats, r) {
  const box = $('store');
  box.replaceChildren();
  for (let t = 0; t < 2; t++) {
    const before = r > 0 ? ui.model.teamStats(t, r - 1).store : new Array(16).fill(0);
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
$('store-details').addEventListener('toggle', page.render);

Object.assign(page, {renderStats});
})();
