// State reconstruction from replays written in text format and encoded with
// protoc against the project's schema.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const {PROTO, schema, encodeText, txt, modelOf} = require('./support.js');
const {loadSchema} = require('../../viewer/js/replay_schema.js');

const STORE_B = [7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4294967295];

// A small scripted match on a 6x5 board: wall at (3,1), ore at (2,2); core A
// (id 1) at (0,0), core B (id 2) at (4,3). Builder 3 (A) builds harvester 5
// on the ore and conveyor 7 into its core; gunner 6 (B) shoots the harvester
// down; builder 4 (B) walks up and hits it too; B resigns in round 7.
function scriptedMatch() {
  const rows = [
    [0, 0, 0, 0, 0, 0],
    [0, 0, 0, 1, 0, 0],
    [0, 0, 2, 0, 0, 0],
    [0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0],
  ];
  const S = (a, b, ammoB = 0, collectedA = 0) =>
      txt.stats({titanium: a, collected: collectedA}, {titanium: b, ammo: ammoB, store: STORE_B});
  const turns = [
    [
      // round 0: both cores spawn a builder bot
      txt.snapshot('BUILDER_BOT', {id: 3, team: 0, x: 2, y: 0, hp: 40, max_hp: 40, first: 0, second: 0}),
      txt.acs(1, 1),
      txt.log(1, 'spawned 3\n'),
      txt.snapshot('BUILDER_BOT', {id: 4, team: 1, x: 3, y: 3, hp: 40, max_hp: 40, first: 0, second: 0}),
      txt.acs(2, 1),
      txt.log(2, ''),
      S(470, 470),
    ],
    [
      // round 1: builder 3 steps south and builds the harvester; builder 4 builds a gunner facing west
      txt.log(1, ''),
      txt.log(2, ''),
      txt.moved(3, 2, 1),
      txt.mcs(3, 1),
      txt.acs(3, 1),
      txt.built(3, 2, 2),
      txt.snapshot('HARVESTER', {id: 5, x: 2, y: 2, hp: 30, max_hp: 30, first: 0, second: 1}),
      txt.log(3, 'at 2,1'),
      txt.acs(4, 1),
      txt.built(4, 3, 2),
      txt.snapshot('GUNNER', {id: 6, team: 1, x: 3, y: 2, hp: 25, max_hp: 25, first: 7}),
      txt.log(4, ''),
      S(446, 446),
    ],
    [
      // round 2: a conveyor north into core A; B buys ammo; the gunner fires; the harvester emits
      txt.acs(3, 1),
      txt.built(3, 1, 2),
      txt.snapshot('CONVEYOR', {id: 7, x: 1, y: 2, hp: 20, max_hp: 20, first: 1, second: 0}),
      txt.line(3, [2, 1], [1, 2], [255, 0, 0]),
      txt.log(3, 'conveyor built\n'),
      txt.ammo(1, 10),
      txt.dot(4, [3, 3], [0, 255, 0]),
      txt.hp(5, -7),
      txt.turret(3, 2, 2, 2),
      txt.acs(6, 1),
      txt.transfers([[2, 2, 1, 2, 8]]),
      S(443, 436, 6),
    ],
    [
      // round 3: builder 3 heals the harvester, the gunner fires, the unit reaches the core
      txt.hp(5, 4),
      txt.healed(3, 2, 2),
      txt.acs(3, 1),
      txt.hp(5, -7),
      txt.turret(3, 2, 2, 2),
      txt.acs(6, 1),
      txt.transfers([[1, 2, 1, 1, 8]]),
      S(462, 446, 2, 10),
    ],
    [
      // round 4: builder 4 steps next to the harvester and attacks it
      txt.ammo(1, 8),
      txt.hp(5, -7),
      txt.turret(3, 2, 2, 2),
      txt.acs(6, 1),
      txt.moved(4, 2, 3),
      txt.mcs(4, 1),
      txt.hp(5, -2),
      txt.fired(4, 2, 2),
      txt.acs(4, 1),
      S(462, 434, 6, 10),
    ],
    [
      // round 5
      txt.hp(5, -7),
      txt.turret(3, 2, 2, 2),
      txt.acs(6, 1),
      txt.hp(5, -2),
      txt.fired(4, 2, 2),
      txt.acs(4, 1),
      S(462, 432, 2, 10),
    ],
    [
      // round 6: the gunner's shot destroys the harvester (its TurretFired follows the removal)
      txt.ammo(1, 2),
      txt.hp(5, -7),
      txt.removed(5),
      txt.turret(3, 2, 2, 2),
      txt.acs(6, 1),
      txt.log(3, 'slow turn', true),
      S(462, 430, 0, 10),
    ],
    [
      // round 7: builder 3 is launched two tiles east (there is no launcher: the event alone counts); B resigns, which
      // removes its core
      txt.moved(3, 4, 1),
      txt.removed(2),
      txt.log(2, 'bye'),
      S(472, 440, 0, 10),
    ],
  ];
  const text = [
    txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 3}]),
    ...turns.map(txt.turn),
    'winner: A resign_message: "gg" win_condition: "resigned"',
  ].join('\n');
  return encodeText(text);
}

