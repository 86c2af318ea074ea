/*
 * Applies combat, repair, gunner rotation and ammo conversion to a GameState, recording the
 * results as events. Target queries read an entity's position and facing against the board. A
 * damaging shot picks its victim on the target tile and passes it to damage, which may remove the
 * entity; spend_shot then charges the team pool and the turret's cooldown. Builder bots follow a
 * similar path through builder_action, paying titanium first. Event order is part of the result,
 * so the order of steps within a function matters.
 */
#include "game/turret.h"

#include <algorithm>

#include "game/build.h"
#include "game/events.h"
#include "game/fault.h"

namespace velim::game {

namespace {

std::string team_text(Team t) { return std::string("team ") + team_name(t); }

// The tests run from general to specific, so a missing id, a non-turret and a turret of another
// kind each get their own text. The final dereference relies on fault not returning.
const Entity& turret_of_kind(const GameState& game, uint32_t turret, EntityKind kind, const char* wrong_kind_text) {
  const Entity* e = entity(game, turret);
  if (e == nullptr) fault("unknown turret");
  if (!is_turret(e->kind)) fault("not a turret");
  if (e->kind != kind) fault(wrong_kind_text);
  return *e;
}

// The entity a turret shot hits on an in-bounds tile: the builder bot if one
// stands there (it shields the building under it), else the building.
std::optional<uint32_t> shot_victim(const GameState& game, Pos p) {
  const game_map::Tile& t = game.game_map.tile(p);
  if (t.builder_bot) return t.builder_bot;
  return t.building;
}

// builder_action calls this before and after the effect, so a bot that disappeared in between
// faults instead of being given a cooldown. For bot 7 the text reads "attack by entity 7, which is
// not a builder bot".
Entity& acting_builder(GameState& game, uint32_t bot, const char* action) {
  Entity* e = entity(game, bot);
  if (e == nullptr || e->kind != EntityKind::BUILDER_BOT) {
    fault(std::string(action) + " by entity " + std::to_string(bot) + ", which is not a builder bot");
  }
  return *e;
}

}  // namespace

// The event carries the full amount even when it exceeds the remaining hit points: 5 hp hit for 7
// leaves -2 and records -7. Removal comes last because e must not be used after it.
void damage(GameState& game, uint32_t id, int32_t amount) {
  Entity* e = entity(game, id);
  if (e == nullptr) fault("unknown entity id ", id);
  e->hp -= amount;
  game.recorder.append(game::HpChanged{id, -amount});
  if (e->hp <= 0) remove_entity(game, id);
}

void heal(GameState& game, uint32_t id, int32_t amount) {
  Entity* e = entity(game, id);
  if (e == nullptr) fault("unknown entity id");
  // The gain is capped by the missing hit points: at 38 of 40, an amount of 4 gives 2. At full
  // health it is 0, and the function returns without an event.
  const int32_t gain = std::min(e->max_hp - e->hp, amount);
  if (gain < 1) return;
  e->hp += gain;
  game.recorder.append(game::HpChanged{id, gain});
}

// Looks only at the building, so unlike with shot_victim, a builder bot standing on p neither
// takes the damage nor shields what is under it.
void damage_building_at(GameState& game, Pos p, int32_t amount) {
  if (!game.game_map.in_bounds(p)) return;
  const std::optional<uint32_t> building = game.game_map.tile(p).building;
  if (building) damage(game, *building, amount);
}

void heal_tile(GameState& game, Pos p, Team team) {
  if (!game.game_map.in_bounds(p)) fault("heal_tile position out of bounds: ", p);
  const game_map::Tile& t = game.game_map.tile(p);
  // Both ids are taken first; healing removes nothing, so they stay valid.
  const std::optional<uint32_t> ids[2] = {t.building, t.builder_bot};
  for (const std::optional<uint32_t>& id : ids) {
    if (!id) continue;
    const Entity* e = entity(game, *id);
    // Each matching entity gets the full heal amount; it is not shared between building and bot.
    // An id without an entity is skipped here, whereas heal itself would fault on it.
    if (e != nullptr && e->team == team) heal(game, *id, kHealAmount);
  }
}

// Uses the same two ids and team test as heal_tile, so for an in-bounds tile it tells whether that
// call would have hit points to restore. Off the board it answers false, where heal_tile faults.
bool has_damaged_ally(const GameState& game, Pos p, Team team) {
  if (!game.game_map.in_bounds(p)) return false;
  const game_map::Tile& t = game.game_map.tile(p);
  for (const std::optional<uint32_t>& id : {t.building, t.builder_bot}) {
    if (!id) continue;
    const Entity* e = entity(game, *id);
    if (e != nullptr && e->team == team && e->hp < e->max_hp) return true;
  }
  return false;
}

namespace {

// A builder bot's attack or repair: the charge, act(team) (the effect and its
// event), then the cooldown on the bot, looked up afresh after the effect.
template <class Act>
void builder_action(GameState& game, uint32_t bot, const char* action, int32_t cost, int32_t cooldown, Act act) {
  // The team is copied out because the effect may remove an entity, and no reference taken before
  // it is used afterwards.
  const Team team = acting_builder(game, bot, action).team;
  // The balance is not tested here; the caller must have confirmed that the team can pay.
  team_state(game, team).titanium -= cost;
  act(team);
  Entity& actor = acting_builder(game, bot, action);
  actor.action_cooldown += cooldown;
  record_action_cooldown(game, actor);
}

}  // namespace

// UnitFired follows the damage events. A target without a building still costs titanium and
// cooldown and still records the shot.
void builder_attack(GameState& game, uint32_t bot, Pos target) {
  builder_action(game, bot, "attack", kBotAttackCost, kBotAttackCooldown, [&](Team) {
    damage_building_at(game, target, kBotAttackDamage);
    game.recorder.append(game::UnitFired{bot, target});
  });
}

void builder_heal(GameState& game, uint32_t bot, Pos target) {
  builder_action(game, bot, "heal", kHealCost, kHealCooldown, [&](Team team) {
    heal_tile(game, target, team);
    game.recorder.append(game::UnitHealed{bot, target});
  });
}

std::optional<Pos> gunner_target(const GameState& game, uint32_t turret) {
  const Entity& g = turret_of_kind(game, turret, EntityKind::GUNNER, "gunner_target called on non-gunner");
  const game_map::GameMap& map = game.game_map;
  // CENTRE has a zero step, so the walk below would stay on the gunner's own tile and never end.
  if (g.direction == Direction::CENTRE) return std::nullopt;
  // The ray, walked in place: the Controller asks this on every can_fire.
  for (Pos p = game_map::add(g.position, g.direction);
       map.in_bounds(p) && game_map::dist_sq(p, g.position) <= kGunnerRangeSq; p = game_map::add(p, g.direction)) {
    const game_map::Tile& t = map.at(map.index(p));
    // Neither team nor kind is looked at, so a friendly building or bot also ends the ray and
    // becomes the target. With a squared range of 13 the ray covers three tiles straight (9, then
    // 16 is too far) or two diagonally (8, then 18).
    if (t.building || t.builder_bot) return p;
    if (t.environment == game_map::Environment::WALL) return std::nullopt;
  }
  return std::nullopt;
}

bool gunner_target_valid(const GameState& game, uint32_t turret, Pos target) {
  turret_of_kind(game, turret, EntityKind::GUNNER, "gunner_target_valid called on non-gunner");
  // An empty result compares unequal to any position, so a gunner with nothing in its ray has no
  // valid target.
  return gunner_target(game, turret) == target;
}

bool sentinel_target_valid(const GameState& game, uint32_t turret, Pos target) {
  const Entity& s = turret_of_kind(game, turret, EntityKind::SENTINEL, "sentinel_target_valid called on non-sentinel");
  const game_map::GameMap& map = game.game_map;
  if (!map.in_bounds(s.position) || !map.in_bounds(target) || s.direction == Direction::CENTRE) return false;
  const int32_t d = game_map::dist_sq(s.position, target);
  if (d < 1 || d > kSentinelRangeSq) return false;
  const game_map::Delta step = game_map::delta(s.direction);
  const int32_t dx = target.x - s.position.x;
  const int32_t dy = target.y - s.position.y;
  // target = position + k * step for a whole k >= 1.
  const int32_t k = step.dx != 0 ? dx / step.dx : dy / step.dy;
  // Checking both axes rejects tiles beside the ray, and k >= 1 rejects those behind. Facing
  // SOUTHWEST, the step is (-1, 1): offset (-3, 3) gives k = 3 and matches, (-3, 2) fails on y,
  // and (3, -3) gives k = -3. The divisor cannot be zero, as CENTRE was refused above.
  return k >= 1 && dx == k * step.dx && dy == k * step.dy;
}

bool launcher_target_valid(const GameState& game, uint32_t turret, Pos target) {
  const Entity* l = entity(game, turret);
  if (l == nullptr) fault("unknown turret");
  const game_map::GameMap& map = game.game_map;
  if (!map.in_bounds(l->position) || !map.in_bounds(target)) return false;
  const int32_t d = game_map::dist_sq(l->position, target);
  // Facing plays no part. The lower bound excludes the launcher's own tile; with a limit of 26,
  // offset (5, 1) is just in range and (5, 2), at 29, is not.
  return d >= 1 && d <= kLauncherRangeSq;
}

void fire_gunner(GameState& game, uint32_t turret, Pos target) {
  if (!gunner_target_valid(game, turret, target)) fault("fire_gunner target is not valid");
  // Copied before the damage, which can remove an entity, so no pointer into the store is held
  // across it.
  const Pos from = entity(game, turret)->position;
  if (const std::optional<uint32_t> victim = shot_victim(game, target)) damage(game, *victim, kGunnerDamage);
  game.recorder.append(game::TurretFired{from, target});
  // The charge comes last, so the caller must have checked the ammo: a fault here would come after
  // the damage and its events.
  spend_shot(game, turret, kGunnerAmmo, kGunnerCooldown);
}

void fire_sentinel(GameState& game, uint32_t turret, Pos target) {
  const Entity* s = entity(game, turret);
  if (s == nullptr) fault("unknown turret");
  // Recorded before the damage, so TurretFired precedes the victim's HpChanged, the reverse of
  // fire_gunner. An off-board target still records the shot and pays for it, but hits nothing.
  game.recorder.append(game::TurretFired{s->position, target});
  if (game.game_map.in_bounds(target)) {
    if (const std::optional<uint32_t> victim = shot_victim(game, target)) damage(game, *victim, kSentinelDamage);
  }
  spend_shot(game, turret, kSentinelAmmo, kSentinelCooldown);
}

void fire_launcher(GameState& game, uint32_t turret, uint32_t bot, Pos target) {
  if (entity(game, turret) == nullptr) fault("unknown turret");
  Entity* b = entity(game, bot);
  if (b == nullptr || b->kind != EntityKind::BUILDER_BOT) {
    fault("fire_launcher: bot_id " + std::to_string(bot) + " is not a builder bot");
  }
  game_map::GameMap& map = game.game_map;
  // Both tiles are checked before either changes.
  if (!map.in_bounds(b->position)) fault("position out of bounds: ", b->position);
  if (!map.in_bounds(target)) fault("position out of bounds: ", target);
  // The old tile is cleared before the new one is set, so a target equal to the bot's own tile
  // still ends up naming the bot. The position changes last because this line needs the old one.
  map.tile(b->position).builder_bot.reset();
  map.tile(target).builder_bot = bot;
  b->position = target;
  game.recorder.append(game::UnitMoved{bot, target});
  spend_shot(game, turret, kLauncherAmmo, kLauncherCooldown);
}

void spend_shot(GameState& game, uint32_t turret, int32_t ammo, int32_t cooldown) {
  Entity* t = entity(game, turret);
  if (t == nullptr) fault("unknown turret id");
  // A cost of zero, as for the launcher, skips the team pool altogether.
  if (ammo > 0) {
    TeamState& team = team_state(game, t->team);
    if (team.ammo < ammo) {
      fault(team_text(t->team) + " does not have enough global ammo to fire turret " + std::to_string(turret));
    }
    team.ammo -= ammo;
  }
  if (!is_turret(t->kind)) fault("not a turret");
  // Added to what remains rather than set, and recorded afterwards so the event is built from the
  // raised value.
  t->action_cooldown += cooldown;
  record_action_cooldown(game, *t);
}

void rotate_gunner(GameState& game, uint32_t turret, Direction d) {
  Entity* g = entity(game, turret);
  const std::string id = std::to_string(turret);
  if (g == nullptr) fault("unknown turret " + id);
  if (g->kind != EntityKind::GUNNER) fault("rotate_gunner called on non-gunner " + id);
  if (g->action_cooldown > 0) fault("gunner " + id + " cannot rotate yet");
  if (d == Direction::CENTRE || d == g->direction)
    fault("gunner " + id + " must rotate to a different compass direction");
  TeamState& team = team_state(game, g->team);
  if (team.titanium < kGunnerRotateCost) fault(team_text(g->team) + " cannot afford gunner rotation");
  // Nothing is written until all the refusals above have passed, so a refused rotation leaves
  // titanium, facing and cooldown as they were.
  team.titanium -= kGunnerRotateCost;
  g->direction = d;
  g->action_cooldown += kGunnerRotateCooldown;
  // Taken after both fields change, so the snapshot is made from the gunner's new state.
  record_snapshot(game, *g);
  record_action_cooldown(game, *g);
}

std::vector<Pos> attackable_tiles(const GameState& game, uint32_t turret) {
  const Entity* t = entity(game, turret);
  if (t == nullptr) fault("unknown turret");
  if (!is_turret(t->kind)) fault("not a turret");
  return attackable_tiles_from(game.game_map, t->kind, t->position, t->direction);
}

// Collects through the visitor, so the list cannot differ from it in tiles or order.
std::vector<Pos> attackable_tiles_from(const game_map::GameMap& map, EntityKind kind, Pos position, Direction facing) {
  std::vector<Pos> tiles;
  visit_attackable_tiles(map, kind, position, facing, [&tiles](Pos p) { tiles.push_back(p); });
  return tiles;
}

void convert_ammo(GameState& game, Team team, int32_t amount) {
  // A negative amount would pass the titanium test below and turn ammo back into titanium.
  if (amount <= 0) fault("convert_ammo amount must be positive");
  TeamState& t = team_state(game, team);
  if (t.last_convert_round == game.round) fault(team_text(team) + " already converted ammo this turn");
  if (t.titanium < amount) {
    fault(team_text(team) + " cannot afford to convert " + std::to_string(amount) + " titanium to ammo");
  }
  t.titanium -= amount;
  t.ammo += amount;
  // Stamped only on success, so a refused attempt does not use up the round. With 50 titanium and
  // 10 ammo, converting 20 leaves 30 of each.
  t.last_convert_round = game.round;
  game.recorder.append(game::AmmoConverted{team, amount});
}

}  // namespace velim::game
