// Matches on Slurm: queued matches are claimed in batches and submitted as
// job arrays through the tournament's own Slurm path (one plan per batch);
// each task writes its result next to its replay in the arena's match
// folder, and the result is recorded from there by the attempt that
// claimed it. The data folder must be on a folder shared with the nodes, at
// the same path.
//
// Each match keeps its batch folder (recorded before the batch is
// submitted) and its task ("ARRAY_TASK", recorded once Slurm accepted the
// array; the batch's tasks.json has it too, for a stop in between). Slurm
// tasks outlive the server: a restart adopts the tasks of the matches still
// running and waits for their results instead of submitting them again. A
// task that left the queue without a result is submitted again as a new
// attempt, up to MAX_TRIES tasks in all, and then the match fails with the
// reason; a late result of an older attempt changes nothing.
'use strict';

const {execFile} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {pythonJob} = require('./python_job');

const LOST_AFTER_MS = 15000;  // the task left the queue this long ago and the result is still missing
const MAX_TRIES = 3;          // tasks lost without a result before the match fails
const TASKS_FILE = 'tasks.json';

class SlurmExecutor {
  constructor(
      {dataDir, config, capacity = null, env = process.env, lostAfterMs = LOST_AFTER_MS, maxTries = MAX_TRIES}) {
    this.dataDir = dataDir;
    this.config = config;
    this.capacity = capacity;
    this.env = env;
    this.lostAfterMs = lostAfterMs;
    this.maxTries = maxTries;
    this.inFlight = new Map();  // match id -> { match, dir (its result folder), task, goneSince }
    this.batch = 0;
  }

  // At start: the matches left running on Slurm by the last server. Those
  // whose task is known are waited for; one whose batch never reached Slurm
  // is queued again. Answers how many are waited for.
  async adopt(runner) {
    const tasksOf = new Map();
    const tasksIn = (dir) => {
      if (!tasksOf.has(dir)) {
        try {
          tasksOf.set(dir, JSON.parse(fs.readFileSync(path.join(dir, TASKS_FILE), 'utf8')));
        } catch {
          tasksOf.set(dir, {});
        }
      }
      return tasksOf.get(dir);
    };
    let adopted = 0;
    for (const m of await runner.store.slurmRunning(runner.id)) {
      const task = m.slurm_job || tasksIn(m.slurm_dir)[`match${m.id}.${m.attempt}`];
      if (!task) {
        await runner.store.requeueAttempt(m.id, m.attempt);
        continue;
      }
      if (!m.slurm_job) await runner.store.setSlurmTask(m.id, m.attempt, task);
      this.inFlight.set(m.id, {match: m, dir: this.resultDir(runner, m), task, goneSince: null});
      adopted++;
    }
    return adopted;
  }

  resultDir(runner, match) {
    return path.join(runner.matchDir(match), `attempt${match.attempt}`);
  }

  async tick(runner) {
    await this.collect(runner);
    const capacity = this.capacity || runner.workers * 2;
    const claimed = [];
    while (this.inFlight.size + claimed.length < capacity) {
      const m = await runner.store.claimMatch(runner.id);
      if (!m) break;
      claimed.push(m);
    }
    if (!claimed.length) return;
    const out = path.join(this.dataDir, 'slurm', `batch-${Date.now()}-${process.pid}-${++this.batch}`);
    fs.mkdirSync(out, {recursive: true});
    const jobs = [];
    for (const m of claimed) {
      const job = await runner.jobOf(m);
      job.folder = path.relative(out, this.resultDir(runner, m));
      await runner.store.setSlurmBatch(m.id, m.attempt, out);
      jobs.push({match: m, job});
    }
    const answer = await pythonJob(this.config, {mode: 'slurm_submit', out_dir: out, jobs: jobs.map((j) => j.job)});
    const tasks = answer.tasks || {};
    for (const {match, job} of jobs) {
      const task = tasks[job.key];
      if (task) {
        await runner.store.setSlurmTask(match.id, match.attempt, task);
        this.inFlight.set(match.id, {match, dir: this.resultDir(runner, match), task, goneSince: null});
      } else {
        await runner.record(match, job, {error: `Slurm refused the batch: ${answer.error || 'no task for the match'}`});
      }
    }
  }

  // Records every in-flight match whose result file is there; deals with
  // the tasks that left the queue without one.
  async collect(runner) {
    if (!this.inFlight.size) return;
    const arrays = [...new Set([...this.inFlight.values()].map((f) => f.task.split('_')[0]))];
    const queued = await this.queuedTasks(arrays);
    for (const [id, f] of this.inFlight) {
      let record = null;
      try {
        record = JSON.parse(fs.readFileSync(path.join(f.dir, 'result.json'), 'utf8'));
      } catch { /* not yet */
      }
      if (record) {
        this.inFlight.delete(id);
        const replay = record.replay ? path.relative(this.dataDir, path.join(f.dir, 'replay.replay26')) : null;
        await runner.recordResult(f.match, record, replay);
        continue;
      }
      if (!queued) continue;  // squeue cannot say: nothing is taken for lost
      if (queued.has(f.task)) {
        f.goneSince = null;
        continue;
      }
      f.goneSince = f.goneSince || Date.now();
      if (Date.now() - f.goneSince > this.lostAfterMs) {
        this.inFlight.delete(id);
        const outcome = await runner.store.slurmTaskLost(f.match.id, f.match.attempt, this.maxTries);
        if (outcome === 'failed') runner.changed('match');
      }
    }
  }

  // The tasks ("ARRAY_TASK") of the given arrays still pending or running,
  // or null when squeue cannot say.
  queuedTasks(arrays) {
    return new Promise((resolve) => {
      execFile(
          'squeue', ['-h', '-r', '-o', '%i', '-j', arrays.join(',')], {env: this.env, timeout: 30000},
          (err, stdout, stderr) => {
            // Every array is gone from Slurm's memory: squeue calls the ids invalid.
            if (err && !/Invalid job id/.test(String(stderr))) return resolve(null);
            resolve(new Set(String(stdout).split('\n').map((s) => s.trim()).filter(Boolean)));
          });
    });
  }

  // Tasks keep running while the server is stopped: the next start adopts them.
  async stop() {}
}

module.exports = {
  SlurmExecutor,
  LOST_AFTER_MS,
  MAX_TRIES
};
