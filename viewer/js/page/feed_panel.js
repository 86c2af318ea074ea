// The panel of what was destroyed in the round, and how.
(function() {
'use strict';

const page = self.VelimPage;
const {$, setContent, ui} = page;

function renderFeed(r) {
  const m = ui.model;
  setContent($('feed-round'), String(r));
  const box = $('kill-feed');
  box.replaceChildren();
  const deaths = m.deathsIn(r);
  box.className = deaths.length ? '' : 'muted';
  if (!deaths.length) {
    box.textContent = 'Nothing.';
    return;
  }
  for (const d of deaths) {
    const line = document.createElement('div');
    line.className = 'kill ' + (d.team === 0 ? 'team-a' : 'team-b');
    line.textContent = `${page.explain(d)} at (${d.x}, ${d.y})`;
    line.addEventListener('click', () => page.select({x: d.x, y: d.y, id: d.id}));
    box.appendChild(line);
    if (d.text) box.appendChild(Object.assign(document.createElement('pre'), {textContent: d.text}));
  }
}

Object.assign(page, {renderFeed});
})();
