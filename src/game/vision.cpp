#include "game/vision.h"

namespace velim::game {

const Entity* acting_unit(const GameState& g, int32_t id, Refusal* why) {
  const Entity* e = find_entity(g, id);
  if (!e) {
    *why = Refusal::UNKNOWN_ID;
    return nullptr;
  }
  if (!takes_turns(e->kind)) {
    *why = Refusal::NOT_A_UNIT;
    return nullptr;
  }
  return e;
}

bool require_position_visible(const GameState& g, int32_t acting, Pos p, Refusal* why) {
  const Entity* unit = acting_unit(g, acting, why);
  if (!unit) return false;
  if (!sees(*unit, p)) {
    *why = Refusal::POSITION_OUT_OF_VISION;
    return false;
  }
  return true;
}

const Entity* require_entity_visible(const GameState& g, int32_t acting, uint32_t target, Refusal* why) {
  const Entity* e = entity(g, target);
  if (!e) {
    *why = Refusal::UNKNOWN_ID;
    return nullptr;
  }
  if (e->kind == EntityKind::CORE) {
    // A failed acting-unit lookup counts as "not seen" for every tile.
    Refusal ignored = Refusal::NONE;
    const Entity* unit = acting_unit(g, acting, &ignored);
    // The nearest pair of a vision origin and a tile of the block is
    // nearest on each axis apart, so one distance decides for all nine.
    if (unit) {
      const int64_t extra = unit->kind == EntityKind::CORE ? 1 : 0;
      const int64_t ux = unit->position.x, uy = unit->position.y;
      const int64_t ax = e->position.x, ay = e->position.y;
      const int64_t gx = span_gap(ux, ux + extra, ax - 1, ax + 1);
      const int64_t gy = span_gap(uy, uy + extra, ay - 1, ay + 1);
      if (wide_dist_sq(gx, gy) <= stats(unit->kind).vision_radius_sq) return e;
    }
    *why = Refusal::ENTITY_OUT_OF_VISION;
    return nullptr;
  }
  if (!require_position_visible(g, acting, e->position, why)) return nullptr;
  return e;
}

}  // namespace velim::game