const MATCH = scriptedMatch();

function entities(state) {
  return [...state.entities.values()].sort((a, b) => a.id - b.id);
}

test('the board, the cores and the outcome come from the file', () => {
  const m = modelOf(MATCH);
  assert.equal(m.width, 6);
  assert.equal(m.height, 5);
  assert.equal(m.round_count, 8);
  assert.equal(m.environment(3, 1), 'WALL');
  assert.equal(m.environment(2, 2), 'ORE_TITANIUM');
  assert.equal(m.environment(0, 4), 'EMPTY');
  assert.equal(m.environment(6, 0), null);
  const start = m.stateAt(-1);
  assert.deepEqual(
      entities(start).map((e) => [e.id, e.kind, e.team, e.x, e.y, e.hp]),
      [[1, 'CORE', 0, 0, 0, 500], [2, 'CORE', 1, 4, 3, 500]]);
  // every tile of a core's 2x2 footprint names it
  for (const [x, y] of [[4, 3], [5, 3], [4, 4], [5, 4]]) assert.equal(start.buildingOn(x, y).id, 2);
  assert.equal(start.buildingOn(3, 3), null);
  assert.deepEqual(m.outcome(), {winner: 'A', win_condition: 'resigned', resign_message: 'gg', rounds: 8});
});

test('entities at chosen rounds are what the match did', () => {
  const m = modelOf(MATCH);
  const at = (r, id) => m.stateAt(r).entities.get(id);

  // Spawned bots; the spawning cores' cooldown of 1 is lowered by the round end.
  assert.deepEqual([at(0, 3).x, at(0, 3).y, at(0, 3).hp, at(0, 3).team], [2, 0, 40, 0]);
  assert.equal(at(0, 1).action_cooldown, 0);

  // Round 1: moved and built; the gunner's facing is WEST (file 7, game code 6).
  assert.deepEqual([at(1, 3).x, at(1, 3).y, at(1, 3).move_cooldown, at(1, 3).action_cooldown], [2, 1, 0, 0]);
  assert.deepEqual([at(1, 5).kind, at(1, 5).timer, at(1, 5).hp], ['HARVESTER', 0, 30]);
  assert.deepEqual([at(1, 6).kind, at(1, 6).team, at(1, 6).direction], ['GUNNER', 1, 6]);

  // Round 2: the conveyor (facing NORTH = 0) holds the emitted unit 8; the
  // harvester, shot for 7, has reloaded to 4 and ticked down to 3.
  assert.deepEqual([at(2, 7).kind, at(2, 7).direction, at(2, 7).held], ['CONVEYOR', 0, 8]);
  assert.deepEqual([at(2, 5).hp, at(2, 5).timer], [23, 3]);

  // Round 3: healed +4, shot -7; the unit went into the core.
  assert.deepEqual([at(3, 5).hp, at(3, 5).timer, at(3, 7).held], [20, 2, null]);

  // Rounds 4 and 5: the gunner kept firing; builder 4 walked to (2,3) and hit it twice.
  assert.deepEqual([at(4, 4).x, at(4, 4).y, at(4, 5).hp, at(5, 5).hp], [2, 3, 11, 2]);

  // Round 6: destroyed; its tile is free again.
  const s6 = m.stateAt(6);
  assert.equal(s6.entities.has(5), false);
  assert.equal(s6.buildingOn(2, 2), null);
  assert.equal(s6.buildingOn(1, 2).id, 7);

  // Round 7: builder 3 landed at (4,1); B's core is gone with all four
  // tiles; its bot and gunner remain.
  const s7 = m.stateAt(7);
  assert.deepEqual([s7.entities.get(3).x, s7.entities.get(3).y], [4, 1]);
  assert.deepEqual(entities(s7).map((e) => e.id), [1, 3, 4, 6, 7]);
  assert.equal(s7.buildingOn(5, 4), null);
});

