// Controller actions: movement, building, destroying, spawning, ammo,
// self-destruction and resignation. Every action is a pair: a predicate that
// answers False and an action that re-runs it under the exclusive borrow,
// raises its fixed text when it fails, and otherwise calls the game
// operation. A refused action changes nothing and records nothing.
#include <algorithm>
#include <cstdint>
#include <string>

#include "bindings/controller_internal.h"
#include "game/build.h"
#include "game/movement.h"
#include "game/round.h"
#include "game/turret.h"

namespace velim::bindings {

namespace {

constexpr const char* CANNOT_MOVE_DIAGONALLY =
    "Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)";
constexpr const char* CANNOT_MOVE = "Cannot move";
constexpr const char* CANNOT_DESTROY = "Cannot destroy";
constexpr const char* CANNOT_SPAWN = "Cannot spawn";
constexpr const char* ONLY_CORE_CONVERTS = "Only the core can convert ammo";
constexpr const char* CANNOT_CONVERT = "Cannot convert ammo";
constexpr const char* NO_CORE_FOUND = "No core found";
constexpr const char* DESTROY_NO_BUILDING = "can_destroy was true but tile had no building";
constexpr int32_t RESIGN_MESSAGE_LIMIT = 500;  // code points

using game_map::Environment;

// --- Predicates (pure, over the borrowed state) -----------------------------

bool on_map(const GameState& g, Pos p) { return g.game_map.in_bounds(p); }

bool check_move(const GameState& g, int32_t acting, Direction d) {
  if (!game_map::is_cardinal(d)) return false;
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT || !builder_ready(*e)) return false;
  return game::passable_at(g.game_map, game_map::add(e->position, d), g.entities);
}

// builder_can_build, the checks in their order.
bool builder_can_build(const GameState& g, int32_t acting, Pos p, EntityKind kind, bool allow_bot_on_tile) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT) return false;
  if (!builder_ready(*e)) return false;
  if (!builder_reaches(g, *e, p)) return false;
  const game_map::Tile& tile = g.game_map.tile(p);
  if (tile.environment == Environment::WALL) return false;
  if (!allow_bot_on_tile && tile.builder_bot) return false;
  if (tile.building) return false;
  if (game::is_unit(kind) && game::unit_count(g, e->team) > game::UNIT_CAP - 1) return false;
  return game::team_state(g, e->team).titanium >= game::cost_of(g, e->team, kind);
}

// What each build kind takes and checks.
enum class DirectionRule { NONE, CARDINAL, NOT_CENTRE };

struct BuildKind {
  EntityKind kind;
  const char* value;  // EntityType value
  DirectionRule direction;
  const char* failure;
};

constexpr BuildKind CONVEYOR{EntityKind::CONVEYOR, "conveyor", DirectionRule::CARDINAL, "Cannot build conveyor"};
constexpr BuildKind SPLITTER{EntityKind::SPLITTER, "splitter", DirectionRule::CARDINAL, "Cannot build splitter"};
constexpr BuildKind HARVESTER{EntityKind::HARVESTER, "harvester", DirectionRule::NONE, "Cannot build harvester"};
constexpr BuildKind BARRIER{EntityKind::BARRIER, "barrier", DirectionRule::NONE, "Cannot build barrier"};
constexpr BuildKind GUNNER{EntityKind::GUNNER, "gunner", DirectionRule::NOT_CENTRE, "Cannot build gunner"};
constexpr BuildKind SENTINEL{EntityKind::SENTINEL, "sentinel", DirectionRule::NOT_CENTRE, "Cannot build sentinel"};
constexpr BuildKind LAUNCHER{EntityKind::LAUNCHER, "launcher", DirectionRule::NONE, "Cannot build launcher"};

const BuildKind* const BUILD_KINDS[] = {&GUNNER, &BARRIER, &CONVEYOR, &SPLITTER, &SENTINEL, &LAUNCHER, &HARVESTER};

bool check_build(const GameState& g, int32_t acting, const BuildKind& k, Pos p, Direction d) {
  if (k.direction == DirectionRule::CARDINAL && !game_map::is_cardinal(d)) return false;
  if (k.direction == DirectionRule::NOT_CENTRE && d == Direction::CENTRE) return false;
  // A conveyor or splitter may go up under a builder bot: both stay
  // passable, so the bot is not trapped.
  const bool allow_bot = k.kind == EntityKind::CONVEYOR || k.kind == EntityKind::SPLITTER;
  if (!builder_can_build(g, acting, p, k.kind, allow_bot)) return false;
  if (k.kind == EntityKind::HARVESTER) return g.game_map.tile(p).environment == Environment::ORE_TITANIUM;
  return true;
}

