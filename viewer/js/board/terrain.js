// The board's terrain layer: floor, walls and ore of the tiles in view, drawn
// once per view.
(function(root) {
'use strict';

const {addMethods} = root.VelimBoardView;

addMethods({
  // The terrain of the tiles in view, drawn once per view into its own
  // layer, so a round costs only the entities.
  terrainLayer() {
    const key =
        `${this.terrain_generation},${this.tile},${this.ox},${this.oy},${this.canvas.width},${this.canvas.height}`;
    if (this.terrain && key === this.terrain_key) return this.terrain;
    this.terrain_key = key;
    this.terrain = this.drawTerrain();
    return this.terrain;
  },

  drawTerrain() {
    const m = this.model;
    const s = this.tile;
    const P = this.palette;
    const layer = this.terrain || document.createElement('canvas');
    layer.width = this.canvas.width;
    layer.height = this.canvas.height;
    // its pixels are read back for every new view (compose): a context
    // kept for reading (and the browser's warning about one that is not)
    const g = layer.getContext('2d', {willReadFrequently: true});
    g.clearRect(0, 0, layer.width, layer.height);
    const x0 = Math.max(0, Math.floor(-this.ox / s)), y0 = Math.max(0, Math.floor(-this.oy / s));
    const x1 = Math.min(m.width, Math.ceil((layer.width - this.ox) / s));
    const y1 = Math.min(m.height, Math.ceil((layer.height - this.oy) / s));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const env = m.tiles[y * m.width + x];
        const px = this.ox + x * s, py = this.oy + y * s;
        g.fillStyle = P.floor[(x + y) & 1];
        g.fillRect(px, py, s, s);
        if (env === 1) {
          g.fillStyle = P.wall[0];
          g.fillRect(px, py, s, s);
          g.fillStyle = P.wall[1];
          g.fillRect(px, py, s, Math.max(1, s * 0.18));
          g.fillStyle = P.wall[2];
          g.fillRect(px, py + s - Math.max(1, s * 0.14), s, Math.max(1, s * 0.14));
        } else if (env === 2) {
          g.fillStyle = P.ore;
          g.fillRect(px, py, s, s);
          g.fillStyle = P.crystal;
          for (const [cx, cy, r] of [[0.3, 0.32, 0.13], [0.68, 0.45, 0.16], [0.4, 0.72, 0.11]]) {
            g.beginPath();
            g.moveTo(px + cx * s, py + (cy - r) * s);
            g.lineTo(px + (cx + r * 0.7) * s, py + cy * s);
            g.lineTo(px + cx * s, py + (cy + r) * s);
            g.lineTo(px + (cx - r * 0.7) * s, py + cy * s);
            g.closePath();
            g.fill();
          }
        }
      }
    }
    if (s >= 8) {
      g.strokeStyle = P.grid;
      g.lineWidth = 1;
      g.beginPath();
      for (let x = x0; x <= x1; x++) {
        g.moveTo(this.ox + x * s + 0.5, this.oy + y0 * s);
        g.lineTo(this.ox + x * s + 0.5, this.oy + y1 * s);
      }
      for (let y = y0; y <= y1; y++) {
        g.moveTo(this.ox + x0 * s, this.oy + y * s + 0.5);
        g.lineTo(this.ox + x1 * s, this.oy + y * s + 0.5);
      }
      g.stroke();
    }
    return layer;
  },
});
})(typeof self !== 'undefined' ? self : this);
