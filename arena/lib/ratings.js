'use strict';
// The ladder's ratings: Glicko-2, after Glickman's published description of the system. Every ranked match is
// one rating period for both of its teams, so a rating moves after each match and the whole ladder can be
// recomputed from the match table alone, in match order, with the same result.

const SCALE = 173.7178;  // Glicko-2's ratio between the displayed scale and its internal one
const TAU = 0.5;         // how fast volatility may change; Glickman suggests 0.3 to 1.2
const EPSILON = 0.000001;
const INITIAL = Object.freeze({rating: 1500, rd: 350, vol: 0.06});
const MAX_RD = 350;  // the uncertainty of a team never seen; a rating never grows less certain than that
// A new submission makes its team's rating uncertain again, to at least this deviation: enough for placement
// matches to move it several hundred points, while the rating itself (the team's history) is kept.
const RESET_RD = 200;

function initialRating() {
  return {...INITIAL};
}

function g(phi) {
  return 1 / Math.sqrt(1 + (3 * phi * phi) / (Math.PI * Math.PI));
}

function expected(mu, muJ, phiJ) {
  return 1 / (1 + Math.exp(-g(phiJ) * (mu - muJ)));
}

// The new volatility, by the Illinois variant of regula falsi the system's description gives.
function newVolatility(phi, vol, v, delta, tau) {
  const a = Math.log(vol * vol);
  const f = (x) => {
    const ex = Math.exp(x);
    const d = phi * phi + v + ex;
    return (ex * (delta * delta - phi * phi - v - ex)) / (2 * d * d) - (x - a) / (tau * tau);
  };
  let A = a;
  let B;
  if (delta * delta > phi * phi + v) {
    B = Math.log(delta * delta - phi * phi - v);
  } else {
    let k = 1;
    while (f(a - k * tau) < 0) k++;
    B = a - k * tau;
  }
  let fA = f(A);
  let fB = f(B);
  while (Math.abs(B - A) > EPSILON) {
    const C = A + ((A - B) * fA) / (fB - fA);
    const fC = f(C);
    if (fC * fB <= 0) {
      A = B;
      fA = fB;
    } else {
      fA /= 2;
    }
    B = C;
    fB = fC;
  }
  return Math.exp(A / 2);
}

// One rating period of one player: `results` are [{rating, rd, score}] of the opponents met, score being the
// player's (1 win, 0.5 draw, 0 loss). Without results only the uncertainty grows.
function ratePeriod(player, results, tau = TAU) {
  const mu = (player.rating - 1500) / SCALE;
  const phi = player.rd / SCALE;
  if (results.length === 0) {
    const grown = Math.sqrt(phi * phi + player.vol * player.vol);
    return {rating: player.rating, rd: Math.min(MAX_RD, grown * SCALE), vol: player.vol};
  }
  let vInverse = 0;
  let sum = 0;
  for (const {rating, rd, score} of results) {
    const muJ = (rating - 1500) / SCALE;
    const gJ = g(rd / SCALE);
    const e = expected(mu, muJ, rd / SCALE);
    vInverse += gJ * gJ * e * (1 - e);
    sum += gJ * (score - e);
  }
  const v = 1 / vInverse;
  const delta = v * sum;
  const vol = newVolatility(phi, player.vol, v, delta, tau);
  const phiStar = Math.sqrt(phi * phi + vol * vol);
  const phiNew = 1 / Math.sqrt(1 / (phiStar * phiStar) + 1 / v);
  const muNew = mu + phiNew * phiNew * sum;
  return {rating: SCALE * muNew + 1500, rd: Math.min(MAX_RD, SCALE * phiNew), vol};
}

function checkScore(scoreA) {
  if (scoreA !== 1 && scoreA !== 0.5 && scoreA !== 0) {
    throw new RangeError(`a match score is 1, 0.5 or 0, not ${scoreA}`);
  }
}

// One ranked match, one rating period for both teams; each is rated against the other's rating before it.
function rateMatch(a, b, scoreA) {
  checkScore(scoreA);
  return [ratePeriod(a, [{...b, score: scoreA}]), ratePeriod(b, [{...a, score: 1 - scoreA}])];
}

function resetUncertainty(r) {
  return {rating: r.rating, rd: Math.max(r.rd, RESET_RD), vol: r.vol};
}

// The ladder from its history. `matches` in order: {a, b, scoreA} for a ranked match, or {reset: team} where a
// team's new submission restarted its uncertainty. `teams` are the teams to start from (others start when
// first met). -> Map team -> rating.
function recompute(matches, teams = []) {
  const ratings = new Map();
  const get = (team) => {
    if (!ratings.has(team)) ratings.set(team, initialRating());
    return ratings.get(team);
  };
  for (const team of teams) get(team);
  for (const m of matches) {
    if (m.reset !== undefined) {
      ratings.set(m.reset, resetUncertainty(get(m.reset)));
      continue;
    }
    if (m.a === m.b) throw new RangeError(`a team cannot be rated against itself (${m.a})`);
    const [ra, rb] = rateMatch(get(m.a), get(m.b), m.scoreA);
    ratings.set(m.a, ra);
    ratings.set(m.b, rb);
  }
  return ratings;
}

// The rating the ladder orders by: a team must both play well and have shown it often enough.
function conservative(r) {
  return r.rating - 2 * r.rd;
}

module.exports = {
  initialRating,
  rateMatch,
  ratePeriod,
  resetUncertainty,
  recompute,
  conservative,
  TAU,
  MAX_RD,
  RESET_RD,
};
