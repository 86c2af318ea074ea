// Where the engine and Python are, and what every arena job is given: the
// front door passes them in the environment (VELIM_ROOT, VELIM_BUILD_DIR,
// VELIM_PYTHON_EXECUTABLE). The match limits are published on the rules
// page and by GET /api/v1/limits, so teams and ./velim submit know them.
'use strict';

const path = require('node:path');

const MATCH_TIMEOUT_MS = 600_000;  // the wall clock of one match
const TURN_TIMEOUT_MS = 200;       // one unit's turn (the engine allows about 10% more)
// A validation answers within a minute whatever the bot does: its trial
// match has this wall clock, and a turn stuck past the engine's hard
// deadline (50 turn limits, at least a second) ends it sooner.
const VALIDATION_TIMEOUT_MS = 50_000;

function positiveMs(value, what) {
  if (value === undefined || value === null) return undefined;
  const n = Number(value);
  if (!Number.isInteger(n) || n < 1) throw new Error(`${what} must be a positive whole number of milliseconds`);
  return n;
}

// The engine's version: the commit of this checkout, "+modified" when the
// engine's sources or the match machinery differ from it; what a match
// record names, so that ./velim verify plays it with the same engine.
function engineVersion(root) {
  const {spawnSync} = require('node:child_process');
  const git = (...args) => spawnSync('git', ['-C', root, ...args], {encoding: 'utf8', timeout: 10000});
  const head = git('rev-parse', 'HEAD');
  if (head.status !== 0) return 'unknown';
  const changed = git('status', '--porcelain', '--', 'src', 'engine', 'cmake', 'CMakeLists.txt', 'tools/tournament');
  return head.stdout.trim() + (changed.status === 0 && changed.stdout.trim() ? '+modified' : '');
}

function jobConfig(
    {matchTimeoutMs = MATCH_TIMEOUT_MS, turnTimeoutMs = TURN_TIMEOUT_MS, workers = 1, env = process.env} = {}) {
  const root = env.VELIM_ROOT || path.resolve(__dirname, '..', '..');
  const build = env.VELIM_BUILD_DIR || path.join(root, 'build');
  const python = env.VELIM_PYTHON_EXECUTABLE || env.VELIM_PYTHON || 'python3.13';
  return {
    root,
    python,
    engineRoot: path.join(build, 'engine'),
    matchTimeoutMs,
    turnTimeoutMs,
    get engineVersion() {
      if (this._engine === undefined) this._engine = engineVersion(root);
      return this._engine;
    },
    validationTimeoutMs: Math.min(VALIDATION_TIMEOUT_MS, matchTimeoutMs),
    jobDefaults: {
      engine_root: path.join(build, 'engine'),
      timeout_ms: matchTimeoutMs,
      turn_timeout_ms: turnTimeoutMs,
      workers,
      sandbox: true
    },
  };
}

module.exports = {
  jobConfig,
  engineVersion,
  positiveMs,
  MATCH_TIMEOUT_MS,
  TURN_TIMEOUT_MS,
  VALIDATION_TIMEOUT_MS
};