uint32_t run_build(GameState& g, int32_t acting, const BuildKind& k, Pos p, Direction d) {
  const uint32_t builder = entity_id(acting);
  switch (k.kind) {
    case EntityKind::CONVEYOR:
      return game::build_conveyor(g, builder, p, d);
    case EntityKind::SPLITTER:
      return game::build_splitter(g, builder, p, d);
    case EntityKind::HARVESTER:
      return game::build_harvester(g, builder, p);
    case EntityKind::BARRIER:
      return game::build_barrier(g, builder, p);
    case EntityKind::GUNNER:
      return game::build_gunner(g, builder, p, d);
    case EntityKind::SENTINEL:
      return game::build_sentinel(g, builder, p, d);
    default:
      return game::build_launcher(g, builder, p);
  }
}

bool check_destroy(const GameState& g, int32_t acting, Pos p, uint32_t* building) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::BUILDER_BOT) return false;
  if (!next_to(e->position, p) || !on_map(g, p)) return false;
  const std::optional<uint32_t> id = g.game_map.tile(p).building;
  if (!id) return false;
  const Entity* b = game::entity(g, *id);
  if (!b || b->kind == EntityKind::CORE || b->team != e->team) return false;
  *building = *id;
  return true;
}

// The spawn ring: one of the 12 tiles around the 2x2 footprint.
bool in_spawn_ring(Pos anchor, Pos p) {
  int64_t best = INT64_MAX;
  for (int dy = 0; dy <= 1; ++dy) {
    for (int dx = 0; dx <= 1; ++dx) {
      const int64_t ox = int64_t{anchor.x} + dx, oy = int64_t{anchor.y} + dy;
      if (p.x == ox && p.y == oy) return false;
      best = std::min(best, wide_dist_sq(p.x - ox, p.y - oy));
    }
  }
  return best <= 2;
}

bool check_spawn(const GameState& g, int32_t acting, Pos p) {
  const Entity* e = find_entity(g, acting);
  if (!e || e->kind != EntityKind::CORE || e->action_cooldown > 0) return false;
  if (!in_spawn_ring(e->position, p)) return false;
  if (!game::passable_at(g.game_map, p, g.entities)) return false;
  if (game::unit_count(g, e->team) > game::UNIT_CAP - 1) return false;
  return game::team_state(g, e->team).titanium >= game::cost_of(g, e->team, EntityKind::BUILDER_BOT);
}

// The conditions of can_convert_ammo beyond "the acting entity is a core".
bool convert_allowed(const GameState& g, const Entity& core, int32_t amount) {
  const game::TeamState& t = game::team_state(g, core.team);
  return amount > 0 && t.titanium >= amount && t.last_convert_round != g.round;
}

// --- Methods ------------------------------------------------------------

PyObject* can_move(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_move(g, c.acting_id(), d); });
}

PyObject* move(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  if (!game_map::is_cardinal(d)) return c.game_error(CANNOT_MOVE_DIAGONALLY);
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    if (check_move(g, c.acting_id(), d)) {
      const Entity* e = find_entity(g, c.acting_id());
      game::move_builder_bot(g, e->id, game_map::add(e->position, d));
      return py_none();
    }
  }
  return c.game_error(CANNOT_MOVE);
}

// Converts (position[, direction]) of a build call.
bool build_args(Call& c, const BuildKind& k, Pos* p, Direction* d) {
  *d = Direction::CENTRE;
  if (!c.pos(0, p)) return false;
  return k.direction == DirectionRule::NONE || c.direction(1, d);
}

template <const BuildKind& K>
PyObject* can_build_kind(Call& c) {
  Pos p;
  Direction d;
  if (!build_args(c, K, &p, &d)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_build(g, c.acting_id(), K, p, d); });
}

// The build itself once the arguments are converted: the new id, or 0 with
// the refusal raised.
PyObject* do_build(Call& c, const BuildKind& k, Pos p, Direction d) {
  uint32_t id = 0;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    if (check_build(b.state(), c.acting_id(), k, p, d)) id = run_build(b.state(), c.acting_id(), k, p, d);
  }
  if (id == 0) return c.game_error(k.failure);
  return PyLong_FromUnsignedLong(id);
}

