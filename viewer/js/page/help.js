// The help: keyboard shortcuts and the legend of the board's shapes.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KINDS, KIND_LABEL, board} = page;

// The help takes the focus when it opens and gives it back to its button
// when it closes.
function openHelp() {
  drawLegend();
  $('help').hidden = false;
  $('help-close').focus();
}
function closeHelp() {
  const inside = $('help').contains(document.activeElement);
  $('help').hidden = true;
  if (inside) $('help-button').focus();
}
$('help-button').addEventListener('click', () => ($('help').hidden ? openHelp() : closeHelp()));
$('help-close').addEventListener('click', closeHelp);

// Every shape of the board, drawn as the board draws it, once.
let legendDrawn = false;
function drawLegend() {
  if (legendDrawn) return;
  legendDrawn = true;
  const box = $('legend');
  for (const kind of KINDS) {
    const item = document.createElement('div');
    item.appendChild(board.legendIcon(kind, 0, 28));
    item.appendChild(document.createTextNode(KIND_LABEL[kind]));
    box.appendChild(item);
  }
}

Object.assign(page, {closeHelp, openHelp});
})();
