// The board of one match: a fixed grid of tiles with their terrain and the
// two cross-references into the entity store (the building on a tile and the
// builder bot standing on it), by id only: what the entities behind the ids
// allow is the game's (game/tiles.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "game_map/codes.h"
#include "game_map/geometry.h"

namespace velim::game_map {

// "Empty", "Wall", "OreTitanium", as written in internal error texts.
const char* debug_name(Environment e);

struct Tile {
  std::optional<uint32_t> building;     // every tile of a core's footprint names the core
  std::optional<uint32_t> builder_bot;  // its position is this tile
  int32_t x = 0;
  int32_t y = 0;
  Environment environment = Environment::EMPTY;

  Pos position() const { return Pos{x, y}; }
};

// Tiles are one flat row-major array: a row is contiguous, which is the
// order in which resource flow surveys the board.
class GameMap {
 public:
  GameMap() = default;
  // width := length of the first row (0 without rows), height := number of
  // rows; entries beyond width are ignored. Rows shorter than the first are
  // refused with InternalError "map row {} is shorter than the first row".
  explicit GameMap(const std::vector<std::vector<Environment>>& rows);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  bool in_bounds(Pos p) const { return game_map::in_bounds(p, width_, height_); }

  // Row-major index of an in-bounds tile.
  size_t index(Pos p) const {
    return static_cast<size_t>(p.y) * static_cast<size_t>(width_) + static_cast<size_t>(p.x);
  }
  size_t tile_count() const { return tiles_.size(); }

  // The caller guarantees in_bounds(p); a position off the board fails with
  // InternalError "position out of bounds: {}".
  const Tile& tile(Pos p) const;
  Tile& tile(Pos p);

  // By row-major index, unchecked (hot loops that walk the grid).
  const Tile& at(size_t i) const { return tiles_[i]; }
  Tile& at(size_t i) { return tiles_[i]; }

 private:
  [[noreturn]] static void out_of_bounds(Pos p);

  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<Tile> tiles_;
};

}  // namespace velim::game_map
