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

// Failed attempts within a window, by key; a success does not reset the
// address's count, only the name's.
class AttemptLimit {
  constructor({max = 5, windowMs = 5 * 60e3} = {}) {
    this.max = max;
    this.windowMs = windowMs;
    this.failures = new Map();
  }
  _recent(key, t) {
    const list = (this.failures.get(key) || []).filter((x) => t - x < this.windowMs);
    if (list.length)
      this.failures.set(key, list);
    else
      this.failures.delete(key);
    return list;
  }
  blocked(keys, t = Date.now()) {
    return keys.some((k) => this._recent(k, t).length >= this.max);
  }
  fail(keys, t = Date.now()) {
    for (const k of keys) this.failures.set(k, [...this._recent(k, t), t]);
  }
  clear(key) {
    this.failures.delete(key);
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
