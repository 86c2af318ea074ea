// The pieces of the routes' schemas: the objects several answers share (each
// route's own schema stands beside its handler in routes/), the refusals, and
// the head of the API's description (tools/openapi.js makes arena/openapi.json
// from these and the routes).
//
// The request parts (params, querystring, headers, body) describe what a
// route takes; the handlers check it themselves and refuse with their own
// status and message (404 for an id that names no row, 422 for a refused
// value), so they are not validated against it. Answers are serialised by
// their schema: every object names its properties, and an object that
// carries a store row as it is (more columns than named) says so with
// additionalProperties.
'use strict';

const HEAD = {
  openapi: '3.0.3',
  info: {
    title: 'velim arena',
    version: '1',
    description:
        'Everything the arena pages show, as JSON. Sign in with an API token (Authorization: Bearer) or the session cookie; with the cookie, every POST and DELETE needs the X-CSRF-Token header of the session (the pages carry it in <meta name="csrf">). Private resources of another team answer 404.',
  },
};

const SECURITY_SCHEMES = {
  bearer: {type: 'http', scheme: 'bearer'},
  session: {type: 'apiKey', in : 'cookie', name: 'velim_session'},
};

// Who may call a route: anyone; a signed-in team, member or admin; or either.
const PUBLIC = [];
const SIGNED_IN = [{bearer: []}, {session: []}];
const SIGNED_IN_OR_NOT = [{bearer: []}, {session: []}, {}];

const [str, int, number, bool] = ['string', 'integer', 'number', 'boolean'].map((type) => ({type}));
const nullable = (s) => ({...s, nullable: true});
const obj = (properties, extra = {}) => ({type: 'object', properties, ...extra});
// A store row as it is: the named columns, and whichever others it has.
const row = (properties) => obj(properties, {additionalProperties: true});
const list = (items) => ({type: 'array', items});

// The parts of a match's two shapes: a row of the list, and the match itself.
const matchHead = {
  id: int,
  kind: {type: 'string', enum: ['placement', 'ranked', 'challenge']},
  team_a: int,
  team_b: int
};
const matchStatus = {
  type: 'string',
  enum: ['queued', 'running', 'done', 'failed', 'cancelled']
};
const matchEnd = {
  winner: {type: 'string', nullable: true, enum: ['A', 'B', 'draw', 'none', null]},
  win_condition: nullable(str),
  turns: nullable(int),
};
const matchReason = {
  type: 'string',
  nullable: true,
  description:
      "why a cancelled match was not played (a submission of it was disabled, or a rated match's submission is no longer its team's active bot), or why a failed match failed when the arena itself gave up on it"
};
const submissionRef = obj({id: int, hash: nullable(str), url: str});

// The shared objects, by name: fastify resolves {$ref: 'Name#'}; the API's
// description lists them under components.schemas.
const SHARED = {
  Error: obj({error: str}),
  Submission: obj({
    id: int,
    team_id: int,
    status: {type: 'string', enum: ['pending', 'validating', 'valid', 'invalid']},
    message: {type: 'string', description: "the engine's exact message, or ''"},
    hash: str,
    filename: str,
    member: nullable({type: 'string', description: "the member who uploaded it; null: the team's own sign-in"}),
    active: bool,
    disabled: bool,
    created_at: str,
    validated_at: nullable(str),
  }),
  Match: row({
    ...matchHead,
    team_a_name: str,
    team_b_name: str,
    map_id: int,
    map_name: str,
    seed: int,
    status: matchStatus,
    ...matchEnd,
    reason: matchReason,
    finished_at: nullable(str),
  }),
  TeamRow: row({
    rank: nullable({type: 'integer', description: 'null: not ranked (no active bot)'}),
    id: int,
    name: str,
    rating: number,
    rd: number,
    vol: number,
    games: int,
    wins: int,
    losses: int,
    draws: int,
    last_change: nullable(str),
    active_submission: nullable(int),
    active_since: nullable(str),
  }),
  Leaderboard: obj({phase: str, paused: bool, teams: list({$ref: 'TeamRow#'})}),
  MatchDetail: row({
    ...matchHead,
    sub_a: int,
    sub_b: int,
    map_id: int,
    seed: int,
    status: matchStatus,
    attempt: int,
    requested_by: nullable({type: 'integer', description: 'the team that asked for a challenge'}),
    ...matchEnd,
    rated: int,
    created_at: str,
    started_at: nullable(str),
    finished_at: nullable(str),
    reason: matchReason,
    placement_of: nullable(int),
    tries: int,
    runner: nullable(str),
    team_a_name: str,
    team_b_name: str,
    map_name: str,
    replay_url: nullable(str),
    reproduce: obj({
      engine: nullable(str),
      turn_timeout_ms: nullable(int),
      seed: int,
      map: obj({id: int, name: str, hash: nullable(str), url: str}),
      submissions: obj({A: submissionRef, B: submissionRef}),
      replay_sha256: nullable(str),
    }),
    log: {type: 'string', nullable: true, description: "the match process's own output: for admins only"},
    slurm_job: {type: 'string', nullable: true, description: 'for admins only'},
  }),
  Map: row({
    id: int,
    name: str,
    width: int,
    height: int,
    active: {type: 'integer', description: '1: in the pool, 0: retired'},
    created_at: str
  }),
  Files: obj({id: int, files: list(obj({path: str, text: str}))}),
  Who: obj({
    team: nullable(obj({id: int, name: str, admin: bool})),
    member: nullable(obj({id: int, name: str})),
  }),
  Done: obj({ok: bool}),
};

const ref = (name) => ({$ref: `${name}#`});
const json = (description, schema) => ({description, content: {'application/json': {schema}}});
const bytes = (description, type) => ({description, content: {[type]: {schema: {type: 'string', format: 'binary'}}}});
const html = (description) => ({description, content: {'text/html': {schema: str}}});
const refused = (description) => json(description, ref('Error'));

// The refusals every route may answer.
const BAD_TOKEN = refused(
    'an Authorization header with a token that is not valid (revoked or mistyped); for private resources also: not signed in');
const NOT_SIGNED_IN = refused('not signed in, or a token that is not valid');
const UNAVAILABLE = refused('the database cannot be reached or is busy for now; try again shortly');
const BAD_INPUT = refused('refused input (a body that cannot be read, or values that are not valid)');
const REFUSED = refused('refused');
const CROSS_SITE =
    refused("cross-site request refused: another origin, or a session's request without the session's CSRF token");

// A page's answers: the page (none for a redirect), and the error pages a browser gets (JSON for other clients).
const pageAnswers = (description, codes = [404]) => ({
  ...(description ? {200: html(description)} : {}),
  ...Object.fromEntries(codes.map((c) => [c, {
                                    description: 'the error page (JSON for a client that does not ask for HTML)',
                                    content: {'text/html': {schema: str}, 'application/json': {schema: ref('Error')}}
                                  }])),
});

// A route's id in its path.
const idParam = {
  type: 'object',
  properties: {id: int},
  required: ['id']
};

module.exports = {
  HEAD,
  SECURITY_SCHEMES,
  PUBLIC,
  SIGNED_IN,
  SIGNED_IN_OR_NOT,
  SHARED,
  str,
  int,
  number,
  bool,
  nullable,
  obj,
  row,
  list,
  ref,
  json,
  bytes,
  html,
  refused,
  pageAnswers,
  idParam,
  BAD_TOKEN,
  NOT_SIGNED_IN,
  UNAVAILABLE,
  BAD_INPUT,
  REFUSED,
  CROSS_SITE
};
