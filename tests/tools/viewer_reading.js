// Prints, as JSON, what the replay viewer's own model (viewer/js) reads from a
// replay and its match log: per round every removal with its cause, the board
// at the end of the round and each team's figures. The reader's test compares
// tools/replay_reader with it.
//   node viewer_reading.js REPLAY [MATCH_LOG]
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ROOT = process.env.VELIM_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const {loadSchema} = require(path.join(ROOT, 'viewer', 'js', 'replay_schema.js'));
const {ReplayModel, DIRECTIONS} = require(path.join(ROOT, 'viewer', 'js', 'replay_model.js'));

const schema = loadSchema(fs.readFileSync(path.join(ROOT, 'src', 'formats', 'velim.proto'), 'utf8'));
const [replayPath, logPath] = process.argv.slice(2);
const model = new ReplayModel(schema.decode(fs.readFileSync(replayPath)), schema);
if (logPath) model.setSidecar(JSON.parse(fs.readFileSync(logPath, 'utf8')));

const team = (t) => (t === 0 ? 'A' : t === 1 ? 'B' : null);
const kind = (k) => (k ? k.toLowerCase() : null);
const rounds = [];
for (let r = 0; r < model.round_count; r++) {
  const state = model.stateAt(r);
  const entities =
      [...state.entities.values()].sort((a, b) => a.id - b.id).map((e) => ({
                                                                     id: e.id,
                                                                     team: team(e.team),
                                                                     kind: kind(e.kind),
                                                                     x: e.x,
                                                                     y: e.y,
                                                                     hp: e.hp,
                                                                     max_hp: e.max_hp,
                                                                     stored: e.held,
                                                                     facing: e.direction === 8 ?
                                                                         null :
                                                                         DIRECTIONS[e.direction].toLowerCase(),
                                                                     action_cooldown: e.action_cooldown,
                                                                     move_cooldown: e.move_cooldown,
                                                                     timer: e.timer,
                                                                   }));
  const removals =
      model.deathsIn(r).map((d) => ({
                              id: d.id,
                              kind: kind(d.kind),
                              team: team(d.team),
                              x: d.x,
                              y: d.y,
                              round: d.round,
                              damage: d.damage,
                              cause: d.cause,
                              by: d.by ? {id: d.by.id, kind: kind(d.by.kind), team: team(d.by.team)} : null,
                              text: d.text,
                            }));
  const figures = {};
  for (const t of [0, 1]) {
    const s = model.teamStats(t, r);
    figures[team(t)] = {titanium: s.titanium, titanium_collected: s.titanium_collected, ammo: s.ammo};
  }
  rounds.push({round: r, entities, removals, figures, logs: model.logsOf(r)});
}
process.stdout.write(JSON.stringify({outcome: model.outcome(), rounds}));
