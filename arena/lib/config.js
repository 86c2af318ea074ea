// Where the engine and Python are, and what every arena job is given: the
// front door passes them in the environment (VELIM_ROOT, VELIM_BUILD_DIR,
// VELIM_PYTHON_EXECUTABLE).
'use strict';

const path = require('node:path');

const MATCH_TIMEOUT_MS = 600_000;

function jobConfig({matchTimeoutMs = MATCH_TIMEOUT_MS, workers = 1, env = process.env} = {}) {
  const root = env.VELIM_ROOT || path.resolve(__dirname, '..', '..');
  const build = env.VELIM_BUILD_DIR || path.join(root, 'build');
  const python = env.VELIM_PYTHON_EXECUTABLE || env.VELIM_PYTHON || 'python3.13';
  return {
    root,
    python,
    engineRoot: path.join(build, 'engine'),
    jobDefaults: {engine_root: path.join(build, 'engine'), timeout_ms: matchTimeoutMs, workers, sandbox: true},
  };
}

module.exports = {
  jobConfig,
  MATCH_TIMEOUT_MS
};
