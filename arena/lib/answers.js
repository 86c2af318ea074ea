// What the API answers, shaped from the store's rows: the pages show the same
// objects. Who may see which part is decided here only where the answer
// itself differs by viewer (a match's log for admins).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const uploads = require('./uploads');
const {HttpError, found} = require('./http');

const CHALLENGE_QUOTA = 10;  // challenge pairings per team per day

// Every limit a team's bot meets, as GET /api/v1/limits and the rules page publish them.
function publishedLimits(config) {
  const u = uploads.DEFAULT_LIMITS;
  return {
    upload_bytes: u.maxBytes,
    unpacked_bytes: u.maxTotalBytes,
    files: u.maxFiles,
    path_bytes: u.maxPathLength,
    depth: u.maxDepth,
    match_timeout_ms: config.matchTimeoutMs,
    turn_timeout_ms: config.turnTimeoutMs,
    validation_timeout_ms: config.validationTimeoutMs,
    challenges_per_day: CHALLENGE_QUOTA,
  };
}

const leaderboardData = async (store) =>
    ({phase: await store.phase(), paused: await store.paused(), teams: await store.leaderboard()});

async function teamData(store, id) {
  const team = found(await store.team(id));
  if (team.is_admin) throw new HttpError(404, 'not found');
  // A team without a bot is not ranked.
  const row = (await store.leaderboard()).find((r) => r.id === team.id) || {
    rank: null,
    ...Object.fromEntries(['id', 'name', 'rating', 'rd', 'vol', 'games', 'wins', 'losses', 'draws', 'last_change'].map(
        (k) => [k, team[k]])),
    active_submission: null,
    active_since: null
  };
  return {
    team: row,
    history: await store.ratingHistory(team.id),
    matches: await store.matchList({team: team.id, limit: 20})
  };
}

// What plays the match again, byte for byte (./velim verify MATCH_URL):
// the engine, its turn limit, the map and the two submissions by their
// hashes and where to download them, the seed, and the whole replay's hash
// (the replay served to a viewer may have logs taken out).
const reproduction = (m) => ({
  engine: m.engine,
  turn_timeout_ms: m.turn_timeout_ms,
  seed: Number(m.seed),
  map: {id: m.map_id, name: m.map_name, hash: m.map_hash, url: `/api/v1/maps/${m.map_id}/file`},
  submissions: Object.fromEntries(['a', 'b'].map(
      (x) =>
          [x.toUpperCase(),
           {id: m[`sub_${x}`], hash: m[`sub_${x}_hash`], url: `/api/v1/submissions/${m[`sub_${x}`]}/archive`}])),
  replay_sha256: m.replay_sha256,
});

// The match process's own output holds both bots' output: for admins only.
function matchView(m, viewer) {
  const {
    log,
    result,
    replay,
    slurm_dir,
    slurm_job,
    engine,
    turn_timeout_ms,
    replay_sha256,
    map_hash,
    sub_a_hash,
    sub_b_hash,
    ...rest
  } = m;
  return {
    ...rest,
    replay_url: replay ? `/api/v1/matches/${m.id}/replay` : null,
    reproduce: reproduction(m),
    ...(viewer.admin ? {log, slurm_job} : {})
  };
}

function submissionView(s) {
  return {
    id: s.id,
    team_id: s.team_id,
    status: s.status,
    message: s.message,
    hash: s.hash,
    filename: s.filename,
    member: s.member_name || null,  // who uploaded it; null: the team's own sign-in
    active: !!s.active,
    disabled: !!s.disabled,
    created_at: s.created_at,
    validated_at: s.validated_at
  };
}

function finalsView(f) {
  return f ? {
    id: f.id,
    status: f.status,
    created_at: f.created_at,
    finished_at: f.finished_at,
    message: f.message,
    standings: f.standings ? JSON.parse(f.standings) : null
  } :
             null;
}

// A submission's files, in path order, without Python's byte-code caches.
function sourceFiles(dir) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), {withFileTypes: true})
             .sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (e.name === '__pycache__') continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory())
        walk(r);
      else if (e.isFile())
        out.push({path: r, text: fs.readFileSync(path.join(dir, r), 'utf8')});
    }
  };
  walk('');
  return out;
}

// The match list's query (GET /api/v1/matches and the /matches page's form) as the store's filters.
function listFilters(q) {
  const n = (v) => (v === undefined || v === '' ? undefined : Number(v) || undefined);
  const result = ['win', 'loss', 'draw', 'A', 'B'].includes(q.result) ? q.result : undefined;
  return {team: n(q.team), map: n(q.map), result, limit: n(q.limit) || 50, before: n(q.before)};
}

module.exports = {
  CHALLENGE_QUOTA,
  publishedLimits,
  leaderboardData,
  teamData,
  reproduction,
  matchView,
  submissionView,
  finalsView,
  sourceFiles,
  listFilters
};
