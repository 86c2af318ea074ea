// What a tile of the board allows, given the entities standing and built on
// it. The board itself (game_map) knows only ids; the kinds behind them are
// the game's.
#pragma once

#include <cstdint>

#include "game/entity.h"
#include "game_map/game_map.h"

namespace velim::game {

// No builder bot, not a wall, and no building other than a conveyor or
// splitter of either team. Reads the building's kind from `entities`; an id
// missing there fails with "tile building id missing entity {}".
bool is_passable(const game_map::Tile& t, const EntityStore& entities);
// False off the board, never an error.
inline bool passable_at(const game_map::GameMap& map, game_map::Pos p, const EntityStore& entities) {
  return map.in_bounds(p) && is_passable(map.at(map.index(p)), entities);
}

// Marks map.tile(p).building := id and returns the new harvester record
// (timer 0, full hit points). Requires an ore tile ("build_harvester called
// on non-ore tile {}: {}"); does not look at an existing building.
Entity place_harvester(game_map::GameMap& map, game_map::Pos p, uint32_t id, Team team);

}  // namespace velim::game
