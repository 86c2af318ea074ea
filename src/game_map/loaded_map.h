// What the map loader hands to the game: the tile rows and the starting cores,
// both in file order. The game state and the recorder are built from it.
#pragma once

#include <vector>

#include "game_map/codes.h"
#include "game_map/geometry.h"

namespace velim::game_map {

struct MapCore {
  game_map::Pos position{};  // north-west tile of the 2x2 footprint
  Team team = Team::A;
  friend bool operator==(const MapCore&, const MapCore&) = default;
};

// Row i is y = i and entry j of a row is x = j. The board is as wide as the
// first row (0 without rows) and as high as the number of rows; tiles of a
// longer row beyond that width are not part of the board. A map that load_map
// returns has no row shorter than the first, at least one core per team, and
// cores whose 2x2 footprints lie on the board without overlapping.
struct LoadedMap {
  std::vector<std::vector<Environment>> rows;
  std::vector<MapCore> cores;  // the file's core ids are dropped; cores are numbered 1, 2, ... in this order
};

}  // namespace velim::game_map
