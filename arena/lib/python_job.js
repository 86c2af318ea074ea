// One request to the arena's Python side (tools/tournament/arena_job.py): a
// validation, a match, a map check or a Slurm submission, each in its own
// process that answers one JSON line.
'use strict';

const {spawn} = require('node:child_process');
const path = require('node:path');

// Runs one request through arena_job.py; resolves with its answer object.
function pythonJob(config, request, onChild) {
  return new Promise((resolve) => {
    const child = spawn(config.python, [path.join(config.root, 'tools', 'tournament', 'arena_job.py')], {
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true,
      env: {
        ...process.env,
        VELIM_ROOT: config.root,
        VELIM_PYTHON_EXECUTABLE: config.python,
        PYTHONDONTWRITEBYTECODE: '1'
      },
    });
    if (onChild) onChild(child);
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => {
      err.push(d);
      if (err.length > 64) err.splice(0, err.length - 64);
    });
    child.on('error', (e) => resolve({error: `cannot start ${config.python}: ${e.message}`}));
    child.on('close', (code, signal) => {
      const lines = Buffer.concat(out).toString('utf8').trim().split('\n');
      try {
        resolve(JSON.parse(lines[lines.length - 1]));
      } catch {
        const tail = Buffer.concat(err).toString('utf8').slice(-4000);
        resolve({error: `arena job ended (${signal || `exit ${code}`}) without an answer`, stderr_tail: tail});
      }
    });
    child.stdin.end(JSON.stringify({...config.jobDefaults, ...request}) + '\n');
  });
}

module.exports = {pythonJob};
