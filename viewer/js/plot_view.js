// Line plots of statistics over the whole match, both teams in each: one
// strip per chosen statistic, stacked on a shared round axis, with a cursor
// at the round on show and another at the round under the pointer.
(function(root) {
'use strict';

const COLOURS = ['#5b95ff', '#ff6464'];
const METRIC_LABEL = {
  core_hp: 'Core HP',
  titanium: 'Titanium',
  titanium_collected: 'Collected',
  ammo: 'Ammo',
  units: 'Units',
  buildings: 'Buildings',
};
const THEMES = {
  dark: {text: '#8b93a1', grid: '#2a303b', cursor: '#e8c46a', hover: '#c9ced8'},
  light: {text: '#5d6573', grid: '#dde1e7', cursor: '#a8740f', hover: '#5d6573'},
};

class PlotView {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.model = null;
    this.pad = {left: 44, right: 10, top: 4, bottom: 18};
    this.theme = THEMES.dark;
    // The strips without their cursors, drawn once per model, size,
    // theme and choice of series: a frame only adds the cursors.
    this.layer = null;
    this.layer_key = '';
    this.layer_model = null;
    // the values on each strip's scale, by statistic
    this.ticks = {};
  }

  setModel(model) {
    this.model = model;
  }

  setTheme(name) {
    this.theme = THEMES[name] || THEMES.dark;
    this.layer_key = '';
  }

  resize() {
    const rect = this.canvas.getBoundingClientRect();
    const dpr = root.devicePixelRatio || 1;
    this.dpr = dpr;
    this.canvas.width = Math.max(1, Math.round(rect.width * dpr));
    this.canvas.height = Math.max(1, Math.round(rect.height * dpr));
  }

  // Round under a pointer position, for click-to-jump and the read-out.
  roundAt(clientX) {
    const m = this.model;
    if (!m || m.round_count === 0) return null;
    const rect = this.canvas.getBoundingClientRect();
    const w = rect.width - this.pad.left - this.pad.right;
    const f = (clientX - rect.left - this.pad.left) / Math.max(1, w);
    return Math.max(0, Math.min(m.round_count - 1, Math.round(f * Math.max(1, m.round_count - 1))));
  }

  // Page x (CSS pixels) of a round, the inverse of roundAt.
  clientX(round) {
    const m = this.model;
    const rect = this.canvas.getBoundingClientRect();
    const w = rect.width - this.pad.left - this.pad.right;
    const n = Math.max(1, m.round_count - 1);
    return rect.left + this.pad.left + (round / n) * w;
  }

  // metrics: statistic keys, one strip each; hover: a round or null;
  // until: the last round to draw (null: all of them), so that a watcher
  // who wants no spoilers sees neither the later values nor the scale
  // they would set.
  draw(metrics, round, hover, until = null) {
    const g = this.ctx;
    const dpr = this.dpr || 1;
    const W = this.canvas.width / dpr, H = this.canvas.height / dpr;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, this.canvas.width, this.canvas.height);
    const m = this.model;
    if (!m || m.round_count === 0 || !metrics.length) return;
    const key = `${metrics.join(',')}|${this.canvas.width}x${this.canvas.height}|${dpr}|${m.round_count}|${until}`;
    if (!this.layer || this.layer_key !== key || this.layer_model !== m) {
      if (!this.layer) this.layer = document.createElement('canvas');
      this.layer.width = this.canvas.width;
      this.layer.height = this.canvas.height;
      const lg = this.layer.getContext('2d');
      lg.setTransform(dpr, 0, 0, dpr, 0, 0);
      this.drawStrips(lg, metrics, W, H, until === null ? m.round_count - 1 : Math.min(until, m.round_count - 1));
      this.drawn_until = until;
      this.layer_key = key;
      this.layer_model = m;
    }
    g.drawImage(this.layer, 0, 0);
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const T = this.theme;
    g.lineWidth = 1;
    this.strips(metrics, W, H, (k, y0, plotTop, ph, X) => {
      for (const [at, colour, dash] of [[round, T.cursor, false], [hover, T.hover, true]]) {
        if (at === null || at === undefined || at < 0 || at >= m.round_count) continue;
        const x = Math.round(X(at)) + 0.5;
        g.strokeStyle = colour;
        g.setLineDash(dash ? [3, 3] : []);
        g.beginPath();
        g.moveTo(x, plotTop);
        g.lineTo(x, plotTop + ph);
        g.stroke();
        g.setLineDash([]);
      }
    });
  }

  // Calls each(k, y0, plotTop, ph, X) for each strip: its top, the top and
  // height of its plot area, and the x of a round.
  strips(metrics, W, H, each) {
    const n = this.model.round_count;
    const {left, right, top, bottom} = this.pad;
    const pw = W - left - right;
    const gap = 8;
    const stripH = (H - top - bottom - gap * (metrics.length - 1)) / metrics.length;
    const X = (i) => left + (n === 1 ? pw / 2 : (i / (n - 1)) * pw);
    const labelH = 13;
    const ph = Math.max(4, stripH - labelH);
    metrics.forEach((metric, k) => {
      const y0 = top + k * (stripH + gap);
      each(k, y0, y0 + labelH, ph, X, metric, pw);
    });
    return X;
  }

  // Everything but the cursors, into g.
  drawStrips(g, metrics, W, H, last) {
    const m = this.model;
    const n = m.round_count;
    const end = last + 1;  // rounds drawn
    const {left, right, bottom} = this.pad;
    const T = this.theme;
    g.font = '11px "DejaVu Sans", sans-serif';
    g.lineWidth = 1;
    const X = this.strips(metrics, W, H, (k, y0, plotTop, ph, X, metric, pw) => {
      const series = [m.stats[0][metric], m.stats[1][metric]];
      let lo = 0, hi = 1;
      for (const s of series)
        for (let i = 0; i < end; i++) {
          if (s[i] > hi) hi = s[i];
          if (s[i] < lo) lo = s[i];
        }
      const Y = (v) => plotTop + ph - ((v - lo) / (hi - lo)) * ph;
      g.fillStyle = T.text;
      g.strokeStyle = T.grid;
      g.textAlign = 'right';
      g.textBaseline = 'middle';
      // every strip has its scale: two values at least, however low the strip
      const ticks = niceTicks(lo, hi, Math.max(2, Math.floor(ph / 22)));
      this.ticks[metric] = ticks;
      for (const v of ticks) {
        const y = Math.round(Y(v)) + 0.5;
        g.beginPath();
        g.moveTo(left, y);
        g.lineTo(W - right, y);
        g.stroke();
        g.fillText(formatTick(v), left - 5, y);
      }
      g.textAlign = 'left';
      g.textBaseline = 'top';
      g.fillText(METRIC_LABEL[metric] || metric, left + 2, y0);
      for (let t = 0; t < 2; t++) {
        const s = series[t];
        g.strokeStyle = COLOURS[t];
        g.lineWidth = 1.6;
        g.beginPath();
        // more rounds than pixels: keep each pixel column's extremes
        const step = Math.max(1, Math.floor(n / pw));
        for (let i = 0; i < end; i += step) {
          let a = s[i], b = s[i];
          for (let q = i + 1; q < Math.min(end, i + step); q++) {
            if (s[q] < a) a = s[q];
            if (s[q] > b) b = s[q];
          }
          if (i === 0)
            g.moveTo(X(i), Y(a));
          else
            g.lineTo(X(i), Y(a));
          if (b !== a) g.lineTo(X(i), Y(b));
        }
        g.stroke();
      }
      g.lineWidth = 1;
    });
    g.fillStyle = T.text;
    g.textAlign = 'center';
    g.textBaseline = 'top';
    for (const r of niceTicks(0, n - 1, 5)) g.fillText(String(r), X(r), H - bottom + 4);
  }
}

// Round values from lo to hi, about count of them and never fewer than
// two: a span just under a round step (0 to 490) takes the next smaller one.
function niceTicks(lo, hi, count) {
  const span = hi - lo;
  if (span <= 0) return [lo];
  const raw = span / count;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const steps = [];
  for (let m = mag / 10; m <= mag * 10; m *= 10)
    for (const f of [1, 2, 5]) steps.push(f * m);
  let i = steps.findIndex((st) => st >= raw);
  if (i < 0) i = steps.length - 1;
  for (;; i--) {
    const step = steps[Math.max(0, i)];
    const ticks = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9; v += step) ticks.push(Math.round(v * 1e6) / 1e6);
    if (ticks.length >= 2 || i <= 0) return ticks;
  }
}

function formatTick(v) {
  if (Math.abs(v) >= 10000) return (v / 1000).toFixed(0) + 'k';
  return String(v);
}

root.VelimPlotView = {
  PlotView,
  METRIC_LABEL
};
})(typeof self !== 'undefined' ? self : this);
