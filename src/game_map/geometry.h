// Tile coordinates, the nine directions and the geometric helpers every rule
// shares. Pure functions over plain values; no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "game_map/codes.h"

namespace velim::game_map {

// A tile coordinate. x grows east, y grows south; (0, 0) is the north-west
// corner and row 0 is the first row of the map file. A Pos may lie off the
// board: anything that touches a tile tests in_bounds first.
struct Pos {
  int32_t x = 0;
  int32_t y = 0;

  friend bool operator==(const Pos&, const Pos&) = default;
  // Lexicographic, x first (the incoming-edge table relies on this order).
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

// Engine codes: what entity records, events and the Python enumeration carry.
enum class Direction : uint8_t {
  NORTH = 0,
  NORTHEAST = 1,
  EAST = 2,
  SOUTHEAST = 3,
  SOUTH = 4,
  SOUTHWEST = 5,
  WEST = 6,
  NORTHWEST = 7,
  CENTRE = 8,
};
inline constexpr int kDirectionNb = 9;

struct Delta {
  int32_t dx;
  int32_t dy;
  friend bool operator==(const Delta&, const Delta&) = default;
};

inline constexpr Delta kDirectionDeltas[kDirectionNb] = {
    {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, 0},
};

constexpr Delta delta(Direction d) { return kDirectionDeltas[static_cast<uint8_t>(d)]; }

constexpr Pos add(Pos p, Direction d) {
  const Delta s = delta(d);
  return Pos{p.x + s.dx, p.y + s.dy};
}

constexpr Direction opposite(Direction d) {
  if (d == Direction::CENTRE) return d;
  return static_cast<Direction>((static_cast<uint8_t>(d) + 4) % 8);
}

constexpr bool is_cardinal(Direction d) {
  const auto code = static_cast<uint8_t>(d);
  return code <= 6 && ((0x55u >> code) & 1u) != 0;
}

// Exact wherever the square fits in 32 bits (any two tiles less than 46 341
// apart in each direction); larger distances, which only very wide boards or
// off-board positions produce, read as the largest value, so they stay
// beyond every range instead of wrapping round into one.
constexpr int32_t dist_sq(Pos a, Pos b) {
  const int64_t dx = int64_t{a.x} - b.x;
  const int64_t dy = int64_t{a.y} - b.y;
  // Beyond 46 341 in either direction the square alone exceeds the range;
  // testing that first keeps the 64-bit products small.
  constexpr int64_t kSide = 46341;
  if (dx >= kSide || dx <= -kSide || dy >= kSide || dy <= -kSide) return INT32_MAX;
  const int64_t d = dx * dx + dy * dy;
  return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

constexpr bool cardinally_adjacent(Pos a, Pos b) {
  // In 64 bits, so that positions far off the board cannot wrap into a step.
  const int64_t dx = a.x > b.x ? int64_t{a.x} - b.x : int64_t{b.x} - a.x;
  const int64_t dy = a.y > b.y ? int64_t{a.y} - b.y : int64_t{b.y} - a.y;
  return dx + dy == 1;
}

// The only bounds test in the game; every tile access is preceded by it.
constexpr bool in_bounds(Pos p, int32_t width, int32_t height) {
  return p.x >= 0 && p.x < width && p.y >= 0 && p.y < height;
}

// The tiles an entity covers: a core the 2x2 square whose north-west tile is
// its position, in the order p, p + (1, 0), p + (0, 1), p + (1, 1); every
// other kind exactly its own tile.
struct Footprint {
  std::array<Pos, 4> tiles;
  uint8_t count;

  const Pos* begin() const { return tiles.data(); }
  const Pos* end() const { return tiles.data() + count; }
};

constexpr Footprint footprint(EntityKind kind, Pos p) {
  if (kind == EntityKind::CORE) {
    return Footprint{{p, Pos{p.x + 1, p.y}, Pos{p.x, p.y + 1}, Pos{p.x + 1, p.y + 1}}, 4};
  }
  return Footprint{{p, p, p, p}, 1};
}

// The tiles add(p, d), add(p, 2d), ... in order, stopping before the first
// tile off the board or farther than `limit` (a squared distance) from p.
// Empty for CENTRE.
std::vector<Pos> ray(Pos p, Direction d, int32_t limit, int32_t width, int32_t height);

// Debug form used in internal error texts: "Pos { x: 3, y: -1 }".
std::string debug_string(Pos p);

}  // namespace velim::game_map
