/*
 * Decides whether a unit may do what it asks, turning the current game state into NONE or a
 * refusal code. A typical check looks up the acting unit, tests its kind, then its cooldowns, the
 * tile and the price as far as the action needs them, and stops at the first failure. Later tests
 * lean on earlier ones, so a tile is read only once its position is known to be on the map. The
 * checks take the state as const; build_kind alone takes it mutable, and expects build_refusal to
 * have allowed the build first.
 */
#include "game/rules.h"

#include <algorithm>

#include "game/build.h"
#include "game/turret.h"

namespace velim::game {

namespace {

using game_map::Environment;

bool on_map(const GameState& g, Pos p) { return g.game_map.in_bounds(p); }

// The checks of every build in their order, but the facing and the terrain
// a kind needs.
bool builder_can_build(const GameState& g, int32_t acting, Pos p, EntityKind kind, bool allow_bot_on_tile) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT) return false;
  if (!builder_ready(*e)) return false;
  if (!builder_reaches(g, *e, p)) return false;
  // Reading the tile relies on builder_reaches above, which has already placed p inside the map.
  const game_map::Tile& tile = g.game_map.tile(p);
  if (tile.environment == Environment::WALL) return false;
  if (!allow_bot_on_tile && tile.builder_bot) return false;
  if (tile.building) return false;
  // The cap concerns only kinds that take turns. With kUnitCap at 50, a turret is allowed while
  // the team has 49 units and refused at 50.
  if (takes_turns(kind) && unit_count(g, e->team) > kUnitCap - 1) return false;
  return team_state(g, e->team).titanium >= cost_of(g, e->team, kind);
}

bool may_build(const GameState& g, int32_t acting, EntityKind kind, Pos p, Direction d) {
  const FacingRule facing = facing_rule(kind);
  if (facing == FacingRule::CARDINAL && !game_map::is_cardinal(d)) return false;
  if (facing == FacingRule::NOT_CENTRE && d == Direction::CENTRE) return false;
  // A conveyor or splitter may go up under a builder bot: both stay
  // passable, so the bot is not trapped.
  const bool allow_bot = kind == EntityKind::CONVEYOR || kind == EntityKind::SPLITTER;
  if (!builder_can_build(g, acting, p, kind, allow_bot)) return false;
  // Terrain comes last because builder_can_build has by now shown that p is on the map.
  if (kind == EntityKind::HARVESTER) return g.game_map.tile(p).environment == Environment::ORE_TITANIUM;
  return true;
}

constexpr Refusal unless(bool allowed, Refusal why) { return allowed ? Refusal::NONE : why; }

}  // namespace

Refusal build_refusal(const GameState& g, int32_t acting, EntityKind kind, Pos p, Direction d) {
  return unless(may_build(g, acting, kind, p, d), Refusal::CANNOT_BUILD);
}

uint32_t build_kind(GameState& g, int32_t acting, EntityKind kind, Pos p, Direction d) {
  const uint32_t builder = entity_id(acting);
  switch (kind) {
    case EntityKind::CONVEYOR:
      return build_conveyor(g, builder, p, d);
    case EntityKind::SPLITTER:
      return build_splitter(g, builder, p, d);
    case EntityKind::HARVESTER:
      return build_harvester(g, builder, p);
    case EntityKind::BARRIER:
      return build_barrier(g, builder, p);
    case EntityKind::GUNNER:
      return build_gunner(g, builder, p, d);
    case EntityKind::SENTINEL:
      return build_sentinel(g, builder, p, d);
    // Stands for LAUNCHER, the one buildable kind without a case of its own. A kind that cannot be
    // built would land here too, so callers must pass only what build_refusal accepted.
    default:
      return build_launcher(g, builder, p);
  }
}

Refusal destroy_refusal(const GameState& g, int32_t acting, Pos p) {
  const Entity* e = find_entity(g, acting);
  // Unlike building or healing, destroying does not ask for builder_ready, so a bot still cooling
  // down may do it.
  if (!e || e->kind != EntityKind::BUILDER_BOT) return Refusal::CANNOT_DESTROY;
  if (!next_to(e->position, p) || !on_map(g, p)) return Refusal::CANNOT_DESTROY;
  const std::optional<uint32_t> id = g.game_map.tile(p).building;
  if (!id) return Refusal::CANNOT_DESTROY;
  const Entity* b = entity(g, *id);
  return unless(b && b->kind != EntityKind::CORE && b->team == e->team, Refusal::CANNOT_DESTROY);
}

