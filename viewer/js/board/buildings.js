// The board's buildings layer: the terrain with every building on it, kept
// from one draw to the next and put together pixel by pixel from the looks'
// listed pixels; only the tiles whose building looks different are drawn
// again.
(function(root) {
'use strict';

const {addMethods, isCore, look} = root.VelimBoardView;

// Past this many changed tiles the kept layer is put together anew (each
// changed tile costs about a fiftieth of that).
const PARTIAL_LIMIT = 40;

addMethods({
  // The pixels of a look, listed for blend the first time.
  pixelsOf(spr) {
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
  },

  // Where a look's listed pixels fall in pixels dw wide, from its corner.
  placesOf(spr, dw) {
    const sw = spr.canvas.width;
    const at = (i) => ((i / sw) | 0) * dw + (i % sw);
    spr.solid_at = Int32Array.from(spr.solid, at);
    spr.mixed_at = Int32Array.from(spr.mixed, at);
    spr.width_at = dw;
  },

  // Draws the looks given ([{kind, team, direction}]) at the present tile
  // size ahead of time, and the tiles to copy of a busy board (busy: a
  // state such as the last round's), in the pixels the layer is put
  // together in; the layer on show stays as it is. The first jump to a
  // busy round would otherwise do all of it.
  prepareLooks(looks, busy) {
    if (!this.tile || this.prepared_tile === this.tile) return;
    this.prepared_tile = this.tile;
    for (const e of looks) {
      const spr = this.sprite(e);
      this.pixelsOf(spr);
      this.placesOf(spr, this.canvas.width);
    }
    if (busy) {
      const {looks: on, ids} = this.buildingsOf(busy);
      this.compose(busy, on, ids);
    }
  },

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
    this.pixelsOf(spr);
    const left = Math.round(this.ox + e.x * s) - spr.pad, top = Math.round(this.oy + e.y * s) - spr.pad;
    const base = top * dw + left;
    const dst = out.data, dst32 = out.words;
    if (left >= 0 && top >= 0 && left + sw <= dw && top + sh <= dh) {
      if (spr.width_at !== dw) this.placesOf(spr, dw);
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
  },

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
    this.pixelsOf(spr);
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
  },

  put(g, e) {
    const s = this.tile;
    const spr = this.sprite(e);
    g.drawImage(spr.canvas, Math.round(this.ox + e.x * s) - spr.pad, Math.round(this.oy + e.y * s) - spr.pad);
  },

  // The terrain with every building on it, kept from one draw to the
  // next: only the tiles whose building looks different are drawn again
  // (drawing thousands of buildings anew takes longer than a frame).
  // Returns how many buildings are in view.
  // The look and id of the building on each tile of state, and how many
  // are in view.
  buildingsOf(state) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const looks = new Int32Array(W * H);
    const ids = new Int32Array(W * H);
    const cw = this.canvas.width, ch = this.canvas.height;
    let inView = 0;
    for (const e of state.entities.values()) {
      if (e.kind === 'BUILDER_BOT' || !state.inBounds(e.x, e.y)) continue;
      const i = e.y * W + e.x;
      looks[i] = look(e);
      ids[i] = e.id;
      const px = this.ox + e.x * s, py = this.oy + e.y * s;
      if (px < cw && py < ch && px + 2 * s > 0 && py + 2 * s > 0) inView++;
    }
    return {looks, ids, inView};
  },

  // The terrain in view with every building of state on it, in
  // compose_pixels. Thousands of small copies cost far more per call than
  // per pixel, so it is put together pixel by pixel.
  compose(state, looks, ids) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const terrain = this.terrainLayer();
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
  },

  drawBuildingsLayer(state) {
    const m = this.model;
    const W = m.width, H = m.height;
    const s = this.tile;
    const terrain = this.terrainLayer();
    const {looks, ids, inView} = this.buildingsOf(state);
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
  },
});
})(typeof self !== 'undefined' ? self : this);
