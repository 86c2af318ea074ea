// The arena behind the README's nginx example (arena/deploy/nginx-arena.conf)
// with HTTPS: pages through the proxy, Secure session cookies, and sign-in
// limits that count the client's address the proxy passes on, which only a
// trusted proxy may set.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const S = require('./support.js');

const NGINX = '/usr/sbin/nginx';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One HTTPS request to the proxy (its certificate is self-signed).
function request(port, method, url, {json, headers = {}} = {}) {
  return new Promise((resolve, reject) => {
    const body = json === undefined ? null : Buffer.from(JSON.stringify(json));
    const req = https.request(
        {
          host: '127.0.0.1',
          port,
          method,
          path: url,
          rejectUnauthorized: false,
          headers: {...headers, ...(body ? {'content-type': 'application/json', 'content-length': body.length} : {})},
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString();
            let data = text;
            try {
              data = JSON.parse(text);
            } catch { /* a page */
            }
            resolve({status: res.statusCode, headers: res.headers, data});
          });
        });
    req.on('error', reject);
    req.end(body);
  });
}

test(
    'behind nginx with HTTPS: Secure cookies and sign-in limits per real client address',
    {skip: fs.existsSync(NGINX) ? false : 'nginx is not installed (package group "arena")', timeout: 120000},
    async () => {
      const data = S.scratch();
      const server = await S.startServer(data, ['--workers', '1', '--trust-proxy', 'loopback']);
      const dir = S.scratch('velim-nginx-');
      const cert = spawnSync('openssl', [
        'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-days', '1', '-keyout',
        path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')
      ]);
      assert.equal(cert.status, 0, String(cert.stderr));
      const port = await freePort();
      const upstream = new URL(server.address).port;
      // The README's example as it is, on this test's port, certificate and server.
      const site = fs.readFileSync(path.join(S.ARENA, 'deploy', 'nginx-arena.conf'), 'utf8')
                       .replace('listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`)
                       .replace('/etc/ssl/certs/arena.example.org.pem', path.join(dir, 'cert.pem'))
                       .replace('/etc/ssl/private/arena.example.org.key', path.join(dir, 'key.pem'))
                       .replace('http://127.0.0.1:8000', `http://127.0.0.1:${upstream}`);
      assert.ok(site.includes(`:${upstream}`) && site.includes(`:${port} ssl`));
      fs.writeFileSync(path.join(dir, 'site.conf'), site);
      fs.writeFileSync(path.join(dir, 'nginx.conf'), `pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`);
      const nginx =
          spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], {stdio: 'inherit'});
      try {
        await S.waitFor(
            'nginx', async () => (await request(port, 'GET', '/rules').catch(() => ({}))).status === 200, 30000, 200);
        const admin = new S.Client(server.address);
        await admin.adminSignIn(server.adminLink);
        const team = await S.makeTeam(server.address, admin, 'herons');
        const origin = `https://127.0.0.1:${port}`;
        const signIn = (password, client) => request(port, 'POST', '/api/v1/session', {
          json: {name: 'herons', password},
          headers: {origin, ...(client ? {'x-forwarded-for': client} : {})},
        });
        const ok = await signIn(team.password);
        assert.equal(ok.status, 200, JSON.stringify(ok.data));
        const cookie = [].concat(ok.headers['set-cookie'])[0];
        assert.match(cookie, /; Secure/, 'the session cookie is Secure behind HTTPS');
        assert.match(cookie, /; HttpOnly/);
        // The page's same-origin check sees the client's https origin.
        const session = cookie.split(';')[0];
        const me = await request(port, 'GET', '/', {headers: {cookie: session}});
        const csrf = me.data.match(/<meta name="csrf" content="([^"]+)">/)[1];
        const token = await request(
            port, 'POST', '/api/v1/tokens',
            {json: {label: 'proxied'}, headers: {cookie: session, origin, 'x-csrf-token': csrf}});
        assert.equal(token.status, 201, JSON.stringify(token.data));
        // Five wrong passwords from one client block that client only.
        const statuses = [];
        for (let i = 0; i < 6; i++) statuses.push((await signIn(`wrong-${i}`, '203.0.113.7')).status);
        assert.deepEqual(statuses, [401, 401, 401, 401, 401, 429]);
        assert.equal((await signIn(team.password, '203.0.113.8')).status, 200, 'another client of the proxy signs in');
      } finally {
        nginx.kill('SIGTERM');
        await new Promise((r) => nginx.once('exit', r));
        await S.stopServer(server);
      }
    });
