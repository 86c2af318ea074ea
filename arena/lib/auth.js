// Passwords (scrypt from node:crypto, memory-hard), and a limit on failed
// sign-in attempts per name and address together (and per address alone, much higher).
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

// Failed sign-ins within a window, kept in the database (so a restart does
// not forget them), counted per name and address together: five wrong
// passwords for one name from one address block that name there, and only
// many more from one address (an on-site event behind one NAT address)
// block the address for every name. A name alone is never blocked, so that
// nobody can lock a team out from elsewhere. A success clears its name at
// its address only. The table keeps only the window and at most `cap` rows.
class AttemptLimit {
  constructor({store, max = 5, addressMax = 100, windowMs = 5 * 60e3, cap = 100000} = {}) {
    this.store = store;
    this.max = max;
    this.addressMax = addressMax;
    this.windowMs = windowMs;
    this.cap = cap;
  }
  _since(t) {
    return new Date(t - this.windowMs).toISOString();
  }
  _keys(name, address) {
    return [`pair:${JSON.stringify([String(name), String(address)])}`, `ip:${address}`];
  }
  async blocked(name, address, t = Date.now()) {
    const [pair, ip] = await this.store.signinFailures(this._keys(name, address), this._since(t));
    return pair >= this.max || ip >= this.addressMax;
  }
  async fail(name, address, t = Date.now()) {
    await this.store.addSigninFailure(
        this._keys(name, address), new Date(t).toISOString(), {since: this._since(t), cap: this.cap});
  }
  async clear(name, address) {
    await this.store.clearSigninFailures(this._keys(name, address)[0]);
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
