// Temporary stand-in for ratings.js (same interface) until it lands.
'use strict';
const TAU = 0.5;
const SCALE = 173.7178;
function initialRating() {
  return { rating: 1500, rd: 350, vol: 0.06 };
}
function g(phi) {
  return 1 / Math.sqrt(1 + (3 * phi * phi) / (Math.PI * Math.PI));
}
function update(p, o, s) {
  const mu = (p.rating - 1500) / SCALE, phi = p.rd / SCALE;
  const muj = (o.rating - 1500) / SCALE, phij = o.rd / SCALE;
  const E = 1 / (1 + Math.exp(-g(phij) * (mu - muj)));
  const v = 1 / (g(phij) ** 2 * E * (1 - E));
  const delta = v * g(phij) * (s - E);
  const a = Math.log(p.vol * p.vol);
  const f = (x) => (Math.exp(x) * (delta * delta - phi * phi - v - Math.exp(x))) / (2 * (phi * phi + v + Math.exp(x)) ** 2) - (x - a) / (TAU * TAU);
  let A = a, B;
  if (delta * delta > phi * phi + v) B = Math.log(delta * delta - phi * phi - v);
  else {
    let k = 1;
    while (f(a - k * TAU) < 0) k++;
    B = a - k * TAU;
  }
  let fA = f(A), fB = f(B);
  while (Math.abs(B - A) > 1e-6) {
    const C = A + ((A - B) * fA) / (fB - fA), fC = f(C);
    if (fC * fB <= 0) {
      A = B;
      fA = fB;
    } else fA /= 2;
    B = C;
    fB = fC;
  }
  const vol = Math.exp(A / 2);
  const phiStar = Math.sqrt(phi * phi + vol * vol);
  const phiNew = 1 / Math.sqrt(1 / (phiStar * phiStar) + 1 / v);
  const muNew = mu + phiNew * phiNew * g(phij) * (s - E);
  return { rating: muNew * SCALE + 1500, rd: Math.min(350, phiNew * SCALE), vol };
}
function rateMatch(a, b, scoreA) {
  return [update(a, b, scoreA), update(b, a, 1 - scoreA)];
}
function resetUncertainty(r) {
  return { rating: r.rating, rd: Math.max(r.rd, 200), vol: r.vol };
}
function recompute(matches, teams) {
  const out = new Map(teams.map((t) => [t, initialRating()]));
  for (const m of matches) {
    const [na, nb] = rateMatch(out.get(m.a), out.get(m.b), m.scoreA);
    out.set(m.a, na);
    out.set(m.b, nb);
  }
  return out;
}
function conservative(r) {
  return r.rating - 2 * r.rd;
}
module.exports = { initialRating, rateMatch, resetUncertainty, recompute, conservative, TAU };
