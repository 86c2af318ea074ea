// The timeline: the round slider and the marks of what happened (a core
// or a turret falls, a turn ran out of time or raised, a swing).
(function() {
'use strict';

const page = self.VelimPage;
const {$, KIND_LABEL, ui} = page;

// What a timeline mark stands for, in the teams' names.
function markText(k) {
  const who = page.teamLabel(k.team);
  switch (k.type) {
    case 'core':
      return `Core ${k.id} of ${who} falls`;
    case 'turret':
      return `${KIND_LABEL[k.kind] || 'Turret'} ${k.id} of ${who} falls`;
    case 'timeout':
      return `${KIND_LABEL[k.kind] || 'Unit'} ${k.id} of ${who}: its turn ran out of time`;
    case 'exception':
      return k.cause === 'failed_to_start' ?
          `${KIND_LABEL[k.kind] || 'Unit'} ${k.id} of ${who}: its bot failed to start` :
          `${KIND_LABEL[k.kind] || 'Unit'} ${k.id} of ${who}: its turn raised an exception`;
    case 'swing':
      return k.core_drop !== undefined ? `the cores of ${who} lose ${k.core_drop} hit points` :
                                         `${who} loses ${k.lost} of ${k.before} units and buildings`;
    default:
      return k.text;
  }
}

// The marks are buttons: a click or Enter jumps to the round; one of them
// at a time is in the Tab order (the first at or after the round on
// show) and the arrow keys move between them.
const markButtons = [];
function showTimelineMarks(model) {
  const box = $('timeline-marks');
  box.replaceChildren();
  markButtons.length = 0;
  const n = Math.max(1, model.round_count - 1);
  // one mark per round and kind is enough to see
  const seen = new Map();
  for (const k of model.timelineMarks()) {
    const key = `${k.round}/${k.type}/${k.team}`;
    const text = markText(k);
    const same = seen.get(key);
    if (same) {
      same.title += `; ${text}`;
      same.setAttribute('aria-label', same.title);
      continue;
    }
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `mark ${k.type} ${k.team === 0 ? 'a' : 'b'}`;
    b.style.left = `${(100 * k.round) / n}%`;
    b.title = `round ${k.round}: ${text}`;
    b.setAttribute('aria-label', b.title);
    b.dataset.round = String(k.round);
    b.tabIndex = -1;
    seen.set(key, b);
    markButtons.push(b);
    box.appendChild(b);
  }
  rovingMark();
}

// The mark that Tab reaches: the first at or after the round on show.
function rovingMark() {
  if (!markButtons.length) return;
  const at = markButtons.find((b) => Number(b.dataset.round) >= ui.round) || markButtons[markButtons.length - 1];
  for (const b of markButtons) {
    const want = b === at ? 0 : -1;
    if (b.tabIndex !== want) b.tabIndex = want;
  }
}

// The round of the next (dir 1) or previous (-1) mark from the round on show.
function markRound(dir) {
  const rounds = markButtons.map((b) => Number(b.dataset.round));
  const r = dir > 0 ? rounds.find((x) => x > ui.round) : rounds.filter((x) => x < ui.round).pop();
  return r === undefined ? null : r;
}
// Dragging the slider pauses playback; where it is let go is a jump.
$('timeline').addEventListener('pointerdown', () => page.stop());
$('timeline').addEventListener('input', (ev) => {
  page.stop();
  page.seek(Number(ev.target.value));
});
$('timeline').addEventListener('change', () => page.writeHash(true));
$('timeline-marks').addEventListener('click', (ev) => {
  const r = ev.target.dataset && ev.target.dataset.round;
  if (r !== undefined) page.jump(Number(r));
});
$('timeline-marks').addEventListener('keydown', (ev) => {
  const i = markButtons.indexOf(ev.target);
  if (i < 0 || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const to = {ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: markButtons.length - 1}[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  ev.stopPropagation();
  const b = markButtons[Math.max(0, Math.min(markButtons.length - 1, to))];
  for (const o of markButtons) o.tabIndex = o === b ? 0 : -1;
  b.focus();
});

Object.assign(page, {markButtons, markRound, rovingMark, showTimelineMarks});
})();
