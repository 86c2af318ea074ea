// The web server, assembled: the settings, what every request goes through
// (who is asking, see access.js; how a failure is answered), and the route
// groups of routes/, each a fastify plugin: the JSON API (described by the
// routes' schemas, arena/openapi.json is made from them) and the pages built
// on it, and the viewer of viewer/ served as it is.
'use strict';

const Fastify = require('fastify');
const {AttemptLimit} = require('./auth');
const uploads = require('./uploads');
const pages = require('./pages');
const {jobConfig} = require('./config');
const {errorFields} = require('./log');
const {viewerHook} = require('./access');
const {HttpError, origin, wantsHtml} = require('./http');
const {publishedLimits} = require('./answers');
const {SHARED} = require('./api_schema');

// The route groups, in the order a newcomer reads them.
const ROUTES = [
  require('./routes/public'),
  require('./routes/teams'),
  require('./routes/submissions'),
  require('./routes/matches'),
  require('./routes/admin'),
];

function buildApp({
  store,
  runner,
  dataDir,
  root,
  config = jobConfig(),
  publicUrl = null,
  log = null,
  trustProxy = false,
  logger = false,
  signinLimit = new AttemptLimit({store})
}) {
  // A body a little over the upload limit is still read, so that its sender
  // gets the clear refusal instead of a connection cut mid-send.
  const READ_LIMIT = 4 * uploads.DEFAULT_LIMITS.maxBytes;
  const app = Fastify({logger, bodyLimit: READ_LIMIT, trustProxy});
  // Every route with its schema: the API's description is made from them.
  app.decorate('routeList', []);
  app.addHook('onRoute', (r) => {
    for (const method of [].concat(r.method))
      if (method !== 'HEAD') app.routeList.push({method, url: r.url, schema: r.schema});
  });
  // The objects the answers share, for {$ref: 'Name#'} in the routes' schemas.
  for (const [name, schema] of Object.entries(SHARED)) app.addSchema({$id: name, ...schema});
  // The routes' request schemas describe what they take; each handler checks
  // its input itself and refuses it with its own status and message (a
  // validator would answer 400 instead, or coerce a value the handler refuses).
  app.setValidatorCompiler(() => () => true);
  app.register(require('@fastify/cookie'));
  app.register(require('@fastify/formbody'));
  app.addContentTypeParser(
      'application/octet-stream', {parseAs: 'buffer', bodyLimit: READ_LIMIT}, (req, body, done) => done(null, body));

  app.setErrorHandler((err, req, reply) => {
    // A body over what the server reads at all: the same refusal, with the limit.
    if (err.code === 'FST_ERR_CTP_BODY_TOO_LARGE')
      err = new HttpError(413, `the upload is larger than ${uploads.DEFAULT_LIMITS.maxBytes / (1024 * 1024)} MiB`);
    // A body that cannot be read as what it says it is: refused input, as every other.
    if (!err.status && err.statusCode === 400 && /^FST_ERR_CTP_/.test(String(err.code)))
      err = new HttpError(422, `the request body cannot be read: ${err.message}`);
    const status = err.status || err.statusCode || 500;
    // Every failure of the server's own, one structured line each.
    if (status >= 500 && log)
      log.error('request failed', {method: req.method, url: req.url.split('?')[0], status, ...errorFields(err)});
    else if (status >= 500)
      req.log.error(err);
    const message = status >= 500 && !err.status ? 'internal error' : err.message;
    if (wantsHtml(req))
      return reply.code(status)
          .type('text/html')
          .send(pages.layout(`Error ${status}`, req.viewer || {}, `<p>${pages.esc(message)}</p>`));
    return reply.code(status).send({error: message});
  });
  app.addHook('preHandler', viewerHook(store));

  // What every route group is given.
  const context = {
    store,
    runner,
    dataDir,
    root,
    config,
    log,
    signinLimit,
    limits: publishedLimits(config),
    // The address in links the server hands out: serve --url (a proxy's), else the request's own.
    linkBase: (req) => publicUrl || origin(req),
  };
  for (const routes of ROUTES) app.register(routes, context);
  return app;
}

module.exports = {buildApp};
