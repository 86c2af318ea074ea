// What a unit sees, and the lookups every Controller call starts with: the
// acting unit by id and whether a position or an entity is in its vision.
// Inline where the nearby queries and every visibility check call them per
// tile.
#pragma once

#include <cstdint>

#include "game/game_state.h"
#include "game/refusal.h"
#include "game/stats.h"

namespace velim::game {

inline uint32_t entity_id(int32_t id) { return static_cast<uint32_t>(id); }
inline const Entity* find_entity(const GameState& g, int32_t id) { return entity(g, entity_id(id)); }

inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// dx^2 + dy^2 for differences of two 32-bit coordinates (up to 2^32 - 1
// each), saturated at INT64_MAX: the plain sum of two such squares passes
// 2^63, and a wrapped, negative distance would put a far-off bot-given
// position in range.
inline int64_t wide_dist_sq(int64_t dx, int64_t dy) {
  const uint64_t ux = static_cast<uint64_t>(abs64(dx));
  const uint64_t uy = static_cast<uint64_t>(abs64(dy));
  const uint64_t x2 = ux * ux;  // < 2^64
  const uint64_t sum = x2 + uy * uy;
  if (sum < x2 || sum > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(sum);
}

// Squared distance from the unit's nearest vision origin (its tile; for a
// core each of its four footprint tiles) to p, without wrap-around for
// far-off coordinates (wide_dist_sq). The nearest footprint tile is nearest
// on each axis apart, so the distance to the footprint's span is taken per
// axis.
inline int64_t vision_dist_sq(const Entity& unit, Pos p) {
  const int64_t x = unit.position.x, y = unit.position.y;
  const int64_t extra = unit.kind == EntityKind::CORE ? 1 : 0;
  const int64_t dx = p.x < x ? x - p.x : (p.x > x + extra ? p.x - x - extra : 0);
  const int64_t dy = p.y < y ? y - p.y : (p.y > y + extra ? p.y - y - extra : 0);
  return wide_dist_sq(dx, dy);
}
// The gap between the spans [a0, a1] and [b0, b1] of one axis; 0 when they meet.
inline int64_t span_gap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return b0 > a1 ? b0 - a1 : (a0 > b1 ? a0 - b1 : 0);
}
inline bool sees(const Entity& unit, Pos p) { return vision_dist_sq(unit, p) <= stats(unit.kind).vision_radius_sq; }

// The acting unit by id: UNKNOWN_ID, NOT_A_UNIT.
const Entity* acting_unit(const GameState& g, int32_t id, Refusal* why);
// The acting-unit lookup, then the vision test: POSITION_OUT_OF_VISION.
bool require_position_visible(const GameState& g, int32_t acting, Pos p, Refusal* why);
// The entity by id (UNKNOWN_ID); a core is seen when any of the nine tiles
// of the 3x3 block centred on its anchor is seen, any other entity when its
// tile is (ENTITY_OUT_OF_VISION).
const Entity* require_entity_visible(const GameState& g, int32_t acting, uint32_t target, Refusal* why);

}  // namespace velim::game
