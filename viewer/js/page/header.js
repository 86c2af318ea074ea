// The header and the match line: the teams' names, the outcome and how
// the match ended.
(function() {
'use strict';

const page = self.VelimPage;
const {$, ui} = page;

// The header's "A name vs B name": each name cut to its share of the line
// (the whole of it in the title, and on a tap), each with its team's
// letter, so that two teams of the same name stay apart.
function showNames() {
  const box = $('players');
  box.replaceChildren();
  box.classList.remove('whole');
  if (ui.names) {
    const part = (t) => {
      const span = Object.assign(document.createElement('span'), {className: `pname ${t === 0 ? 'team-a' : 'team-b'}`});
      span.append(
          Object.assign(document.createElement('span'), {className: 'letter', textContent: t === 0 ? 'A' : 'B'}),
          Object.assign(document.createElement('span'), {className: 'name', textContent: ui.names[t]}));
      return span;
    };
    box.append(part(0), Object.assign(document.createElement('span'), {className: 'vs', textContent: 'vs'}), part(1));
    box.title = `${ui.names[0]} (team A) vs ${ui.names[1]} (team B)`;
  } else {
    box.title = '';
  }
  for (let t = 0; t < 2; t++) {
    const el = $(t === 0 ? 'name-a' : 'name-b');
    el.textContent = page.teamName(t);
    el.parentNode.title = `${page.teamName(t)} (team ${t === 0 ? 'A' : 'B'})`;
    el.parentNode.classList.remove('whole');
  }
}

// A tap or a long press on a cut name shows it whole (a touch screen has
// no hover to show the title); another tap cuts it again.
for (const el of [$('players'), ...document.querySelectorAll('#stats-table .team-head')]) {
  el.addEventListener('click', () => el.classList.toggle('whole'));
  el.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    el.classList.add('whole');
  });
}

function showOutcome(model) {
  const o = model.outcome();
  const box = $('outcome');
  box.replaceChildren();
  const main = document.createElement('span');
  if (model.truncated) {
    main.textContent = 'Outcome missing';
  } else if (o.winner === 'A' || o.winner === 'B') {
    const t = o.winner === 'A' ? 0 : 1;
    // the team's letter first and "wins" last: a long name is cut in
    // between, and two teams of the same name stay apart
    main.className = `winner ${t === 0 ? 'team-a' : 'team-b'}`;
    if (ui.names) {
      main.append(
          Object.assign(document.createElement('span'), {className: 'letter', textContent: o.winner}),
          Object.assign(document.createElement('span'), {className: 'name', textContent: ui.names[t]}),
          document.createTextNode(' wins'));
    } else {
      main.textContent = `Team ${o.winner} wins`;
    }
  } else {
    main.textContent = 'Draw';
  }
  box.appendChild(main);
  const detail = document.createElement('span');
  detail.className = 'detail';
  let text = model.truncated ? `the file is cut off after round ${model.truncated.last_round}` :
                               (o.win_condition || 'no outcome recorded').replace(/_/g, ' ');
  if (o.resign_message !== null) text += ` — “${o.resign_message}”`;
  detail.textContent = `${text} · ${o.rounds} rounds`;
  box.appendChild(detail);
  if (model.anomalies.length) {
    // A replay that contradicts itself is shown as far as it makes sense.
    const warn = document.createElement('span');
    warn.className = 'detail warning';
    const first = model.anomalies[0];
    warn.textContent =
        `⚠ ${model.anomalies.length >= 100 ? '100+' : model.anomalies.length} inconsistencies, first in round ${
            first.round}: ${first.text}`;
    box.appendChild(warn);
  }
  const whole = [...box.children].map((c) => c.textContent).join(' · ');
  box.title = whole;
  const end = endExplained(model);
  $('match-line').textContent =
      end ? [end, ...[...box.children].slice(2).map((c) => c.textContent)].join(' · ') : whole;
}

const COMPARED = {
  titanium_collected: 'titanium collected',
  harvesters: 'harvesters owned',
  titanium_stored: 'titanium stored'
};

// How the match ended, in full: for a tie-break, why one was needed and
// each comparison made, the deciding one last.
function endExplained(model) {
  const end = model.matchEnd();
  if (!end) return null;
  const w = end.winner === null ? null : page.teamLabel(end.winner);
  const l = end.winner === null ? null : page.teamLabel(1 - end.winner);
  const round = `round ${end.round}`;
  switch (end.condition) {
    case 'core_destroyed': {
      const d = model.deathsIn(end.round).filter((k) => k.kind === 'CORE' && k.team !== end.winner).pop();
      return `${w} wins in ${round}: the last core of ${l} was destroyed${d ? ` (${page.explain(d)})` : ''}.`;
    }
    case 'resigned': {
      const message = model.resign_message ? `: “${model.resign_message}”` : '';
      return `${w} wins in ${round}: ${l} resigned${message}.`;
    }
    case 'timeout':
      return `No winner: the match stopped after ${round} with the cores of both teams standing.`;
    default: {
      if (!end.reason) return null;
      const why = end.reason === 'both_cores_fell' ?
          `the last cores of both teams fell in ${round}` :
          `the round limit was reached after ${end.round + 1} rounds with the cores of both teams standing`;
      const steps = end.comparisons.map((c) => {
        if (c.key === 'coinflip') return `all equal, so a seeded coin flip chose ${w}`;
        const [a, b] = c.values;
        return `${COMPARED[c.key]} A ${a}, B ${b} ${a === b ? '(equal)' : `(${page.teamLabel(a > b ? 0 : 1)} more)`}`;
      });
      return `${w || 'Nobody'} wins on a tie-break: ${why}; compared in turn: ${steps.join('; ')}.`;
    }
  }
}

Object.assign(page, {showNames, showOutcome});
})();
