// Matches on Slurm: queued matches are claimed in batches and submitted as
// job arrays through the tournament's own Slurm path (one plan per batch);
// each task writes its result next to its replay in the arena's match
// folder, and the result is recorded from there by the attempt that
// claimed it. A restart plays unrecorded matches again as new attempts, so
// a late task of an old attempt changes nothing. The data folder must be
// on a folder shared with the nodes, at the same path.
'use strict';

const {execFile} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {pythonJob} = require('./runner');

const LOST_AFTER_MS = 15000;  // the array left the queue this long ago and the result is still missing

class SlurmExecutor {
  constructor({dataDir, config, capacity = null, env = process.env}) {
    this.dataDir = dataDir;
    this.config = config;
    this.capacity = capacity;
    this.env = env;
    this.inFlight = new Map();  // match id -> { match, job, ids, goneSince }
    this.batch = 0;
  }

  async tick(runner) {
    await this.collect(runner);
    const capacity = this.capacity || runner.workers * 2;
    const claimed = [];
    while (this.inFlight.size + claimed.length < capacity) {
      const m = await runner.store.claimMatch();
      if (!m) break;
      claimed.push(m);
    }
    if (!claimed.length) return;
    const out = path.join(this.dataDir, 'slurm', `batch-${Date.now()}-${++this.batch}`);
    fs.mkdirSync(out, {recursive: true});
    const jobs = [];
    for (const m of claimed) {
      const job = await runner.jobOf(m);
      job.folder = path.relative(out, path.join(runner.matchDir(m), job.folder));
      jobs.push({match: m, job});
    }
    const answer = await pythonJob(this.config, {mode: 'slurm_submit', out_dir: out, jobs: jobs.map((j) => j.job)});
    for (const {match, job} of jobs) {
      if (answer.error)
        await runner.record(match, job, {error: `Slurm refused the batch: ${answer.error}`});
      else
        this.inFlight.set(match.id, {match, job, out, ids: answer.ids, goneSince: null});
    }
  }

  // Records every in-flight match whose result file is there.
  async collect(runner) {
    if (!this.inFlight.size) return;
    const queued = await this.queuedIds([...new Set([...this.inFlight.values()].flatMap((f) => f.ids))]);
    for (const [id, f] of this.inFlight) {
      const dir = path.join(f.out, f.job.folder);
      let record = null;
      try {
        record = JSON.parse(fs.readFileSync(path.join(dir, 'result.json'), 'utf8'));
      } catch { /* not yet */
      }
      if (record) {
        this.inFlight.delete(id);
        const replay = record.replay ? path.relative(this.dataDir, path.join(dir, 'replay.replay26')) : null;
        await runner.store.recordMatch(f.match.id, f.match.attempt, record, replay);
        runner.changed('match');
        continue;
      }
      if (queued && !f.ids.some((x) => queued.has(x))) {
        f.goneSince = f.goneSince || Date.now();
        if (Date.now() - f.goneSince > LOST_AFTER_MS) {
          this.inFlight.delete(id);
          await runner.record(f.match, f.job, {error: 'the Slurm task ended without a result'});
        }
      }
    }
  }

  // The array ids still pending or running, or null when squeue cannot say.
  queuedIds(ids) {
    return new Promise((resolve) => {
      execFile(
          'squeue', ['-h', '-o', '%F', '-j', ids.join(',')], {env: this.env, timeout: 30000}, (err, stdout, stderr) => {
            if (err && !/Invalid job id/.test(String(stderr))) return resolve(null);
            resolve(new Set(String(stdout).split('\n').map((s) => s.trim()).filter(Boolean)));
          });
    });
  }

  async stop() {}
}

module.exports = {SlurmExecutor};
