/*
 * Builds the board's tile grid from rows of environments and answers lookups and passability
 * questions on it. Tiles hold only entity ids, so questions about a building's kind go through the
 * EntityStore passed in. The tile lookups fault off the board, while passable_at simply answers
 * false.
 */
#include "game_map/game_map.h"

#include "game/fault.h"

namespace velim::game_map {

const char* debug_name(Environment e) {
  switch (e) {
    case Environment::EMPTY: return "Empty";
    case Environment::WALL: return "Wall";
    case Environment::ORE_TITANIUM: return "OreTitanium";
  }
  return "Unknown";
}

GameMap::GameMap(const std::vector<std::vector<Environment>>& rows) {
  height_ = static_cast<int32_t>(rows.size());
  // The first row sets the width for all; the empty case is split off because front() needs at
  // least one row.
  width_ = rows.empty() ? 0 : static_cast<int32_t>(rows.front().size());
  tiles_.reserve(static_cast<size_t>(width_) * static_cast<size_t>(height_));
  for (int32_t y = 0; y < height_; ++y) {
    const auto& row = rows[static_cast<size_t>(y)];
    // A short row would leave holes in the grid; such a board cannot be played.
    if (static_cast<int32_t>(row.size()) < width_) {
      throw InternalError("map row " + std::to_string(y) + " is shorter than the first row");
    }
    // Tiles are appended row by row, so on a board 20 wide (3, 2) becomes element 2 * 20 + 3 = 43.
    // index() has to agree with this order.
    for (int32_t x = 0; x < width_; ++x) {
      Tile t;
      t.x = x;
      t.y = y;
      t.environment = row[static_cast<size_t>(x)];
      tiles_.push_back(t);
    }
  }
}

void GameMap::out_of_bounds(Pos p) { game::fault("position out of bounds: ", p); }

const Tile& GameMap::tile(Pos p) const {
  if (!in_bounds(p)) out_of_bounds(p);
  return tiles_[index(p)];
}

Tile& GameMap::tile(Pos p) {
  if (!in_bounds(p)) out_of_bounds(p);
  return tiles_[index(p)];
}

bool GameMap::is_passable(const Tile& t, const game::EntityStore& entities) const {
  if (t.builder_bot || t.environment == Environment::WALL) return false;
  if (!t.building) return true;
  const game::Entity* b = entities.find(*t.building);
  if (b == nullptr) game::fault("tile building id missing entity ", *t.building);
  // Conveyors and splitters can be walked on whichever team owns them; other buildings block.
  return b->kind == game::EntityKind::CONVEYOR || b->kind == game::EntityKind::SPLITTER;
}

bool GameMap::passable_at(Pos p, const game::EntityStore& entities) const {
  return in_bounds(p) && is_passable(tiles_[index(p)], entities);
}

// Only the tile is changed here. The caller must put the returned entity into the store, or
// is_passable will fault on an id it cannot find.
game::Entity GameMap::build_harvester(Pos p, uint32_t id, game::Team team) {
  Tile& t = tile(p);
  if (t.environment != Environment::ORE_TITANIUM) {
    throw InternalError("build_harvester called on non-ore tile " + debug_string(p) + ": " +
                        debug_name(t.environment));
  }
  t.building = id;
  return game::new_entity(id, game::EntityKind::HARVESTER, team, p);
}

}  // namespace velim::game_map
