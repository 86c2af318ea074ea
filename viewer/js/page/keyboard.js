// The keyboard shortcuts of the page.
(function() {
'use strict';

const page = self.VelimPage;
const {$, board, ui} = page;

document.addEventListener('keydown', (ev) => {
  // Alt, Ctrl and Meta combinations belong to the browser and the system.
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const target = ev.target;
  if (target instanceof HTMLTextAreaElement) return;
  if (ev.key === 'Escape' && !$('clip-dialog').hidden && $('clip-dialog').contains(target)) {
    ev.preventDefault();
    page.closeClipDialog();
    return;
  }
  if (target instanceof HTMLInputElement && target.type !== 'range' && target.type !== 'checkbox') return;
  // a focused menu keeps its up/down keys; left and right step rounds
  if (target instanceof HTMLSelectElement && ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
  // a focused button, check box or summary takes Enter and Space itself
  const own = target instanceof HTMLButtonElement || target instanceof HTMLSelectElement ||
      (target instanceof HTMLInputElement && target.type === 'checkbox') ||
      (target instanceof HTMLElement && target.tagName === 'SUMMARY');
  if (own && (ev.key === 'Enter' || ev.key === ' ')) return;
  const m = ui.model;
  const step = ev.shiftKey ? 10 : 1;
  let handled = true;
  switch (ev.key) {
    case ' ':
      if (ui.playing)
        page.stop();
      else
        page.play();
      break;
    case 'ArrowRight':
      page.stop();
      page.seek(ui.round + step);
      page.writeHash(false);
      break;
    case 'ArrowLeft':
      page.stop();
      page.seek(ui.round - step);
      page.writeHash(false);
      break;
    case 'Home':
      page.jump(0);
      break;
    case 'End':
      if (m) page.jump(m.round_count - 1);
      break;
    case '[':
      page.changeSpeed(-1);
      break;
    case ']':
      page.changeSpeed(1);
      break;
    case '+':
    case '=':
      board.zoomBy(1.5);
      page.viewChanged();
      break;
    case '-':
      board.zoomBy(1 / 1.5);
      page.viewChanged();
      break;
    case '0':
      page.setFollow(false);
      board.fit();
      page.viewChanged();
      break;
    case 'f':
    case 'F':
      page.setFollow(!ui.follow);
      page.viewChanged();
      break;
    case 'i':
    case 'I':
      $('show-indicators').checked = !$('show-indicators').checked;
      page.render();
      break;
    case 't':
    case 'T':
      $('show-transfers').checked = !$('show-transfers').checked;
      page.render();
      break;
    case 'h':
    case 'H':
      $('show-all-hp').checked = !$('show-all-hp').checked;
      page.render();
      break;
    case 'Escape':
      // one Esc closes the help (or the clip's box) and leaves the selection alone
      if (!$('help').hidden)
        page.closeHelp();
      else if (!$('clip-dialog').hidden)
        page.closeClipDialog();
      else if (ui.selection)
        page.select(null);
      break;
    case '?':
      if ($('help').hidden)
        page.openHelp();
      else
        page.closeHelp();
      break;
    case 'u':
    case 'U':
      page.cycleUnit(ev.shiftKey ? -1 : 1);
      break;
    case 'a':
    case 'A':
    case 'b':
    case 'B':
      page.cycleUnit(ev.shiftKey ? -1 : 1, ev.key.toLowerCase() === 'a' ? 0 : 1);
      break;
    case 'n':
    case 'N':
    case 'p':
    case 'P': {
      const forward = ev.key.toLowerCase() === 'n';
      // without spoilers the marks ahead are unknown
      const r = forward && page.spoilerFree() ? null : page.markRound(forward ? 1 : -1);
      if (r !== null) page.jump(r);
      break;
    }
    default:
      handled = false;
  }
  if (handled) ev.preventDefault();
});
})();
