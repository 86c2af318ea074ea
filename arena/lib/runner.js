// The arena's work loop: validations first, then matches, up to `workers`
// at once, with the queue kept full by matchmaking. Each piece of work is a
// Python process (tools/tournament/arena_job.py) that goes through the
// tournament's own match job and sandbox; it dies with this server.
// With the Slurm executor, matches go to Slurm through the tournament's
// job-array path instead (lib/slurm_executor.js).
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {nextPairing, bothSides, PLACEMENTS} = require('./matchmaking');
const {validationMessage} = require('./messages');
const {DatabaseUnavailable} = require('./db');
const {errorFields} = require('./log');
const {addMap} = require('./maps');
const {pythonJob} = require('./python_job');

const TICK_MS = 500;
const HEARTBEAT_MS = 2000;
// A server not seen for this long is gone (another machine's; one of this
// machine's is gone as soon as its process is).
const GONE_AFTER_MS = 20000;

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Runner {
  constructor({store, dataDir, config, workers, executor = null, log = () => {}, logger = null}) {
    this.store = store;
    this.dataDir = dataDir;
    this.config = config;
    this.workers = workers;
    this.executor = executor;  // null: local processes
    this.log = log;            // what happens, for the operator (standard output)
    this.logger = logger;      // failures, structured (lib/log.js)
    this.dbDown = false;
    this.busy = 0;
    this.children = new Set();
    this.stopped = false;
    this.listeners = new Set();
    this.rng = config.rng || Math.random;
    this.id = crypto.randomUUID();  // this server among the arena's servers
  }

  // Joins the arena's servers (several may run on one PostgreSQL database)
  // and takes over what servers that are gone had claimed: after a restart
  // (even by kill -9) its own earlier process's matches are played again;
  // matches still on Slurm are waited for by the Slurm executor.
  async start() {
    await this.store.registerServer(this.id, os.hostname(), process.pid);
    const got = await this.reclaim({adoptSlurm: !!this.executor});
    if (got.matches) this.log(`${got.matches} unfinished matches will be played again`);
    if (this.executor) {
      const adopted = await this.executor.adopt(this);
      if (adopted) this.log(`${adopted} matches still on Slurm: their tasks are waited for`);
    }
    this.timer = setInterval(() => this.tick().catch((e) => this.schedulerFailed(e)), TICK_MS);
    this.beat = setInterval(() => this.keepAlive().catch((e) => this.schedulerFailed(e)), HEARTBEAT_MS);
    await this.tick();
  }

  // What servers that are gone had claimed, queued again (and finals of
  // theirs that were running, played on here).
  async reclaim({adoptSlurm = false} = {}) {
    const gone = {
      deadBefore: new Date(Date.now() - GONE_AFTER_MS).toISOString(),
      isDead: (s) => s.host === os.hostname() && !processAlive(s.pid),
    };
    // A match that its server played to the end but did not record is
    // recorded from its result file (once: only for the attempt that claimed it).
    for (const m of await this.store.orphanedMatches(this.id, gone)) {
      let record = null;
      try {
        record = JSON.parse(fs.readFileSync(path.join(this.matchDir(m), `attempt${m.attempt}`, 'result.json'), 'utf8'));
      } catch { /* not played to the end: played again */
      }
      if (!record) continue;
      const replay = record.replay ? path.join('matches', String(m.id), record.replay) : null;
      if (await this.recordResult(m, record, replay))
        this.log(`match ${m.id}: its result, left unrecorded by a server that is gone, is recorded`);
    }
    const got = await this.store.reclaimOrphans(this.id, {...gone, adoptSlurm});
    for (const id of got.finals) {
      const finals = await this.store.latestFinals();
      if (!finals || finals.id !== id) continue;
      this.log('the finals go on where they stopped');
      this.playFinals(finals.id, finals.out_dir, {retryFailed: !!finals.retry_failed})
          .catch((e) => this.failure('finals', e));
    }
    return got;
  }

  // Says this server is alive; and every few beats takes over from servers that are gone.
  async keepAlive() {
    if (this.stopped) return;
    if (!(await this.store.heartbeat(this.id))) {
      // Taken for gone by another server (a long pause): join again; what
      // it took over from this one is played by it, and this one's results
      // of those attempts are stale.
      await this.store.registerServer(this.id, os.hostname(), process.pid);
    }
    this.beats = (this.beats || 0) + 1;
    if (this.beats % 3 === 0) {
      const got = await this.reclaim();
      if (got.matches || got.validations)
        this.log(
            `${got.matches} matches and ${got.validations} validations of servers that are gone will be played again`);
    }
  }

  failure(what, err) {
    if (this.logger)
      this.logger.error(what, errorFields(err));
    else
      this.log(`${what}: ${(err && err.stack) || err}`);
  }

  // The scheduler tries again every tick; a database that is away is logged
  // once, and once more when it is back.
  schedulerFailed(err) {
    if (err instanceof DatabaseUnavailable) {
      if (!this.dbDown) this.failure('scheduler: the database is unavailable; no work starts until it is back', err);
      this.dbDown = true;
      return;
    }
    this.failure('scheduler', err);
  }

  // What must be recorded (a result, a validation) waits for the database:
  // tried again with growing pauses while it is away, never dropped.
  async persist(what, fn) {
    for (let wait = 1000;; wait = Math.min(30000, wait * 2)) {
      try {
        return await fn();
      } catch (err) {
        if (!(err instanceof DatabaseUnavailable) || this.stopped) throw err;
        this.failure(`${what}: the database is unavailable; trying again in ${wait / 1000} s`, err);
        await sleep(wait);
      }
    }
  }

  // Tells listeners (the live leaderboard) that something was recorded.
  changed(what) {
    for (const fn of this.listeners) fn(what);
  }

  async tick() {
    if (this.stopped || this.ticking) return;
    this.ticking = true;
    try {
      await this.fill();
      while (!this.stopped && this.busy < this.workers) {
        const sub = await this.store.claimValidation(this.id);
        if (sub) {
          this._run(() => this.validate(sub));
          continue;
        }
        if (this.executor || (await this.store.paused()) || this.finalsRunning) break;
        const match = await this.store.claimMatch(this.id);
        if (!match) break;
        this._run(() => this.play(match));
      }
      if (this.executor && !this.stopped && !(await this.store.paused())) await this.executor.tick(this);
      if (this.dbDown) {
        this.dbDown = false;
        if (this.logger) this.logger.info('scheduler: the database is back');
      }
    } finally {
      this.ticking = false;
    }
  }

  _run(fn) {
    this.busy++;
    fn().catch((e) => this.failure('worker', e)).finally(() => {
      this.busy--;
      if (!this.stopped) setImmediate(() => this.tick().catch(() => {}));
    });
  }

  // Keeps about two matches per worker waiting, while the ladder is open.
  async fill() {
    if ((await this.store.phase()) !== 'open' || (await this.store.paused())) return;
    const counts = await this.store.queueCounts();
    let waiting = counts.queued || 0;
    const target = Math.max(2, this.workers * 2);
    if (waiting >= target) return;
    const maps = await this.store.maps();
    if (!maps.length) return;
    const entrants = await this.store.entrants();
    while (waiting < target) {
      const pair = nextPairing(entrants, this.rng);
      if (!pair) return;
      const map = maps[Math.floor(this.rng() * maps.length)];
      const seed = crypto.randomInt(1, 2 ** 31);
      const kind = pair.placement ? 'placement' : 'ranked';
      const list = bothSides(kind, pair.a, pair.b, map.id, seed);
      if (pair.placement) list[0].placement_of = pair.a.sub_id;
      await this.store.addMatches(list);
      waiting += 2;
      pair.a.load += 2;
      pair.b.load += 2;
      if (pair.placement) pair.a.placement_left -= 1;
    }
  }

  async validate(sub) {
    const maps = await this.store.maps();
    const mapPath = maps.length ? maps[0].path : path.join(this.config.root, 'maps', 'default.map26');
    const work = path.join(this.dataDir, 'validation', String(sub.id));
    let answer;
    try {
      fs.mkdirSync(work, {recursive: true});
    } catch (err) {
      // A full disk (or a folder that cannot be made) ends the validation
      // here, with its reason, rather than leaving it running.
      this.failure(`submission ${sub.id}: its validation cannot start`, err);
      answer = {error: err.message};
    }
    if (!answer)
      answer = await pythonJob(
          this.config, {
            mode: 'validate',
            bot: path.join(sub.path, 'main.py'),
            opponent: path.join(this.config.root, 'bots', 'idle', 'main.py'),
            map: mapPath,
            out_dir: work,
            seed: 1,
            timeout_ms: this.config.validationTimeoutMs,
          },
          (c) => this._track(c));
    if (this.stopped) return;  // cut short: validated again after the restart
    const valid = answer.valid === true;
    const message = validationMessage(answer, this.config);
    if (answer.error) this.failure(`submission ${sub.id}: its validation did not run`, new Error(answer.error));
    await this.persist(
        `submission ${sub.id}: its validation`, () => this.store.finishValidation(sub.id, valid, message, PLACEMENTS));
    this.log(
        `submission ${sub.id} of team ${sub.team_id}: ${valid ? 'valid' : 'invalid'}${message ? ` (${message})` : ''}`);
    fs.rmSync(work, {recursive: true, force: true});
    this.changed('submission');
  }

  // The tournament job of one match attempt, relative paths from the data folder.
  async jobOf(match) {
    const [subA, subB, map] = await Promise.all(
        [this.store.submission(match.sub_a), this.store.submission(match.sub_b), this.store.map(match.map_id)]);
    return {
      bot_a: `sub${subA.id}`,
      bot_a_path: path.join(subA.path, 'main.py'),
      bot_b: `sub${subB.id}`,
      bot_b_path: path.join(subB.path, 'main.py'),
      map: map.name,
      map_path: map.path,
      seed: Number(match.seed),
      folder: `attempt${match.attempt}`,
      key: `match${match.id}.${match.attempt}`,
    };
  }

  matchDir(match) {
    return path.join(this.dataDir, 'matches', String(match.id));
  }

  async play(match) {
    const job = await this.jobOf(match);
    const answer =
        await pythonJob(this.config, {mode: 'match', out_dir: this.matchDir(match), job}, (c) => this._track(c));
    if (this.stopped) return;  // killed with the server: played again after the restart
    await this.record(match, job, answer);
  }

  async record(match, job, answer) {
    const record = answer.error ? {status: 'crashed', error: answer.error, stderr_tail: answer.stderr_tail} : answer;
    const replay = record.replay ? path.join('matches', String(match.id), record.replay) : null;
    if (answer.error) this.failure(`match ${match.id}: its job gave no result`, new Error(answer.error));
    return this.recordResult(match, record, replay);
  }

  // Records one attempt's result (replay: relative to the data folder) with
  // what reproduces the match, for anyone to check it (./velim verify).
  async recordResult(match, record, replay) {
    let replaySha256 = null;
    if (replay) {
      try {
        replaySha256 =
            crypto.createHash('sha256').update(fs.readFileSync(path.join(this.dataDir, replay))).digest('hex');
      } catch (err) {
        this.failure(`match ${match.id}: its replay cannot be read`, err);
      }
    }
    const how = {engine: this.config.engineVersion, turnTimeoutMs: this.config.turnTimeoutMs, replaySha256};
    const fresh = await this.persist(
        `match ${match.id}: its result`, () => this.store.recordMatch(match.id, match.attempt, record, replay, how));
    if (fresh) this.changed('match');
    return fresh;
  }

  async addMap(name, bytes) {
    return addMap(this.store, this.config, this.dataDir, name, bytes);
  }

  // The finals: a round robin over the active bots through the tournament's
  // own plan, pool and store, many games per pairing (every map, several
  // seeds), using every worker; its standings are kept beside the ladder's.
  async startFinals({seeds = [1, 2, 3]} = {}) {
    if (this.finalsRunning) return null;
    const entrants = await this.store.entrants();
    const maps = await this.store.maps();
    if (entrants.length < 2 || !maps.length) return null;
    const outDir = path.join(this.dataDir, 'finals', new Date().toISOString().replace(/[:.]/g, '-'));
    // The tournament names bots by their folder: one folder per team, linked to its submission.
    const bots = path.join(outDir, 'bots');
    fs.mkdirSync(bots, {recursive: true});
    const teamOf = {};
    for (const e of entrants) {
      const team = await this.store.team(e.team_id);
      const name = `team${team.id}`;
      fs.symlinkSync(e.sub_path, path.join(bots, name));
      teamOf[name] = team.name;
    }
    const request = {
      mode: 'finals',
      out_dir: outDir,
      seeds,
      bots: Object.keys(teamOf).map((n) => path.join(bots, n)),
      maps: maps.map((m) => m.path),
    };
    fs.writeFileSync(path.join(outDir, 'finals.json'), JSON.stringify({request, teamOf}));
    return this.playFinals(await this.store.addFinals(outDir, this.id), outDir);
  }

  // Plays the failed matches of the latest finished finals again (those the
  // tournament recorded as not counted, and any it never recorded); the
  // others stay as they are. Null when there are none to rerun or finals run.
  async rerunFinals() {
    if (this.finalsRunning) return null;
    const finals = await this.store.latestFinals();
    if (!finals || !(await this.store.rerunFinals(finals.id, this.id))) return null;
    this.log(`finals ${finals.id}: their failed matches are played again`);
    this.playFinals(finals.id, finals.out_dir, {retryFailed: true}).catch((e) => this.failure('finals', e));
    return finals.id;
  }

  // Plays (or, after a restart, goes on playing) the finals kept in outDir:
  // the tournament's store there skips the matches it has recorded.
  async playFinals(id, outDir, {retryFailed = false} = {}) {
    if (this.finalsRunning) return null;
    this.finalsRunning = true;
    try {
      const {request, teamOf} = JSON.parse(fs.readFileSync(path.join(outDir, 'finals.json'), 'utf8'));
      const answer = await pythonJob(
          this.config, {...request, workers: this.workers, retry_failed: retryFailed}, (c) => this._track(c));
      if (this.stopped) return id;
      if (answer.error)
        await this.store.finishFinals(id, null, answer.error);
      else
        await this.store.finishFinals(id, {...answer.standings, team_names: teamOf});
      this.changed('finals');
    } finally {
      this.finalsRunning = false;
    }
    return id;
  }

  _track(child) {
    this.children.add(child);
    child.on('close', () => this.children.delete(child));
  }

  // Stops claiming work and ends every job process (and its match).
  async stop() {
    this.stopped = true;
    clearInterval(this.timer);
    clearInterval(this.beat);
    const gone = [...this.children].map((c) => new Promise((resolve) => {
                                          c.on('close', resolve);
                                          try {
                                            process.kill(-c.pid, 'SIGKILL');
                                          } catch {
                                            resolve();
                                          }
                                        }));
    await Promise.all(gone);
    if (this.executor) await this.executor.stop();
    // What this server had claimed goes back to the others at once.
    await this.store.leaveServer(this.id).catch((e) => this.failure('leaving the arena\'s servers', e));
  }
}

module.exports = {Runner};
