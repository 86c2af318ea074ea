'use strict';
// Glicko-2 ratings: the published worked example, the properties a fair ladder needs, and recomputation.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {ARENA} = require('./support.js');

const {initialRating, rateMatch, ratePeriod, resetUncertainty, recompute, conservative, TAU} =
    require(path.join(ARENA, 'lib', 'ratings.js'));

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

test('the worked example of the Glicko-2 description', () => {
  assert.equal(TAU, 0.5);
  const after = ratePeriod({rating: 1500, rd: 200, vol: 0.06}, [
    {rating: 1400, rd: 30, score: 1},
    {rating: 1550, rd: 100, score: 0},
    {rating: 1700, rd: 300, score: 0},
  ]);
  near(after.rating, 1464.06, 0.01, 'rating');
  near(after.rd, 151.52, 0.01, 'rd');
  near(after.vol, 0.05999, 0.00001, 'volatility');
  // A period without games only makes the rating less certain.
  const idle = ratePeriod({rating: 1500, rd: 200, vol: 0.06}, []);
  assert.equal(idle.rating, 1500);
  near(idle.rd, Math.sqrt(200 ** 2 + (0.06 * 173.7178) ** 2), 1e-9, 'rd after an idle period');
});

test('properties of one match', async (t) => {
  const a = {rating: 1600, rd: 80, vol: 0.06};
  const b = {rating: 1450, rd: 150, vol: 0.07};
  const cases = [
    [
      'either side of one match gives the same result',
      () => {
        for (const score of [1, 0.5, 0]) {
          assert.deepEqual(rateMatch(a, b, score), rateMatch(b, a, 1 - score).reverse());
        }
      }
    ],
    [
      'a draw of equals moves no rating and lowers both deviations',
      () => {
        const [x, y] = rateMatch(initialRating(), initialRating(), 0.5);
        assert.deepEqual(x, y);
        near(x.rating, 1500, 1e-9, 'rating');
        assert.ok(x.rd < 350);
      }
    ],
    [
      'between equally certain teams the winner gains what the loser loses',
      () => {
        const p = {rating: 1520, rd: 120, vol: 0.06};
        const q = {rating: 1480, rd: 120, vol: 0.06};
        const [x, y] = rateMatch(p, q, 0);
        assert.ok(x.rating < p.rating && y.rating > q.rating);
        near(x.rating - p.rating, q.rating - y.rating, 1e-9, 'changes');
      }
    ],
    [
      'an upset moves ratings more than the expected result',
      () => {
        const [expectedWin] = rateMatch(a, b, 1);
        const [, upset] = rateMatch(a, b, 0);
        assert.ok(upset.rating - b.rating > expectedWin.rating - a.rating);
        const [drawA] = rateMatch(a, b, 0.5);
        assert.ok(drawA.rating < a.rating, 'a draw against a weaker team costs rating');
      }
    ],
    [
      'the less certain team moves more',
      () => {
        const sure = {rating: 1500, rd: 50, vol: 0.06};
        const unsure = {rating: 1500, rd: 300, vol: 0.06};
        const [x, y] = rateMatch(sure, unsure, 1);
        assert.ok(unsure.rating - y.rating > x.rating - sure.rating);
      }
    ],
    [
      'a score is a win, a draw or a loss',
      () => {
        for (const score of [2, -1, 0.7, '1', undefined]) assert.throws(() => rateMatch(a, b, score), RangeError);
      }
    ],
    [
      'a new submission restarts the uncertainty, not the rating',
      () => {
        assert.deepEqual(resetUncertainty({rating: 1800, rd: 45, vol: 0.05}), {rating: 1800, rd: 200, vol: 0.05});
        assert.deepEqual(resetUncertainty({rating: 1400, rd: 260, vol: 0.06}), {rating: 1400, rd: 260, vol: 0.06});
        assert.equal(conservative({rating: 1800, rd: 45, vol: 0.05}), 1710);
      }
    ],
  ];
  for (const [name, check] of cases) await t.test(name, check);
});

// A seeded generator, so the simulated ladder is the same on every run.
function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

test('a ladder converges on the true order of strength and grows certain', () => {
  const strength = {strong: 1900, good: 1650, fair: 1450, weak: 1200};
  const teams = Object.keys(strength);
  const random = mulberry32(7);
  const matches = [];
  for (let i = 0; i < 1200; i++) {
    const a = teams[Math.floor(random() * 4)];
    let b = teams[Math.floor(random() * 3)];
    if (b === a) b = teams[3];
    const pA = 1 / (1 + 10 ** ((strength[b] - strength[a]) / 400));
    matches.push({a, b, scoreA: random() < pA ? 1 : 0});
  }
  const ratings = recompute(matches, teams);
  const order = [...ratings].sort((x, y) => conservative(y[1]) - conservative(x[1])).map(([team]) => team);
  assert.deepEqual(order, teams);
  for (const team of teams) {
    const r = ratings.get(team);
    assert.ok(r.rd < 90, `${team}: rd ${r.rd}`);
    near(r.rating - ratings.get('fair').rating, strength[team] - strength.fair, 150, `${team}'s distance to fair`);
  }
});

test('recompute from the match table equals the ratings updated match by match', () => {
  const history = [
    ...Array.from({length: 8}, (_, i) => ({a: 'x', b: i % 2 ? 'y' : 'z', scoreA: i % 3 ? 1 : 0})),
    {a: 'y', b: 'z', scoreA: 0.5},
    {reset: 'x'},
    {a: 'z', b: 'x', scoreA: 0},
    {a: 'x', b: 'late', scoreA: 1},
    {a: 'y', b: 'x', scoreA: 1},
  ];
  const live =
      new Map([['x', initialRating()], ['y', initialRating()], ['z', initialRating()], ['idle', initialRating()]]);
  for (const m of history) {
    if (m.reset) {
      live.set(m.reset, resetUncertainty(live.get(m.reset)));
      continue;
    }
    if (!live.has(m.b)) live.set(m.b, initialRating());
    const [ra, rb] = rateMatch(live.get(m.a), live.get(m.b), m.scoreA);
    live.set(m.a, ra);
    live.set(m.b, rb);
  }
  const again = recompute(history, ['x', 'y', 'z', 'idle']);
  assert.deepEqual(again, live);
  assert.deepEqual(again.get('idle'), initialRating());
  const withoutReset = history.filter((m) => !m.reset);
  assert.notDeepEqual(
      recompute(withoutReset, ['x', 'y', 'z']).get('x'), live.get('x'), 'the reset is part of the history');
  assert.throws(() => recompute([{a: 'x', b: 'x', scoreA: 1}]), RangeError);
});
