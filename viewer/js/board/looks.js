// The looks of the entities: each kind, team and facing drawn once per tile
// size into a small canvas of its own (and for the legend), the builder
// bots and the buildings.
(function(root) {
'use strict';

const {DELTAS, TEAM_DARK, TEAM_LIGHT, TEAM_MID, addMethods, chevron, line, polygon, roundRect, star, unit} =
    root.VelimBoardView;

addMethods({
  // A small canvas with the look of a kind (facing east), for the legend:
  // drawn by the code that draws the board, so the two cannot differ.
  legendIcon(kind, team, css) {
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
      this.drawBot(e, g, pad, pad);
    else
      this.drawBuilding(e, g, pad, pad);
    this.tile = keep;
    return canvas;
  },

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
      // read back once, by pixelsOf
      const g = canvas.getContext('2d', {willReadFrequently: true});
      if (e.kind === 'BUILDER_BOT')
        this.drawBot(e, g, pad, pad);
      else
        this.drawBuilding(e, g, pad, pad);
      spr = {canvas, pad};
      this.sprites.set(key, spr);
    }
    return spr;
  },

  drawBuilding(e, g, px, py) {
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
        // the titanium it carries: drawn over the kept layer (drawCargo)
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
        // bright when ready: drawn over the kept layer (drawCargo)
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
  },

  drawBot(e, g, px, py) {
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
  },
});
})(typeof self !== 'undefined' ? self : this);
