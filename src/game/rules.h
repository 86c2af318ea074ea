// The rules of every action a unit can ask for: whether it may act now, and
// why not. Each check reads the state only; the Controller's can_* methods
// answer with them, its actions run them again under the exclusive borrow
// before the game operation, and the seeded playouts of the game's tests
// take the very same checks.
#pragma once

#include <cstdint>

#include "game/game_state.h"
#include "game/refusal.h"
#include "game/tiles.h"
#include "game/vision.h"

namespace velim::game {

// A builder bot acts only when both of its cooldowns have run out.
inline bool builder_ready(const Entity& e) { return e.action_cooldown <= 0 && e.move_cooldown <= 0; }

// |dx| + |dy| = 1, in 64 bits.
inline bool next_to(Pos a, Pos b) { return abs64(int64_t{a.x} - b.x) + abs64(int64_t{a.y} - b.y) == 1; }

// The target test a builder bot's build, attack and repair share: one of the
// four tiles next to it, on the map.
inline bool builder_reaches(const GameState& g, const Entity& bot, Pos p) {
  return p.x >= 0 && next_to(bot.position, p) && p.y >= 0 && p.x < g.game_map.width() && p.y < g.game_map.height();
}

// Moving: NOT_CARDINAL for a diagonal or no direction; CANNOT_MOVE unless a
// ready builder bot faces a passable tile. Here, not in rules.cpp: can_move
// is one of the calls a bot makes most, and the call is most of its cost.
inline Refusal move_refusal(const GameState& g, int32_t acting, Direction d) {
  if (!game_map::is_cardinal(d)) return Refusal::NOT_CARDINAL;
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT || !builder_ready(*e)) return Refusal::CANNOT_MOVE;
  return passable_at(g.game_map, game_map::add(e->position, d), g.entities) ? Refusal::NONE : Refusal::CANNOT_MOVE;
}

// Which facings a build of each kind takes.
enum class FacingRule : uint8_t { NONE, CARDINAL, NOT_CENTRE };
constexpr FacingRule facing_rule(EntityKind kind) {
  switch (kind) {
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      return FacingRule::CARDINAL;
    case EntityKind::GUNNER:
    case EntityKind::SENTINEL:
      return FacingRule::NOT_CENTRE;
    default:
      return FacingRule::NONE;
  }
}
// Building `kind` (one of the seven buildable kinds) on p facing d:
// CANNOT_BUILD unless the facing fits the kind, a ready builder bot reaches
// a tile that is not a wall, holds no building and no bot (a conveyor or a
// splitter may go up under one), a turret keeps the team under the unit
// cap, the team can pay, and a harvester stands on ore.
Refusal build_refusal(const GameState& g, int32_t acting, EntityKind kind, Pos p, Direction d);
// Runs the build of `kind` once build_refusal allowed it; the new id.
uint32_t build_kind(GameState& g, int32_t acting, EntityKind kind, Pos p, Direction d);

// Removing one's own building (never a core) next to the acting builder bot:
// CANNOT_DESTROY.
Refusal destroy_refusal(const GameState& g, int32_t acting, Pos p);

// One of the 12 tiles around a core's 2x2 footprint.
bool in_spawn_ring(Pos anchor, Pos p);
// A core spawning a builder bot: CANNOT_SPAWN unless the core is ready, p is
// a passable tile of its ring, the team is under the unit cap and can pay.
Refusal spawn_refusal(const GameState& g, int32_t acting, Pos p);

// Converting titanium to ammo: NOT_A_CORE, then CANNOT_CONVERT unless the
// amount is positive, the team has it, and has not converted this round.
Refusal convert_refusal(const GameState& g, int32_t acting, int32_t amount);

// What can_fire answers: NONE when the acting unit may attack or shoot
// target now; LAUNCHER_FIRES for a launcher ready to launch; CANNOT_FIRE.
Refusal fire_check(const GameState& g, int32_t acting, Pos target);
// What fire refuses, in order: UNKNOWN_ID, LAUNCHER_FIRES, UNIT_CANNOT_FIRE
// (a kind that never fires), CANNOT_FIRE.
Refusal fire_refusal(const GameState& g, int32_t acting, Pos target);
// Pure geometry on the current map: whether a turret of `kind` on `from`
// facing d could hit target. The acting entity, cooldowns and ammo are not
// consulted.
bool could_fire_from(const GameState& g, Pos from, Direction d, EntityKind kind, Pos target);

// Repair: CANNOT_HEAL unless a ready builder bot reaches a tile with a
// damaged entity of its team and the team can pay.
Refusal heal_refusal(const GameState& g, int32_t acting, Pos p);

// Turning a gunner: NOT_A_GUNNER, ROTATE_SAME (no direction, or the one it
// faces), CANNOT_ROTATE (cooling down), ROTATE_TITANIUM.
Refusal rotate_refusal(const GameState& g, int32_t acting, Direction d);

// Launching the builder bot on bot_pos to target: UNKNOWN_ID, NOT_A_LAUNCHER
// (another turret), NOT_A_TURRET, CANNOT_LAUNCH unless a ready launcher picks
// up a bot within reach and throws it onto a passable tile in range.
Refusal launch_refusal(const GameState& g, int32_t acting, Pos bot_pos, Pos target);

// A unit ending itself: UNKNOWN_UNIT, NOT_A_UNIT.
Refusal self_destruct_refusal(const GameState& g, int32_t acting);
// A unit giving up for its team: UNKNOWN_UNIT, NO_CORE (its team has none
// left to fall); *core is the core that falls.
Refusal resign_refusal(const GameState& g, int32_t acting, uint32_t* core);

}  // namespace velim::game
