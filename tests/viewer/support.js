// Shared helpers of the viewer tests: the schema, small replays written in
// protobuf text format and encoded by protoc, and model loading.
'use strict';

const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = process.env.VELIM_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const VIEWER = path.join(ROOT, 'viewer');
const PROTO_DIR = path.join(ROOT, 'src', 'formats');
const PROTO = path.join(PROTO_DIR, 'velim.proto');
const BUILD = process.env.VELIM_BUILD_DIR || path.join(ROOT, 'build');
const ARTIFACTS = path.join(BUILD, 'viewer-tests');

const {loadSchema} = require(path.join(VIEWER, 'js', 'replay_schema.js'));
const {ReplayModel} = require(path.join(VIEWER, 'js', 'replay_model.js'));

const schema = loadSchema(fs.readFileSync(PROTO, 'utf8'));
const REPLAY_MESSAGE = schema.replayType.fullName.replace(/^\./, '');

// Field name of an entity kind's state and of its first two fields, from the
// schema itself (their names are the schema's choice).
const stateName = {};
for (const [name, info] of Object.entries(schema.states)) stateName[info.kind] = {name, ...info};

// Encodes a Replay given in text format with protoc against velim.proto.
function encodeText(text) {
  return execFileSync('protoc', [`--encode=${REPLAY_MESSAGE}`, '-I', PROTO_DIR, 'velim.proto'], {
    input: text,
    maxBuffer: 1 << 30,
  });
}

// Text-format builders for the pieces the tests use most.
const txt = {
  pos: (x, y) => `{ x: ${x} y: ${y} }`,
  map(rows, cores) {
    const r = rows.map((row) => `rows { ${row.map((t) => `tiles: ${t}`).join(' ')} }`).join(' ');
    const c = cores.map((core, i) => `cores { id: ${i + 1} team: ${core.team} position ${txt.pos(core.x, core.y)} }`)
                  .join(' ');
    return `map { width: ${rows.length ? rows[0].length : 0} height: ${rows.length} ${r} ${c} }`;
  },
  // kind: one of the model's kinds; first/second: the values of fields 1 and
  // 2 of the kind's state message (direction codes as written in the file).
  snapshot(kind, {id, team = 0, x, y, hp, max_hp, first, second}) {
    const s = stateName[kind];
    const parts = [];
    if (first !== undefined && s.first) parts.push(`${s.first}: ${first}`);
    if (second !== undefined && s.second) parts.push(`${s.second}: ${second}`);
    return `events { entity_snapshot { entity { id: ${id} team: ${team} position ${txt.pos(x, y)} hp: ${hp} max_hp: ${
        max_hp} ${s.name} { ${parts.join(' ')} } } } }`;
  },
  moved: (id, x, y) => `events { unit_moved { id: ${id} position ${txt.pos(x, y)} } }`,
  removed: (id) => `events { entity_removed { id: ${id} } }`,
  hp: (id, delta) => `events { hp_changed { id: ${id} delta: ${delta} } }`,
  acs: (id, value) => `events { action_cooldown_set { id: ${id} value: ${value} } }`,
  mcs: (id, value) => `events { move_cooldown_set { id: ${id} value: ${value} } }`,
  log: (id, text, interrupted = false) =>
      `events { unit_log { id: ${id} text: ${JSON.stringify(text)} interrupted: ${interrupted} } }`,
  transfers: (list) => `events { resource_transfers { ${
      list.map(([fx, fy, tx, ty,
                 rid]) => `transfers { from ${txt.pos(fx, fy)} to ${txt.pos(tx, ty)} resource_id: ${rid} }`)
          .join(' ')} } }`,
  turret: (fx, fy, tx, ty) => `events { turret_fired { from ${txt.pos(fx, fy)} to ${txt.pos(tx, ty)} } }`,
  fired: (id, x, y) => `events { unit_fired { id: ${id} target ${txt.pos(x, y)} } }`,
  healed: (id, x, y) => `events { unit_healed { id: ${id} target ${txt.pos(x, y)} } }`,
  built: (id, x, y) => `events { building_built { builder_id: ${id} position ${txt.pos(x, y)} } }`,
  ammo: (team, amount) => `events { ammo_converted { team: ${team} amount: ${amount} } }`,
  line: (id, a, b, rgb) => `events { indicator_line { id: ${id} from ${txt.pos(...a)} to ${txt.pos(...b)} red: ${
      rgb[0]} green: ${rgb[1]} blue: ${rgb[2]} } }`,
  dot: (id, a, rgb) => `events { indicator_dot { id: ${id} position ${txt.pos(...a)} red: ${rgb[0]} green: ${
      rgb[1]} blue: ${rgb[2]} } }`,
  // a, b: { titanium, collected, ammo, store: [16 values] }
  stats(a, b) {
    const team = (s) =>
        `titanium: ${s.titanium} titanium_collected: ${s.collected || 0} titanium_collected_copy: ${s.collected || 0} ${
            (s.store || new Array(16).fill(0)).map((v) => `store: ${v}`).join(' ')} ammo: ${s.ammo || 0}`;
    return `events { round_stats { teams { team_a { ${team(a)} } team_b { ${team(b)} } } } }`;
  },
  turn: (events) => `turns { ${events.join(' ')} }`,
};

function modelOf(bytes, options) {
  return new ReplayModel(schema.decode(bytes), schema, options);
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  return path.join(ARTIFACTS, name);
}

const PYTHON = process.env.VELIM_PYTHON || 'python3';
const FRONT_DOOR = path.join(ROOT, 'tools', 'velim_cli', 'main.py');
const MATCH = path.join(__dirname, 'match');
const DEATHS = path.join(__dirname, 'deaths');
const MISHAPS = path.join(__dirname, 'mishaps');

// Plays the scripted match of tests/viewer/match (or of another directory
// with a main.py and a board.txt) with the engine through ./velim play, the
// bot on both sides (extra: more options of ./velim play); returns the replay's bytes, its path and the engine's
// result.
function playScriptedMatch(name, dir = MATCH, extra = []) {
  const replay = artifactPath(name);
  const out = execFileSync(
      PYTHON,
      [
        FRONT_DOOR, 'play', '--a', dir, '--b', dir, '--map', path.join(dir, 'board.txt'), '--replay', replay, '--json',
        ...extra
      ],
      {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit']});
  const lines = out.trim().split('\n');
  return {bytes: fs.readFileSync(replay), path: replay, result: JSON.parse(lines[lines.length - 1])};
}

module.exports = {
  ROOT,
  VIEWER,
  PROTO,
  BUILD,
  ARTIFACTS,
  PYTHON,
  FRONT_DOOR,
  DEATHS,
  MISHAPS,
  schema,
  encodeText,
  txt,
  modelOf,
  artifactPath,
  playScriptedMatch,
};
