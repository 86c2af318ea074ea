// Combat and repair: hit points, the builder bot's attack and heal, the three
// turrets' targets and shots, gunner rotation and ammo conversion. The
// Controller checks kind, cooldown, ammo, titanium and target validity first
// and owns the bot-facing refusals; the texts here are InternalErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "game/game_state.h"

namespace velim::game {

// Hit points.

// hp -= amount, records HpChanged(-amount); at 0 or less the entity is
// removed at once (EntityRemoved follows). "unknown entity id {}".
void damage(GameState& game, uint32_t id, int32_t amount);
// Raises hp by up to `amount`, never above max_hp; records HpChanged only for
// a gain of at least 1. "unknown entity id".
void heal(GameState& game, uint32_t id, int32_t amount);
// Damages the building on p, if p is on the board and holds one.
void damage_building_at(GameState& game, Pos p, int32_t amount);
// heal(id, 4) for the tile's building, then its builder bot, each only if it
// exists and belongs to `team`. p must be on the board.
void heal_tile(GameState& game, Pos p, Team team);
// A building of `team` on p below max_hp, or else a builder bot of `team`
// there below max_hp.
bool has_damaged_ally(const GameState& game, Pos p, Team team);

// Builder-bot actions, after the Controller's checks.

// Titanium -2, 2 damage to the building on `target`, UnitFired, action
// cooldown +1, ActionCooldownSet.
void builder_attack(GameState& game, uint32_t bot, Pos target);
// Titanium -1, heal_tile(target, team), UnitHealed, action cooldown +1,
// ActionCooldownSet.
void builder_heal(GameState& game, uint32_t bot, Pos target);

// Turret targets.

// The first tile of the gunner's ray (squared distance <= 13) holding a
// building or a builder bot; a wall met first, or the end of the ray, gives
// nothing.
std::optional<Pos> gunner_target(const GameState& game, uint32_t turret);
bool gunner_target_valid(const GameState& game, uint32_t turret, Pos target);
// On the sentinel's ray: target = position + k * delta(facing), k >= 1,
// squared distance 1..32, both on the board. Nothing blocks.
bool sentinel_target_valid(const GameState& game, uint32_t turret, Pos target);
// Both on the board and squared distance 1..26. Nothing blocks.
bool launcher_target_valid(const GameState& game, uint32_t turret, Pos target);

// Shots. Damage goes to the builder bot on the target tile if there is one,
// else to the building.

// 7 damage, then TurretFired, then spend_shot(4 ammo, cooldown +1).
void fire_gunner(GameState& game, uint32_t turret, Pos target);
// TurretFired first, then 18 damage, then spend_shot(10 ammo, cooldown +2).
void fire_sentinel(GameState& game, uint32_t turret, Pos target);
// Moves builder bot `bot` to `target` (its cooldowns unchanged), records
// UnitMoved, then spend_shot(0 ammo, cooldown +1).
void fire_launcher(GameState& game, uint32_t turret, uint32_t bot, Pos target);
// Takes `ammo` from the team pool (if positive), raises the turret's action
// cooldown by `cooldown`, records ActionCooldownSet.
void spend_shot(GameState& game, uint32_t turret, int32_t ammo, int32_t cooldown);

// Pays 10 titanium, turns the gunner to `d`, action cooldown +1; records
// EntitySnapshot then ActionCooldownSet.
void rotate_gunner(GameState& game, uint32_t turret, Direction d);

// The tiles a turret can reach: a gunner its whole ray (squared distance <=
// 13) in ray order, whatever stands on it; a sentinel its ray (<= 32) and a
// launcher every tile at squared distance 1..26, both in row order (north to
// south, west to east). Empty off the board. "unknown turret", "not a turret".
std::vector<Pos> attackable_tiles(const GameState& game, uint32_t turret);
// The same pattern for a turret of `kind` standing on `position` facing
// `facing` (ignored for a launcher); empty off the board or for a non-turret
// kind.
std::vector<Pos> attackable_tiles_from(const game_map::GameMap& map, EntityKind kind, Pos position, Direction facing);

// The same tiles, in the same order, handed to `visit` one by one instead of
// listed: the Controller copies them into a fixed buffer, so a query
// allocates nothing beyond its result. At most kMaxAttackableTiles tiles.
inline constexpr int kMaxAttackableTiles = 13 * 13 - 1;
template <class Visit>
void visit_attackable_tiles(const game_map::GameMap& map, EntityKind kind, Pos position, Direction facing,
                            Visit&& visit) {
  if (!map.in_bounds(position)) return;
  if (kind == EntityKind::GUNNER) {
    if (facing == Direction::CENTRE) return;
    for (Pos p = game_map::add(position, facing); map.in_bounds(p) && game_map::dist_sq(p, position) <= kGunnerRangeSq;
         p = game_map::add(p, facing)) {
      visit(p);
    }
    return;
  }
  if (kind == EntityKind::SENTINEL && facing == Direction::CENTRE) return;
  if (kind != EntityKind::SENTINEL && kind != EntityKind::LAUNCHER) return;
  // The offsets -6..6 cover every squared distance up to 32 and no farther
  // tile can be in range, so a row-major scan of that square lists the
  // sentinel's and the launcher's tiles in row order.
  constexpr int32_t kScanReach = 6;
  static_assert((2 * kScanReach + 1) * (2 * kScanReach + 1) - 1 == kMaxAttackableTiles);
  const game_map::Delta step = game_map::delta(facing);
  for (int32_t dy = -kScanReach; dy <= kScanReach; ++dy) {
    for (int32_t dx = -kScanReach; dx <= kScanReach; ++dx) {
      const Pos p{position.x + dx, position.y + dy};
      const int32_t d = dx * dx + dy * dy;
      if (!map.in_bounds(p) || d < 1) continue;
      if (kind == EntityKind::LAUNCHER) {
        if (d <= kLauncherRangeSq) visit(p);
        continue;
      }
      if (d > kSentinelRangeSq) continue;
      const int32_t k = step.dx != 0 ? dx / step.dx : dy / step.dy;
      if (k >= 1 && dx == k * step.dx && dy == k * step.dy) visit(p);
    }
  }
}

// Ammo: one titanium buys one ammo, once per round per team. Records
// AmmoConverted.
void convert_ammo(GameState& game, Team team, int32_t amount);

}  // namespace velim::game
