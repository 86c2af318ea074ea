'use strict';
// Replays as the other team and the public get them: the logs of the units they do not own are gone, and
// every other byte is the engine's.

const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {ARENA} = require('./support.js');

const protobuf = require(path.join(ARENA, 'node_modules', 'protobufjs'));

const {FIELDS, filterReplayLogs, ReplayFormatError} = require(path.join(ARENA, 'lib', 'replay_filter.js'));

const ROOT = process.env.VELIM_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const BUILD = process.env.VELIM_BUILD_DIR || path.join(ROOT, 'build');
// Python 3.13 as the build found it.
function buildPython() {
  try {
    const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
    return (cache.match(/^VELIM_PYTHON_EXECUTABLE:FILEPATH=(.*)$/m) || [])[1];
  } catch {
    return undefined;
  }
}
const PYTHON = process.env.VELIM_PYTHON || process.env.VELIM_PYTHON_EXECUTABLE || buildPython();
const schemaRoot =
    protobuf.parse(fs.readFileSync(path.join(ROOT, 'src', 'formats', 'velim.proto'), 'utf8'), {keepCase: true}).root;
const Replay = schemaRoot.lookupType('velim.schema.Replay');

test('every field number the filter reads is the schema\'s', () => {
  let checked = 0;
  for (const [message, names] of Object.entries(FIELDS)) {
    const type = schemaRoot.lookupType(`velim.schema.${message}`);
    for (const [name, number] of Object.entries(names)) {
      assert.ok(type.fields[name], `${message}.${name} is not a field of the schema`);
      assert.equal(number, type.fields[name].id, `${message}.${name}`);
      checked++;
    }
  }
  assert.ok(checked >= 14);
});

function decode(bytes) {
  return Replay.toObject(Replay.decode(bytes), {defaults: false, longs: Number, enums: String});
}

// The events of every round with each unit log reduced to its unit, and the team of every id.
function summary(bytes) {
  const replay = decode(bytes);
  const teamOf = new Map((replay.map.cores || []).map((c) => [c.id || 0, c.team || 'A']));
  for (const turn of replay.turns || []) {
    for (const e of turn.events || []) {
      if (e.entity_snapshot) teamOf.set(e.entity_snapshot.entity.id || 0, e.entity_snapshot.entity.team || 'A');
    }
  }
  return {replay, teamOf};
}

const S = (id, team) => ({entity_snapshot: {entity: {id, team, position: {x: 1, y: -2}, hp: 5, builder_bot: {}}}});
const LOG = (id, text) => ({unit_log: {id, text}});
const STATS = {
  round_stats: {teams: {team_a: {titanium: 10, store: [1, -1]}, team_b: {titanium: 7}}}
};

function synthetic(turns) {
  const message = Replay.fromObject({
    map: {
      width: 2,
      height: 1,
      rows: [{tiles: [0, 0]}],
      cores: [{id: 1, team: 0, position: {}}, {id: 2, team: 1, position: {}}]
    },
    turns: turns.map((events) => ({events})),
    winner: 1,
    resign_message: 'bye',
    win_condition: 'resigned',
  });
  return Buffer.from(Replay.encode(message).finish());
}

// Checks a filtered replay against the whole one: it decodes; its rounds hold the same events in the same order
// but for the logs, which are exactly those of `keepTeam`'s units.
function assertFiltered(whole, filtered, keepTeam) {
  const {replay, teamOf} = summary(whole);
  const after = decode(filtered);
  assert.deepEqual({...after, turns: undefined}, {...replay, turns: undefined});
  assert.equal(after.turns.length, replay.turns.length);
  let kept = 0;
  let removed = 0;
  replay.turns.forEach((turn, r) => {
    const expected = (turn.events || []).filter((e) => {
      if (!e.unit_log) return true;
      const mine = keepTeam !== null && teamOf.get(e.unit_log.id || 0) === keepTeam;
      mine ? kept++ : removed++;
      return mine;
    });
    assert.deepEqual(after.turns[r].events || [], expected, `round ${r}`);
  });
  return {kept, removed};
}

