// The admin page: the competition's state and every control of it (pause,
// phase, announcements, teams, failed and cancelled matches, finals, maps).
'use strict';

const {esc} = require('../pages');
const {withTeamNames} = require('../messages');

function adminPage({phase, paused, workers, busy, queue, announcements, teams, failed, finals, cancelled, maps}) {
  return `<div class="box">Phase <b>${esc(phase)}</b> · ${paused ? '<b>paused</b>' : 'running'} ·
workers ${workers} (${busy} busy) · queue: ${esc(JSON.stringify(queue))}</div>
<form data-api="/api/v1/admin/pause" style="display:inline-block"><button id="pause">Pause</button></form>
<form data-api="/api/v1/admin/resume" style="display:inline-block"><button id="resume">Resume</button></form>
<form data-api="/api/v1/admin/phase"><select name="phase"><option>open</option><option>frozen</option><option>after</option></select><button>Switch phase</button> <span class="out"></span></form>
<h2>Announcements</h2><p class="muted">Shown on every team's page: rules clarifications, the schedule.</p>
<form data-api="/api/v1/admin/announcements"><input name="title" id="news-title" placeholder="title" required>
<textarea name="body" id="news-body" rows="3" cols="60" placeholder="text" required></textarea>
<button id="announce">Announce</button> <span class="out"></span></form>
<ul>${
      announcements
          .map(
              (a) => `<li>${esc(a.title)} <span class="muted">${esc(a.created_at.slice(0, 10))}</span>
<form data-api="/api/v1/admin/announcements/${
                  a.id}" data-method="DELETE" style="display:inline;border:0;padding:0"><button>Remove</button></form></li>`)
          .join('')}</ul>
<h2>Teams</h2><form data-api="/api/v1/admin/teams" data-show="Invite link for the team: {invite_url}"><input name="name" id="team-name" placeholder="team name" required>
<button id="add-team">Add team</button> <span class="out" id="invite"></span></form>
<ul>${
      teams
          .map(
              (t) => `<li><a href="/teams/${t.id}">${esc(t.name)}</a>${
                  t.password_hash ? '' : ' (invite not used yet)'} · ${
                  t.active_submission ? `active bot #${t.active_submission}` :
                                        '<b class="bad">no active bot: not on the ladder</b>'}</li>`)
          .join('')}</ul>
<h2>Failed matches</h2>${
      failed
          .map(
              (m) => `<div class="box"><a href="/matches/${m.id}">#${m.id}</a> ${esc(m.team_a_name)} vs ${
                  esc(m.team_b_name)}: ${esc(withTeamNames(m.win_condition, m.team_a_name, m.team_b_name))}${
                  m.reason ? ` (${esc(m.reason)})` : ''}
<form data-api="/api/v1/admin/matches/${
                  m.id}/rerun" style="display:inline;border:0"><button>Play again</button></form></div>`)
          .join('') ||
      '<p class="muted">None.</p>'}
<h2>Finals</h2>${finalsBox(finals)}
<h2>Cancelled matches</h2><p class="muted">Not played: a submission of theirs was disabled or replaced before they started.</p>
<ul id="cancelled">${
      cancelled
          .map(
              (m) => `<li><a href="/matches/${m.id}">#${m.id}</a> ${esc(m.team_a_name)} vs ${esc(m.team_b_name)} (${
                  esc(m.kind)}): ${esc(m.reason)}</li>`)
          .join('') ||
      '<li class="muted">None.</li>'}</ul>
<h2>Maps</h2><ul>${
      maps.map(
              (m) => `<li>${esc(m.name)} ${m.width}×${m.height} ${
                  m.active ? `<form data-api="/api/v1/admin/maps/${
                                 m.id}/retire" style="display:inline;border:0"><button>Retire</button></form>` :
                             '(retired)'}</li>`)
          .join('')}</ul>
<form data-api="/api/v1/admin/maps" data-show="Map added">Add a map (.map26, checked by the map checker): <input type="file" accept=".map26"> <button>Add</button> <span class="out"></span></form>`;
}

// The latest finals on the admin page: how they went, and the button that
// plays their failed matches again once they are over.
function finalsBox(f) {
  if (!f) return '<p class="muted">None yet: they are played when the competition is frozen.</p>';
  const st = f.standings ? JSON.parse(f.standings) : null;
  const failed = st ? Object.values(st.not_counted || {}).reduce((n, x) => n + x, 0) : null;
  const rerun = f.status !== 'running' && (f.status === 'failed' || failed > 0);
  return `<div class="box" id="finals-status">Finals #${f.id}: <b>${esc(f.status)}</b>${
      f.message ?
          ` (${esc(f.message)})` :
          ''}${st ? ` · ${st.matches} matches recorded, ${failed} not counted (engine error, timeout or crash)` : ''}${
      rerun ? `<form data-api="/api/v1/admin/finals/rerun" style="border:0;padding:0"><button id="rerun-finals">
Play the failed finals matches again</button> <span class="out"></span></form>` :
              ''}</div>`;
}

module.exports = {adminPage};
