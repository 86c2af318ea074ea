// Shared helpers of the arena tests: a server on a scratch data folder, and
// an HTTP client that keeps its own session cookie and CSRF token.
'use strict';

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const zlib = require('node:zlib');

const ROOT = process.env.VELIM_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const ARENA = path.join(ROOT, 'arena');
const BUILD = process.env.VELIM_BUILD_DIR || path.join(ROOT, 'build');
// Python 3.13 as ctest passes it, or the one the build was configured with.
function python() {
  if (process.env.VELIM_PYTHON || process.env.VELIM_PYTHON_EXECUTABLE)
    return process.env.VELIM_PYTHON || process.env.VELIM_PYTHON_EXECUTABLE;
  try {
    const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
    return cache.match(/^VELIM_PYTHON_EXECUTABLE:FILEPATH=(.*)$/m)[1];
  } catch {
    return 'python3.13';
  }
}
const ENV = {
  ...process.env,
  VELIM_ROOT: ROOT,
  VELIM_BUILD_DIR: BUILD,
  VELIM_PYTHON_EXECUTABLE: python()
};

function scratch(prefix = 'velim-arena-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `node arena/cli.js serve` and resolves when it prints its address
// and admin link.
function startServer(dataDir, extra = [], env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(
        process.execPath, [path.join(ARENA, 'cli.js'), 'serve', '--data', dataDir, '--port', '0', ...extra],
        {env: {...ENV, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
    const out = [];
    let address = null;
    const lines = readline.createInterface({input: child.stdout});
    lines.on('line', (line) => {
      out.push(line);
      const a = line.match(/^velim arena at (\S+)/);
      if (a) address = a[1];
      const l = line.match(/admin sign-in link \(once\): (\S+)/);
      if (l) resolve({child, address, adminLink: l[1], out, err});
    });
    const err = [];
    child.stderr.on('data', (d) => err.push(d));
    child.on(
        'exit', (code) => reject(new Error(`arena server ended (${code}): ${Buffer.concat(err)}${out.join('\n')}`)));
  });
}

async function stopServer(server, signal = 'SIGTERM') {
  if (server.child.exitCode !== null || server.child.signalCode) return;
  server.child.removeAllListeners('exit');
  const done = new Promise((r) => server.child.once('exit', r));
  server.child.kill(signal);
  await done;
}

// Every answer a Client got, for checking them against arena/openapi.json.
const ANSWERS = [];

// The API answers in ANSWERS that arena/openapi.json does not document: its
// route, or that status for it.
function undocumentedAnswers() {
  const doc = JSON.parse(fs.readFileSync(path.join(ARENA, 'openapi.json'), 'utf8'));
  const routes = Object.entries(doc.paths).map(([url, ops]) => ({
                                                 re: new RegExp(`^${url.replace(/\{\w+\}/g, '[^/]+')}$`),
                                                 ops,
                                                 url,
                                               }));
  const missing = new Set();
  for (const a of ANSWERS) {
    if (!a.path.startsWith('/api/')) continue;
    const route = routes.find((r) => r.re.test(a.path) && r.ops[a.method.toLowerCase()]);
    if (!route)
      missing.add(`${a.method} ${a.path}: no such route`);
    else if (!route.ops[a.method.toLowerCase()].responses[String(a.status)])
      missing.add(`${a.method} ${route.url} answered ${a.status}`);
  }
  return [...missing].sort();
}

class Client {
  constructor(base) {
    this.base = base;
    this.cookie = '';
    this.csrf = '';
    this.token = '';
  }
  async request(method, url, {json, body, headers = {}, raw = false} = {}) {
    const h = {...headers};
    if (this.cookie) h.cookie = this.cookie;
    if (this.csrf) h['x-csrf-token'] = this.csrf;
    if (this.token) h.authorization = `Bearer ${this.token}`;
    if (json !== undefined) {
      h['content-type'] = 'application/json';
      body = JSON.stringify(json);
    }
    const r = await fetch(this.base + url, {method, headers: h, body, redirect: 'manual'});
    ANSWERS.push({method, path: url.split('?')[0], status: r.status});
    const set = r.headers.get('set-cookie');
    if (set) this.cookie = set.split(';')[0];
    const type = r.headers.get('content-type') || '';
    const data = raw ? Buffer.from(await r.arrayBuffer()) : type.includes('json') ? await r.json() : await r.text();
    return {status: r.status, data, headers: r.headers};
  }
  // Fetches a page and takes the CSRF token it carries.
  async page(url) {
    const r = await this.request('GET', url);
    const m = typeof r.data === 'string' && r.data.match(/<meta name="csrf" content="([^"]*)">/);
    if (m && m[1]) this.csrf = m[1];
    return r;
  }
  async signIn(name, password) {
    const r = await this.request('POST', '/api/v1/session', {json: {name, password}});
    if (r.status === 200) await this.page('/');
    return r;
  }
  async adminSignIn(link) {
    const r = await this.request('GET', new URL(link).pathname + new URL(link).search);
    await this.page('/admin');
    return r;
  }
  upload(filename, bytes) {
    return this.request(
        'POST', '/api/v1/submissions',
        {body: bytes, headers: {'content-type': 'application/octet-stream', 'x-filename': filename}});
  }
}

// A Client of an app built in this process (buildApp), through fastify's
// inject: the same requests and answers without a listening server.
class InjectClient extends Client {
  constructor(app) {
    super('');
    this.app = app;
  }
  async request(method, url, {json, body, headers = {}, raw = false} = {}) {
    const h = {...headers};
    if (this.cookie) h.cookie = this.cookie;
    if (this.csrf) h['x-csrf-token'] = this.csrf;
    if (this.token) h.authorization = `Bearer ${this.token}`;
    if (json !== undefined) {
      h['content-type'] = 'application/json';
      body = JSON.stringify(json);
    }
    const r = await this.app.inject({method, url, headers: h, payload: body});
    ANSWERS.push({method, path: url.split('?')[0], status: r.statusCode});
    const set = [].concat(r.headers['set-cookie'] || []);
    if (set.length) this.cookie = set[0].split(';')[0];
    const type = r.headers['content-type'] || '';
    const data = raw ? r.rawPayload : type.includes('json') ? r.json() : r.body;
    const get = (name) => {
      const v = r.headers[name.toLowerCase()];
      return v === undefined ? null : [].concat(v).join(', ');
    };
    return {status: r.statusCode, data, headers: {get}};
  }
}

// A .tar.gz of a bot folder: regular files only.
function tarGz(files) {
  const blocks = [];
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const h = Buffer.alloc(512);
    h.write(name, 0);
    h.write('0000644\0', 100);
    h.write('0000000\0', 108);
    h.write('0000000\0', 116);
    h.write(data.length.toString(8).padStart(11, '0') + '\0', 124);
    h.write('00000000000\0', 136);
    h.write('        ', 148);
    h.write('0', 156);
    h.write('ustar\0', 257);
    h.write('00', 263);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

function botFiles(name) {
  const dir = path.join(ROOT, 'bots', name);
  return Object.fromEntries(
      fs.readdirSync(dir).filter((f) => f.endsWith('.py')).map((f) => [f, fs.readFileSync(path.join(dir, f), 'utf8')]));
}

const FINALLY_BOT =
    'class Player:\n    def run(self, c):\n        try:\n            pass\n        finally:\n            pass\n';

async function waitFor(what, fn, timeoutMs = 120000, everyMs = 300) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Admin creates a team; the team sets its password through the invite link.
// `base`: the server's address, or an app for InjectClients.
async function makeTeam(base, admin, name, password = `${name}-password-1`) {
  const r = await admin.request('POST', '/api/v1/admin/teams', {json: {name}});
  if (r.status !== 201) throw new Error(`add team ${name}: ${r.status} ${JSON.stringify(r.data)}`);
  const team = typeof base === 'string' ? new Client(base) : new InjectClient(base);
  const secret = new URL(r.data.invite_url).pathname.split('/').pop();
  const set = await team.request('POST', `/api/v1/invites/${secret}`, {json: {password}});
  if (set.status !== 200) throw new Error(`invite ${name}: ${set.status} ${JSON.stringify(set.data)}`);
  await team.page('/');
  return {client: team, id: r.data.id, name, password, invite: r.data.invite_url};
}

module.exports = {
  ANSWERS,
  undocumentedAnswers,
  python,
  ROOT,
  ARENA,
  BUILD,
  ENV,
  scratch,
  startServer,
  stopServer,
  Client,
  InjectClient,
  tarGz,
  botFiles,
  FINALLY_BOT,
  waitFor,
  makeTeam
};