// Takes the smallest squared distance from p to the four core tiles. For an anchor at (5,5) the
// core covers (5,5) to (6,6): (4,4) is at 1 + 1 = 2 and belongs to the ring, while (3,5) is at 4
// and does not.
bool in_spawn_ring(Pos anchor, Pos p) {
  int64_t best = INT64_MAX;
  for (int dy = 0; dy <= 1; ++dy) {
    for (int dx = 0; dx <= 1; ++dx) {
      // Widened before the arithmetic, since p has not been checked against the map and may hold
      // extreme coordinates.
      const int64_t ox = int64_t{anchor.x} + dx, oy = int64_t{anchor.y} + dy;
      if (p.x == ox && p.y == oy) return false;
      best = std::min(best, wide_dist_sq(p.x - ox, p.y - oy));
    }
  }
  return best <= 2;
}

Refusal spawn_refusal(const GameState& g, int32_t acting, Pos p) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::CORE || e->action_cooldown > 0) return Refusal::CANNOT_SPAWN;
  if (!in_spawn_ring(e->position, p)) return Refusal::CANNOT_SPAWN;
  // The ring test is pure geometry and also accepts tiles beyond the map's edge, so this is the
  // check that has to turn those away.
  if (!passable_at(g.game_map, p, g.entities)) return Refusal::CANNOT_SPAWN;
  if (unit_count(g, e->team) > kUnitCap - 1) return Refusal::CANNOT_SPAWN;
  return unless(team_state(g, e->team).titanium >= cost_of(g, e->team, EntityKind::BUILDER_BOT), Refusal::CANNOT_SPAWN);
}

Refusal convert_refusal(const GameState& g, int32_t acting, int32_t amount) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::CORE) return Refusal::NOT_A_CORE;
  const TeamState& t = team_state(g, e->team);
  // The sign test matters because a negative amount would pass the titanium comparison. The round
  // of the last conversion is kept per team, so several cores of one team share a single
  // conversion each round.
  return unless(amount > 0 && t.titanium >= amount && t.last_convert_round != g.round, Refusal::CANNOT_CONVERT);
}

Refusal fire_check(const GameState& g, int32_t acting, Pos target) {
  const Entity* e = find_entity(g, acting);
  if (!e) return Refusal::CANNOT_FIRE;
  const TeamState& team = team_state(g, e->team);
  switch (e->kind) {
    case EntityKind::BUILDER_BOT:
      if (!builder_ready(*e) || !builder_reaches(g, *e, target)) return Refusal::CANNOT_FIRE;
      if (team.titanium <= kBotAttackCost - 1) return Refusal::CANNOT_FIRE;
      // A builder bot attacks buildings only: a tile holding just a bot is refused. The building's
      // team is not compared.
      return unless(g.game_map.tile(target).building.has_value(), Refusal::CANNOT_FIRE);
    case EntityKind::GUNNER:
      if (e->action_cooldown > 0 || team.ammo < kGunnerAmmo) return Refusal::CANNOT_FIRE;
      return unless(gunner_target_valid(g, e->id, target), Refusal::CANNOT_FIRE);
    case EntityKind::SENTINEL:
      if (e->action_cooldown > 0 || team.ammo < kSentinelAmmo) return Refusal::CANNOT_FIRE;
      if (!g.game_map.in_bounds(target)) return Refusal::CANNOT_FIRE;
      return unless(sentinel_target_valid(g, e->id, target), Refusal::CANNOT_FIRE);
    case EntityKind::LAUNCHER:
      if (e->action_cooldown > 0 || team.ammo < kLauncherAmmo) return Refusal::CANNOT_FIRE;
      // Not permission to fire: it tells a launcher that is ready from one still cooling down,
      // which gets CANNOT_FIRE.
      return Refusal::LAUNCHER_FIRES;
    default:
      return Refusal::CANNOT_FIRE;
  }
}

Refusal fire_refusal(const GameState& g, int32_t acting, Pos target) {
  const Entity* e = find_entity(g, acting);
  if (!e) return Refusal::UNKNOWN_ID;
  // Tested before fire_check so that a launcher gets this answer even while cooling down.
  if (e->kind == EntityKind::LAUNCHER) return Refusal::LAUNCHER_FIRES;
  if (e->kind != EntityKind::BUILDER_BOT && e->kind != EntityKind::GUNNER && e->kind != EntityKind::SENTINEL)
    return Refusal::UNIT_CANNOT_FIRE;
  return fire_check(g, acting, target) == Refusal::NONE ? Refusal::NONE : Refusal::CANNOT_FIRE;
}

