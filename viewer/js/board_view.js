// The board of the replay viewer: the canvas and its view (zoom, pan, the
// tile under the pointer) and the draw of a round, layer over layer. The
// colours and shapes are js/board/shapes.js, loaded first; the layers
// (js/board/*.js, loaded after this file) add their methods to the class.
(function(root) {
'use strict';

const {
  DELTAS,
  EXCEPTION_COLOUR,
  GOLD,
  PALETTES,
  TEAM_DARK,
  TEAM_LIGHT,
  TEAM_MID,
  TIMEOUT_COLOUR,
  TITANIUM,
  arrow,
  burst,
  chevron,
  clampColour,
  cross,
  isCore,
  line,
  look,
  plus,
  polygon,
  roundRect,
  star,
  unit
} = root.VelimBoardView;

// Past this many changed tiles the kept layer is put together anew (each
// changed tile costs about a fiftieth of that).
const PARTIAL_LIMIT = 40;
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

  set_theme(name) {
    this.palette = PALETTES[name] || PALETTES.dark;
    this.terrain_generation = (this.terrain_generation || 0) + 1;
  }

  set_model(model) {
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
    this.update_view();
  }

  max_zoom() {
    return Math.max(1, (MAX_TILE * this.dpr) / (this.fit_tile || 1));
  }

  // Places the board for the zoom and centre asked for: at zoom 1 it is
  // whole and centred; zoomed in, the middle of the view stays on the
  // board (so the point under the pointer can stay put while zooming).
  update_view() {
    const m = this.model;
    if (!m || !this.fit_tile) return;
    const w = this.canvas.width, h = this.canvas.height;
    this.zoom = Math.max(1, Math.min(this.max_zoom(), this.zoom));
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
  zoom_at(clientX, clientY, factor) {
    if (!this.model || !this.tile) return;
    const rect = this.canvas.getBoundingClientRect();
    const px = (clientX - rect.left) * this.dpr, py = (clientY - rect.top) * this.dpr;
    const wx = (px - this.ox) / this.tile, wy = (py - this.oy) / this.tile;
    this.zoom = Math.max(1, Math.min(this.max_zoom(), this.zoom * factor));
    const s = this.zoom === 1 ? this.fit_tile : this.fit_tile * this.zoom;
    this.cx = (this.canvas.width / 2 - (px - wx * s)) / s;
    this.cy = (this.canvas.height / 2 - (py - wy * s)) / s;
    this.update_view();
  }

  // Zooms by factor around the middle of the canvas.
  zoom_by(factor) {
    const rect = this.canvas.getBoundingClientRect();
    this.zoom_at(rect.left + rect.width / 2, rect.top + rect.height / 2, factor);
  }

  // Moves the board by (dx, dy) CSS pixels.
  pan_by(dx, dy) {
    if (!this.tile) return;
    this.cx -= (dx * this.dpr) / this.tile;
    this.cy -= (dy * this.dpr) / this.tile;
    this.update_view();
  }

  fit() {
    this.zoom = 1;
    this.update_view();
  }

  // Puts tile coordinates (x, y) at the centre, as far as the board allows.
  centre_on(x, y) {
    this.cx = x;
    this.cy = y;
    this.update_view();
  }

  // The part of the canvas the board covers (device pixels).
  board_rect() {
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
  client_point(x, y) {
    const rect = this.canvas.getBoundingClientRect();
    const [cx, cy] = this.centre(x, y);
    return {x: rect.left + cx / this.dpr, y: rect.top + cy / this.dpr};
  }

  tile_at(clientX, clientY) {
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
    const n = this.draw_buildings_layer(state);
    g.drawImage(this.layer, 0, 0);
    // Nothing is drawn outside the board: indicator lines may point off
    // the map, and zoomed in the board runs past the canvas.
    const area = this.board_rect();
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
        this.draw_cargo(g, e);
      }
    }
    for (const e of state.entities.values()) {
      if ((options.all_hp || e.hp < e.max_hp) && visible(e)) this.draw_hp(e);
    }
    this.drawn_entities = n + bots;
    if (marks) this.draw_marks(marks, options);
    if (options.incidents) this.draw_incidents(options.incidents);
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

  // What changes from round to round on a building that stays: the unit
  // of titanium a conveyor or splitter holds, a harvester's readiness.
  draw_cargo(g, e) {
    const s = this.tile;
    const [cx, cy] = this.centre(e.x, e.y);
    if (e.kind === 'HARVESTER') {
      polygon(g, cx, cy, s * 0.26, 4, 0);
      g.fillStyle = '#9fe3f3';
      g.fill();
      return;
    }
    const [dx, dy] = DELTAS[e.direction];
    const r = Math.max(1.5, s * 0.13);
    const x = cx + dx * s * 0.12, y = cy + dy * s * 0.12;
    if (s < 16) {
      // too small to tell a disc from a square, and squares are cheap
      g.fillStyle = TITANIUM;
      g.fillRect(x - r, y - r, 2 * r, 2 * r);
      return;
    }
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.fillStyle = TITANIUM;
    g.fill();
    g.lineWidth = Math.max(1, s * 0.04);
    g.strokeStyle = '#5f6f92';
    g.stroke();
  }

  // The pixels of a look, listed for blend the first time.
  pixels_of(spr) {
    if (spr.words) return;
    const sw = spr.canvas.width, sh = spr.canvas.height;
    const data = spr.canvas.getContext('2d').getImageData(0, 0, sw, sh).data;
    const words = new Uint32Array(data.buffer);
    const solid = [], mixed = [];
    for (let i = 0; i < words.length; i++) {
      const a = data[4 * i + 3];
      if (a === 255)
        solid.push(i);
      else if (a)
        mixed.push(i);
    }
    spr.data = data;
    spr.words = words;
    spr.solid = Int32Array.from(solid);
    spr.mixed = Int32Array.from(mixed);
    spr.solid_words = Uint32Array.from(solid, (i) => words[i]);
    // whether any of it lies outside its own tiles
    const own = (spr.canvas.width - 2 * spr.pad);
    const outside = (i) => {
      const x = (i % sw) - spr.pad, y = ((i / sw) | 0) - spr.pad;
      return x < 0 || y < 0 || x >= own || y >= own;
    };
    spr.spills = solid.some(outside) || mixed.some(outside);
    // a translucent pixel's colour times its opacity, and what it leaves
    // of the pixel under it
    const weighted = new Uint16Array(3 * mixed.length), rest = new Uint8Array(mixed.length);
    mixed.forEach((i, k) => {
      const a = data[4 * i + 3];
      for (let c = 0; c < 3; c++) weighted[3 * k + c] = data[4 * i + c] * a;
      rest[k] = 255 - a;
    });
    spr.weighted = weighted;
    spr.rest = rest;
    spr.width_at = -1;
  }

  // Where a look's listed pixels fall in pixels dw wide, from its corner.
  places_of(spr, dw) {
    const sw = spr.canvas.width;
    const at = (i) => ((i / sw) | 0) * dw + (i % sw);
    spr.solid_at = Int32Array.from(spr.solid, at);
    spr.mixed_at = Int32Array.from(spr.mixed, at);
    spr.width_at = dw;
  }

  // Draws the looks given ([{kind, team, direction}]) at the present tile
  // size ahead of time, and the tiles to copy of a busy board (busy: a
  // state such as the last round's), in the pixels the layer is put
  // together in; the layer on show stays as it is. The first jump to a
  // busy round would otherwise do all of it.
  prepare_looks(looks, busy) {
    if (!this.tile || this.prepared_tile === this.tile) return;
    this.prepared_tile = this.tile;
    for (const e of looks) {
      const spr = this.sprite(e);
      this.pixels_of(spr);
      this.places_of(spr, this.canvas.width);
    }
    if (busy) {
      const {looks: on, ids} = this.buildings_of(busy);
      this.compose(busy, on, ids);
    }
  }

  // Lays e's look over the pixels of out (source-over). A look's pixels
  // are listed once: the opaque ones to copy, the translucent ones to mix;
  // the transparent ones (most of its margin) cost nothing. Their places
  // in out are listed too, for out's width, so that a look that lies
  // wholly inside out (nearly all of them) costs one store per pixel.
  blend(out, e) {
    const s = this.tile;
    const spr = this.sprite(e);
    const sw = spr.canvas.width, sh = spr.canvas.height;
    const dw = out.width, dh = out.height;
    this.pixels_of(spr);
    const left = Math.round(this.ox + e.x * s) - spr.pad, top = Math.round(this.oy + e.y * s) - spr.pad;
    const base = top * dw + left;
    const dst = out.data, dst32 = out.words;
    if (left >= 0 && top >= 0 && left + sw <= dw && top + sh <= dh) {
      if (spr.width_at !== dw) this.places_of(spr, dw);
      const solidAt = spr.solid_at, words = spr.solid_words;
      for (let k = 0; k < solidAt.length; k++) dst32[base + solidAt[k]] = words[k];
      const mixedAt = spr.mixed_at, weighted = spr.weighted, rest = spr.rest;
      for (let k = 0; k < mixedAt.length; k++) {
        const di = 4 * (base + mixedAt[k]), b = rest[k], w = 3 * k;
        dst[di] = (weighted[w] + dst[di] * b) / 255;
        dst[di + 1] = (weighted[w + 1] + dst[di + 1] * b) / 255;
        dst[di + 2] = (weighted[w + 2] + dst[di + 2] * b) / 255;
        dst[di + 3] = 255 - b + (dst[di + 3] * b) / 255;
      }
      return;
    }
    // partly outside (zoomed in, at the canvas's edges): pixel by pixel
    const src = spr.data, src32 = spr.words;
    const solid = spr.solid, mixed = spr.mixed;
    for (let k = 0; k < solid.length; k++) {
      const i = solid[k];
      const y = (i / sw) | 0, x = i - y * sw;
      if (left + x < 0 || top + y < 0 || left + x >= dw || top + y >= dh) continue;
      dst32[base + y * dw + x] = src32[i];
    }
    for (let k = 0; k < mixed.length; k++) {
      const i = mixed[k];
      const y = (i / sw) | 0, x = i - y * sw;
      if (left + x < 0 || top + y < 0 || left + x >= dw || top + y >= dh) continue;
      const si = 4 * i, di = 4 * (base + y * dw + x);
      const a = src[si + 3], b = 255 - a;
      dst[di] = (src[si] * a + dst[di] * b) / 255;
      dst[di + 1] = (src[si + 1] * a + dst[di + 1] * b) / 255;
      dst[di + 2] = (src[si + 2] * a + dst[di + 2] * b) / 255;
      dst[di + 3] = a + (dst[di + 3] * b) / 255;
    }
  }

  // Puts e's look on its tile of out, in the order blend would: on whole
  // tiles (the tile size a whole number of pixels), every tile of the same
  // terrain looks the same under the same building, so the pixels of its
  // own tile are copied from the first such tile laid; a look that reaches
  // past its tile, a core, and whatever lands on a tile something reached
  // into are blended.
  lay(out, e, code, spilled) {
    const s = this.tile;
    const m = this.model;
    const spr = this.sprite(e);
    this.pixels_of(spr);
    const i = e.y * m.width + e.x;
    const env = m.tiles[i];
    const dw = out.width;
    const left = Math.round(this.ox + e.x * s), top = Math.round(this.oy + e.y * s);
    if (Number.isInteger(s) && !spr.spills && e.kind !== 'CORE' && (env === 0 || env === 2) && !spilled[i] &&
        left >= 0 && top >= 0 && left + s <= dw && top + s <= out.height) {
      const key = code * 8 + env * 2 + ((e.x + e.y) & 1);
      const dst32 = out.words;
      const stamp = this.stamps.get(key);
      if (stamp) {
        for (let y = 0, k = 0; y < s; y++) {
          const row = (top + y) * dw + left;
          for (let x = 0; x < s; x++) dst32[row + x] = stamp[k++];
        }
        return;
      }
      this.blend(out, e);
      const kept = new Uint32Array(s * s);
      for (let y = 0, k = 0; y < s; y++) {
        const row = (top + y) * dw + left;
        for (let x = 0; x < s; x++) kept[k++] = dst32[row + x];
      }
      this.stamps.set(key, kept);
      return;
    }
    this.blend(out, e);
    if (spr.spills) {
      const span = e.kind === 'CORE' ? 2 : 1;
      for (let y = Math.max(0, e.y - 1); y <= Math.min(m.height - 1, e.y + span); y++)
        for (let x = Math.max(0, e.x - 1); x <= Math.min(m.width - 1, e.x + span); x++) spilled[y * m.width + x] = 1;
    }
  }

  put(g, e) {
    const s = this.tile;
    const spr = this.sprite(e);
    g.drawImage(spr.canvas, Math.round(this.ox + e.x * s) - spr.pad, Math.round(this.oy + e.y * s) - spr.pad);
  }

  // The terrain with every building on it, kept from one draw to the
  // next: only the tiles whose building looks different are drawn again
  // (drawing thousands of buildings anew takes longer than a frame).
  // Returns how many buildings are in view.
  // The look and id of the building on each tile of state, and how many
  // are in view.
  buildings_of(state) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const looks = new Int32Array(W * H);
    const ids = new Int32Array(W * H);
    const cw = this.canvas.width, ch = this.canvas.height;
    let inView = 0;
    for (const e of state.entities.values()) {
      if (e.kind === 'BUILDER_BOT' || !state.in_bounds(e.x, e.y)) continue;
      const i = e.y * W + e.x;
      looks[i] = look(e);
      ids[i] = e.id;
      const px = this.ox + e.x * s, py = this.oy + e.y * s;
      if (px < cw && py < ch && px + 2 * s > 0 && py + 2 * s > 0) inView++;
    }
    return {looks, ids, inView};
  }

  // The terrain in view with every building of state on it, in
  // compose_pixels. Thousands of small copies cost far more per call than
  // per pixel, so it is put together pixel by pixel.
  compose(state, looks, ids) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const terrain = this.terrain_layer();
    const key = this.terrain_key;
    const cw = this.canvas.width, ch = this.canvas.height;
    if (!this.terrain_pixels || this.terrain_pixels_key !== key) {
      this.terrain_pixels = terrain.getContext('2d').getImageData(0, 0, cw, ch);
      this.terrain_pixels_key = key;
    }
    let out = this.compose_pixels;
    if (!out || out.width !== cw || out.height !== ch) {
      out = this.compose_pixels = new ImageData(cw, ch);
      out.words = new Uint32Array(out.data.buffer);
    }
    out.data.set(this.terrain_pixels.data);
    if (this.stamps_key !== key) {
      this.stamps = new Map();
      this.stamps_key = key;
    }
    if (!this.spilled || this.spilled.length !== W * H) this.spilled = new Uint8Array(W * H);
    const spilled = this.spilled.fill(0);
    const x0 = Math.max(0, Math.floor(-this.ox / s) - 2), y0 = Math.max(0, Math.floor(-this.oy / s) - 2);
    const x1 = Math.min(W, Math.ceil((cw - this.ox) / s) + 1), y1 = Math.min(H, Math.ceil((ch - this.oy) / s) + 1);
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const i = y * W + x;
        if (ids[i]) this.lay(out, state.entities.get(ids[i]), looks[i], spilled);
      }
    }
    return out;
  }

  draw_buildings_layer(state) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const terrain = this.terrain_layer();
    const {looks, ids, inView} = this.buildings_of(state);
    const cw = this.canvas.width, ch = this.canvas.height;
    const key = this.terrain_key;
    if (!this.layer) this.layer = document.createElement('canvas');
    const layer = this.layer;
    const lg = layer.getContext('2d');
    const prev = this.layer_looks;
    let changed = null;
    if (key === this.layer_key && prev && prev.length === looks.length) {
      changed = [];
      for (let i = 0; i < looks.length; i++) {
        if (looks[i] !== prev[i]) {
          changed.push(i);
          if (changed.length > PARTIAL_LIMIT) {
            changed = null;
            break;
          }
        }
      }
    }
    const drawRange = (x0, y0, x1, y1) => {
      for (let y = Math.max(0, y0); y < Math.min(H, y1); y++) {
        for (let x = Math.max(0, x0); x < Math.min(W, x1); x++) {
          const id = ids[y * W + x];
          if (id) this.put(lg, state.entities.get(id));
        }
      }
    };
    if (changed === null) {
      if (layer.width !== cw || layer.height !== ch) {
        layer.width = cw;
        layer.height = ch;
      }
      lg.putImageData(this.compose(state, looks, ids), 0, 0);
    } else {
      for (const i of changed) {
        const x = i % W, y = (i - x) / W;
        const span = isCore(looks[i]) || isCore(prev[i]) ? 2 : 1;
        const rx = Math.round(this.ox + x * s), ry = Math.round(this.oy + y * s);
        const rw = Math.round(this.ox + (x + span) * s) - rx, rh = Math.round(this.oy + (y + span) * s) - ry;
        lg.save();
        lg.beginPath();
        lg.rect(rx, ry, rw, rh);
        lg.clip();
        lg.clearRect(rx, ry, rw, rh);
        lg.drawImage(terrain, rx, ry, rw, rh, rx, ry, rw, rh);
        // what stands here and what reaches in from the tiles around
        drawRange(x - 2, y - 2, x + span + 1, y + span + 1);
        lg.restore();
      }
    }
    this.layer_key = key;
    this.layer_looks = looks;
    return inView;
  }

  // A small canvas with the look of a kind (facing east), for the legend:
  // drawn by the code that draws the board, so the two cannot differ.
  legend_icon(kind, team, css) {
    const dpr = root.devicePixelRatio || 1;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = Math.round(css * dpr);
    canvas.setAttribute('aria-hidden', 'true');
    const g = canvas.getContext('2d');
    const keep = this.tile;
    const span = kind === 'CORE' ? 2 : 1;
    // a margin for the barrels that stick out of their tile
    this.tile = canvas.width / (span + 0.5);
    const pad = this.tile / 4;
    const e = {kind, team, direction: 2, held: null, timer: 0};
    if (kind === 'BUILDER_BOT')
      this.draw_bot(e, g, pad, pad);
    else
      this.draw_building(e, g, pad, pad);
    this.tile = keep;
    return canvas;
  }

  // Entities look the same wherever they stand, so each look (kind, team,
  // facing, what it holds) is drawn once per tile size into a small
  // canvas of its own and copied from there: a full board has thousands.
  sprite(e) {
    const s = this.tile;
    if (this.sprite_tile !== s) {
      this.sprites = new Map();
      this.sprite_tile = s;
    }
    const key = `${e.kind}|${e.team}|${e.direction}`;
    let spr = this.sprites.get(key);
    if (!spr) {
      const span = e.kind === 'CORE' ? 2 : 1;
      const pad = Math.ceil(s * 0.25) + 1;
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = Math.ceil(span * s) + 2 * pad;
      // read back once, by pixels_of
      const g = canvas.getContext('2d', {willReadFrequently: true});
      if (e.kind === 'BUILDER_BOT')
        this.draw_bot(e, g, pad, pad);
      else
        this.draw_building(e, g, pad, pad);
      spr = {canvas, pad};
      this.sprites.set(key, spr);
    }
    return spr;
  }

  draw_building(e, g, px, py) {
    const s = this.tile;
    const [cx, cy] = [px + s / 2, py + s / 2];
    const t = e.team;
    g.lineJoin = 'round';
    switch (e.kind) {
      case 'CORE': {
        const inset = s * 0.08;
        roundRect(g, px + inset, py + inset, 2 * s - 2 * inset, 2 * s - 2 * inset, s * 0.3);
        g.fillStyle = TEAM_DARK[t];
        g.fill();
        g.lineWidth = Math.max(1.5, s * 0.12);
        g.strokeStyle = TEAM_LIGHT[t];
        g.stroke();
        star(g, px + s, py + s, s * 0.62, s * 0.25, 4);
        g.fillStyle = TEAM_LIGHT[t];
        g.fill();
        break;
      }
      case 'CONVEYOR':
      case 'SPLITTER': {
        const inset = s * 0.1;
        roundRect(g, px + inset, py + inset, s - 2 * inset, s - 2 * inset, s * 0.14);
        g.fillStyle = TEAM_DARK[t];
        g.fill();
        const [dx, dy] = DELTAS[e.direction];
        g.strokeStyle = TEAM_LIGHT[t];
        g.lineWidth = Math.max(1, s * 0.09);
        g.lineCap = 'round';
        chevron(g, cx, cy, dx, dy, s * 0.22);
        if (e.kind === 'SPLITTER') {
          // the two side exits, besides the one ahead
          chevron(g, cx - dy * s * 0.18, cy + dx * s * 0.18, -dy, dx, s * 0.13);
          chevron(g, cx + dy * s * 0.18, cy - dx * s * 0.18, dy, -dx, s * 0.13);
          g.fillStyle = TEAM_LIGHT[t];
          g.fillRect(cx - dx * s * 0.3 - s * 0.05, cy - dy * s * 0.3 - s * 0.05, s * 0.1, s * 0.1);
        }
        // the titanium it carries: drawn over the kept layer (draw_cargo)
        break;
      }
      case 'HARVESTER': {
        // a square drill over the ore, its crystal bright when ready to emit
        const inset = s * 0.1;
        roundRect(g, px + inset, py + inset, s - 2 * inset, s - 2 * inset, s * 0.08);
        g.fillStyle = TEAM_DARK[t];
        g.fill();
        g.lineWidth = Math.max(1, s * 0.08);
        g.strokeStyle = TEAM_LIGHT[t];
        g.stroke();
        polygon(g, cx, cy, s * 0.26, 4, 0);
        // bright when ready: drawn over the kept layer (draw_cargo)
        g.fillStyle = '#4f7d8a';
        g.fill();
        break;
      }
      case 'BARRIER': {
        const inset = s * 0.08;
        g.fillStyle = '#767d8c';
        g.fillRect(px + inset, py + inset, s - 2 * inset, s - 2 * inset);
        g.strokeStyle = '#59606e';
        g.lineWidth = Math.max(1, s * 0.06);
        g.beginPath();
        g.moveTo(px + inset, py + s / 2);
        g.lineTo(px + s - inset, py + s / 2);
        g.moveTo(px + s / 2, py + inset);
        g.lineTo(px + s / 2, py + s / 2);
        g.moveTo(px + s * 0.3, py + s / 2);
        g.lineTo(px + s * 0.3, py + s - inset);
        g.moveTo(px + s * 0.7, py + s / 2);
        g.lineTo(px + s * 0.7, py + s - inset);
        g.stroke();
        g.strokeStyle = TEAM_LIGHT[t];
        g.lineWidth = Math.max(1, s * 0.08);
        g.strokeRect(px + inset, py + inset, s - 2 * inset, s - 2 * inset);
        break;
      }
      case 'GUNNER': {
        const [dx, dy] = unit(DELTAS[e.direction]);
        g.lineCap = 'round';
        g.strokeStyle = '#101318';
        g.lineWidth = Math.max(2, s * 0.2);
        line(g, cx, cy, cx + dx * s * 0.48, cy + dy * s * 0.48);
        g.strokeStyle = TEAM_LIGHT[t];
        g.lineWidth = Math.max(1, s * 0.12);
        line(g, cx, cy, cx + dx * s * 0.46, cy + dy * s * 0.46);
        g.beginPath();
        g.arc(cx, cy, s * 0.3, 0, Math.PI * 2);
        g.fillStyle = TEAM_MID[t];
        g.fill();
        g.lineWidth = Math.max(1, s * 0.06);
        g.strokeStyle = '#101318';
        g.stroke();
        break;
      }
      case 'SENTINEL': {
        const [dx, dy] = unit(DELTAS[e.direction]);
        g.lineCap = 'round';
        g.strokeStyle = '#101318';
        g.lineWidth = Math.max(2, s * 0.14);
        line(g, cx, cy, cx + dx * s * 0.62, cy + dy * s * 0.62);
        g.strokeStyle = TEAM_LIGHT[t];
        g.lineWidth = Math.max(1, s * 0.07);
        line(g, cx, cy, cx + dx * s * 0.6, cy + dy * s * 0.6);
        polygon(g, cx, cy, s * 0.4, 4, 0);
        g.fillStyle = TEAM_MID[t];
        g.fill();
        g.lineWidth = Math.max(1, s * 0.06);
        g.strokeStyle = '#101318';
        g.stroke();
        g.beginPath();
        g.arc(cx, cy, s * 0.1, 0, Math.PI * 2);
        g.fillStyle = TEAM_LIGHT[t];
        g.fill();
        break;
      }
      case 'LAUNCHER': {
        const inset = s * 0.14;
        roundRect(g, px + inset, py + inset, s - 2 * inset, s - 2 * inset, s * 0.1);
        g.fillStyle = TEAM_MID[t];
        g.fill();
        g.lineWidth = Math.max(1, s * 0.06);
        g.strokeStyle = '#101318';
        g.stroke();
        g.beginPath();
        g.arc(cx, cy, s * 0.2, 0, Math.PI * 2);
        g.fillStyle = '#101318';
        g.fill();
        g.lineWidth = Math.max(1, s * 0.07);
        g.strokeStyle = TEAM_LIGHT[t];
        g.stroke();
        break;
      }
      default:
        break;
    }
  }

  draw_bot(e, g, px, py) {
    const s = this.tile;
    const [cx, cy] = [px + s / 2, py + s / 2];
    g.beginPath();
    g.arc(cx, cy, s * 0.3, 0, Math.PI * 2);
    g.fillStyle = TEAM_LIGHT[e.team];
    g.fill();
    g.lineWidth = Math.max(1, s * 0.08);
    g.strokeStyle = '#0c0e12';
    g.stroke();
    g.beginPath();
    g.arc(cx, cy, s * 0.1, 0, Math.PI * 2);
    g.fillStyle = '#f4f6fb';
    g.fill();
  }

  draw_hp(e) {
    const g = this.ctx;
    const s = this.tile;
    const span = e.kind === 'CORE' ? 2 : 1;
    const frac = Math.max(0, Math.min(1, e.hp / (e.max_hp || 1)));
    const w = span * s * 0.8;
    const h = Math.max(2, s * 0.1);
    const x = this.ox + e.x * s + span * s * 0.1;
    const y = this.oy + (e.y + span) * s - h - s * 0.04;
    g.fillStyle = 'rgba(0,0,0,0.75)';
    g.fillRect(x - 1, y - 1, w + 2, h + 2);
    g.fillStyle = frac > 0.6 ? '#5ad16a' : frac > 0.3 ? '#e8c84a' : '#ef5a4a';
    g.fillRect(x, y, w * frac, h);
  }

  // What went wrong in a unit's turn, as a badge on its tile's top left
  // corner: an amber clock for a turn out of time, a magenta "!" for a
  // turn that raised (or a bot that never started).
  draw_incidents(list) {
    const g = this.ctx;
    const s = this.tile;
    const r = Math.max(5 * this.dpr, Math.min(s * 0.24, 14 * this.dpr));
    // where they are, in canvas pixels (for the page's tests)
    this.incident_spots = [];
    for (const k of list) {
      const x = this.ox + k.x * s + r * 0.9, y = this.oy + k.y * s + r * 0.9;
      this.incident_spots.push({type: k.type, id: k.id, x, y, r});
      g.beginPath();
      g.arc(x, y, r, 0, Math.PI * 2);
      g.fillStyle = k.type === 'timeout' ? TIMEOUT_COLOUR : EXCEPTION_COLOUR;
      g.fill();
      g.lineWidth = Math.max(1, r * 0.18);
      g.strokeStyle = '#0c0e12';
      g.stroke();
      g.lineCap = 'round';
      if (k.type === 'timeout') {
        // the hands of a clock
        g.beginPath();
        g.moveTo(x, y - r * 0.6);
        g.lineTo(x, y);
        g.lineTo(x + r * 0.45, y + r * 0.2);
        g.stroke();
      } else {
        g.lineWidth = Math.max(1.5, r * 0.3);
        line(g, x, y - r * 0.55, x, y + r * 0.1);
        g.beginPath();
        g.arc(x, y + r * 0.5, Math.max(0.8, r * 0.13), 0, Math.PI * 2);
        g.fillStyle = '#0c0e12';
        g.fill();
      }
    }
  }

  draw_marks(marks, options) {
    const g = this.ctx;
    // Marks scale with the tiles, up to a few pixels: on a small board
    // with large tiles they would hide what they point at.
    const s = Math.min(this.tile, 36 * this.dpr);
    g.lineCap = 'round';
    for (const k of marks) {
      switch (k.type) {
        case 'transfer': {
          if (!options.transfers) break;
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = k.into_core ? GOLD : 'rgba(223,232,255,0.85)';
          g.lineWidth = Math.max(1, s * 0.07);
          arrow(g, x1, y1, x1 + (x2 - x1) * 0.8, y1 + (y2 - y1) * 0.8, s * 0.16);
          break;
        }
        case 'shot': {
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          const light = k.team >= 0 ? TEAM_LIGHT[k.team] : '#ffffff';
          g.strokeStyle = light;
          g.lineWidth = Math.max(1.5, s * (k.kind === 'SENTINEL' ? 0.14 : 0.09));
          line(g, x1, y1, x2, y2);
          burst(g, x2, y2, s * 0.34, '#ffb347', Math.max(1, s * 0.06));
          break;
        }
        case 'attack': {
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = '#ffa94d';
          g.lineWidth = Math.max(1, s * 0.08);
          line(g, x1, y1, x1 + (x2 - x1) * 0.75, y1 + (y2 - y1) * 0.75);
          cross(g, x2, y2, s * 0.16);
          break;
        }
        case 'heal': {
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = '#6be37a';
          g.lineWidth = Math.max(1, s * 0.08);
          if (x1 !== x2 || y1 !== y2) line(g, x1, y1, x1 + (x2 - x1) * 0.7, y1 + (y2 - y1) * 0.7);
          plus(g, x2, y2, s * 0.2);
          break;
        }
        case 'build': {
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = TEAM_LIGHT[k.team];
          g.lineWidth = Math.max(1, s * 0.05);
          g.setLineDash([Math.max(2, s * 0.12), Math.max(2, s * 0.1)]);
          line(g, x1, y1, x2, y2);
          const t = this.tile;
          g.strokeRect(this.ox + k.x2 * t + t * 0.06, this.oy + k.y2 * t + t * 0.06, t * 0.88, t * 0.88);
          g.setLineDash([]);
          break;
        }
        case 'launch': {
          // an arc from the take-off to the landing tile
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = TEAM_LIGHT[k.team];
          g.lineWidth = Math.max(1, s * 0.07);
          g.setLineDash([Math.max(2, s * 0.15), Math.max(2, s * 0.1)]);
          g.beginPath();
          g.moveTo(x1, y1);
          g.quadraticCurveTo((x1 + x2) / 2, Math.min(y1, y2) - s * 1.5, x2, y2);
          g.stroke();
          g.setLineDash([]);
          break;
        }
        case 'removed': {
          // destroyed: orange rays around a bold red cross over the tile
          const span = k.kind === 'CORE' ? 2 : 1;
          const [cx, cy] = this.centre(k.x + (span - 1) / 2, k.y + (span - 1) / 2);
          burst(g, cx, cy, s * 0.5 * span, '#ff8a3d', Math.max(1.5, s * 0.09));
          const r = this.tile * 0.3 * span;
          g.lineCap = 'round';
          g.strokeStyle = '#0c0e12';
          g.lineWidth = Math.max(3, s * 0.2);
          cross(g, cx, cy, r);
          g.strokeStyle = '#ff3b3b';
          g.lineWidth = Math.max(2, s * 0.12);
          cross(g, cx, cy, r);
          break;
        }
        case 'damage':
        case 'repair': {
          if (k.type === 'damage') {
            // hit: a thin red ring on the tile, whatever the tile size
            const [hx, hy] = this.centre(k.x, k.y);
            g.beginPath();
            g.arc(hx, hy, Math.max(3, this.tile * 0.42), 0, Math.PI * 2);
            g.strokeStyle = '#ff5a4a';
            g.lineWidth = Math.max(1, s * 0.05);
            g.stroke();
          }
          if (s < 16) break;
          const [cx, cy] = this.centre(k.x, k.y);
          g.font = `bold ${Math.round(s * 0.36)}px "DejaVu Sans", sans-serif`;
          g.textAlign = 'center';
          g.lineWidth = 3;
          g.strokeStyle = '#0c0e12';
          const text = (k.amount > 0 ? '+' : '') + k.amount;
          const ty = cy - s * 0.42;
          g.strokeText(text, cx + s * 0.3, ty);
          g.fillStyle = k.amount < 0 ? '#ff7a6b' : '#7af08a';
          g.fillText(text, cx + s * 0.3, ty);
          break;
        }
        case 'line': {
          if (!options.indicators) break;
          const [x1, y1] = this.centre(k.x, k.y);
          const [x2, y2] = this.centre(k.x2, k.y2);
          g.strokeStyle = `rgb(${clampColour(k.r)},${clampColour(k.g)},${clampColour(k.b)})`;
          g.lineWidth = Math.max(1, s * 0.07);
          line(g, x1, y1, x2, y2);
          break;
        }
        case 'dot': {
          if (!options.indicators) break;
          const [cx, cy] = this.centre(k.x, k.y);
          g.beginPath();
          g.arc(cx, cy, Math.max(2, s * 0.17), 0, Math.PI * 2);
          g.fillStyle = `rgb(${clampColour(k.r)},${clampColour(k.g)},${clampColour(k.b)})`;
          g.fill();
          g.lineWidth = 1;
          g.strokeStyle = '#0c0e12';
          g.stroke();
          break;
        }
        default:
          break;
      }
    }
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
