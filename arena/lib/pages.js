// Server-rendered pages: plain HTML and a little script, fast on a phone.
// Every value goes through esc(); actions call the JSON API with the
// session's CSRF token.
'use strict';

const {withTeamNames} = require('./messages');

const ENTITIES = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;'
};
const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
const fmt = (x, digits = 0) => (x === null || x === undefined ? '' : Number(x).toFixed(digits));

const STYLE = `
body{font-family:system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{background:#223;color:#fff;padding:.5rem 1rem;display:flex;flex-wrap:wrap;gap:1rem;align-items:center}
header a{color:#fff;text-decoration:none}header .me{margin-left:auto}
main{padding:1rem;max-width:70rem;margin:auto}
table{border-collapse:collapse;width:100%;background:#fff}td,th{padding:.3rem .5rem;border-bottom:1px solid #ddd;text-align:left}
.num{text-align:right}.muted{color:#777}.bad{color:#a00}.good{color:#070}
pre{background:#fff;border:1px solid #ddd;padding:.5rem;overflow:auto;max-height:30rem;white-space:pre-wrap}
form,.box{background:#fff;border:1px solid #ddd;padding:.7rem;margin:.7rem 0}
input,select,button,textarea{font-size:1rem;margin:.2rem}
iframe{width:100%;height:80vh;border:1px solid #ccc;background:#fff}
.maps{display:flex;flex-wrap:wrap;gap:1rem}.maps figure{margin:0;background:#fff;border:1px solid #ddd;padding:.5rem}
@media (max-width:40rem){td,th{padding:.2rem}.hide-narrow{display:none}}
`;

// The page script: API calls with the CSRF token, and forms that post JSON.
const SCRIPT = `
const CSRF = document.querySelector('meta[name=csrf]')?.content || '';
async function api(method, url, body, headers = {}) {
  const init = { method, headers: { 'X-CSRF-Token': CSRF, ...headers } };
  if (body instanceof Blob || body instanceof ArrayBuffer) init.body = body;
  else if (body !== undefined) { init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json'; }
  const r = await fetch(url, init);
  const data = (r.headers.get('content-type') || '').includes('json') ? await r.json() : {};
  if (!r.ok) throw new Error(data.error || r.statusText);
  return data;
}
function say(el, text, bad) { el.textContent = text; el.classList.toggle('bad', !!bad); el.classList.toggle('good', !bad); }
document.addEventListener('submit', async (ev) => {
  const form = ev.target;
  if (!form.dataset.api) return;
  ev.preventDefault();
  const out = form.querySelector('.out') || form;
  try {
    let result;
    const file = form.querySelector('input[type=file]');
    if (file) {
      const f = file.files[0];
      if (!f) throw new Error('choose a file');
      result = await api(form.dataset.method || 'POST', form.dataset.api, f, { 'Content-Type': 'application/octet-stream', 'X-Filename': f.name });
    } else {
      const data = Object.fromEntries(new FormData(form).entries());
      result = await api(form.dataset.method || 'POST', form.dataset.api, data);
    }
    if (form.dataset.show) say(out, form.dataset.show.replace(/\\{(\\w+)\\}/g, (_, k) => result[k] ?? ''));
    if (form.dataset.go) location.href = form.dataset.go.replace(/\\{(\\w+)\\}/g, (_, k) => result[k] ?? '');
    else if (!form.dataset.show) location.reload();
  } catch (e) { say(out, e.message, true); }
});
`;

function layout(title, viewer, body, {csrf = ''} = {}) {
  const who =
      viewer.member ? `${esc(viewer.member.name)} (${esc(viewer.team.name)})` : esc(viewer.team && viewer.team.name);
  const me = viewer.team ? `<span class="me" id="me">${who}${viewer.admin ? ' (admin)' : ''} ·
       <form data-api="/api/v1/session" data-method="DELETE" data-go="/" style="display:inline;border:0;padding:0;margin:0;background:none">
       <button id="signout">Sign out</button></form></span>` :
                           '<a class="me" href="/signin">Sign in</a>';
  return `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><meta name="csrf" content="${esc(csrf)}">
<title>${esc(title)} · velim arena</title><style>${STYLE}</style></head><body>
<header><a href="/"><b>velim arena</b></a><a href="/matches">Matches</a><a href="/maps">Maps</a><a href="/finals">Finals</a><a href="/rules">Rules</a>
${viewer.admin ? '<a href="/admin">Admin</a>' : ''}${
      viewer.team && !viewer.admin ? `<a href="/teams/${viewer.team.id}">My team</a>` : ''}${me}</header>
<main><h1>${esc(title)}</h1>${body}</main><script>${SCRIPT}</script></body></html>`;
}

function leaderboardRows(rows) {
  return rows
      .map(
          (r) => `<tr><td class="num">${r.rank}</td><td><a href="/teams/${r.id}">${esc(r.name)}</a></td>
<td class="num">${fmt(r.rating)} ± ${fmt(2 * r.rd)}</td><td class="num">${r.games}</td>
<td class="num">${r.wins}/${r.losses}/${r.draws}</td><td class="num hide-narrow">${
              r.active_submission ? '#' + r.active_submission : '-'}</td>
<td class="muted hide-narrow">${esc((r.last_change || '').replace('T', ' ').slice(0, 19))}</td></tr>`)
      .join('');
}