test('statistics per round: RoundStats plus unit and building counts of the board', () => {
  const m = modelOf(MATCH);
  assert.deepEqual(m.teamStats(0, 3), {
    titanium: 462,
    titanium_collected: 10,
    ammo: 0,
    units: 1,
    buildings: 3,
    core_hp: 500,
    store: new Array(16).fill(0)
  });
  assert.deepEqual(
      m.teamStats(1, 2),
      {titanium: 436, titanium_collected: 0, ammo: 6, units: 2, buildings: 1, core_hp: 500, store: STORE_B});
  // whole-match series for the plots
  assert.deepEqual(Array.from(m.stats[0].buildings), [1, 2, 3, 3, 3, 3, 2, 2]);
  assert.deepEqual(Array.from(m.stats[1].units), [1, 2, 2, 2, 2, 2, 2, 2]);
  assert.deepEqual(Array.from(m.stats[1].buildings), [1, 1, 1, 1, 1, 1, 1, 0]);
  assert.deepEqual(Array.from(m.stats[1].ammo), [0, 0, 6, 2, 6, 2, 0, 0]);
  // the resigned core is gone in the last round
  assert.deepEqual(Array.from(m.stats[1].core_hp), [500, 500, 500, 500, 500, 500, 500, 0]);
  assert.deepEqual(m.anomalies, []);
});

test('marks and logs of a round, with the acting unit where it stood', () => {
  const m = modelOf(MATCH);
  const pick = (r, type) => m.marks[r].filter((k) => k.type === type);
  assert.deepEqual(pick(2, 'shot').map((k) => [k.x, k.y, k.x2, k.y2, k.team, k.kind]), [[3, 2, 2, 2, 1, 'GUNNER']]);
  assert.deepEqual(
      pick(2, 'transfer').map((k) => [k.x, k.y, k.x2, k.y2, k.resource, k.into_core]), [[2, 2, 1, 2, 8, false]]);
  assert.deepEqual(pick(3, 'transfer').map((k) => k.into_core), [true]);
  assert.deepEqual(pick(2, 'line').map((k) => [k.x, k.y, k.x2, k.y2, k.r, k.g, k.b]), [[2, 1, 1, 2, 255, 0, 0]]);
  assert.deepEqual(pick(2, 'dot').map((k) => [k.x, k.y, k.r, k.g, k.b]), [[3, 3, 0, 255, 0]]);
  assert.deepEqual(pick(2, 'ammo').map((k) => [k.team, k.amount]), [[1, 10]]);
  assert.deepEqual(pick(3, 'heal').map((k) => [k.x, k.y, k.x2, k.y2]), [[2, 1, 2, 2]]);
  // builder 4 attacks from (2,3), the tile it had just moved to
  assert.deepEqual(pick(4, 'attack').map((k) => [k.x, k.y, k.x2, k.y2, k.team]), [[2, 3, 2, 2, 1]]);
  assert.deepEqual(pick(1, 'build').map((k) => [k.x, k.y, k.x2, k.y2]), [[2, 1, 2, 2], [3, 3, 3, 2]]);
  assert.deepEqual(pick(6, 'removed').map((k) => [k.id, k.kind, k.x, k.y]), [[5, 'HARVESTER', 2, 2]]);
  // a step is no mark, a launch is
  assert.deepEqual(pick(4, 'launch'), []);
  assert.deepEqual(pick(7, 'launch').map((k) => [k.x, k.y, k.x2, k.y2, k.team]), [[2, 1, 4, 1, 0]]);
  // the gunner's shot that destroyed the harvester is still marked
  assert.equal(pick(6, 'shot').length, 1);

  const logs = (r, id) => m.logsOf(r, id).map(({id: i, text, interrupted}) => ({id: i, text, interrupted}));
  assert.deepEqual(logs(2, 3), [{id: 3, text: 'conveyor built\n', interrupted: false}]);
  assert.deepEqual(logs(6, 3), [{id: 3, text: 'slow turn', interrupted: true}]);
  assert.deepEqual(m.logsOf(0).map((l) => l.id), [1, 2]);
});

