// The selection panel: what stands on the selected tile, the followed
// unit (or how it left the game) and what it printed.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KIND_LABEL, TAKES_TURNS, ui} = page;

const DIRECTION_LABEL =
    ['north', 'north-east', 'east', 'south-east', 'south', 'south-west', 'west', 'north-west', 'none'];
const ENV_LABEL = {
  EMPTY: 'floor',
  WALL: 'wall',
  ORE_TITANIUM: 'titanium ore'
};
function describe(e) {
  const box = document.createElement('div');
  const title = document.createElement('h3');
  title.className = e.team === 0 ? 'team-a' : 'team-b';
  title.textContent = `${KIND_LABEL[e.kind]} ${e.id} · ${page.teamLabel(e.team)}`;
  box.appendChild(title);
  const rows = [['Id', e.id], ['Position', `(${e.x}, ${e.y})`], ['Hit points', `${e.hp} / ${e.max_hp}`]];
  if (e.kind === 'BUILDER_BOT' || e.kind === 'CORE' || e.kind === 'GUNNER' || e.kind === 'SENTINEL' ||
      e.kind === 'LAUNCHER') {
    rows.push(['Action cooldown', e.action_cooldown]);
  }
  if (e.kind === 'BUILDER_BOT') rows.push(['Move cooldown', e.move_cooldown]);
  if (e.kind === 'CONVEYOR' || e.kind === 'SPLITTER' || e.kind === 'GUNNER' || e.kind === 'SENTINEL') {
    rows.push(['Facing', DIRECTION_LABEL[e.direction]]);
  }
  if (e.kind === 'CONVEYOR' || e.kind === 'SPLITTER') {
    rows.push(['Carries', e.held === null ? 'nothing' : e.held < 0 ? 'titanium' : `titanium #${e.held}`]);
  }
  if (e.kind === 'HARVESTER') rows.push(['Ready in', e.timer === 0 ? 'ready' : `${e.timer} rounds`]);
  const dl = document.createElement('dl');
  for (const [k, v] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = String(v);
    dl.append(dt, dd);
  }
  box.appendChild(dl);
  return box;
}

function heading(text) {
  const h = document.createElement('h3');
  h.textContent = text;
  return h;
}

function logBlock(text, earlier) {
  const pre = document.createElement('pre');
  pre.className = earlier ? 'log earlier' : 'log';
  pre.textContent = text;
  return pre;
}

function renderInspect(state, r) {
  const box = $('inspect');
  box.replaceChildren();
  const m = ui.model;
  const sel = ui.selection;
  if (!sel) {
    box.className = 'muted';
    box.textContent = 'Click a tile or a unit.';
    return;
  }
  box.className = '';
  let x = sel.x, y = sel.y;
  let followed = null;
  if (sel.id !== undefined) {
    followed = state.entities.get(sel.id) || null;
    if (!followed) {
      const d = m.deathOf(sel.id);
      const born = m.born.get(sel.id);
      if (d && d.round <= r) {
        // why it is gone: when, where and how
        const p = document.createElement('div');
        p.className = 'death';
        p.textContent = `Destroyed in round ${d.round} at (${d.x}, ${d.y}): ${page.explain(d)}.`;
        box.appendChild(p);
        if (d.text) box.appendChild(logBlock(d.text, false));
        if (d.round !== r) {
          const go = Object.assign(
              document.createElement('button'),
              {type: 'button', className: 'link', textContent: `Go to round ${d.round}`});
          go.addEventListener('click', () => page.jump(d.round));
          box.appendChild(go);
        }
        x = d.x;
        y = d.y;
      } else if (born !== undefined && born > r) {
        box.appendChild(Object.assign(document.createElement('p'), {
          className: 'muted',
          textContent: page.spoilerFree() ? `Entity ${sel.id} is not on the board yet.` :
                                            `Entity ${sel.id} is not on the board yet: it appears in round ${born}.`
        }));
      } else {
        box.appendChild(Object.assign(
            document.createElement('p'),
            {className: 'muted', textContent: `Entity ${sel.id} is not on the board at the end of round ${r}.`}));
      }
    } else {
      x = followed.x;
      y = followed.y;
    }
  }
  box.appendChild(heading(`Tile (${x}, ${y}) · ${ENV_LABEL[m.environment(x, y)] || 'outside the map'}`));
  const building = state.buildingOn(x, y);
  const bot = state.botOn(x, y);
  const shown = [];
  if (followed) shown.push(followed);
  for (const e of [bot, building])
    if (e && e !== followed) shown.push(e);
  for (const e of shown) box.appendChild(describe(e));
  if (!shown.length && sel.id === undefined)
    box.appendChild(
        Object.assign(document.createElement('p'), {className: 'muted', textContent: 'Nothing stands here.'}));

  // The printed log of the unit on show (the followed one, else the bot or
  // turret on this tile).
  const takesTurns = (e) => e && TAKES_TURNS.has(e.kind);
  const unit = [followed, bot, building].find(takesTurns);
  // a unit no longer on the board may still have printed in this round
  const logId = unit ? unit.id : followed ? undefined : sel.id;
  if (logId === undefined) return;
  box.appendChild(heading(`Printed in round ${r}`));
  const logs = m.logsOf(r, logId);
  if (!logs.length) {
    box.appendChild(
        Object.assign(document.createElement('p'), {className: 'muted', textContent: 'No turn this round.'}));
  }
  for (const l of logs) {
    box.appendChild(logBlock(l.text || '(nothing printed)', false));
    if (l.interrupted)
      box.appendChild(
          Object.assign(document.createElement('div'), {className: 'flag', textContent: 'turn ran out of time'}));
  }
  // what the engine's log says of this unit in this round (the cause of
  // a removal is shown above)
  for (const e of m.entriesOf(logId)) {
    if (e.round !== r || e.what === 'exception' || e.what === 'failed_init') continue;
    box.appendChild(heading(
        e.what === 'out_of_time' ? 'Ran out of time' :
            e.what === 'stderr'  ? 'Written to stderr' :
                                   'Engine'));
    box.appendChild(logBlock(e.text, false));
  }
  const earlier = [];
  for (let k = r - 1; k >= 0 && k >= r - 50 && earlier.length < 3; k--) {
    for (const l of m.logsOf(k, logId))
      if (l.text) earlier.push([k, l.text]);
  }
  if (earlier.length) {
    box.appendChild(heading('Earlier output'));
    for (const [k, text] of earlier) box.appendChild(logBlock(`round ${k}:\n${text}`, true));
  }
}

Object.assign(page, {renderInspect});
})();
