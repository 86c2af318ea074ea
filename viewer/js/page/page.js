// The viewer page's shared ground: the namespace its parts meet in
// (self.VelimPage), the page's state (the replay on show, the round, the
// selection, playback), the board and the plot, the labels of the entities'
// kinds and the helpers that write text into the page.
(function() {
'use strict';

const page = (self.VelimPage = {});

const {loadSchema} = self.VelimReplaySchema;
const {ReplayModel, KINDS} = self.VelimReplayModel;
const {BoardView} = self.VelimBoardView;
const {PlotView, METRIC_LABEL} = self.VelimPlotView;

const $ = (id) => document.getElementById(id);
const KIND_LABEL = {
  BUILDER_BOT: 'Builder bot',
  CORE: 'Core',
  GUNNER: 'Gunner',
  SENTINEL: 'Sentinel',
  LAUNCHER: 'Launcher',
  CONVEYOR: 'Conveyor',
  SPLITTER: 'Splitter',
  HARVESTER: 'Harvester',
  BARRIER: 'Barrier',
};
const KIND_PLURAL = {
  BUILDER_BOT: 'builders',
  CORE: 'cores',
  GUNNER: 'gunners',
  SENTINEL: 'sentinels',
  LAUNCHER: 'launchers',
  CONVEYOR: 'conveyors',
  SPLITTER: 'splitters',
  HARVESTER: 'harvesters',
  BARRIER: 'barriers',
};
const SPEEDS = [1, 2, 5, 10, 20, 50, 100];
const TAKES_TURNS = new Set(['BUILDER_BOT', 'CORE', 'GUNNER', 'SENTINEL', 'LAUNCHER']);

const board = new BoardView($('board'));
const plot = new PlotView($('plot'));
const ui = {
  model: null,
  name: null,
  round: 0,
  playing: false,
  metrics: ['core_hp', 'titanium'],
  selection: null,  // { x, y, id }: id follows a unit as it moves
  last_frame: 0,
  carry: 0,
  names: null,       // the two teams' display names, when known
  hover: null,       // { clientX, clientY } of the pointer over the board
  plot_hover: null,  // round under the pointer on the plot
  follow: false,
  load_token: 0,
  panels_at: 0,
  first_load: true,
};
// Text that changes at every round goes into text nodes kept for it, and
// only when it differs: the page then lays out and paints only that.
function setText(node, text) {
  if (node.data !== text) node.data = text;
}

// An element's text, in the text node it holds when it holds only one.
function setContent(el, text) {
  const node = el.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling)
    setText(node, text);
  else
    el.textContent = text;
}

Object.assign(page, {
  $,
  KINDS,
  KIND_LABEL,
  KIND_PLURAL,
  METRIC_LABEL,
  ReplayModel,
  SPEEDS,
  TAKES_TURNS,
  board,
  loadSchema,
  plot,
  setContent,
  setText,
  ui
});
})();