test('jumping to rounds in any order gives the board that playing forward gives', () => {
  const forward = modelOf(MATCH, {snapshot_every: 1000});
  const expected = [];
  for (let r = -1; r < forward.round_count; r++) {
    const s = forward.stateAt(r);
    expected.push(JSON.stringify([entities(s), Array.from(s.building_at), Array.from(s.counts)]));
  }
  for (const every of [1, 3]) {
    const m = modelOf(MATCH, {snapshot_every: every});
    for (const r of [7, 2, 3, 0, 6, 5, -1, 4, 1, 1, 7, 3, 4, 5]) {
      const s = m.stateAt(r);
      assert.equal(
          JSON.stringify([entities(s), Array.from(s.building_at), Array.from(s.counts)]), expected[r + 1],
          `round ${r}, snapshots every ${every}`);
    }
  }
});

test('outcome: a draw has no winner, a win by A is kept even though A is 0', () => {
  const cases = [
    ['win_condition: "timeout"', {winner: null, win_condition: 'timeout', resign_message: null}],
    [
      'winner: A win_condition: "titanium_collected"',
      {winner: 'A', win_condition: 'titanium_collected', resign_message: null}
    ],
    [
      'winner: B resign_message: "" win_condition: "resigned"',
      {winner: 'B', win_condition: 'resigned', resign_message: ''}
    ],
  ];
  const map = txt.map([[0, 0, 0], [0, 0, 0]], [{team: 0, x: 0, y: 0}, {team: 1, x: 1, y: 0}]);
  for (const [tail, expected] of cases) {
    const {rounds, ...outcome} = modelOf(encodeText(`${map} ${tail}`)).outcome();
    assert.deepEqual(outcome, expected, tail);
    assert.equal(rounds, 0);
  }
});

test('a damaged replay is shown as far as it makes sense and its faults are listed', () => {
  const map = txt.map(
      [[0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0]], [{team: 0, x: 0, y: 0}, {team: 1, x: 2, y: 0}]);
  const bytes = encodeText([
    map, txt.turn([
      txt.moved(9, 1, 1), txt.hp(9, -3), txt.removed(9), txt.transfers([[5, 2, 4, 2, 4]]),
      txt.stats({titanium: 1}, {titanium: 2})
    ]),
    txt.turn([txt.hp(1, -5)]),  // no RoundStats
  ].join('\n'));
  const m = modelOf(bytes);
  assert.deepEqual(m.anomalies.map((a) => [a.round, a.text]), [
    [0, 'unknown unit 9 moved'],
    [0, 'hit points of unknown entity 9 changed'],
    [0, 'unknown entity 9 removed'],
    [0, 'transfer (5,2)->(4,2) between missing buildings'],
    [1, 'round has no statistics'],
  ]);
  assert.equal(m.stateAt(1).entities.get(1).hp, 495);
  // the round without statistics shows the last figures known
  assert.deepEqual([m.teamStats(0, 1).titanium, m.teamStats(1, 1).titanium], [1, 2]);
});

test('the schema is checked by field number, and bad bytes are refused', () => {
  const proto = fs.readFileSync(PROTO, 'utf8');
  const drifted = proto.replace(/int32 hp = 4;/, 'int32 hp = 9;');
  assert.notEqual(drifted, proto);
  assert.throws(() => loadSchema(drifted), /Entity field 4 is 'null', the viewer reads 'hp'/);
  assert.throws(() => schema.decode(Buffer.from([0x0a, 0xff, 0xff, 0x01])), /^Error: not a readable replay file: /);
  // rounds are decoded as the board is rebuilt: a broken one is refused there
  assert.throws(() => modelOf(Buffer.from([0x1a, 0x02, 0x0a, 0x7f])), /^Error: not a readable replay file: /);
});

