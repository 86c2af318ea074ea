// The pages of a team's own: signing in, an invite's password form, and the
// team page (public: rating, history, matches; for the team and the admins:
// members, submissions, tokens, challenges).
'use strict';

const {esc, fmt, historyPlot, matchTable} = require('../pages');

const signinForm = `
<form data-api="/api/v1/session" data-go="/"><label>Team <input name="name" id="name" autocomplete="username" required></label>
<label>Password <input name="password" id="password" type="password" autocomplete="current-password" required></label>
<button id="signin">Sign in</button> <span class="out"></span></form>`;

// An invite's page: a team's sets the team's password, a member's the member's.
function invitePage(team, member, secret) {
  return {
    title: team ? `Welcome, ${team.name}` : `Welcome to ${member.team_name}, ${member.name}`,
    body: `<p>${
        team ? "Choose the team's password" :
               `You sign in as <b>${esc(member.name)}</b>; choose your password`} (at least 10 characters).</p>
<form data-api="/api/v1/invites/${esc(encodeURIComponent(secret))}" data-go="/teams/{id}">
<input type="hidden" name="id" value="${
        team ?
            team.id :
            member
                .team_id}"><label>Password <input name="password" id="password" type="password" autocomplete="new-password" required></label>
<button id="set-password">Set password</button> <span class="out"></span></form>`
  };
}

// The team's own part of its page (for the team and the admins): its
// members, submissions, tokens and challenges.
function privatePart(t, viewer, base, {subs, tokens, members, others}) {
  const by = (name) => (name ? ` <span class="muted">by ${esc(name)}</span>` : '');
  const memberInvite = viewer.admin ? `/api/v1/admin/teams/${t.id}/members` : '/api/v1/members';
  const membersPart = `<h2>Members</h2><p class="muted">Each member signs in with a name and password of their
own; tokens and submissions show who made them.</p><ul id="members">${
      members
          .map(
              (m) => `<li>${esc(m.name)}${m.joined ? '' : ' (invite not used yet)'} <span class="muted">invited by ${
                  esc(m.invited_by)}</span></li>`)
          .join('') ||
      '<li class="muted">None yet.</li>'}</ul>
<form data-api="${
      memberInvite}" data-show="Invite link for the member: {invite_url}"><input name="name" id="member-name" placeholder="member's name" required>
<button id="invite-member">Invite a member</button> <span class="out" id="member-invite"></span></form>`;
  return `${membersPart}${
      t.active_submission ?
          '' :
          '<p class="box bad" id="no-bot">Your team has no active bot, so it plays no matches: upload one.</p>'}<h2>Submissions</h2>
${
      viewer.admin ?
          '' :
          `<form data-api="/api/v1/submissions" data-show="Submission #{id}: {status}">Upload a bot (.zip, .tar.gz or one .py):
<input type="file" id="upload" accept=".zip,.gz,.tgz,.py"> <button id="send">Upload</button> <span class="out" id="upload-result"></span></form>`}
<table id="submissions"><thead><tr><th>#</th><th>File</th><th>Status</th><th>Message</th><th>Active</th><th></th></tr></thead><tbody>
${
      subs.map(
              (s) => `<tr data-status="${esc(s.status)}"><td>${s.id}</td><td>${esc(s.filename)}${
                  by(s.member_name)}</td><td class="status">${esc(s.status)}${s.disabled ? ' (disabled)' : ''}</td>
<td class="message"><code>${esc(s.message)}</code></td><td>${s.active ? 'active' : ''}</td>
<td>${
                  s.status === 'valid' && !s.active && !s.disabled ?
                      `<form data-api="/api/v1/submissions/${
                          s.id}/activate" style="border:0;padding:0;margin:0"><button>Make active</button></form>` :
                      ''}
<a href="/submissions/${s.id}/source">source</a>${
                  viewer.admin && !s.disabled ?
                      ` <form data-api="/api/v1/admin/submissions/${
                          s.id}/disable" style="display:inline;border:0;padding:0"><button>Disable</button></form>` :
                      ''}</td></tr>`)
          .join('')}
</tbody></table>
${
      viewer.admin ?
          '' :
          `<h2>API tokens</h2><p class="muted">For <code>./velim submit --server ${
              esc(base)} --token TOKEN BOT_DIR</code>. A token is shown once.</p>
<ul>${
              tokens
                  .map(
                      (k) => `<li>#${k.id} ${esc(k.label)} ${esc(k.created_at.slice(0, 10))}${by(k.member_name)} ${
                          k.revoked_at ?
                              '(revoked)' :
                              `<form data-api="/api/v1/tokens/${
                                  k.id}" data-method="DELETE" style="display:inline;border:0;padding:0"><button>Revoke</button></form>`}</li>`)
                  .join('')}</ul>
<form data-api="/api/v1/tokens" data-show="New token (copy it now): {token}"><input name="label" placeholder="label"> <button id="new-token">New token</button> <span class="out" id="token"></span></form>
<h2>Challenge</h2><form data-api="/api/v1/challenges" data-show="Challenge queued: matches {matches}"><select name="opponent">${
              others.map((o) => `<option value="${o.id}">${esc(o.name)}</option>`).join('')}</select>
<button>Challenge (unrated)</button> <span class="out"></span></form>`}`;
}

// The admin's announcements head every team's page.
function newsBox(news) {
  return news.length ? `<div class="box" id="announcements"><h2>Announcements</h2>${
                           news.map(
                                   (a) => `<h3>${esc(a.title)} <span class="muted">${
                                       esc(a.created_at.slice(0, 16).replace(
                                           'T', ' '))}</span></h3><p>${esc(a.body).replace(/\n/g, '<br>')}</p>`)
                               .join('')}</div>` :
                       '';
}

// A team's page: data as GET /api/v1/teams/:id answers it, `own` (the
// team's or an admin's view) with the private rows, the latest announcements.
function teamPage(data, viewer, base, own, news) {
  const t = data.team;
  const mine = own ? privatePart(t, viewer, base, own) : '';
  return `${newsBox(news)}<p>${t.rank ? `Rank ${t.rank}` : 'Not ranked: no active bot'} · rating ${fmt(t.rating)} ± ${
      fmt(2 * t.rd)} · ${t.games} games,
${t.wins}/${t.losses}/${t.draws} W/L/D · active submission ${
      t.active_submission ? '#' + t.active_submission : 'none'}</p>
<h2>Rating history</h2>${historyPlot(data.history)}${mine}<h2>Recent matches</h2>${matchTable(data.matches)}`;
}

module.exports = {
  signinForm,
  invitePage,
  teamPage
};
