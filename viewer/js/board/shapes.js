// The board's colours and shapes: the teams' colours, the palettes of the
// dark and the light page, the look of a building as a number, and the
// small drawing helpers (lines, arrows, polygons, stars, bursts) that every
// layer of the board draws with. First of the board's files: it makes the
// namespace they meet in, self.VelimBoardView.
(function(root) {
'use strict';

const space = (root.VelimBoardView = {});

const TEAM_LIGHT = ['#5b95ff', '#ff6464'];
const TEAM_DARK = ['#1f3f80', '#7c2323'];
const TEAM_MID = ['#3567c8', '#c43d3d'];
const TITANIUM = '#dfe8ff';
const GOLD = '#e8c46a';
const DELTAS = [[0, -1], [1, -1], [1, 0], [1, 1], [0, 1], [-1, 1], [-1, 0], [-1, -1], [0, 0]];

function clampColour(v) {
  return Math.max(0, Math.min(255, v | 0));
}

// Terrain and background for the dark and the light page.
const PALETTES = {
  dark: {
    bg: '#14171d',
    floor: ['#222732', '#252b36'],
    wall: ['#4c5263', '#5d6477', '#3a3f4d'],
    ore: '#2b3440',
    crystal: '#8fd7ea',
    grid: 'rgba(0,0,0,0.25)',
    edge: '#3a4152',
  },
  light: {
    bg: '#e4e7ec',
    floor: ['#cfd5df', '#c8ced9'],
    wall: ['#737b8c', '#8a92a3', '#5f6677'],
    ore: '#b9cad8',
    crystal: '#2d86a8',
    grid: 'rgba(0,0,0,0.12)',
    edge: '#9aa3b3',
  },
};
const KIND_CODE = {
  BUILDER_BOT: 0,
  CORE: 1,
  GUNNER: 2,
  SENTINEL: 3,
  LAUNCHER: 4,
  CONVEYOR: 5,
  SPLITTER: 6,
  HARVESTER: 7,
  BARRIER: 8
};

// What a building looks like, as a number (0 is no building).
function look(e) {
  return 1 + KIND_CODE[e.kind] + 16 * (e.team + 2 * e.direction);
}

function isCore(code) {
  return code !== 0 && (code - 1) % 16 === KIND_CODE.CORE;
}
const TIMEOUT_COLOUR = '#ffb020';
const EXCEPTION_COLOUR = '#e15cff';
function unit([dx, dy]) {
  const len = Math.hypot(dx, dy) || 1;
  return [dx / len, dy / len];
}

function line(g, x1, y1, x2, y2) {
  g.beginPath();
  g.moveTo(x1, y1);
  g.lineTo(x2, y2);
  g.stroke();
}

function arrow(g, x1, y1, x2, y2, head) {
  line(g, x1, y1, x2, y2);
  const a = Math.atan2(y2 - y1, x2 - x1);
  g.beginPath();
  g.moveTo(x2 - head * Math.cos(a - 0.5), y2 - head * Math.sin(a - 0.5));
  g.lineTo(x2, y2);
  g.lineTo(x2 - head * Math.cos(a + 0.5), y2 - head * Math.sin(a + 0.5));
  g.stroke();
}

// A ">" pointing along (dx, dy), centred on (cx, cy).
function chevron(g, cx, cy, dx, dy, r) {
  g.beginPath();
  g.moveTo(cx - dx * r * 0.5 - dy * r, cy - dy * r * 0.5 + dx * r);
  g.lineTo(cx + dx * r * 0.6, cy + dy * r * 0.6);
  g.lineTo(cx - dx * r * 0.5 + dy * r, cy - dy * r * 0.5 - dx * r);
  g.stroke();
}

function roundRect(g, x, y, w, h, r) {
  g.beginPath();
  g.moveTo(x + r, y);
  g.arcTo(x + w, y, x + w, y + h, r);
  g.arcTo(x + w, y + h, x, y + h, r);
  g.arcTo(x, y + h, x, y, r);
  g.arcTo(x, y, x + w, y, r);
  g.closePath();
}

function polygon(g, cx, cy, r, n, rot) {
  g.beginPath();
  for (let i = 0; i < n; i++) {
    const a = rot + (i * 2 * Math.PI) / n;
    if (i === 0)
      g.moveTo(cx + r * Math.cos(a), cy + r * Math.sin(a));
    else
      g.lineTo(cx + r * Math.cos(a), cy + r * Math.sin(a));
  }
  g.closePath();
}

function star(g, cx, cy, outer, inner, points) {
  g.beginPath();
  for (let i = 0; i < 2 * points; i++) {
    const r = i % 2 ? inner : outer;
    const a = -Math.PI / 2 + (i * Math.PI) / points;
    if (i === 0)
      g.moveTo(cx + r * Math.cos(a), cy + r * Math.sin(a));
    else
      g.lineTo(cx + r * Math.cos(a), cy + r * Math.sin(a));
  }
  g.closePath();
}

function burst(g, cx, cy, r, colour, width) {
  g.strokeStyle = colour;
  g.lineWidth = width;
  g.beginPath();
  for (let i = 0; i < 8; i++) {
    const a = (i * Math.PI) / 4 + Math.PI / 8;
    g.moveTo(cx + r * 0.45 * Math.cos(a), cy + r * 0.45 * Math.sin(a));
    g.lineTo(cx + r * Math.cos(a), cy + r * Math.sin(a));
  }
  g.stroke();
}

function cross(g, cx, cy, r) {
  g.beginPath();
  g.moveTo(cx - r, cy - r);
  g.lineTo(cx + r, cy + r);
  g.moveTo(cx + r, cy - r);
  g.lineTo(cx - r, cy + r);
  g.stroke();
}

function plus(g, cx, cy, r) {
  g.beginPath();
  g.moveTo(cx - r, cy);
  g.lineTo(cx + r, cy);
  g.moveTo(cx, cy - r);
  g.lineTo(cx, cy + r);
  g.stroke();
}

Object.assign(space, {
  DELTAS,
  EXCEPTION_COLOUR,
  GOLD,
  KIND_CODE,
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
});
})(typeof self !== 'undefined' ? self : this);