template <const BuildKind& K>
PyObject* build_kind(Call& c) {
  Pos p;
  Direction d;
  if (!build_args(c, K, &p, &d)) return nullptr;
  return do_build(c, K, p, d);
}

// --- can_build / build ------------------------------------------------------

// Replaces the pending exception (not SystemExit or KeyboardInterrupt) with
// GameError "<its class's qualified name>: <its str()>". The text stays a
// str object throughout: the bot's own strings in it need not have a UTF-8
// form.
PyObject* rewrap_pending(Call& c) {
  if (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* qualname = PyType_GetQualName(Py_TYPE(exc));
  PyObject* text = nullptr;
  if (qualname) {
    PyObject* str = PyObject_Str(exc);
    if (str) {
      text = PyUnicode_FromFormat("%U: %U", qualname, str);
      Py_DECREF(str);
    } else {
      PyErr_Clear();
      text = PyUnicode_FromFormat("%U: <exception str() failed>", qualname);
    }
    Py_DECREF(qualname);
  }
  Py_DECREF(exc);
  if (!text) return nullptr;
  c.game_error(text);
  Py_DECREF(text);
  return nullptr;
}

// The kind an EntityType member names, by identity for this interpreter's
// own members of the seven buildable kinds (their value is the lower-case
// kind name, which the string match below would find); else by reading
// entity_type.value and matching it. Null with the exception set, or with
// *value_out holding the unmatched value (new reference).
const BuildKind* build_kind_of(const PyTypeCache& t, PyObject* entity_type, PyObject** value_out) {
  *value_out = nullptr;
  for (const BuildKind* k : BUILD_KINDS) {
    if (entity_type == t.refs[SLOT_ENTITY_TYPE_FIRST + static_cast<int>(k->kind)]) return k;
  }
  PyObject* value = entity_type_value(t, entity_type);
  if (!value) return nullptr;
  for (const BuildKind* k : BUILD_KINDS) {
    if (PyUnicode_EqualToUTF8(value, k->value)) {
      Py_DECREF(value);
      return k;
    }
  }
  *value_out = value;
  return nullptr;
}

// The generic build once the position is converted: read entity_type.value,
// dispatch on it, check `extra`, convert the direction. Null with the (not yet
// re-wrapped) exception set; else the kind and the direction.
const BuildKind* generic_kind(Call& c, const char* op, Direction* d) {
  const PyTypeCache* t = c.types();
  if (!t) return nullptr;
  PyObject* unmatched = nullptr;
  const BuildKind* kind = build_kind_of(*t, c.args[0], &unmatched);
  if (!kind) {
    if (!unmatched) return nullptr;
    PyObject* text = PyUnicode_FromFormat("%s: unsupported entity type '%U'", op, unmatched);
    Py_DECREF(unmatched);
    if (text) {
      c.game_error(text);
      Py_DECREF(text);
    }
    return nullptr;
  }
  const bool has_extra = c.given(2);
  *d = Direction::CENTRE;
  if (kind->direction != DirectionRule::NONE) {
    if (!has_extra) {
      const std::string text = std::string(op) + ": direction required for " + kind->value;
      c.game_error(text.c_str());
      return nullptr;
    }
    if (!convert_direction(*t, c.args[2], d)) return nullptr;
  } else if (has_extra) {
    const std::string text = std::string(op) + ": " + kind->value + " does not take an extra argument";
    c.game_error(text.c_str());
    return nullptr;
  }
  return kind;
}

PyObject* can_build(Call& c) {
  Pos p;
  if (!c.pos(1, &p)) return nullptr;  // reported as an argument error, not re-wrapped
  Direction d;
  const BuildKind* k = generic_kind(c, "can_build", &d);
  if (!k) return rewrap_pending(c);
  return shared_check(c, [&](const GameState& g) { return check_build(g, c.acting_id(), *k, p, d); });
}

PyObject* build(Call& c) {
  Pos p;
  if (!c.pos(1, &p)) return nullptr;
  Direction d;
  const BuildKind* k = generic_kind(c, "build", &d);
  if (!k) return rewrap_pending(c);
  PyObject* id = do_build(c, *k, p, d);
  // A refused build is re-wrapped too ("GameError: Cannot build gunner").
  // An engine fault in the game operation never gets here: it is a C++
  // exception, which the call protocol turns into the internal fault.
  return id ? id : rewrap_pending(c);
}

// --- Destroy, spawn, ammo ----------------------------------------------------

PyObject* can_destroy(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) {
    uint32_t building = 0;
    return check_destroy(g, c.acting_id(), p, &building);
  });
}

