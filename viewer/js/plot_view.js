// A line plot of one statistic over the whole match for both teams, with a
// cursor at the round on show.
(function (root) {
  'use strict';

  const COLOURS = ['#5b95ff', '#ff6464'];

  class PlotView {
    constructor(canvas) {
      this.canvas = canvas;
      this.ctx = canvas.getContext('2d');
      this.model = null;
      this.pad = { left: 44, right: 10, top: 16, bottom: 18 };
    }

    set_model(model) {
      this.model = model;
    }

    resize() {
      const rect = this.canvas.getBoundingClientRect();
      const dpr = root.devicePixelRatio || 1;
      this.dpr = dpr;
      this.canvas.width = Math.max(1, Math.round(rect.width * dpr));
      this.canvas.height = Math.max(1, Math.round(rect.height * dpr));
    }

    // Round under a mouse position, for click-to-jump.
    round_at(clientX) {
      const m = this.model;
      if (!m || m.round_count === 0) return null;
      const rect = this.canvas.getBoundingClientRect();
      const w = rect.width - this.pad.left - this.pad.right;
      const f = (clientX - rect.left - this.pad.left) / Math.max(1, w);
      return Math.max(0, Math.min(m.round_count - 1, Math.round(f * Math.max(1, m.round_count - 1))));
    }

    draw(metric, round) {
      const g = this.ctx;
      const dpr = this.dpr || 1;
      const W = this.canvas.width / dpr, H = this.canvas.height / dpr;
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, W, H);
      const m = this.model;
      if (!m || m.round_count === 0) return;
      const n = m.round_count;
      const series = [m.stats[0][metric], m.stats[1][metric]];
      let lo = 0, hi = 1;
      for (const s of series) for (let i = 0; i < n; i++) { if (s[i] > hi) hi = s[i]; if (s[i] < lo) lo = s[i]; }
      const { left, right, top, bottom } = this.pad;
      const pw = W - left - right, ph = H - top - bottom;
      const X = (i) => left + (n === 1 ? pw / 2 : (i / (n - 1)) * pw);
      const Y = (v) => top + ph - ((v - lo) / (hi - lo)) * ph;

      g.font = '11px "DejaVu Sans", sans-serif';
      g.fillStyle = '#8b93a1';
      g.strokeStyle = '#2a303b';
      g.lineWidth = 1;
      g.textAlign = 'right';
      g.textBaseline = 'middle';
      for (const v of niceTicks(lo, hi, 4)) {
        const y = Math.round(Y(v)) + 0.5;
        g.beginPath(); g.moveTo(left, y); g.lineTo(W - right, y); g.stroke();
        g.fillText(formatTick(v), left - 5, y);
      }
      g.textAlign = 'center';
      g.textBaseline = 'top';
      for (const r of niceTicks(0, n - 1, 5)) g.fillText(String(r), X(r), H - bottom + 4);

      for (let t = 0; t < 2; t++) {
        const s = series[t];
        g.strokeStyle = COLOURS[t];
        g.lineWidth = 1.6;
        g.beginPath();
        // more rounds than pixels: keep each pixel column's extremes
        const step = Math.max(1, Math.floor(n / pw));
        for (let i = 0; i < n; i += step) {
          let a = s[i], b = s[i];
          for (let k = i + 1; k < Math.min(n, i + step); k++) { if (s[k] < a) a = s[k]; if (s[k] > b) b = s[k]; }
          if (i === 0) g.moveTo(X(i), Y(a)); else g.lineTo(X(i), Y(a));
          if (b !== a) g.lineTo(X(i), Y(b));
        }
        g.stroke();
      }

      if (round >= 0 && round < n) {
        const x = Math.round(X(round)) + 0.5;
        g.strokeStyle = '#e8c46a';
        g.lineWidth = 1;
        g.beginPath(); g.moveTo(x, top); g.lineTo(x, top + ph); g.stroke();
        g.textBaseline = 'top';
        g.textAlign = 'left';
        g.fillStyle = COLOURS[0];
        const a = `A ${series[0][round]}`;
        g.fillText(a, left + 2, 1);
        g.fillStyle = COLOURS[1];
        g.fillText(`B ${series[1][round]}`, left + 10 + g.measureText(a).width, 1);
      }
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

  root.VelimPlotView = { PlotView };
})(typeof self !== 'undefined' ? self : this);
