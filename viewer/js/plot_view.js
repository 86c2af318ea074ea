// Line plots of statistics over the whole match, both teams in each: one
// strip per chosen statistic, stacked on a shared round axis, with a cursor
// at the round on show and another at the round under the pointer.
(function (root) {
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
    }

    set_model(model) {
      this.model = model;
    }

    set_theme(name) {
      this.theme = THEMES[name] || THEMES.dark;
    }

    resize() {
      const rect = this.canvas.getBoundingClientRect();
      const dpr = root.devicePixelRatio || 1;
      this.dpr = dpr;
      this.canvas.width = Math.max(1, Math.round(rect.width * dpr));
      this.canvas.height = Math.max(1, Math.round(rect.height * dpr));
    }

    // Round under a pointer position, for click-to-jump and the read-out.
    round_at(clientX) {
      const m = this.model;
      if (!m || m.round_count === 0) return null;
      const rect = this.canvas.getBoundingClientRect();
      const w = rect.width - this.pad.left - this.pad.right;
      const f = (clientX - rect.left - this.pad.left) / Math.max(1, w);
      return Math.max(0, Math.min(m.round_count - 1, Math.round(f * Math.max(1, m.round_count - 1))));
    }

    // Page x (CSS pixels) of a round, the inverse of round_at.
    client_x(round) {
      const m = this.model;
      const rect = this.canvas.getBoundingClientRect();
      const w = rect.width - this.pad.left - this.pad.right;
      const n = Math.max(1, m.round_count - 1);
      return rect.left + this.pad.left + (round / n) * w;
    }

    // metrics: statistic keys, one strip each; hover: a round or null.
    draw(metrics, round, hover) {
      const g = this.ctx;
      const dpr = this.dpr || 1;
      const W = this.canvas.width / dpr, H = this.canvas.height / dpr;
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      const m = this.model;
      if (!m || m.round_count === 0 || !metrics.length) return;
      const n = m.round_count;
      const { left, right, top, bottom } = this.pad;
      const pw = W - left - right;
      const gap = 8;
      const stripH = (H - top - bottom - gap * (metrics.length - 1)) / metrics.length;
      const X = (i) => left + (n === 1 ? pw / 2 : (i / (n - 1)) * pw);
      const T = this.theme;
      g.font = '11px "DejaVu Sans", sans-serif';
      g.lineWidth = 1;

      metrics.forEach((metric, k) => {
        const y0 = top + k * (stripH + gap);
        const series = [m.stats[0][metric], m.stats[1][metric]];
        let lo = 0, hi = 1;
        for (const s of series)
          for (let i = 0; i < n; i++) {
            if (s[i] > hi) hi = s[i];
            if (s[i] < lo) lo = s[i];
          }
        const labelH = 13;
        const ph = Math.max(4, stripH - labelH);
        const Y = (v) => y0 + labelH + ph - ((v - lo) / (hi - lo)) * ph;
        g.fillStyle = T.text;
        g.strokeStyle = T.grid;
        g.textAlign = 'right';
        g.textBaseline = 'middle';
        for (const v of niceTicks(lo, hi, Math.max(1, Math.floor(ph / 22)))) {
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
          for (let i = 0; i < n; i += step) {
            let a = s[i], b = s[i];
            for (let q = i + 1; q < Math.min(n, i + step); q++) {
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
        for (const [at, colour, dash] of [[round, T.cursor, false], [hover, T.hover, true]]) {
          if (at === null || at === undefined || at < 0 || at >= n) continue;
          const x = Math.round(X(at)) + 0.5;
          g.strokeStyle = colour;
          g.setLineDash(dash ? [3, 3] : []);
          g.beginPath();
          g.moveTo(x, y0 + labelH);
          g.lineTo(x, y0 + labelH + ph);
          g.stroke();
          g.setLineDash([]);
        }
      });
      g.fillStyle = T.text;
      g.textAlign = 'center';
      g.textBaseline = 'top';
      for (const r of niceTicks(0, n - 1, 5)) g.fillText(String(r), X(r), H - bottom + 4);
    }
  }

  function niceTicks(lo, hi, count) {
    const span = hi - lo;
    if (span <= 0) return [lo];
    const raw = span / count;
    const mag = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((f) => f * mag).find((s) => s >= raw) || 10 * mag;
    const ticks = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9; v += step) ticks.push(Math.round(v * 1e6) / 1e6);
    return ticks;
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