function leaderboard(viewer, rows, info, opts) {
  const finals = info.finals && info.finals.standings ?
      (info.finals.status === 'done' ? '<p>The finals are over: <a href="/finals">final standings</a>.</p>' :
                                       '<p>The finals go on: <a href="/finals">standings so far</a>.</p>') :
      '';
  return layout(
      'Leaderboard', viewer,
      `<p class="muted">Phase: <b id="phase">${esc(info.phase)}</b>${info.paused ? ' · paused' : ''} ·
updates by itself. Rating ± twice its uncertainty; ranked by rating − 2 × uncertainty.</p>${finals}
<table><thead><tr><th class="num">#</th><th>Team</th><th class="num">Rating</th><th class="num">Games</th><th class="num">W/L/D</th>
<th class="num hide-narrow">Active</th><th class="hide-narrow">Last change</th></tr></thead><tbody id="board">${
          leaderboardRows(rows)}</tbody></table>
<script>
const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#39;'})[c]);
const fmt = (x) => Number(x).toFixed(0);
setInterval(async () => {
  try {
    const r = await fetch('/api/v1/leaderboard'); const data = await r.json();
    document.getElementById('board').innerHTML = data.teams.map((r) => '<tr><td class="num">' + r.rank + '</td><td><a href="/teams/' + r.id + '">' + esc(r.name) + '</a></td><td class="num">' + fmt(r.rating) + ' ± ' + fmt(2 * r.rd) + '</td><td class="num">' + r.games + '</td><td class="num">' + r.wins + '/' + r.losses + '/' + r.draws + '</td><td class="num hide-narrow">' + (r.active_submission ? '#' + r.active_submission : '-') + '</td><td class="muted hide-narrow">' + esc((r.last_change || '').replace('T', ' ').slice(0, 19)) + '</td></tr>').join('');
    document.getElementById('phase').textContent = data.phase;
  } catch (e) { /* the next poll tries again */ }
}, 3000);
</script>`,
      opts);
}

function matchRows(list, withTeamResult) {
  return list.map((m) => {
               const result = m.status === 'failed' ? '<span class="bad">not counted</span>' :
                   m.status === 'cancelled'         ? '<span class="muted">cancelled</span>' :
                   m.winner === 'A'                 ? `${esc(m.team_a_name)} won` :
                                   m.winner === 'B' ? `${esc(m.team_b_name)} won` :
                                                      'draw';
               return `<tr><td><a href="/matches/${m.id}">#${m.id}</a></td><td>${esc(m.team_a_name)} vs ${
                   esc(m.team_b_name)}</td>
<td>${esc(m.map_name)}</td><td>${result}</td><td class="hide-narrow">${esc(m.kind)}</td><td class="muted hide-narrow">${
                   esc(m.reason || withTeamNames(m.win_condition, m.team_a_name, m.team_b_name) || '')}</td></tr>`;
             })
             .join('') ||
      '<tr><td colspan="6" class="muted">No matches yet.</td></tr>';
}

function matchTable(list) {
  return `<table><thead><tr><th>Match</th><th>Teams (A vs B)</th><th>Map</th><th>Result</th><th class="hide-narrow">Kind</th>
<th class="hide-narrow">How</th></tr></thead><tbody>${matchRows(list)}</tbody></table>`;
}

// Rating over time as an SVG line with its uncertainty band.
function historyPlot(points) {
  if (points.length < 2) return '<p class="muted">No rating history yet.</p>';
  const w = 600, h = 160, pad = 30;
  const lo = Math.min(...points.map((p) => p.rating - 2 * p.rd));
  const hi = Math.max(...points.map((p) => p.rating + 2 * p.rd));
  const x = (i) => pad + (i / (points.length - 1)) * (w - 2 * pad);
  const y = (v) => h - pad + ((lo - v) / (hi - lo || 1)) * (h - 2 * pad);
  const line = points.map((p, i) => `${x(i).toFixed(1)},${y(p.rating).toFixed(1)}`).join(' ');
  const band = points.map((p, i) => `${x(i).toFixed(1)},${y(p.rating + 2 * p.rd).toFixed(1)}`).join(' ') + ' ' +
      points.map((p, i) => `${x(i).toFixed(1)},${y(p.rating - 2 * p.rd).toFixed(1)}`).reverse().join(' ');
  return `<svg id="history" viewBox="0 0 ${w} ${h}" width="100%" style="max-width:${
      w}px;background:#fff;border:1px solid #ddd">
<polygon points="${band}" fill="#cde"/><polyline points="${line}" fill="none" stroke="#235" stroke-width="2"/>
<text x="2" y="${pad}" font-size="11">${fmt(hi)}</text><text x="2" y="${h - pad}" font-size="11">${
      fmt(lo)}</text></svg>`;
}

function mapPreview(board, size = 160) {
  const {rows, cores} = board;
  const hgt = rows.length, wid = hgt ? rows[0].length : 0;
  const cell = size / Math.max(wid, hgt, 1);
  const colours = {1: '#555', 2: '#4a8'};
  let rects = '';
  rows.forEach((row, yy) => row.forEach((t, xx) => {
    if (colours[t]) rects += `<rect x="${xx}" y="${yy}" width="1" height="1" fill="${colours[t]}"/>`;
  }));
  for (const c of cores)
    rects += `<rect x="${c.x}" y="${c.y}" width="2" height="2" fill="${c.team === 0 ? '#c33' : '#36c'}"/>`;
  return `<svg viewBox="0 0 ${wid} ${hgt}" width="${(wid * cell).toFixed(0)}" height="${
      (hgt * cell).toFixed(0)}" style="background:#eee">${rects}</svg>`;
}

module.exports = {
  esc,
  fmt,
  layout,
  leaderboard,
  matchTable,
  historyPlot,
  mapPreview
};
