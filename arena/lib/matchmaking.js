// Who plays whom next. An entrant is a team's active submission with the
// team's rating and how many of its matches are played or waiting.
//   1. A submission that still owes placement matches plays first, against
//      opponents spread over the whole rating range (top to bottom).
//   2. Otherwise the entrant with the fewest matches plays, so nobody
//      starves; its opponent is close in rating (one of the nearest few),
//      or with probability `exploration` anyone at all.
// Every pairing is played from both sides on one map with one seed.
'use strict';

const PLACEMENTS = 3;
const NEAREST = 3;
const EXPLORATION = 0.2;

function pickOne(list, rng) {
  return list[Math.floor(rng() * list.length)];
}

// entrants: [{ team_id, sub_id, rating, placement_left, load }]; returns
// { a, b, placement } (entrants) or null when fewer than two can play.
function nextPairing(entrants, rng = Math.random, {exploration = EXPLORATION, placements = PLACEMENTS} = {}) {
  if (entrants.length < 2) return null;
  const owing = entrants.filter((e) => e.placement_left > 0).sort((x, y) => x.sub_id - y.sub_id);
  if (owing.length) {
    const focal = owing[0];
    const others = entrants.filter((e) => e !== focal).sort((x, y) => y.rating - x.rating);
    // Placement k of n (counting down) meets the opponent at that fraction of the ranking.
    const k = Math.min(placements, Math.max(1, focal.placement_left));
    const at = placements <= 1 ? 0 : Math.round(((placements - k) / (placements - 1)) * (others.length - 1));
    return {a: focal, b: others[at], placement: true};
  }
  const fewest = Math.min(...entrants.map((e) => e.load));
  const focal = pickOne(entrants.filter((e) => e.load === fewest), rng);
  const others = entrants.filter((e) => e !== focal);
  if (rng() < exploration) return {a: focal, b: pickOne(others, rng), placement: false};
  others.sort((x, y) => Math.abs(x.rating - focal.rating) - Math.abs(y.rating - focal.rating));
  return {a: focal, b: pickOne(others.slice(0, NEAREST), rng), placement: false};
}

// The two matches of a pairing: each side once, one map, one seed.
function bothSides(kind, a, b, mapId, seed, extra = {}) {
  const one = (x, y) =>
      ({kind, team_a: x.team_id, team_b: y.team_id, sub_a: x.sub_id, sub_b: y.sub_id, map_id: mapId, seed, ...extra});
  return [one(a, b), one(b, a)];
}

module.exports = {
  nextPairing,
  bothSides,
  PLACEMENTS,
  EXPLORATION
};
