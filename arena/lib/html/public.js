// The public pages' bodies: the rules with the published limits, the map
// pool and the finals' standings.
'use strict';

const {esc, fmt, mapPreview} = require('../pages');

const mib = (n) => `${n / (1024 * 1024)} MiB`;

const rules = (l) => `
<h2>Limits</h2><table id="limits">
<tr><td>Upload (.zip, .tar.gz or one .py)</td><td class="num">${mib(l.upload_bytes)}</td></tr>
<tr><td>All files unpacked</td><td class="num">${mib(l.unpacked_bytes)}</td></tr>
<tr><td>Files in a submission</td><td class="num">${l.files}</td></tr>
<tr><td>A path inside it; folders deep</td><td class="num">${l.path_bytes} bytes; ${l.depth}</td></tr>
<tr><td>One unit's turn</td><td class="num">${l.turn_timeout_ms} ms</td></tr>
<tr><td>One match, wall clock</td><td class="num">${l.match_timeout_ms / 1000} s</td></tr>
<tr><td>The trial match of a validation</td><td class="num">${l.validation_timeout_ms / 1000} s</td></tr>
<tr><td>Challenges a day</td><td class="num">${l.challenges_per_day}</td></tr></table>
<p>A turn that runs past its limit (the engine allows about 10% more) is interrupted by a <code>SystemExit</code> in
your code and the unit plays on; one stuck in a long call (a <code>time.sleep</code>) past 50 times the limit ends the
match, lost by your bot. The same limits hold for every match, the validation's included.</p>
<h2>Taking part</h2><p>Your team's newest valid submission is its active bot; older valid ones can be made active again
from the team page. Each submission is checked by the engine itself before it plays: the source check and a trial load,
then a short match against <code>idle</code>. A refused submission shows the engine's own message.</p>
<h2>Ratings</h2><p>Glicko-2, one rating period per match, both sides of every pairing on the same map and seed. A new
active submission keeps the team's rating and its history, and raises its uncertainty to at least 200 again, so that it
settles quickly. New submissions first play placement matches against opponents from the top to the bottom of the
table. The leaderboard ranks by rating minus twice the uncertainty.</p>
<h2>What stays private</h2><p>What your bot prints and draws (its units' logs and indicators) and your source are shown
only to your team and the organisers. Replays served to anyone else have your team's logs removed.</p>
<h2>What the two bots of one match can still learn of each other</h2><p>Plainly: both bots run in one process, each
unit in its own sub-interpreter, and that process can read both bots' files. A bot that reads files can therefore read
its opponent's source during a match. Both bots share one CPU budget and one memory limit of the match process, so one
can also notice the other's load. The match cannot reach the network, other matches, the arena's database or other
teams' logs, and what a bot prints reaches only its own team. Reading an opponent's files is against these rules;
organisers see every source and every log.</p>
<h2>Phases</h2><p><b>open</b>: submissions and the ranked ladder. <b>frozen</b>: no new submissions; a finals round
robin over the active bots, many games per pairing, published on the Finals page. <b>after</b>: submissions and
challenge matches, no rating changes. Challenges (unrated, both sides, on a map of the pool) are open in every phase,
up to ${l.challenges_per_day} a day per team.</p>`;

// The map pool's previews: each map with its board (as the store keeps it, JSON).
function mapPool(maps) {
  const figures = [];
  for (const m of maps) {
    figures.push(`<figure>${mapPreview(JSON.parse(m.board))}<figcaption>${esc(m.name)} ${m.width}×${m.height}${
        m.active ? '' : ' (retired)'}</figcaption></figure>`);
  }
  return `<div class="maps">${figures.join('') || '<p class="muted">The pool is empty.</p>'}</div>`;
}

// The latest finals (null: none yet): the standings, or how they stand.
function finalsPage(f) {
  let body = '<p class="muted">No finals yet: they are played when the admin freezes the competition.</p>';
  if (f && f.standings) {
    const st = JSON.parse(f.standings);
    const names = st.team_names || {};
    const rows = (st.bots || [])
                     .map((r) => `<tr><td>${r.rank}</td><td>${esc(names[r.bot] || r.bot)}</td>
<td class="num">${fmt(r.rating)} ± ${fmt(r.uncertainty)}</td><td class="num">${r.wins}/${r.losses}/${r.draws}</td>
<td class="num">${r.played}</td></tr>`)
                     .join('');
    body = `<p>Round robin over the active bots, every map, several seeds, finished ${esc(f.finished_at)}; ${
        st.matches} matches.
Ratings by the tournament's Bradley-Terry fit.</p><table id="finals"><thead><tr><th>#</th><th>Team</th><th class="num">Rating</th>
<th class="num">W/L/D</th><th class="num">Played</th></tr></thead><tbody>${rows}</tbody></table>`;
  } else if (f)
    body = `<p>Finals ${esc(f.status)}${f.message ? `: ${esc(f.message)}` : ''}.</p>`;
  if (f && f.standings && f.status !== 'done') {
    body = `<p><b>${
        f.status === 'running' ?
            'Their failed matches are being played again' :
            `Finals ${esc(f.status)}${f.message ? `: ${esc(f.message)}` : ''}`}</b>; the standings so far:</p>${body}`;
  }
  return body;
}

module.exports = {
  rules,
  mapPool,
  finalsPage
};
