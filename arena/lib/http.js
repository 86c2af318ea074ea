// What every route shares about the request and the reply: the refusal a
// handler throws (HttpError), where the request came from, whether it wants
// a page or JSON, and the session cookie.
'use strict';

const {layout} = require('./pages');

const COOKIE = 'velim_session';

// A refusal with its status code; the error handler answers it as JSON or as
// an error page.
class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The address the client used: behind a trusted proxy, its scheme and host.
function origin(req) {
  return `${req.protocol}://${req.host}`;
}

function wantsHtml(req) {
  return !req.url.startsWith('/api/') && (req.headers.accept || '').includes('text/html');
}

// HttpOnly and SameSite always; Secure when the server is reached over HTTPS.
function setSessionCookie(reply, secret) {
  reply.setCookie(COOKIE, secret, {
    path: '/',
    httpOnly: true,
    sameSite: 'lax',
    secure: reply.request.protocol === 'https',
    maxAge: 7 * 86400,
  });
}

function clearSessionCookie(reply) {
  reply.clearCookie(COOKIE, {path: '/'});
}

// A route's parameter as the id of a row: anything else is no such row.
function num(v) {
  const n = Number(v);
  if (!Number.isInteger(n) || n < 1) throw new HttpError(404, 'not found');
  return n;
}

function found(row) {
  if (!row) throw new HttpError(404, 'not found');
  return row;
}

// A page in the site's layout, for this request's viewer.
function sendPage(reply, title, req, body) {
  return reply.type('text/html; charset=utf-8').send(layout(title, req.viewer, body, {csrf: req.viewer.csrf}));
}

module.exports = {
  COOKIE,
  HttpError,
  origin,
  wantsHtml,
  setSessionCookie,
  clearSessionCookie,
  num,
  found,
  sendPage
};