bool could_fire_from(const GameState& g, Pos from, Direction d, EntityKind kind, Pos target) {
  const game_map::GameMap& map = g.game_map;
  if (!map.in_bounds(from) || !map.in_bounds(target)) return false;
  switch (kind) {
    case EntityKind::GUNNER:
      // Without a direction the walk below would stay on its starting tile and never end.
      if (d == Direction::CENTRE) return false;
      // The gunner's ray, walked in place rather than listed.
      for (Pos p = game_map::add(from, d); map.in_bounds(p) && game_map::dist_sq(p, from) <= kGunnerRangeSq;
           p = game_map::add(p, d)) {
        const game_map::Tile& t = map.at(map.index(p));
        const bool occupied = t.building.has_value() || t.builder_bot.has_value();
        // The target must hold a building or a bot, and this test precedes the blocking test so
        // that an occupied target counts as a hit and not as an obstacle. Anything occupied, or a
        // wall, before the target stops the ray.
        if (p == target) return occupied;
        if (occupied || t.environment == Environment::WALL) return false;
      }
      return false;
    case EntityKind::SENTINEL: {
      if (d == Direction::CENTRE) return false;
      const game_map::Delta step = game_map::delta(d);
      const int64_t dx = int64_t{target.x} - from.x, dy = int64_t{target.y} - from.y;
      // k is the number of steps to the target, taken from an axis on which the facing moves, so
      // the divisor is never zero once CENTRE is excluded. With step (1,1), offset (4,4) gives k =
      // 4 and 32, just in range; offset (3,2) gives k = 3 but fails on dy. A target behind gives a
      // negative k. Walls and occupants are not looked at.
      const int64_t k = step.dx != 0 ? dx / step.dx : dy / step.dy;
      return k >= 1 && dx == k * step.dx && dy == k * step.dy && dx * dx + dy * dy <= kSentinelRangeSq;
    }
    default: {
      const int64_t dx = int64_t{target.x} - from.x, dy = int64_t{target.y} - from.y;
      const int64_t dist = dx * dx + dy * dy;
      // Any kind other than gunner or sentinel is measured as a launcher, by distance alone.
      // Offset (5,1) gives 26 and is in range; the turret's own tile gives 0 and is not.
      return dist >= 1 && dist <= kLauncherRangeSq;
    }
  }
}

Refusal heal_refusal(const GameState& g, int32_t acting, Pos p) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT || !builder_ready(*e)) return Refusal::CANNOT_HEAL;
  if (!builder_reaches(g, *e, p)) return Refusal::CANNOT_HEAL;
  if (!has_damaged_ally(g, p, e->team)) return Refusal::CANNOT_HEAL;
  return unless(team_state(g, e->team).titanium >= kHealCost, Refusal::CANNOT_HEAL);
}

Refusal rotate_refusal(const GameState& g, int32_t acting, Direction d) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::GUNNER) return Refusal::NOT_A_GUNNER;
  // Comes before the cooldown test, so asking for the present facing reports ROTATE_SAME even
  // while cooling down.
  if (d == Direction::CENTRE || d == e->direction) return Refusal::ROTATE_SAME;
  if (e->action_cooldown > 0) return Refusal::CANNOT_ROTATE;
  return unless(team_state(g, e->team).titanium >= kGunnerRotateCost, Refusal::ROTATE_TITANIUM);
}

Refusal launch_refusal(const GameState& g, int32_t acting, Pos bot_pos, Pos target) {
  const Entity* e = find_entity(g, acting);
  if (!e) return Refusal::UNKNOWN_ID;
  if (e->kind == EntityKind::GUNNER || e->kind == EntityKind::SENTINEL) return Refusal::NOT_A_LAUNCHER;
  if (e->kind != EntityKind::LAUNCHER) return Refusal::NOT_A_TURRET;
  if (e->action_cooldown > 0) return Refusal::CANNOT_LAUNCH;
  const game_map::GameMap& map = g.game_map;
  if (!map.in_bounds(bot_pos)) return Refusal::CANNOT_LAUNCH;
  const int64_t dx = int64_t{bot_pos.x} - e->position.x, dy = int64_t{bot_pos.y} - e->position.y;
  // The limit of 2 admits the diagonal neighbour (1 + 1) but not a tile two steps straight away
  // (4).
  if (dx * dx + dy * dy > kLauncherPickupDistSq) return Refusal::CANNOT_LAUNCH;
  if (!map.tile(bot_pos).builder_bot) return Refusal::CANNOT_LAUNCH;
  if (!launcher_target_valid(g, e->id, target)) return Refusal::CANNOT_LAUNCH;
  return unless(passable_at(map, target, g.entities), Refusal::CANNOT_LAUNCH);
}

Refusal self_destruct_refusal(const GameState& g, int32_t acting) {
  const Entity* e = find_entity(g, acting);
  if (!e) return Refusal::UNKNOWN_UNIT;
  return unless(takes_turns(e->kind), Refusal::NOT_A_UNIT);
}

// Writes *core only when it returns NONE; after a refusal the caller's value is untouched and must
// not be used. The pointer must not be null.
Refusal resign_refusal(const GameState& g, int32_t acting, uint32_t* core) {
  const Entity* e = find_entity(g, acting);
  if (!e) return Refusal::UNKNOWN_UNIT;
  const std::optional<uint32_t> first = first_core(g, e->team);
  if (!first) return Refusal::NO_CORE;
  *core = *first;
  return Refusal::NONE;
}

}  // namespace velim::game
