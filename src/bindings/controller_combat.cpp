// Controller actions for fighting and repair: attacks and turret shots,
// healing, gunner rotation and launching. Same pattern as the other
// actions: the predicate answers False, the action re-runs it under the
// exclusive borrow and raises its fixed text, or calls the game operation.
#include "bindings/controller_internal.h"
#include "game/turret.h"

namespace velim::bindings {

namespace {

constexpr const char* USE_CAN_LAUNCH = "Use can_launch() for launchers, not can_fire()";
constexpr const char* USE_LAUNCH = "Use launch() for launchers, not fire()";
constexpr const char* UNIT_CANNOT_FIRE = "Unit cannot fire";
constexpr const char* CANNOT_FIRE = "Cannot fire";
constexpr const char* CANNOT_HEAL = "Cannot heal";
constexpr const char* ROTATE_SAME = "Rotate direction must be a different compass direction";
constexpr const char* CANNOT_ROTATE = "Cannot rotate";
constexpr const char* ROTATE_TITANIUM = "Not enough titanium to rotate";
constexpr const char* NOT_A_LAUNCHER = "Unit is not a launcher";
constexpr const char* CANNOT_LAUNCH = "Cannot launch";
constexpr const char* HEALER_NOT_UNIT = "healer is not a unit";
constexpr const char* LAUNCH_NO_BOT = "can_launch was true but no builder bot at bot_pos";

enum class FireCheck { NO, YES, LAUNCHER };

FireCheck check_fire(const GameState& g, int32_t acting, Pos target) {
  const Entity* e = find_entity(g, acting);
  if (!e) return FireCheck::NO;
  const game::TeamState& team = game::team_state(g, e->team);
  switch (e->kind) {
    case EntityKind::BUILDER_BOT:
      if (!builder_ready(*e) || !builder_reaches(g, *e, target)) return FireCheck::NO;
      if (team.titanium <= game::BOT_ATTACK_COST - 1) return FireCheck::NO;
      return g.game_map.tile(target).building ? FireCheck::YES : FireCheck::NO;
    case EntityKind::GUNNER:
      if (e->action_cooldown > 0 || team.ammo < game::GUNNER_AMMO) return FireCheck::NO;
      return game::gunner_target_valid(g, e->id, target) ? FireCheck::YES : FireCheck::NO;
    case EntityKind::SENTINEL:
      if (e->action_cooldown > 0 || team.ammo < game::SENTINEL_AMMO) return FireCheck::NO;
      if (!g.game_map.in_bounds(target)) return FireCheck::NO;
      return game::sentinel_target_valid(g, e->id, target) ? FireCheck::YES : FireCheck::NO;
    case EntityKind::LAUNCHER:
      if (e->action_cooldown > 0 || team.ammo < game::LAUNCHER_AMMO) return FireCheck::NO;
      return FireCheck::LAUNCHER;
    default:
      return FireCheck::NO;
  }
}

PyObject* can_fire(Call& c) {
  Pos target;
  if (!c.pos(0, &target)) return nullptr;
  FireCheck check;
  {
    VELIM_SHARED_BORROW(b, c);
    check = check_fire(b.state(), c.acting_id(), target);
  }
  if (check == FireCheck::LAUNCHER) return c.game_error(USE_CAN_LAUNCH);
  return py_bool(check == FireCheck::YES);
}

PyObject* fire(Call& c) {
  Pos target;
  if (!c.pos(0, &target)) return nullptr;
  const char* refusal = nullptr;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Entity* e = find_entity(g, c.acting_id());
    if (!e) {
      refusal = UNKNOWN_ID;
    } else if (e->kind == EntityKind::LAUNCHER) {
      refusal = USE_LAUNCH;
    } else if (e->kind != EntityKind::BUILDER_BOT && e->kind != EntityKind::GUNNER &&
               e->kind != EntityKind::SENTINEL) {
      refusal = UNIT_CANNOT_FIRE;
    } else if (check_fire(g, c.acting_id(), target) != FireCheck::YES) {
      refusal = CANNOT_FIRE;
    } else if (e->kind == EntityKind::GUNNER) {
      game::fire_gunner(g, e->id, target);
    } else if (e->kind == EntityKind::SENTINEL) {
      game::fire_sentinel(g, e->id, target);
    } else {
      game::builder_attack(g, e->id, target);
    }
  }
  if (refusal) return c.game_error(refusal);
  return py_none();
}

// Pure geometry on the current map: the acting entity, its cooldowns and
// the ammo are not consulted.
bool check_fire_from(const GameState& g, Pos from, Direction d, EntityKind kind, Pos target) {
  const game_map::GameMap& map = g.game_map;
  if (!map.in_bounds(from) || !map.in_bounds(target)) return false;
  switch (kind) {
    case EntityKind::GUNNER:
      if (d == Direction::CENTRE) return false;
      // The gunner's ray, walked in place rather than listed.
      for (Pos p = game_map::add(from, d);
           map.in_bounds(p) && game_map::dist_sq(p, from) <= game::GUNNER_RANGE_SQ; p = game_map::add(p, d)) {
        const game_map::Tile& t = map.at(map.index(p));
        const bool occupied = t.building.has_value() || t.builder_bot.has_value();
        if (p == target) return occupied;
        if (occupied || t.environment == game_map::Environment::WALL) return false;
      }
      return false;
    case EntityKind::SENTINEL: {
      if (d == Direction::CENTRE) return false;
      const game_map::Delta step = game_map::delta(d);
      const int64_t dx = int64_t{target.x} - from.x, dy = int64_t{target.y} - from.y;
      const int64_t k = step.dx != 0 ? dx / step.dx : dy / step.dy;
      return k >= 1 && dx == k * step.dx && dy == k * step.dy && dx * dx + dy * dy <= game::SENTINEL_RANGE_SQ;
    }
    default: {
      const int64_t dx = int64_t{target.x} - from.x, dy = int64_t{target.y} - from.y;
      const int64_t dist = dx * dx + dy * dy;
      return dist >= 1 && dist <= game::LAUNCHER_RANGE_SQ;
    }
  }
}

PyObject* can_fire_from(Call& c) {
  Pos from, target;
  Direction d;
  EntityKind kind;
  if (!c.pos(0, &from) || !c.direction(1, &d) || !c.turret_type(2, &kind) || !c.pos(3, &target)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_fire_from(g, from, d, kind, target); });
}