PyObject* destroy(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  Refusal why = refuse(CANNOT_DESTROY);
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    uint32_t building = 0;
    if (check_destroy(g, c.acting_id(), p, &building)) {
      const std::optional<uint32_t> id = g.game_map.tile(p).building;
      if (id) {
        game::remove_entity(g, *id);
        why = Refusal{};
      } else {
        why = internal(DESTROY_NO_BUILDING);
      }
    }
  }
  if (why) return raise(c, why);
  return py_none();
}

PyObject* can_spawn(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return check_spawn(g, c.acting_id(), p); });
}

PyObject* spawn_builder(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  uint32_t id = 0;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    if (check_spawn(b.state(), c.acting_id(), p)) id = game::spawn_builder_bot(b.state(), entity_id(c.acting_id()), p);
  }
  if (id == 0) return c.game_error(CANNOT_SPAWN);
  return PyLong_FromUnsignedLong(id);
}

PyObject* can_convert_ammo(Call& c) {
  int32_t amount;
  if (!c.i32(0, &amount)) return nullptr;
  return shared_check(c, [&](const GameState& g) {
    const Entity* e = find_entity(g, c.acting_id());
    return e && e->kind == EntityKind::CORE && convert_allowed(g, *e, amount);
  });
}

PyObject* convert_ammo(Call& c) {
  int32_t amount;
  if (!c.i32(0, &amount)) return nullptr;
  const char* refusal = nullptr;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Entity* e = find_entity(g, c.acting_id());
    if (!e || e->kind != EntityKind::CORE) {
      refusal = ONLY_CORE_CONVERTS;
    } else if (!convert_allowed(g, *e, amount)) {
      refusal = CANNOT_CONVERT;
    } else {
      game::convert_ammo(g, e->team, amount);
    }
  }
  if (refusal) return c.game_error(refusal);
  return py_none();
}

// --- Ending a unit or the match ------------------------------------------------

PyObject* self_destruct(Call& c) {
  const char* refusal = nullptr;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (!e) {
      refusal = UNKNOWN_UNIT;
    } else if (!game::is_unit(e->kind)) {
      refusal = NOT_A_UNIT;
    } else {
      game::remove_entity(b.state(), e->id);
    }
  }
  if (refusal) return c.game_error(refusal);
  // Ends the bot's turn; the runner counts it as a normal end.
  PyErr_SetNone(PyExc_SystemExit);
  return nullptr;
}

PyObject* resign(Call& c) {
  std::optional<std::string> message;
  if (c.given(0)) {
    PyObject* m = c.args[0];
    if (!PyUnicode_Check(m)) {
      PyErr_Format(PyExc_TypeError, "argument 'message': '%.200s' object cannot be converted to 'str'",
                   Py_TYPE(m)->tp_name);
      return nullptr;
    }
    // The first 500 code points, as UTF-8.
    PyObject* head = PyUnicode_GET_LENGTH(m) > RESIGN_MESSAGE_LIMIT ? PyUnicode_Substring(m, 0, RESIGN_MESSAGE_LIMIT)
                                                                     : Py_NewRef(m);
    if (!head) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(head, &size);
    if (!utf8) {
      Py_DECREF(head);
      return nullptr;
    }
    message.emplace(utf8, static_cast<size_t>(size));
    Py_DECREF(head);
  }
  const char* refusal = nullptr;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    const Entity* e = find_entity(g, c.acting_id());
    if (!e) {
      refusal = UNKNOWN_UNIT;
    } else {
      const game::Team team = e->team;
      const std::optional<uint32_t> core = game::first_core(g, team);
      if (!core) {
        refusal = NO_CORE_FOUND;
      } else {
        game::record_resignation(g, team, std::move(message));
        game::remove_entity(g, *core);
      }
    }
  }
  if (refusal) return c.game_error(refusal);
  PyErr_SetNone(PyExc_SystemExit);
  return nullptr;
}

#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