test('each team keeps its own units\' logs, the public none, and everything else is unchanged', () => {
  const whole = synthetic([
    [
      S(3, 1), S(4, 0), LOG(1, 'core A'), LOG(2, 'core B'), LOG(3, 'bot B secret plan'), LOG(4, 'bot A'),
      {indicator_line: {id: 3, from: {x: 0, y: 0}, to: {x: 1, y: 0}, red: 255}},
      {indicator_dot: {id: 4, position: {x: 1, y: 0}, green: 9}}, LOG(77, 'a unit of no known team'), STATS
    ],
    [{unit_moved: {id: 3, position: {x: -1, y: 0}}}, {hp_changed: {id: 4, delta: -3}}, STATS],
    [LOG(3, 'B again'), {entity_removed: {id: 3}}, STATS],
  ]);
  const counts = {};
  for (const team of ['A', 'B', null]) counts[team] = assertFiltered(whole, filterReplayLogs(whole, team), team);
  assert.deepEqual(counts, {A: {kept: 2, removed: 4}, B: {kept: 3, removed: 3}, null: {kept: 0, removed: 6}});

  // Debug drawings are kept unless asked for.
  const strict = decode(filterReplayLogs(whole, 'A', {indicators: true}));
  const drawings = strict.turns[0].events.filter((e) => e.indicator_line || e.indicator_dot);
  assert.deepEqual(drawings, [{indicator_dot: {id: 4, position: {x: 1}, green: 9}}]);

  // A round without removed logs keeps its bytes; a replay where nothing is removed is returned as it was.
  const filtered = filterReplayLogs(whole, 'A');
  const round = (bytes, r) => Buffer.from(Replay.encode({turns: [decode(bytes).turns[r]]}).finish());
  assert.deepEqual(round(filtered, 1), round(whole, 1));
  const quiet = synthetic([[S(3, 1), STATS], [LOG(1, 'only A speaks'), STATS]]);
  assert.ok(filterReplayLogs(quiet, 'A').equals(quiet));
  assert.ok(filterReplayLogs(new Uint8Array(quiet), 'B').equals(filterReplayLogs(quiet, 'B')));
});

test('bad input is refused, not passed on', () => {
  const whole = synthetic([[LOG(1, 'x'), STATS]]);
  assert.throws(() => filterReplayLogs(whole, 'C'), RangeError);
  assert.throws(() => filterReplayLogs(whole.subarray(0, whole.length - 3), null), ReplayFormatError);
  assert.throws(() => filterReplayLogs(Buffer.from([0x1a, 0x7f, 0x01]), 'A'), ReplayFormatError);
  assert.throws(() => filterReplayLogs(Buffer.from([0x0f]), 'A'), ReplayFormatError);
});

const engine = path.join(BUILD, 'engine');
test(
    'a replay the engine wrote, filtered for either team and the public',
    {skip: !fs.existsSync(engine) || !PYTHON ? 'the engine is not built' : false, timeout: 300000}, () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velim-filter-'));
      try {
        const replay = path.join(dir, 'match.replay26');
        const match = path.join(ROOT, 'tests', 'viewer', 'match');
        execFileSync(
            PYTHON,
            [
              path.join(ROOT, 'tools', 'velim_cli', 'main.py'), 'play', '--a', match, '--b', match, '--map',
              path.join(match, 'board.txt'), '--replay', replay, '--json'
            ],
            {
              env: {...process.env, VELIM_ROOT: ROOT, VELIM_BUILD_DIR: BUILD, VELIM_PYTHON_EXECUTABLE: PYTHON},
              stdio: ['ignore', 'ignore', 'pipe']
            });
        const whole = fs.readFileSync(replay);
        const a = assertFiltered(whole, filterReplayLogs(whole, 'A'), 'A');
        const b = assertFiltered(whole, filterReplayLogs(whole, 'B'), 'B');
        const none = assertFiltered(whole, filterReplayLogs(whole, null), null);
        assert.ok(a.kept > 10 && b.kept > 10, `logs kept: A ${a.kept}, B ${b.kept}`);
        assert.equal(a.kept + b.kept, none.removed, 'every log belongs to one of the teams');
      } finally {
        fs.rmSync(dir, {recursive: true, force: true});
      }
    });
