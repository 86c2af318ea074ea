// The API's description (OpenAPI 3.0), made from the routes' own schemas:
// every /api/ route the app has, with its summary, tags, security,
// parameters, body and answers per status code, and the shared objects
// (api_schema.js). arena/openapi.json is this document, written by
// tools/openapi.js; tests/arena/units.test.js fails while the two differ.
'use strict';

const path = require('node:path');
const {HEAD, SECURITY_SCHEMES, SHARED} = require('./api_schema');

const ARENA_DIR = path.join(__dirname, '..');
const FILE = path.join(ARENA_DIR, 'openapi.json');

// fastify's {$ref: 'Name#'} as the document's own reference.
function documented(schema) {
  if (Array.isArray(schema)) return schema.map(documented);
  if (!schema || typeof schema !== 'object') return schema;
  if (typeof schema.$ref === 'string' && /^\w+#$/.test(schema.$ref))
    return {$ref: `#/components/schemas/${schema.$ref.slice(0, -1)}`};
  return Object.fromEntries(Object.entries(schema).map(([k, v]) => [k, documented(v)]));
}

// A request part (params, querystring, headers) as the operation's parameters.
function parameters(part, where) {
  if (!part) return [];
  const required = new Set(part.required || []);
  return Object.entries(part.properties || {}).map(([name, {description, ...schema}]) => ({
                                                     name,
                                                     in: where,
                                                     ...(where === 'path' || required.has(name) ? {required: true} : {}),
                                                     schema: documented(schema),
                                                     ...(description ? {description} : {}),
                                                   }));
}

function operation(route) {
  const s = route.schema;
  const where = `${route.method} ${route.url}`;
  if (!s || !s.response) throw new Error(`${where} has no schema of its answers`);
  for (const key of ['summary', 'tags', 'security'])
    if (s[key] === undefined) throw new Error(`${where}: its schema has no ${key}`);
  const params =
      [...parameters(s.params, 'path'), ...parameters(s.querystring, 'query'), ...parameters(s.headers, 'header')];
  return {
    summary: s.summary,
    ...(s.description ? {description: s.description} : {}),
    tags: s.tags,
    security: s.security,
    ...(params.length ? {parameters: params} : {}),
    ...(s.body ? {requestBody: documented(s.body)} : {}),
    responses: documented(s.response),
  };
}

// The document for an app's routes (app.routeList: method, url, schema).
function describeApi(routeList) {
  const paths = {};
  for (const route of routeList) {
    if (!route.url.startsWith('/api/')) continue;
    const url = route.url.replace(/:(\w+)/g, '{$1}');
    (paths[url] ||= {})[route.method.toLowerCase()] = operation(route);
  }
  return {
    ...HEAD,
    paths,
    components: {securitySchemes: SECURITY_SCHEMES, schemas: documented(SHARED)},
  };
}

// The file's text: what is committed and served.
const documentText = (doc) => JSON.stringify(doc, null, 1) + '\n';

module.exports = {
  FILE,
  describeApi,
  documentText
};