// --- Repair -----------------------------------------------------------------

bool check_heal(const GameState& g, int32_t acting, Pos p) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT || !builder_ready(*e)) return false;
  if (!builder_reaches(g, *e, p)) return false;
  if (!game::has_damaged_ally(g, p, e->team)) return false;
  return game::team_state(g, e->team).titanium >= game::HEAL_COST;
}

PyObject* can_heal(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_heal(g, c.acting_id(), p); });
}

PyObject* heal(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  Refusal why = refuse(CANNOT_HEAL);
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    if (check_heal(g, c.acting_id(), p)) {
      const Entity* e = find_entity(g, c.acting_id());
      if (e && game::is_unit(e->kind)) {
        game::builder_heal(g, e->id, p);
        why = Refusal{};
      } else {
        why = internal(HEALER_NOT_UNIT);
      }
    }
  }
  if (why) return raise(c, why);
  return py_none();
}

// --- Turning a gunner -----------------------------------------------------

PyObject* can_rotate(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  return shared_check(c, [&](const GameState& g) {
    const Entity* e = find_entity(g, c.acting_id());
    return d != Direction::CENTRE && e && e->kind == EntityKind::GUNNER && d != e->direction &&
           e->action_cooldown <= 0 && game::team_state(g, e->team).titanium >= game::GUNNER_ROTATE_COST;
  });
}

PyObject* rotate(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  const char* refusal = nullptr;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Entity* e = find_entity(g, c.acting_id());
    if (!e || e->kind != EntityKind::GUNNER) {
      refusal = NOT_A_GUNNER;
    } else if (d == Direction::CENTRE || d == e->direction) {
      refusal = ROTATE_SAME;
    } else if (e->action_cooldown > 0) {
      refusal = CANNOT_ROTATE;
    } else if (game::team_state(g, e->team).titanium < game::GUNNER_ROTATE_COST) {
      refusal = ROTATE_TITANIUM;
    } else {
      game::rotate_gunner(g, e->id, d);
    }
  }
  if (refusal) return c.game_error(refusal);
  return py_none();
}