// Removals of every cause, in the order the engine records them: one turn
// is its events, then its UnitLog. A 10x6 board, core A (id 1) at (0,0),
// core B (id 2) at (8,4).
function deathsMatch() {
  const rows = Array.from({length: 6}, () => new Array(10).fill(0));
  const S = txt.stats({titanium: 100}, {titanium: 100});
  const bot = (id, team, x, y) =>
      txt.snapshot('BUILDER_BOT', {id, team, x, y, hp: 40, max_hp: 40, first: 0, second: 0});
  const turns = [
    [
      bot(3, 0, 2, 0),
      bot(4, 1, 7, 3),
      bot(9, 1, 4, 3),
      bot(11, 0, 4, 5),
      bot(14, 1, 6, 5),
      txt.snapshot('GUNNER', {id: 5, team: 1, x: 5, y: 0, hp: 25, max_hp: 25, first: 7}),
      txt.snapshot('SENTINEL', {id: 6, team: 0, x: 0, y: 3, hp: 40, max_hp: 40, first: 3}),
      txt.snapshot('CONVEYOR', {id: 7, team: 0, x: 3, y: 0, hp: 20, max_hp: 20, first: 3, second: 0}),
      txt.snapshot('BARRIER', {id: 8, team: 0, x: 2, y: 1, hp: 30, max_hp: 30}),
      txt.snapshot('LAUNCHER', {id: 10, team: 1, x: 9, y: 0, hp: 30, max_hp: 30}),
      txt.snapshot('BARRIER', {id: 13, team: 0, x: 7, y: 2, hp: 30, max_hp: 30}),
      txt.hp(13, -28),
      S,
    ],
    [
      txt.hp(7, -20),
      txt.removed(7),
      txt.turret(5, 0, 3, 0),
      txt.acs(5, 1),
      txt.log(5, ''),  // gunner 5 shoots conveyor 7
      txt.turret(0, 3, 4, 3),
      txt.hp(9, -40),
      txt.removed(9),
      txt.acs(6, 2),
      txt.log(6, ''),  // sentinel 6 shoots builder 9
      txt.hp(13, -2),
      txt.removed(13),
      txt.fired(4, 7, 2),
      txt.acs(4, 1),
      txt.log(4, ''),  // builder 4 hits barrier 13
      txt.removed(8),
      txt.log(3, 'no longer needed\n'),  // builder 3 destroys its own barrier 8
      txt.removed(11),
      txt.log(11, ''),  // builder 11 self-destructs
      txt.removed(14),
      txt.log(14, 'about to fail\n'),  // builder 14's turn raises
      txt.removed(10),
      txt.log(2, ''),  // launcher 10's bot fails to start; core 2 takes its turn
      S,
    ],
    [txt.removed(1), txt.log(3, ''), S],  // builder 3 resigns for team A
  ];
  return encodeText([
    txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 8, y: 4}]),
    ...turns.map(txt.turn),
    'winner: B resign_message: "enough" win_condition: "resigned"',
  ].join('\n'));
}

