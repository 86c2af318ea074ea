// Reconstruction of a replay the engine wrote for a small scripted match
// (tests/viewer/match): what the cores saw at the start of every round must
// be the viewer's board at the end of the round before, and the last round
// must agree with the engine's result.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {modelOf, playScriptedMatch} = require('./support.js');
const {DIRECTIONS} = require('../../viewer/js/replay_model.js');

const {bytes, result} = playScriptedMatch('scripted-match.replay26');

function coreSees(core, x, y) {
  let best = Infinity;
  for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]])
    best = Math.min(best, (x - core.x - dx) ** 2 + (y - core.y - dy) ** 2);
  return best <= 36;
}

test('the board of every round is what the cores saw at the start of the next', () => {
  const m = modelOf(bytes);
  assert.deepEqual(m.anomalies, []);
  assert.equal(m.round_count, result.turns);
  let compared = 0;
  const kinds = new Set();
  for (let r = 1; r < m.round_count; r++) {
    const state = m.stateAt(r - 1);
    for (const log of m.logsOf(r)) {
      const core = state.entities.get(log.id);
      if (!core || core.kind !== 'CORE') continue;
      const seen = JSON.parse(log.text);
      const where = `round ${r}, core ${core.id}`;
      assert.equal(seen.round, r, where);
      const stats = m.teamStats(core.team, r - 1);
      assert.deepEqual([stats.titanium, stats.ammo], [seen.titanium, seen.ammo], `${where}: titanium and ammo`);
      const ids = new Set();
      for (const [id, kind, x, y, hp, held, facing] of seen.seen) {
        const e = state.entities.get(id);
        assert.ok(e, `${where}: entity ${id} (${kind}) is missing`);
        assert.deepEqual(
            [
              e.kind, e.x, e.y, e.hp, e.held,
              e.kind === 'CONVEYOR' || e.kind === 'GUNNER' ? DIRECTIONS[e.direction].toLowerCase() : null
            ],
            [kind.toUpperCase(), x, y, hp, held, facing], `${where}: entity ${id}`);
        ids.add(id);
        kinds.add(e.kind);
        compared++;
      }
      // and nothing more stands where the core can see
      for (const e of state.entities.values()) {
        if (e.kind !== 'CORE' && coreSees(core, e.x, e.y))
          assert.ok(ids.has(e.id), `${where}: the viewer still shows ${e.kind} ${e.id}`);
      }
    }
  }
  // The match really went through what the comparison is for.
  assert.deepEqual([...kinds].sort(), ['BUILDER_BOT', 'CONVEYOR', 'CORE', 'GUNNER', 'HARVESTER']);
  assert.ok(compared > 300, `only ${compared} entity sightings compared`);
  const held = m.marks.flat().filter((k) => k.type === 'transfer' && k.into_core).length;
  assert.equal(held * 10, result.a_titanium_collected);
});

test('the last round agrees with the result of the match', () => {
  const m = modelOf(bytes);
  const last = m.round_count - 1;
  const [a, b] = [m.teamStats(0, last), m.teamStats(1, last)];
  assert.deepEqual(
      [a.titanium, a.titanium_collected, a.units, a.buildings, b.titanium, b.titanium_collected, b.units, b.buildings],
      [
        result.a_titanium, result.a_titanium_collected, result.a_units, result.a_buildings, result.b_titanium,
        result.b_titanium_collected, result.b_units, result.b_buildings
      ]);
  assert.deepEqual(m.outcome(), {
    winner: result.winner,
    win_condition: result.win_condition,
    resign_message: result.resign_message,
    rounds: result.turns
  });
  // the shots of the gunner and of the builder bot, and the heals, are marked
  const marks = m.marks.flat();
  for (const type of ['shot', 'attack', 'heal', 'build', 'removed', 'line', 'dot', 'ammo']) {
    assert.ok(marks.some((k) => k.type === type), `no ${type} mark`);
  }
  assert.ok(marks.filter((k) => k.type === 'shot')
                .every((k) => k.team === 1 && k.kind === 'GUNNER' && k.x === 6 && k.y === 2));
});