// --- Launching a builder bot -------------------------------------------------

bool check_launch(const GameState& g, int32_t acting, Pos bot_pos, Pos target) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::LAUNCHER || e->action_cooldown > 0) return false;
  const game_map::GameMap& map = g.game_map;
  if (!map.in_bounds(bot_pos)) return false;
  const int64_t dx = int64_t{bot_pos.x} - e->position.x, dy = int64_t{bot_pos.y} - e->position.y;
  if (dx * dx + dy * dy > game::LAUNCHER_PICKUP_DIST_SQ) return false;
  if (!map.tile(bot_pos).builder_bot) return false;
  if (!game::launcher_target_valid(g, e->id, target)) return false;
  return game::passable_at(map, target, g.entities);
}

PyObject* can_launch(Call& c) {
  Pos bot_pos, target;
  if (!c.pos(0, &bot_pos) || !c.pos(1, &target)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_launch(g, c.acting_id(), bot_pos, target); });
}

PyObject* launch(Call& c) {
  Pos bot_pos, target;
  if (!c.pos(0, &bot_pos) || !c.pos(1, &target)) return nullptr;
  Refusal why;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Entity* e = find_entity(g, c.acting_id());
    if (!e) {
      why = refuse(UNKNOWN_ID);
    } else if (e->kind == EntityKind::GUNNER || e->kind == EntityKind::SENTINEL) {
      why = refuse(NOT_A_LAUNCHER);
    } else if (e->kind != EntityKind::LAUNCHER) {
      why = refuse(NOT_A_TURRET);
    } else if (!check_launch(g, c.acting_id(), bot_pos, target)) {
      why = refuse(CANNOT_LAUNCH);
    } else if (const std::optional<uint32_t> bot = g.game_map.tile(bot_pos).builder_bot) {
      game::fire_launcher(g, e->id, *bot, target);
    } else {
      why = internal(LAUNCH_NO_BOT);
    }
  }
  if (why) return raise(c, why);
  return py_none();
}

#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

const MethodInfo METHODS[] = {
    {"heal", SIG("heal", ", position", "The acting builder bot repairs its team's entities on a tile next to it."), 1,
     1, {"position"}, heal},
    {"can_heal", SIG("can_heal", ", position", "True when the acting builder bot may heal that tile now."), 1, 1,
     {"position"}, can_heal},
    {"can_fire", SIG("can_fire", ", target", "True when the acting unit may attack or shoot target now."), 1, 1,
     {"target"}, can_fire},
    {"can_fire_from",
     SIG("can_fire_from", ", position, direction, turret_type, target",
         "True when a turret of turret_type on position facing direction could hit target."),
     4, 4, {"position", "direction", "turret_type", "target"}, can_fire_from},
    {"fire", SIG("fire", ", target", "The acting builder bot attacks, or the acting gunner or sentinel shoots."), 1, 1,
     {"target"}, fire},
    {"can_rotate", SIG("can_rotate", ", direction", "True when the acting gunner may turn to direction now."), 1, 1,
     {"direction"}, can_rotate},
    {"rotate", SIG("rotate", ", direction", "Turns the acting gunner to face direction."), 1, 1, {"direction"}, rotate},
    {"can_launch", SIG("can_launch", ", bot_pos, target", "True when the acting launcher may throw that bot now."), 2,
     2, {"bot_pos", "target"}, can_launch},
    {"launch", SIG("launch", ", bot_pos, target", "The acting launcher throws the builder bot on bot_pos to target."),
     2, 2, {"bot_pos", "target"}, launch},
};

}  // namespace

const MethodTable COMBAT_TABLE = {METHODS, static_cast<int>(sizeof(METHODS) / sizeof(METHODS[0]))};

}  // namespace velim::bindings
