// What a round adds on top of the layers: carried titanium, hit-point bars,
// the badges of turns that went wrong, and the round's marks (transfers,
// shots, attacks, heals, builds, removals, indicators).
(function(root) {
'use strict';

const {
  DELTAS,
  EXCEPTION_COLOUR,
  GOLD,
  TEAM_LIGHT,
  TIMEOUT_COLOUR,
  TITANIUM,
  addMethods,
  arrow,
  burst,
  clampColour,
  cross,
  line,
  plus,
  polygon
} = root.VelimBoardView;

addMethods({
  // What changes from round to round on a building that stays: the unit
  // of titanium a conveyor or splitter holds, a harvester's readiness.
  drawCargo(g, e) {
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
  },
  drawHp(e) {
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
  },

  // What went wrong in a unit's turn, as a badge on its tile's top left
  // corner: an amber clock for a turn out of time, a magenta "!" for a
  // turn that raised (or a bot that never started).
  drawIncidents(list) {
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
  },
  drawMarks(marks, options) {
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
  },
});
})(typeof self !== 'undefined' ? self : this);
