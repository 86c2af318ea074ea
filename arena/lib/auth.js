// Passwords (scrypt from node:crypto, memory-hard), and a limit on failed
// sign-in attempts per team name and per address.
'use strict';

const crypto = require('node:crypto');
const {promisify} = require('node:util');

const scrypt = promisify(crypto.scrypt);
// 2^15 x 8 x 128 bytes: 32 MiB of memory per hash.
const PARAMS = {
  N: 1 << 15,
  r: 8,
  p: 1,
  maxmem: 64 << 20
};
const KEY_BYTES = 32;
const MIN_PASSWORD = 10;

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(String(password), salt, KEY_BYTES, PARAMS);
  return ['scrypt', PARAMS.N, PARAMS.r, PARAMS.p, salt.toString('base64'), key.toString('base64')].join('$');
}

async function checkPassword(password, stored) {
  if (!stored) return false;
  const [kind, N, r, p, salt, key] = stored.split('$');
  if (kind !== 'scrypt') return false;
  const expected = Buffer.from(key, 'base64');
  const got = await scrypt(
      String(password), Buffer.from(salt, 'base64'), expected.length,
      {N: Number(N), r: Number(r), p: Number(p), maxmem: PARAMS.maxmem});
  return crypto.timingSafeEqual(got, expected);
}

function passwordProblem(password) {
  if (typeof password !== 'string' || password.length < MIN_PASSWORD)
    return `a password needs at least ${MIN_PASSWORD} characters`;
  if (password.length > 200) return 'a password has at most 200 characters';
  return null;
}

// Failed attempts within a window, by key, kept in the database (so a
// restart does not forget them); a success does not reset the address's
// count, only the name's. A key is blocked once it has `max` failures in
// the window, so it gathers no more; the table keeps only the window and at
// most `cap` rows.
class AttemptLimit {
  constructor({store, max = 5, windowMs = 5 * 60e3, cap = 100000} = {}) {
    this.store = store;
    this.max = max;
    this.windowMs = windowMs;
    this.cap = cap;
  }
  _since(t) {
    return new Date(t - this.windowMs).toISOString();
  }
  async blocked(keys, t = Date.now()) {
    return (await this.store.signinFailures(keys, this._since(t))).some((n) => n >= this.max);
  }
  async fail(keys, t = Date.now()) {
    await this.store.addSigninFailure(keys, new Date(t).toISOString(), {since: this._since(t), cap: this.cap});
  }
  async clear(key) {
    await this.store.clearSigninFailures(key);
  }
}

// Equal-time comparison of two strings (CSRF tokens).
function sameSecret(a, b) {
  const x = Buffer.from(String(a || ''));
  const y = Buffer.from(String(b || ''));
  return x.length === y.length && x.length > 0 && crypto.timingSafeEqual(x, y);
}

module.exports = {
  hashPassword,
  checkPassword,
  passwordProblem,
  AttemptLimit,
  sameSecret,
  MIN_PASSWORD
};
