// Watching without spoilers: the outcome and the marks ahead of the round
// on show stay hidden.
(function() {
'use strict';

const page = self.VelimPage;
const {$, ui} = page;

// The setting is the page's own, kept in the browser; a page that may not
// keep anything (storage refused) still has it until it closes.
const SPOILER_KEY = 'velim.viewer.spoiler_free';
function storedSpoilerFree() {
  try {
    return localStorage.getItem(SPOILER_KEY) === '1';
  } catch {
    return false;
  }
}
$('spoiler-free').checked = storedSpoilerFree();

function spoilerFree() {
  return $('spoiler-free').checked;
}

// Shows or hides what lies ahead of the round on show: the outcome in
// the header and the side panel (shown again at the last round) and the
// timeline marks of later rounds.
function showSpoilers() {
  const m = ui.model;
  if (!m) return;
  const hide = spoilerFree();
  const atEnd = ui.round >= m.round_count - 1;
  const outcomeHidden = hide && !atEnd;
  if ($('outcome').hidden !== outcomeHidden) {
    $('outcome').hidden = outcomeHidden;
    $('match-line').hidden = outcomeHidden;
    $('outcome-hidden').hidden = !outcomeHidden;
  }
  for (const b of page.markButtons) {
    const ahead = hide && Number(b.dataset.round) > ui.round;
    if (b.hidden !== ahead) b.hidden = ahead;
  }
  ui.spoilers_shown = !hide;
}

$('spoiler-free').addEventListener('change', () => {
  try {
    localStorage.setItem(SPOILER_KEY, spoilerFree() ? '1' : '0');
  } catch { /* kept for this page only */
  }
  ui.spoilers_shown = null;
  page.render();
});

Object.assign(page, {showSpoilers, spoilerFree});
})();
