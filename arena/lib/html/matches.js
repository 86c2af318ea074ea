// The match list with its filters and a match's page: the viewer playing its
// replay, how it ended, and what plays it again.
'use strict';

const {esc, matchTable} = require('../pages');
const {withTeamNames} = require('../messages');
const {reproduction} = require('../answers');

// The list (`q`: the filters as listFilters reads them) with the form that sets them.
function matchesPage(q, list, teams, maps) {
  const opt = (v, label, cur) =>
      `<option value="${v}"${String(cur ?? '') === String(v) ? ' selected' : ''}>${esc(label)}</option>`;
  return `<form method="get" action="/matches">
<select name="team">${opt('', 'any team', q.team)}${teams.map((t) => opt(t.id, t.name, q.team)).join('')}</select>
<select name="map">${opt('', 'any map', q.map)}${maps.map((m) => opt(m.id, m.name, q.map)).join('')}</select>
<select name="result">${opt('', 'any result', q.result)}${opt('win', "team's wins", q.result)}${
      opt('loss', "team's losses", q.result)}${opt('draw', 'draws', q.result)}${opt('A', 'A won', q.result)}${
      opt('B', 'B won', q.result)}</select>
<button>Filter</button></form>${matchTable(list)}`;
}

// A match's page for a viewer who sees `side`'s logs (sideOf); `base`: the
// server's address in the command that checks it.
function matchPage(m, side, base) {
  const replayUrl = `/api/v1/matches/${m.id}/replay`;
  let viewer = '<p class="muted">This match has no replay yet.</p>';
  if (m.replay) {
    // The viewer names the sides by their teams.
    const src = `/viewer/index.html?replay=${encodeURIComponent(replayUrl)}${
        side ? `&log=${encodeURIComponent(`/api/v1/matches/${m.id}/log`)}` :
               ''}&names=${encodeURIComponent(m.team_a_name)}&names=${encodeURIComponent(m.team_b_name)}`;
    viewer = `<p><a href="${esc(replayUrl)}" download id="download">Download the replay</a>${
        side === 'all' ? ' (whole)' :
            side       ? ` (with team ${side}'s logs)` :
                         ' (without bot logs)'      }</p>
<iframe id="viewer" src="${esc(src)}" title="replay"></iframe>`;
  }
  const result = m.status === 'done' ? (m.winner === 'A' ? `${m.team_a_name} won` :
                                            m.winner === 'B' ? `${m.team_b_name} won` :
                                                               'draw') :
                                                               m.status;
  const log = side === 'all' && m.log ? `<h2>Log</h2><pre id="log">${esc(m.log)}</pre>` : '';
  const r = reproduction(m);
  const sub = (x, name) =>
      `<li>${esc(name)}'s submission #${r.submissions[x].id}: <code>${esc(r.submissions[x].hash)}</code> (<a href="${
          esc(r.submissions[x].url)}">download</a>, for its team; for everyone once the sources are published)</li>`;
  const reproduce = m.status === 'done' ? `<h2>Check it yourself</h2><ul id="reproduce">
<li>Engine <code>${esc(r.engine || 'unknown')}</code>, turn limit ${esc(r.turn_timeout_ms ?? '?')} ms, seed ${
                                              r.seed}</li>
<li>Map ${esc(r.map.name)}: <code>${esc(r.map.hash || '')}</code> (<a href="${esc(r.map.url)}">download</a>)</li>
${sub('A', m.team_a_name)}${sub('B', m.team_b_name)}
<li>The whole replay's sha256: <code>${esc(r.replay_sha256 || '')}</code></li></ul>
<p><code>./velim verify ${esc(base)}/matches/${m.id}</code> plays it again in the sandbox and says whether the
replay is byte-identical.</p>` :
                                          '';
  return `<p><a href="/teams/${m.team_a}">${esc(m.team_a_name)}</a> (A) vs
<a href="/teams/${m.team_b}">${esc(m.team_b_name)}</a> (B) on ${esc(m.map_name)}, seed ${m.seed}, ${esc(m.kind)} ·
<b id="result">${esc(result)}</b>${
      m.win_condition ?
          ` (<span id="how">${esc(withTeamNames(m.win_condition, m.team_a_name, m.team_b_name))}</span>)` :
          ''}${m.turns ? ` after ${m.turns} rounds` : ''}${
      m.reason ? `: <span id="reason">${esc(m.reason)}</span>` : ''}</p>${viewer}${reproduce}${log}`;
}

module.exports = {
  matchesPage,
  matchPage
};
