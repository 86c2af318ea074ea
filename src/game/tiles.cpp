/*
 * Tells whether a builder bot can stand on a tile, and puts a harvester on the map.
 */
#include "game/tiles.h"

#include <string>

#include "game/fault.h"

namespace velim::game {

bool is_passable(const game_map::Tile& t, const EntityStore& entities) {
  if (t.builder_bot || t.environment == game_map::Environment::WALL) return false;
  if (!t.building) return true;
  const Entity* b = entities.find(*t.building);
  // A tile naming a building absent from the store means the two have diverged, so this faults
  // instead of guessing.
  if (b == nullptr) fault("tile building id missing entity ", *t.building);
  return b->kind == EntityKind::CONVEYOR || b->kind == EntityKind::SPLITTER;
}

Entity place_harvester(game_map::GameMap& map, game_map::Pos p, uint32_t id, Team team) {
  game_map::Tile& t = map.tile(p);
  if (t.environment != game_map::Environment::ORE_TITANIUM) {
    throw InternalError("build_harvester called on non-ore tile " + game_map::debug_string(p) + ": " +
                        game_map::debug_name(t.environment));
  }
  // The tile now refers to id, so the caller must store the returned entity under it.
  t.building = id;
  return new_entity(id, EntityKind::HARVESTER, team, p);
}

}  // namespace velim::game
