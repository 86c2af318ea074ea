// Controller actions for fighting and repair: attacks and turret shots,
// healing, gunner rotation and launching. Same pattern as the other
// actions: the predicate answers False, the action re-runs it under the
// exclusive borrow and raises its fixed text, or calls the game operation.
#include "bindings/controller_internal.h"
#include "game/turret.h"

namespace velim::bindings {

namespace {

// Turns calls on the acting unit into rule checks and game operations for shooting, healing,
// rotating and launching. Each function converts its arguments first, then takes a borrow in an
// inner block, and builds the Python result or exception after that block has closed, because no
// Python code may run while the state is borrowed. Predicates take the shared borrow; actions take
// the exclusive one and hold it across both check and change, so nothing can alter the state in
// between. The table at the end hands these functions to the class.
constexpr const char* kUseCanLaunch = "Use can_launch() for launchers, not can_fire()";
// This text and kLaunchNoBot go through internal(), so they surface as an engine fault and not as
// a GameError.
constexpr const char* kHealerNotUnit = "healer is not a unit";
constexpr const char* kLaunchNoBot = "can_launch was true but no builder bot at bot_pos";

using Why = game::Refusal;

// Does not use shared_check because it has three outcomes: a launcher raises, NONE gives True, and
// every other refusal gives False.
PyObject* can_fire(Call& c) {
  Pos target;
  if (!c.pos(0, &target)) return nullptr;
  Why check;
  {
    // On a borrow conflict the macro itself returns from the function with the fault set, so the
    // lines below it run only with a valid borrow.
    VELIM_SHARED_BORROW(b, c);
    check = game::fire_check(b.state(), c.acting_id(), target);
  }
  if (check == Why::LAUNCHER_FIRES) return c.game_error(kUseCanLaunch);
  return py_bool(check == Why::NONE);
}

PyObject* fire(Call& c) {
  Pos target;
  if (!c.pos(0, &target)) return nullptr;
  Why refusal;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    refusal = game::fire_refusal(g, c.acting_id(), target);
    if (refusal == Why::NONE) {
      const Entity* e = find_entity(g, c.acting_id());
      if (e->kind == EntityKind::GUNNER) {
        game::fire_gunner(g, e->id, target);
      } else if (e->kind == EntityKind::SENTINEL) {
        game::fire_sentinel(g, e->id, target);
      } else {
        // Catches every kind other than gunner and sentinel that fire_refusal lets through; a
        // further shooting kind would need its own branch above.
        game::builder_attack(g, e->id, target);
      }
    }
  }
  if (refusal != Why::NONE) return c.game_error(refusal_text(refusal));
  return py_none();
}

// Asks about a turret described by the arguments, so the acting unit's id plays no part. The
// conversions run left to right and stop at the first failure, whose exception is the one raised.
PyObject* can_fire_from(Call& c) {
  Pos from, target;
  Direction d;
  EntityKind kind;
  if (!c.pos(0, &from) || !c.direction(1, &d) || !c.turret_type(2, &kind) || !c.pos(3, &target)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return game::could_fire_from(g, from, d, kind, target); });
}

// --- Repair -----------------------------------------------------------------

PyObject* can_heal(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return game::heal_refusal(g, c.acting_id(), p) == Why::NONE; });
}