test('each removal has its cause: shot, hit, destroyed by its owner, own turn, failed start, resigned', () => {
  const sidecar = {
    format: 'velim-match-log/1',
    bots: {A: 'alpha', B: 'beta'},
    entries: [
      {
        round: 1,
        unit: 14,
        team: 'B',
        kind: 'builder_bot',
        what: 'exception',
        text: 'Traceback (most recent call last):\nZeroDivisionError: division by zero\n'
      },
      {round: 1, unit: 10, team: 'B', kind: 'launcher', what: 'failed_init', text: 'NameError: name x is not defined'},
      {round: 1, unit: 4, team: 'B', kind: 'builder_bot', what: 'stderr', text: 'noise\n'},
    ],
  };
  const m = modelOf(deathsMatch());
  assert.deepEqual(m.anomalies, []);
  const cause = (d) => [d.id, d.cause, d.by ? d.by.id : null, d.round, d.x, d.y];
  const expected = [
    [
      [7, 'shot', 5, 1, 3, 0], [9, 'shot', 6, 1, 4, 3], [13, 'attacked', 4, 1, 7, 2],
      [8, 'destroyed_by_owner', 3, 1, 2, 1], [11, 'own_turn', 11, 1, 4, 5], [14, 'own_turn', 14, 1, 6, 5],
      [10, 'failed_to_start', 2, 1, 9, 0]
    ],
    [
      [7, 'shot', 5, 1, 3, 0], [9, 'shot', 6, 1, 4, 3], [13, 'attacked', 4, 1, 7, 2],
      [8, 'destroyed_by_owner', 3, 1, 2, 1], [11, 'self_destructed', 11, 1, 4, 5], [14, 'exception', 14, 1, 6, 5],
      [10, 'failed_to_start', 2, 1, 9, 0]
    ],
  ];
  for (const [withLog, want] of [[false, expected[0]], [true, expected[1]]]) {
    m.setSidecar(withLog ? sidecar : null);
    assert.deepEqual(m.deathsIn(1).map(cause), want, withLog ? 'with the log' : 'without the log');
    assert.deepEqual(m.deathsIn(2).map(cause), [[1, 'resigned', 3, 2, 0, 0]]);
  }
  assert.match(m.deathOf(14).text, /ZeroDivisionError/);
  assert.equal(m.deathOf(10).text, 'NameError: name x is not defined');
  assert.deepEqual([m.deathOf(7).damage, m.deathOf(8).damage, m.deathOf(3)], [20, 0, null]);
  assert.deepEqual([m.born.get(7), m.born.get(1)], [0, undefined]);
  // core hit points per round, and what the timeline marks
  assert.deepEqual([Array.from(m.stats[0].core_hp), Array.from(m.stats[1].core_hp)], [[500, 500, 0], [500, 500, 500]]);
  // with the log, the turn that raised and the bot that failed to start
  // are marks of their own
  assert.deepEqual(m.timelineMarks().map((k) => [k.round, k.type, k.team, k.id || null]), [
    [1, 'turret', 1, 10], [1, 'exception', 1, 14], [1, 'exception', 1, 10], [1, 'swing', 0, null],
    [1, 'swing', 1, null], [2, 'core', 0, 1]
  ]);
  assert.deepEqual(
      m.incidentsIn(1).map((k) => [k.type, k.id, k.team, k.x, k.y]),
      [['exception', 14, 1, 6, 5], ['failed_to_start', 10, 1, 9, 0]]);
  m.setSidecar(null);
  // without it, a turn that raised is not told from a self-destruct; a bot
  // that never started still shows
  assert.deepEqual(m.timelineMarks().map((k) => k.type), ['turret', 'exception', 'swing', 'swing', 'core']);
  assert.deepEqual(m.incidentsIn(1).map((k) => [k.type, k.id]), [['failed_to_start', 10]]);
});

test('turns out of time: flagged in the replay or told by the log, where the unit stood', () => {
  const rows = Array.from({length: 4}, () => new Array(6).fill(0));
  const stats = txt.stats({titanium: 1}, {titanium: 1});
  const m = modelOf(encodeText([
    txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
    txt.turn([
      txt.snapshot('BUILDER_BOT', {id: 3, team: 0, x: 2, y: 0, hp: 40, max_hp: 40}), txt.log(1, ''),
      txt.log(3, 'slow', true), stats
    ]),
    txt.turn([txt.moved(3, 2, 1), txt.log(3, ''), txt.log(2, ''), stats]),
    'win_condition: "timeout"',
  ].join('\n')));
  const late = (r) => m.incidentsIn(r).map((k) => [k.type, k.id, k.team, k.x, k.y]);
  assert.deepEqual([late(0), late(1)], [[['timeout', 3, 0, 2, 0]], []]);
  m.setSidecar({entries: [{round: 1, unit: 2, what: 'out_of_time', text: 'ran out of time'}]});
  assert.deepEqual([late(0), late(1)], [[['timeout', 3, 0, 2, 0]], [['timeout', 2, 1, 4, 2]]]);
  assert.deepEqual(
      m.timelineMarks().map((k) => [k.round, k.type, k.team, k.id]), [[0, 'timeout', 0, 3], [1, 'timeout', 1, 2]]);
});

// A match of two rounds that ends by condition; extra: events of the last round.
function endedMatch(condition, winner, a, b, extra = []) {
  const rows = Array.from({length: 4}, () => new Array(8).fill(0));
  rows[3][6] = 2;
  const stats = txt.stats(a, b);
  return modelOf(encodeText([
    txt.map(rows, [{team: 0, x: 0, y: 0}, {team: 1, x: 4, y: 2}]),
    txt.turn([txt.log(1, ''), txt.log(2, ''), stats]),
    txt.turn([...extra, stats]),
    `${winner ? `winner: ${winner} ` : ''}win_condition: "${condition}"`,
  ].join('\n')));
}