const MethodInfo METHODS[] = {
    {"can_convert_ammo", SIG("can_convert_ammo", ", amount", "True when the acting core may convert amount titanium to ammo now."), 1, 1,
     {"amount"}, can_convert_ammo},
    {"convert_ammo", SIG("convert_ammo", ", amount", "Converts amount titanium into ammo; once per round per team."), 1, 1,
     {"amount"}, convert_ammo},
    {"move", SIG("move", ", direction", "Moves the acting builder bot one tile in a cardinal direction."), 1, 1,
     {"direction"}, move},
    {"can_move", SIG("can_move", ", direction", "True when the acting builder bot may move in direction now."), 1, 1,
     {"direction"}, can_move},
    {"can_build_conveyor", SIG("can_build_conveyor", ", position, direction", "True when a conveyor may be built."), 2,
     2, {"position", "direction"}, can_build_kind<CONVEYOR>},
    {"can_build_splitter", SIG("can_build_splitter", ", position, direction", "True when a splitter may be built."), 2,
     2, {"position", "direction"}, can_build_kind<SPLITTER>},
    {"can_build_harvester", SIG("can_build_harvester", ", position", "True when a harvester may be built."), 1, 1,
     {"position"}, can_build_kind<HARVESTER>},
    {"can_build_barrier", SIG("can_build_barrier", ", position", "True when a barrier may be built."), 1, 1,
     {"position"}, can_build_kind<BARRIER>},
    {"can_build_gunner", SIG("can_build_gunner", ", position, direction", "True when a gunner may be built."), 2, 2,
     {"position", "direction"}, can_build_kind<GUNNER>},
    {"can_build_sentinel", SIG("can_build_sentinel", ", position, direction", "True when a sentinel may be built."), 2,
     2, {"position", "direction"}, can_build_kind<SENTINEL>},
    {"can_build_launcher", SIG("can_build_launcher", ", position", "True when a launcher may be built."), 1, 1,
     {"position"}, can_build_kind<LAUNCHER>},
    {"build_conveyor", SIG("build_conveyor", ", position, direction", "Builds a conveyor; returns its id."), 2, 2,
     {"position", "direction"}, build_kind<CONVEYOR>},
    {"build_splitter", SIG("build_splitter", ", position, direction", "Builds a splitter; returns its id."), 2, 2,
     {"position", "direction"}, build_kind<SPLITTER>},
    {"build_harvester", SIG("build_harvester", ", position", "Builds a harvester on ore; returns its id."), 1, 1,
     {"position"}, build_kind<HARVESTER>},
    {"build_barrier", SIG("build_barrier", ", position", "Builds a barrier; returns its id."), 1, 1, {"position"},
     build_kind<BARRIER>},
    {"build_gunner", SIG("build_gunner", ", position, direction", "Builds a gunner; returns its id."), 2, 2,
     {"position", "direction"}, build_kind<GUNNER>},
    {"build_sentinel", SIG("build_sentinel", ", position, direction", "Builds a sentinel; returns its id."), 2, 2,
     {"position", "direction"}, build_kind<SENTINEL>},
    {"build_launcher", SIG("build_launcher", ", position", "Builds a launcher; returns its id."), 1, 1, {"position"},
     build_kind<LAUNCHER>},
    {"can_build", SIG("can_build", ", entity_type, position, extra=None", "True when entity_type may be built."), 3, 2,
     {"entity_type", "position", "extra"}, can_build},
    {"build", SIG("build", ", entity_type, position, extra=None", "Builds entity_type; returns the new id."), 3, 2,
     {"entity_type", "position", "extra"}, build},
    {"can_destroy", SIG("can_destroy", ", building_pos", "True when the acting builder bot may remove that building."),
     1, 1, {"building_pos"}, can_destroy},
    {"destroy", SIG("destroy", ", building_pos", "Removes an own building next to the acting builder bot."), 1, 1,
     {"building_pos"}, destroy},
    {"self_destruct", SIG("self_destruct", "", "Removes the acting unit and ends its turn."), 0, 0, {}, self_destruct},
    {"resign", SIG("resign", ", message=None", "Gives up the match for the acting unit's team."), 1, 0, {"message"},
     resign},
    {"spawn_builder", SIG("spawn_builder", ", position", "The acting core spawns a builder bot; returns its id."), 1, 1,
     {"position"}, spawn_builder},
    {"can_spawn", SIG("can_spawn", ", position", "True when the acting core may spawn a builder bot there."), 1, 1,
     {"position"}, can_spawn},
};

}  // namespace

const MethodTable ACTION_TABLE = {METHODS, static_cast<int>(sizeof(METHODS) / sizeof(METHODS[0]))};

}  // namespace velim::bindings
