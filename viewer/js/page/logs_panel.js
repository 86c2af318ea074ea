// The panel of what the units printed in the round, by team.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KIND_LABEL, setContent, setText, ui} = page;

// Everything the units printed in the round, team by team as filtered;
// a click on a unit selects it. The entries' elements are kept from one
// round to the next and only their texts change (a busy round has a
// hundred of them, and playback shows several rounds a second).
const logEntries = [];
const logsMore = Object.assign(document.createElement('p'), {className: 'muted'});
let logsShown = -1;  // entries on show in the box; -1: something else is

function logEntry(i) {
  if (!logEntries[i]) {
    const entry = document.createElement('div');
    entry.className = 'entry';
    const who = entry.appendChild(document.createElement('div'));
    const pre = entry.appendChild(document.createElement('pre'));
    logEntries[i] = {
      entry,
      who,
      whoText: who.appendChild(document.createTextNode('')),
      preText: pre.appendChild(document.createTextNode('')),
      flag: Object.assign(document.createElement('div'), {className: 'flag'}),
      trace: Object.assign(document.createElement('pre'), {className: 'trace'}),
    };
  }
  return logEntries[i];
}

function renderRoundLogs(state, r) {
  const m = ui.model;
  setContent($('logs-round'), String(r));
  const box = $('round-logs');
  const show = [$('logs-a').checked, $('logs-b').checked];
  // units removed during the round are no longer on the board; their
  // removal mark still names them
  const gone = new Map();
  for (const k of m.marks[r])
    if (k.type === 'removed') gone.set(k.id, k);
  // turns that raised: flagged, with the traceback when the log has it
  const raised = new Map();
  for (const k of m.incidentsIn(r))
    if (k.type === 'exception') raised.set(k.id, k);
  let shown = 0, more = 0;
  for (const l of m.logsOf(r)) {
    const failed = raised.get(l.id);
    if (!l.text && !l.interrupted && !failed) continue;
    const e = state.entities.get(l.id) || gone.get(l.id);
    if (e && !show[e.team]) continue;
    if (shown >= 200) {
      more++;
      continue;
    }
    const it = logEntry(shown++);
    const whoClass = 'who ' + (e ? (e.team === 0 ? 'team-a' : 'team-b') : 'muted');
    if (it.who.className !== whoClass) it.who.className = whoClass;
    setText(
        it.whoText,
        e ? `${KIND_LABEL[e.kind]} ${l.id} · ${page.teamLabel(e.team)}${
                e.x !== undefined ? ` · (${e.x}, ${e.y})` : ''}` :
            `unit ${l.id}`);
    it.target = {x: e ? e.x : 0, y: e ? e.y : 0, id: l.id};
    setText(it.preText, l.text || '(nothing printed)');
    const flag = l.interrupted ? 'turn ran out of time' : failed ? 'turn raised an exception; the unit is removed' : '';
    if (flag) {
      setContent(it.flag, flag);
      it.flag.classList.toggle('raised', !!failed);
      if (!it.flag.parentNode) it.entry.appendChild(it.flag);
    } else if (it.flag.parentNode) {
      it.flag.remove();
    }
    const trace = failed && failed.text ? failed.text : '';
    if (trace) {
      setContent(it.trace, trace);
      if (!it.trace.parentNode) it.entry.appendChild(it.trace);
    } else if (it.trace.parentNode) {
      it.trace.remove();
    }
  }
  if (logsShown < 0)
    box.replaceChildren();
  else
    logsMore.remove();
  if (!shown) {
    box.className = 'muted';
    box.textContent = 'Nothing.';
    logsShown = -1;
    return;
  }
  box.className = '';
  for (let i = Math.max(0, logsShown); i > shown; i--) logEntries[i - 1].entry.remove();
  for (let i = Math.max(0, logsShown); i < shown; i++) box.appendChild(logEntries[i].entry);
  logsShown = shown;
  if (more) {
    setContent(logsMore, `and ${more} more`);
    box.appendChild(logsMore);
  }
}

$('round-logs').addEventListener('click', (ev) => {
  const who = ev.target.closest && ev.target.closest('#round-logs .who');
  const it = who && logEntries.find((x) => x.who === who);
  if (it) page.select({...it.target});
});
for (const id of ['logs-a', 'logs-b']) $(id).addEventListener('change', page.render);

Object.assign(page, {renderRoundLogs});
})();