test('the end of the match: how it ended and which comparison decided a tie-break', () => {
  const harvester = txt.snapshot('HARVESTER', {id: 3, team: 0, x: 6, y: 3, hp: 30, max_hp: 30});
  const cases = [
    // condition, winner, team A's and B's figures, last round's events, reason, comparisons made
    ['core_destroyed', 'B', {titanium: 5}, {titanium: 5}, [txt.removed(1)], null, []],
    ['timeout', null, {titanium: 5}, {titanium: 5}, [], null, []],
    [
      'titanium_collected', 'A', {titanium: 5, collected: 90}, {titanium: 9, collected: 80}, [], 'round_limit',
      [['titanium_collected', [90, 80]]]
    ],
    [
      'harvesters', 'A', {titanium: 5, collected: 80}, {titanium: 9, collected: 80}, [harvester], 'round_limit',
      [['titanium_collected', [80, 80]], ['harvesters', [1, 0]]]
    ],
    [
      'titanium_stored', 'B', {titanium: 5, collected: 80}, {titanium: 9, collected: 80}, [], 'round_limit',
      [['titanium_collected', [80, 80]], ['harvesters', [0, 0]], ['titanium_stored', [5, 9]]]
    ],
    [
      'coinflip', 'B', {titanium: 5}, {titanium: 5}, [txt.removed(1), txt.removed(2)], 'both_cores_fell',
      [['titanium_collected', [0, 0]], ['harvesters', [0, 0]], ['titanium_stored', [5, 5]], ['coinflip', null]]
    ],
  ];
  for (const [condition, winner, a, b, extra, reason, comparisons] of cases) {
    const end = endedMatch(condition, winner, a, b, extra).matchEnd();
    assert.deepEqual(
        {...end, comparisons: end.comparisons.map((c) => [c.key, c.values])},
        {condition, winner: winner === null ? null : 'AB'.indexOf(winner), round: 1, reason, comparisons}, condition);
  }
});

test('a replay cut short keeps the rounds that arrived whole and says where it stops', () => {
  const whole = modelOf(MATCH);
  // where each round's bytes end in the file
  const ends = [];
  let at = 0;
  const bytes = MATCH;
  while (at < bytes.length) {
    const field = bytes[at] >> 3;
    let len = 0, shift = 0, p = at + 1;
    for (;;) {
      const b = bytes[p++];
      len |= (b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    at = p + len;
    if (field === 3) ends.push(at);
  }
  assert.equal(ends.length, 8);
  for (const [cut, rounds] of [[ends[3] + 5, 4], [ends[0], 1], [ends[7], 8], [ends[7] + 3, 8]]) {
    const m = modelOf(bytes.subarray(0, cut));
    assert.equal(m.round_count, rounds, `cut at ${cut}`);
    assert.equal(m.truncated.last_round, rounds - 1);
    assert.deepEqual(m.outcome(), {winner: null, win_condition: null, resign_message: null, rounds});
    const last = rounds - 1;
    assert.deepEqual(JSON.stringify(entities(m.stateAt(last))), JSON.stringify(entities(whole.stateAt(last))));
  }
  assert.equal(whole.truncated, null);
});

test('files that are no replay are refused by kind: empty, a map file, random bytes', () => {
  const mapText =
      txt.map([[0, 0, 0, 0], [0, 0, 0, 0]], [{team: 0, x: 0, y: 0}, {team: 1, x: 2, y: 0}]).replace(/^map \{|\}$/g, '');
  const mapFile =
      execFileSync('protoc', ['--encode=velim.schema.Map', '-I', path.dirname(PROTO), 'velim.proto'], {input: mapText});
  let seed = 12345;
  const random = Buffer.alloc(4096);
  for (let i = 0; i < random.length; i++) random[i] = (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24;
  const cases = [
    [Buffer.alloc(0), 'empty', /^the file is empty$/],
    [mapFile, 'map', /^this is a map file \(a 4x2 board\), not a replay/],
    [random, 'not_replay', /^not a readable replay file: /],
    [Buffer.from('{"format": "velim-match-log/1"}'), 'not_replay', /^not a readable replay file: /],
  ];
  for (const [bytes, kind, text] of cases) {
    assert.throws(() => schema.decode(bytes), (err) => err.kind === kind && text.test(err.message), kind);
  }
});