PyObject* heal(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  // Starts as refused, so whatever code heal_refusal returns, the bot reads "Cannot heal"; fire,
  // rotate and launch report the specific code instead.
  Refusal why = refuse(Why::CANNOT_HEAL);
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    if (game::heal_refusal(g, c.acting_id(), p) == Why::NONE) {
      const Entity* e = find_entity(g, c.acting_id());
      if (e && game::takes_turns(e->kind)) {
        game::builder_heal(g, e->id, p);
        // An empty Refusal has null text and tests false, which is what leads to None below.
        why = Refusal{};
      } else {
        why = internal(kHealerNotUnit);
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
  return shared_check(c, [&](const GameState& g) { return game::rotate_refusal(g, c.acting_id(), d) == Why::NONE; });
}

PyObject* rotate(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  Why refusal;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    refusal = game::rotate_refusal(g, c.acting_id(), d);
    if (refusal == Why::NONE) game::rotate_gunner(g, entity_id(c.acting_id()), d);
  }
  if (refusal != Why::NONE) return c.game_error(refusal_text(refusal));
  return py_none();
}

// --- Launching a builder bot -------------------------------------------------

PyObject* can_launch(Call& c) {
  Pos bot_pos, target;
  if (!c.pos(0, &bot_pos) || !c.pos(1, &target)) return nullptr;
  return shared_check(
      c, [&](const GameState& g) { return game::launch_refusal(g, c.acting_id(), bot_pos, target) == Why::NONE; });
}

PyObject* launch(Call& c) {
  Pos bot_pos, target;
  if (!c.pos(0, &bot_pos) || !c.pos(1, &target)) return nullptr;
  // Null text by default, so the successful branch can leave it untouched.
  Refusal why;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Why refusal = game::launch_refusal(g, c.acting_id(), bot_pos, target);
    if (refusal != Why::NONE) {
      why = refuse(refusal);
    } else if (const std::optional<uint32_t> bot = g.game_map.tile(bot_pos).builder_bot) {
      game::fire_launcher(g, entity_id(c.acting_id()), *bot, target);
    } else {
      // The rules accepted the launch, yet the tile holds no bot: the two disagree, which is
      // reported as a fault.
      why = internal(kLaunchNoBot);
    }
  }
  if (why) return raise(c, why);
  return py_none();
}

// The params text must bring its own leading comma: SIG("heal", ", position", ...) begins
// "heal($self, position)", and the "--" line after it is where the signature getter and the doc
// getter split the string.
#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

// The order of the names in each entry must match the indexes its function passes to c.pos and the
// like, and those names are also the accepted keywords. Every method name must also appear in
// kControllerMethodOrder, or creating the class fails with SystemError.
const MethodInfo kMethods[] = {
    {"heal",
     SIG("heal", ", position", "The acting builder bot repairs its team's entities on a tile next to it."),
     1,
     1,
     {"position"},
     heal},
    {"can_heal",
     SIG("can_heal", ", position", "True when the acting builder bot may heal that tile now."),
     1,
     1,
     {"position"},
     can_heal},
    {"can_fire",
     SIG("can_fire", ", target", "True when the acting unit may attack or shoot target now."),
     1,
     1,
     {"target"},
     can_fire},
    {"can_fire_from",
     SIG("can_fire_from", ", position, direction, turret_type, target",
         "True when a turret of turret_type on position facing direction could hit target."),
     4,
     4,
     {"position", "direction", "turret_type", "target"},
     can_fire_from},
    {"fire",
     SIG("fire", ", target", "The acting builder bot attacks, or the acting gunner or sentinel shoots."),
     1,
     1,
     {"target"},
     fire},
    {"can_rotate",
     SIG("can_rotate", ", direction", "True when the acting gunner may turn to direction now."),
     1,
     1,
     {"direction"},
     can_rotate},
    {"rotate", SIG("rotate", ", direction", "Turns the acting gunner to face direction."), 1, 1, {"direction"}, rotate},
    {"can_launch",
     SIG("can_launch", ", bot_pos, target", "True when the acting launcher may throw that bot now."),
     2,
     2,
     {"bot_pos", "target"},
     can_launch},
    {"launch",
     SIG("launch", ", bot_pos, target", "The acting launcher throws the builder bot on bot_pos to target."),
     2,
     2,
     {"bot_pos", "target"},
     launch},
};

}  // namespace

// Visible to the other files because the header declares it extern; a const at namespace scope
// would otherwise stay local.
const MethodTable kCombatTable = {kMethods, static_cast<int>(sizeof(kMethods) / sizeof(kMethods[0]))};

}  // namespace velim::bindings
