/*
 * Builds the board's flat tile array from terrain rows and gives bounds-checked access to it,
 * turning a position off the board into an InternalError.
 */
#include "game_map/game_map.h"

#include <string>

#include "game_map/internal_error.h"

namespace velim::game_map {

const char* debug_name(Environment e) {
  switch (e) {
    case Environment::EMPTY:
      return "Empty";
    case Environment::WALL:
      return "Wall";
    case Environment::ORE_TITANIUM:
      return "OreTitanium";
  }
  // Reached only by a value outside the enumerators, such as one cast from a bad code.
  return "Unknown";
}

GameMap::GameMap(const std::vector<std::vector<Environment>>& rows) {
  height_ = static_cast<int32_t>(rows.size());
  width_ = rows.empty() ? 0 : static_cast<int32_t>(rows.front().size());
  tiles_.reserve(static_cast<size_t>(width_) * static_cast<size_t>(height_));
  for (int32_t y = 0; y < height_; ++y) {
    const auto& row = rows[static_cast<size_t>(y)];
    // A short row would leave holes in the grid; such a board cannot be played.
    if (static_cast<int32_t>(row.size()) < width_) {
      throw InternalError("map row " + std::to_string(y) + " is shorter than the first row");
    }
    for (int32_t x = 0; x < width_; ++x) {
      Tile t;
      t.x = x;
      t.y = y;
      t.environment = row[static_cast<size_t>(x)];
      // Appending by row, then by column, is what makes index() correct: at width 4, tile (1, 2)
      // is the tenth appended and has index 2 * 4 + 1 = 9.
      tiles_.push_back(t);
    }
  }
}

void GameMap::out_of_bounds(Pos p) { throw InternalError("position out of bounds: " + debug_string(p)); }

const Tile& GameMap::tile(Pos p) const {
  if (!in_bounds(p)) out_of_bounds(p);
  return tiles_[index(p)];
}

Tile& GameMap::tile(Pos p) {
  if (!in_bounds(p)) out_of_bounds(p);
  return tiles_[index(p)];
}

}  // namespace velim::game_map
