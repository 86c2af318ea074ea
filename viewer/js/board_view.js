// The board of the replay viewer: the canvas and its view (zoom, pan, the
// tile under the pointer) and the draw of a round, layer over layer. The
// colours and shapes are js/board/shapes.js, loaded first; the layers
// (js/board/*.js, loaded after this file) add their methods to the class.
(function(root) {
'use strict';

const {GOLD, PALETTES} = root.VelimBoardView;

// Tiles never get larger than this many CSS pixels.
const MAX_TILE = 96;

class BoardView {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.model = null;
    this.terrain = null;
    this.terrain_key = '';
    this.tile = 0;
    this.fit_tile = 0;
    this.zoom = 1;
    this.cx = 0;  // the tile coordinates at the centre of the canvas
    this.cy = 0;
    this.ox = 0;
    this.oy = 0;
    this.dpr = 1;
    this.drawn_entities = 0;
    this.palette = PALETTES.dark;
    this.sprites = new Map();
    this.sprite_tile = 0;
  }

  setTheme(name) {
    this.palette = PALETTES[name] || PALETTES.dark;
    this.terrain_generation = (this.terrain_generation || 0) + 1;
  }

  setModel(model) {
    this.model = model;
    this.zoom = 1;
    this.cx = model.width / 2;
    this.cy = model.height / 2;
    // another map (or theme) is other terrain under the same view
    this.terrain_generation = (this.terrain_generation || 0) + 1;
    this.prepared_tile = 0;
    this.resize();
    // The first text drawn in a face loads it, which takes long enough to
    // stall a round; load the damage numbers' face now.
    const g = this.ctx;
    g.font = 'bold 12px "DejaVu Sans", sans-serif';
    g.fillStyle = 'rgba(0,0,0,0)';
    g.fillText('-7', 0, 0);
  }

  // Sizes the canvas to its box; the whole board fits at zoom 1.
  resize() {
    const rect = this.canvas.getBoundingClientRect();
    this.dpr = root.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(rect.width * this.dpr));
    const h = Math.max(1, Math.round(rect.height * this.dpr));
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    const m = this.model;
    if (!m || !m.width || !m.height) return;
    const margin = Math.min(12 * this.dpr, w / 20, h / 20);
    this.fit_tile = Math.max(1, Math.floor(Math.min((w - 2 * margin) / m.width, (h - 2 * margin) / m.height)));
    this.updateView();
  }

  maxZoom() {
    return Math.max(1, (MAX_TILE * this.dpr) / (this.fit_tile || 1));
  }

  // Places the board for the zoom and centre asked for: at zoom 1 it is
  // whole and centred; zoomed in, the middle of the view stays on the
  // board (so the point under the pointer can stay put while zooming).
  updateView() {
    const m = this.model;
    if (!m || !this.fit_tile) return;
    const w = this.canvas.width, h = this.canvas.height;
    this.zoom = Math.max(1, Math.min(this.maxZoom(), this.zoom));
    const s = this.zoom === 1 ? this.fit_tile : this.fit_tile * this.zoom;
    this.tile = s;
    if (this.zoom === 1) {
      this.cx = m.width / 2;
      this.cy = m.height / 2;
    } else {
      this.cx = Math.max(0, Math.min(m.width, this.cx));
      this.cy = Math.max(0, Math.min(m.height, this.cy));
    }
    this.ox = Math.round(w / 2 - this.cx * s);
    this.oy = Math.round(h / 2 - this.cy * s);
  }

  // Zooms by factor keeping the board point under (clientX, clientY) where it is.
  zoomAt(clientX, clientY, factor) {
    if (!this.model || !this.tile) return;
    const rect = this.canvas.getBoundingClientRect();
    const px = (clientX - rect.left) * this.dpr, py = (clientY - rect.top) * this.dpr;
    const wx = (px - this.ox) / this.tile, wy = (py - this.oy) / this.tile;
    this.zoom = Math.max(1, Math.min(this.maxZoom(), this.zoom * factor));
    const s = this.zoom === 1 ? this.fit_tile : this.fit_tile * this.zoom;
    this.cx = (this.canvas.width / 2 - (px - wx * s)) / s;
    this.cy = (this.canvas.height / 2 - (py - wy * s)) / s;
    this.updateView();
  }

  // Zooms by factor around the middle of the canvas.
  zoomBy(factor) {
    const rect = this.canvas.getBoundingClientRect();
    this.zoomAt(rect.left + rect.width / 2, rect.top + rect.height / 2, factor);
  }

  // Moves the board by (dx, dy) CSS pixels.
  panBy(dx, dy) {
    if (!this.tile) return;
    this.cx -= (dx * this.dpr) / this.tile;
    this.cy -= (dy * this.dpr) / this.tile;
    this.updateView();
  }

  fit() {
    this.zoom = 1;
    this.updateView();
  }

  // Puts tile coordinates (x, y) at the centre, as far as the board allows.
  centreOn(x, y) {
    this.cx = x;
    this.cy = y;
    this.updateView();
  }

  // The part of the canvas the board covers (device pixels).
  boardRect() {
    const m = this.model;
    const x0 = Math.max(0, this.ox), y0 = Math.max(0, this.oy);
    const x1 = Math.min(this.canvas.width, this.ox + this.tile * m.width);
    const y1 = Math.min(this.canvas.height, this.oy + this.tile * m.height);
    return {x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0)};
  }

  // Canvas pixel (device units) of a tile's centre.
  centre(x, y) {
    return [this.ox + (x + 0.5) * this.tile, this.oy + (y + 0.5) * this.tile];
  }

  // CSS pixel position in the page of a tile's centre.
  clientPoint(x, y) {
    const rect = this.canvas.getBoundingClientRect();
    const [cx, cy] = this.centre(x, y);
    return {x: rect.left + cx / this.dpr, y: rect.top + cy / this.dpr};
  }

  tileAt(clientX, clientY) {
    if (!this.model || !this.tile) return null;
    const rect = this.canvas.getBoundingClientRect();
    const px = (clientX - rect.left) * this.dpr;
    const py = (clientY - rect.top) * this.dpr;
    const x = Math.floor((px - this.ox) / this.tile);
    const y = Math.floor((py - this.oy) / this.tile);
    if (x < 0 || y < 0 || x >= this.model.width || y >= this.model.height) return null;
    return {x, y};
  }

  // options: { indicators, transfers, all_hp, selection: [{x, y, w, h}] }
  draw(state, marks, options) {
    const g = this.ctx;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.fillStyle = this.palette.bg;
    g.fillRect(0, 0, this.canvas.width, this.canvas.height);
    if (!this.model || !this.tile) return;
    const n = this.drawBuildingsLayer(state);
    g.drawImage(this.layer, 0, 0);
    // Nothing is drawn outside the board: indicator lines may point off
    // the map, and zoomed in the board runs past the canvas.
    const area = this.boardRect();
    g.save();
    g.beginPath();
    g.rect(area.x, area.y, area.w, area.h);
    g.clip();
    const s = this.tile;
    const W = this.canvas.width, H = this.canvas.height;
    const visible = (e) => {
      const px = this.ox + e.x * s, py = this.oy + e.y * s;
      return px < W && py < H && px + 2 * s > 0 && py + 2 * s > 0;
    };
    let bots = 0;
    for (const e of state.entities.values()) {
      if (e.kind === 'BUILDER_BOT') {
        if (visible(e)) {
          this.put(g, e);
          bots++;
        }
      } else if ((e.held !== null || (e.kind === 'HARVESTER' && e.timer === 0)) && visible(e)) {
        this.drawCargo(g, e);
      }
    }
    for (const e of state.entities.values()) {
      if ((options.all_hp || e.hp < e.max_hp) && visible(e)) this.drawHp(e);
    }
    this.drawn_entities = n + bots;
    if (marks) this.drawMarks(marks, options);
    if (options.incidents) this.drawIncidents(options.incidents);
    for (const sel of options.selection || []) {
      g.strokeStyle = GOLD;
      g.lineWidth = Math.max(2, s * 0.1);
      g.strokeRect(this.ox + sel.x * s + 1, this.oy + sel.y * s + 1, (sel.w || 1) * s - 2, (sel.h || 1) * s - 2);
    }
    g.restore();
    g.strokeStyle = this.palette.edge;
    g.lineWidth = 1;
    g.strokeRect(area.x + 0.5, area.y + 0.5, area.w - 1, area.h - 1);
  }
}

// The board's layers (js/board/*.js, loaded after this file) add their
// methods to the class with it, as the class's own.
function addMethods(methods) {
  for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(methods)))
    Object.defineProperty(BoardView.prototype, name, {...d, enumerable: false});
}

Object.assign(root.VelimBoardView, {BoardView, addMethods});
})(typeof self !== 'undefined' ? self : this);
