// The plots panel: the choice of series, the read-out of the round on show
// (or under the pointer) and a click on the plot to jump there.
(function() {
'use strict';

const page = self.VelimPage;
const {$, METRIC_LABEL, plot, setText, ui} = page;

// The plot's read-out, its nodes made once per choice of series.
const readout = {
  metrics: '',
  head: null,
  values: []
};

function drawPlot() {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const hidden = page.spoilerFree();
  if (hidden && ui.plot_hover !== null && ui.plot_hover > ui.round) ui.plot_hover = null;
  plot.draw(ui.metrics, ui.round, ui.plot_hover, hidden ? ui.round : null);
  const at = ui.plot_hover === null ? ui.round : ui.plot_hover;
  const box = $('plot-readout');
  if (readout.metrics !== ui.metrics.join(',') || !box.contains(readout.head)) {
    readout.metrics = ui.metrics.join(',');
    readout.head = document.createTextNode('');
    readout.values = [];
    box.replaceChildren(readout.head);
    ui.metrics.forEach((k, i) => {
      if (i) box.appendChild(document.createTextNode(' · '));
      const b = document.createElement('b');
      b.textContent = `${METRIC_LABEL[k]} `;
      box.appendChild(b);
      for (let t = 0; t < 2; t++) {
        const text = document.createTextNode('');
        box.appendChild(Object.assign(document.createElement('span'), {className: t === 0 ? 'team-a' : 'team-b'}))
            .appendChild(text);
        readout.values.push(text);
      }
    });
  }
  setText(readout.head, `Round ${at}${ui.plot_hover === null ? '' : ' (pointer)'}: `);
  ui.metrics.forEach((k, i) => {
    for (let t = 0; t < 2; t++) setText(readout.values[2 * i + t], `${t === 0 ? 'A' : ' B'} ${m.stats[t][k][at]}`);
  });
}
for (const b of $('plot-tabs').querySelectorAll('button')) {
  b.addEventListener('click', () => {
    const k = b.dataset.metric;
    const on = ui.metrics.includes(k);
    // at least one series stays
    if (on && ui.metrics.length === 1) return;
    const all = [...$('plot-tabs').querySelectorAll('button')].map((o) => o.dataset.metric);
    ui.metrics = all.filter((m) => (m === k ? !on : ui.metrics.includes(m)));
    for (const o of $('plot-tabs').querySelectorAll('button'))
      o.setAttribute('aria-pressed', ui.metrics.includes(o.dataset.metric) ? 'true' : 'false');
    resizePlot();
    drawPlot();
  });
}
const plotCanvas = $('plot');
plotCanvas.addEventListener('click', (ev) => {
  const r = plot.roundAt(ev.clientX);
  if (r !== null) page.jump(r);
});
plotCanvas.addEventListener('pointermove', (ev) => {
  ui.plot_hover = plot.roundAt(ev.clientX);
  drawPlot();
});
plotCanvas.addEventListener('pointerleave', () => {
  ui.plot_hover = null;
  drawPlot();
});
function resizePlot() {
  $('plot').style.height = `${Math.max(110, 26 + 62 * ui.metrics.length)}px`;
  plot.resize();
}

Object.assign(page, {drawPlot, resizePlot});
})();
