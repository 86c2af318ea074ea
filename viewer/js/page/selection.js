// The selection on the board: choosing a tile or a unit, going through the
// units, and telling a screen reader what is selected.
(function() {
'use strict';

const page = self.VelimPage;
const {$, TAKES_TURNS, setContent, ui} = page;

function select(selection) {
  ui.selection = selection;
  page.render();
  page.writeHash(true);
  sayWhatIsSelected();
}

// Tells a screen reader what the board's selection now is.
function sayWhatIsSelected() {
  const m = ui.model;
  const s = ui.selection;
  let text = 'Nothing selected.';
  if (m && s) {
    const e = s.id !== undefined ? m.stateAt(ui.round).entities.get(s.id) : null;
    text = e ? `${page.entityName(e.kind, e.id, e.team)} at (${e.x}, ${e.y}), ${e.hp} of ${e.max_hp} hit points` :
               `Tile (${s.x}, ${s.y})`;
  }
  setContent($('board-said'), text);
}

// Selects the next (dir 1) or previous (-1) unit on the board, of one
// team or of both, in the order of their ids, round the end.
function cycleUnit(dir, team) {
  const m = ui.model;
  if (!m || m.round_count === 0) return;
  const units = [...m.stateAt(ui.round).entities.values()]
                    .filter((e) => TAKES_TURNS.has(e.kind) && (team === undefined || e.team === team))
                    .sort((a, b) => a.id - b.id);
  if (!units.length) return;
  const cur = ui.selection && ui.selection.id !== undefined ? ui.selection.id : null;
  let pick;
  if (cur === null)
    pick = dir > 0 ? units[0] : units[units.length - 1];
  else if (dir > 0)
    pick = units.find((e) => e.id > cur) || units[0];
  else
    pick = [...units].reverse().find((e) => e.id < cur) || units[units.length - 1];
  select({x: pick.x, y: pick.y, id: pick.id});
}

Object.assign(page, {cycleUnit, select});
})();
