/*
 * Lists the tiles along a bounded ray and formats positions for error texts.
 */
#include "game_map/geometry.h"

namespace velim::game_map {

std::vector<Pos> ray(Pos p, Direction d, int32_t limit, int32_t width, int32_t height) {
  std::vector<Pos> tiles;
  // A zero step would stay on p and never end the loop.
  if (d == Direction::CENTRE) return tiles;
  for (Pos q = add(p, d); in_bounds(q, width, height) && dist_sq(q, p) <= limit; q = add(q, d)) {
    tiles.push_back(q);
  }
  return tiles;
}

std::string debug_string(Pos p) { return "Pos { x: " + std::to_string(p.x) + ", y: " + std::to_string(p.y) + " }"; }

}  // namespace velim::game_map
