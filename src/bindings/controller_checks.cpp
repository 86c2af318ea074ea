// The checks that queries and actions share: the acting-unit lookup and the
// vision rule.
#include <algorithm>

#include "bindings/controller_internal.h"

namespace velim::bindings {

const Entity* acting_unit(const GameState& g, int32_t id, Refusal* why) {
  const Entity* e = find_entity(g, id);
  if (!e) {
    *why = refuse(UNKNOWN_ID);
    return nullptr;
  }
  if (!game::is_unit(e->kind)) {
    *why = refuse(NOT_A_UNIT);
    return nullptr;
  }
  return e;
}

int64_t vision_dist_sq(const Entity& unit, Pos p) {
  auto d2 = [p](int64_t ox, int64_t oy) { return wide_dist_sq(p.x - ox, p.y - oy); };
  const int64_t x = unit.position.x;
  const int64_t y = unit.position.y;
  if (unit.kind != EntityKind::CORE) return d2(x, y);
  int64_t best = d2(x, y);
  best = std::min(best, d2(x + 1, y));
  best = std::min(best, d2(x, y + 1));
  best = std::min(best, d2(x + 1, y + 1));
  return best;
}

bool require_position_visible(const GameState& g, int32_t acting, Pos p, Refusal* why) {
  const Entity* unit = acting_unit(g, acting, why);
  if (!unit) return false;
  if (!sees(*unit, p)) {
    *why = refuse(POSITION_OUT_OF_VISION);
    return false;
  }
  return true;
}

const Entity* require_entity_visible(const GameState& g, int32_t acting, uint32_t target, Refusal* why) {
  const Entity* e = game::entity(g, target);
  if (!e) {
    *why = refuse(UNKNOWN_ID);
    return nullptr;
  }
  if (e->kind == EntityKind::CORE) {
    // A failed acting-unit lookup counts as "not seen" for every tile.
    Refusal ignored;
    const Entity* unit = acting_unit(g, acting, &ignored);
    if (unit) {
      // North, northeast, east, southeast, south, southwest, west,
      // northwest of the anchor, then the anchor itself.
      for (int d = 0; d < game_map::DIRECTION_NB; ++d) {
        if (sees(*unit, game_map::add(e->position, static_cast<Direction>(d)))) return e;
      }
    }
    *why = refuse(ENTITY_OUT_OF_VISION);
    return nullptr;
  }
  if (!require_position_visible(g, acting, e->position, why)) return nullptr;
  return e;
}

}  // namespace velim::bindings
