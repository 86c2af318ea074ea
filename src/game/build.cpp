/*
 * Keeps the entity store, the map tiles, the id lists, each team's titanium and scale, and the
 * recorder in step as entities appear and vanish. The build functions go through build, which has
 * prepare_build charge the team and make the record, then add_entity store and announce it.
 * Spawning a builder bot does the same work in one function, since a bot sits in its own tile
 * field beside any building. Removal undoes the scale, tile and list changes but gives back no
 * titanium.
 */
#include "game/build.h"

#include <algorithm>

#include "game/events.h"
#include "game/fault.h"

namespace velim::game {

namespace {

// What every build does before the record is stored: the unit-cap check, the
// charge at the current scale, a new id, the tile reference and the record
// itself. The caller finishes with add_entity.
Entity prepare_build(GameState& game, uint32_t builder, Pos p, EntityKind kind, Direction direction) {
  const Entity* bot = entity(game, builder);
  if (bot == nullptr) fault("unknown builder bot");
  const Team team = bot->team;
  // Only kinds that take turns count against the cap: a team one below it may still build, a team
  // at it may not. The test precedes the charge and the id, so a refusal here changes nothing.
  if (takes_turns(kind) && unit_count(game, team) > kUnitCap - 1) {
    fault(std::string("team ") + team_name(team) + " is at the unit cap");
  }
  // Priced at the scale before this entity's own weight is added.
  team_state(game, team).titanium -= cost_of(game, team, kind);
  // Harvested resource units draw their ids from this same sequence in distribute, so issuing an
  // id earlier, later or twice shifts the ids that follow.
  const uint32_t id = next_id(game);

  // Harvesters leave here with the record place_harvester returns, so the steps below do not run
  // for them.
  if (kind == EntityKind::HARVESTER) return place_harvester(game.game_map, p, id, team);
  if (!game.game_map.in_bounds(p)) fault("position out of bounds: ", p);
  // The tile now names an id the store lacks until add_entity runs. distribute faults on such a
  // tile, so nothing may run between the two.
  game.game_map.tile(p).building = id;
  Entity e = new_entity(id, kind, team, p);
  if (kind == EntityKind::CONVEYOR || kind == EntityKind::SPLITTER || kind == EntityKind::GUNNER ||
      kind == EntityKind::SENTINEL) {
    e.direction = direction;
  }
  return e;
}

// The CENTRE default never reaches a record: the kinds built without a direction are the ones
// prepare_build does not copy it for.
uint32_t build(GameState& game, uint32_t builder, Pos p, EntityKind kind, Direction direction = Direction::CENTRE) {
  const Entity e = prepare_build(game, builder, p, kind, direction);
  add_entity(game, builder, e);
  return e.id;
}

}  // namespace

uint32_t build_conveyor(GameState& game, uint32_t builder, Pos p, Direction direction) {
  return build(game, builder, p, EntityKind::CONVEYOR, direction);
}
uint32_t build_splitter(GameState& game, uint32_t builder, Pos p, Direction direction) {
  return build(game, builder, p, EntityKind::SPLITTER, direction);
}
uint32_t build_harvester(GameState& game, uint32_t builder, Pos p) {
  return build(game, builder, p, EntityKind::HARVESTER);
}
uint32_t build_barrier(GameState& game, uint32_t builder, Pos p) {
  return build(game, builder, p, EntityKind::BARRIER);
}
uint32_t build_gunner(GameState& game, uint32_t builder, Pos p, Direction direction) {
  return build(game, builder, p, EntityKind::GUNNER, direction);
}
uint32_t build_sentinel(GameState& game, uint32_t builder, Pos p, Direction direction) {
  return build(game, builder, p, EntityKind::SENTINEL, direction);
}
uint32_t build_launcher(GameState& game, uint32_t builder, Pos p) {
  return build(game, builder, p, EntityKind::LAUNCHER);
}

void add_entity(GameState& game, uint32_t builder, const Entity& record) {
  if (game.entities.contains(record.id)) fault("entity id already exists ", record.id);
  team_state(game, record.team).scale += stats(record.kind).scale_weight;
  insert_entity(game, record);
  // New units go to the end, so existing ones keep their order. An id added to either list here
  // must be erased on removal.
  if (takes_turns(record.kind)) game.unit_order.push_back(record.id);
  if (record.kind == EntityKind::HARVESTER) game.harvesters.push_back(record.id);

  Entity* bot = entity(game, builder);
  if (bot == nullptr || bot->kind != EntityKind::BUILDER_BOT) fault("builder bot id is not a builder bot");
  // Adds to whatever cooldown is left, while a spawn overwrites the core's.
  bot->action_cooldown += kBuildCooldown;
  record_action_cooldown(game, *bot);
  game.recorder.append(game::BuildingBuilt{builder, record.position});
  record_snapshot(game, record);
}

uint32_t spawn_builder_bot(GameState& game, uint32_t core, Pos p) {
  const Entity* c = entity(game, core);
  if (c == nullptr) fault("unknown core");
  const Team team = c->team;
  if (!game.game_map.in_bounds(p)) fault("builder spawn position out of bounds: ", p);
  if (unit_count(game, team) > kUnitCap - 1) fault(std::string("team ") + team_name(team) + " is at the unit cap");
  game_map::Tile& tile = game.game_map.tile(p);
  // Checked before any charge so that a refused spawn changes nothing.
  if (tile.builder_bot) fault("tile already has builder bot");

  team_state(game, team).titanium -= cost_of(game, team, EntityKind::BUILDER_BOT);
  // The id is issued only after the checks above, so those refusals use none up.
  const Entity bot = new_entity(next_id(game), EntityKind::BUILDER_BOT, team, p);
  insert_entity(game, bot);
  team_state(game, team).scale += stats(EntityKind::BUILDER_BOT).scale_weight;
  tile.builder_bot = bot.id;
  game.unit_order.push_back(bot.id);
  record_snapshot(game, bot);

  // Looked up afresh, so no entity pointer is carried across insert_entity.
  Entity* spawner = entity(game, core);
  if (spawner->kind != EntityKind::CORE) fault("core id is not a core");
  spawner->action_cooldown = kSpawnCooldown;
  record_action_cooldown(game, *spawner);
  return bot.id;
}

void remove_entity(GameState& game, uint32_t id) {
  const Entity* e = entity(game, id);
  if (e == nullptr) fault("unknown unit id ", id);
  if (e->kind == EntityKind::BUILDER_BOT) {
    remove_builder_bot(game, id);
  } else {
    remove_building(game, id);
  }
}

void remove_building(GameState& game, uint32_t id) {
  const Entity* found = entity(game, id);
  if (found == nullptr) fault("unknown building id ", id);
  if (found->kind == EntityKind::BUILDER_BOT) fault("id " + std::to_string(id) + " is not a building");
  // A copy, because the entity leaves the store here and the steps below still need its team, kind
  // and position.
  const Entity e = *game.entities.take(id);

  team_state(game, e.team).scale -= stats(e.kind).scale_weight;
  // Later ids move up one place, which a loop walking unit_order during a removal must allow for.
  if (takes_turns(e.kind)) std::erase(game.unit_order, id);
  if (e.kind == EntityKind::HARVESTER) std::erase(game.harvesters, id);

  if (e.kind == EntityKind::CORE) {
    // Each tile of a core's footprint names the core's id, so all are cleared; any other building
    // has just one.
    for (Pos p : game_map::footprint(EntityKind::CORE, e.position)) {
      if (!game.game_map.in_bounds(p)) fault("core footprint tile out of bounds: ", p);
      game_map::Tile& t = game.game_map.tile(p);
      if (t.building != id) fault("core footprint tile does not name the core: ", p);
      t.building.reset();
    }
  } else {
    if (!game.game_map.in_bounds(e.position)) fault("building position out of bounds: ", e.position);
    game.game_map.tile(e.position).building.reset();
  }
  game.recorder.append(game::EntityRemoved{id});
}

void remove_builder_bot(GameState& game, uint32_t id) {
  const Entity* found = entity(game, id);
  if (found == nullptr) fault("unknown builder bot id ", id);
  if (found->kind != EntityKind::BUILDER_BOT) fault("id " + std::to_string(id) + " is not a builder bot");
  const Entity e = *game.entities.take(id);

  // Takes back the weight the spawn added: 200 up, then 200 down.
  team_state(game, e.team).scale -= stats(EntityKind::BUILDER_BOT).scale_weight;
  if (!game.game_map.in_bounds(e.position)) fault("builder bot position out of bounds: ", e.position);
  game_map::Tile& t = game.game_map.tile(e.position);
  // An empty tile also counts as a mismatch, since an empty optional never equals an id.
  if (t.builder_bot != id) fault("builder bot tile reference mismatch at ", e.position);
  t.builder_bot.reset();
  std::erase(game.unit_order, id);
  game.recorder.append(game::EntityRemoved{id});
}

}  // namespace velim::game
