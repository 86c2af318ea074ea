// What the Controller's method files share: the instance layout, the method
// table entry, and the per-call context that binds, converts and checks.
// Not for use outside src/bindings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <thread>

#include "bindings/game_cell.h"
#include "bindings/py_convert.h"
#include "game/entity_kind.h"
#include "game/game_state.h"
#include "game/stats.h"
#include "game_map/geometry.h"

namespace velim::bindings {

struct ControllerObject {
  PyObject_HEAD
  GameRef game;
  int32_t id;
  std::thread::id owner;
};

struct Call;
using MethodImpl = PyObject* (*)(Call& call);

inline constexpr int MAX_PARAMS = 5;

// One Controller method: its name, parameters (after self), how many of
// them are required (the rest default to None), the docstring that starts
// with the text signature, and the typed implementation.
struct MethodInfo {
  const char* name;
  const char* doc;
  int nparams;
  int nrequired;
  const char* params[MAX_PARAMS];
  MethodImpl impl;
};

// The method tables of the four method files; the class declares the
// methods in the order of CONTROLLER_METHOD_ORDER (controller_module.cpp).
struct MethodTable {
  const MethodInfo* methods;
  int count;
};
extern const MethodTable QUERY_TABLE;
extern const MethodTable ACTION_TABLE;
extern const MethodTable COMBAT_TABLE;
extern const MethodTable STORE_TABLE;

// One call in progress. `args` holds the bound arguments in parameter
// order, nullptr for an omitted optional one (None stays None).
struct Call {
  ControllerObject* self;
  const MethodInfo* method;
  PyObject* args[MAX_PARAMS];
  const PyTypeCache* cache_ = nullptr;

  int32_t acting_id() const { return self->id; }
  GameCell& cell() const { return *self->game; }

  // This interpreter's record; raises the internal fault when there is none.
  const PyTypeCache* types() {
    if (!cache_) {
      cache_ = active_type_cache();
      if (!cache_) raise_internal_fault(TYPE_CACHE_MISSING);
    }
    return cache_;
  }

  bool given(int i) const { return args[i] != nullptr && args[i] != Py_None; }

  // Conversions of argument i; false with the exception set, a TypeError
  // prefixed "argument '<name>': ".
  bool pos(int i, game_map::Pos* out);
  bool direction(int i, game_map::Direction* out);
  bool turret_type(int i, EntityKind* out);
  bool i32(int i, int32_t* out);
  bool u32(int i, uint32_t* out);
  bool u64(int i, uint64_t* out);
  // Adds the prefix to a pending TypeError; other exceptions pass unchanged.
  void prefix_type_error(int i);

  PyObject* game_error(const char* text) { return raise_game_error(active_type_cache(), text); }
  PyObject* game_error(PyObject* message) { return raise_game_error(active_type_cache(), message); }
  PyObject* fault(const char* text) { return raise_internal_fault(text); }
};

// --- Texts shared by several methods ---
inline constexpr const char* UNKNOWN_ID = "Unknown id";
inline constexpr const char* NOT_A_UNIT = "Unit is not a unit";
inline constexpr const char* POSITION_OUT_OF_VISION = "Position out of vision range";
inline constexpr const char* ENTITY_OUT_OF_VISION = "Entity out of vision range";
inline constexpr const char* POSITION_OUT_OF_BOUNDS = "Position out of bounds";
inline constexpr const char* UNKNOWN_UNIT = "Unknown unit";
inline constexpr const char* NOT_A_GUNNER = "Unit is not a gunner";
inline constexpr const char* NOT_A_TURRET = "Unit is not a turret";

using game::Entity;
using game::EntityKind;
using game::GameState;
using game_map::Direction;
using game_map::Pos;

// What a method body decides while it holds the borrow. Python objects are
// made only after the borrow is released: making them may run Python code
// (a Position constructor, a GameError class), and no Python code may run
// while the game state is borrowed.
struct Refusal {
  const char* text = nullptr;  // GameError text, or nullptr
  bool fault = false;          // the text is an internal fault instead
  explicit operator bool() const { return text != nullptr; }
};
inline Refusal refuse(const char* text) { return Refusal{text, false}; }
inline Refusal internal(const char* text) { return Refusal{text, true}; }
inline PyObject* raise(Call& c, const Refusal& r) { return r.fault ? c.fault(r.text) : c.game_error(r.text); }

inline uint32_t entity_id(int32_t id) { return static_cast<uint32_t>(id); }
inline const Entity* find_entity(const GameState& g, int32_t id) { return game::entity(g, entity_id(id)); }

// The acting-unit lookup: "Unknown id", "Unit is not a unit".
const Entity* acting_unit(const GameState& g, int32_t id, Refusal* why);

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
// far-off coordinates (wide_dist_sq). Inline: the nearby queries and every
// visibility check call it per tile. The nearest footprint tile is nearest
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
inline bool sees(const Entity& unit, Pos p) {
  return vision_dist_sq(unit, p) <= game::stats(unit.kind).vision_radius_sq;
}

// require_position_visible: the acting-unit lookup, then the vision test.
bool require_position_visible(const GameState& g, int32_t acting, Pos p, Refusal* why);
// require_entity_visible: the entity by id ("Unknown id"); a core is seen
// when any of the nine tiles of the 3x3 block centred on its anchor is
// seen ("Entity out of vision range"), any other entity when its tile is.
const Entity* require_entity_visible(const GameState& g, int32_t acting, uint32_t target, Refusal* why);

// A builder bot acts only when both of its cooldowns have run out.
inline bool builder_ready(const Entity& e) { return e.action_cooldown <= 0 && e.move_cooldown <= 0; }

// |dx| + |dy| = 1, in 64 bits.
inline bool next_to(Pos a, Pos b) {
  return abs64(int64_t{a.x} - b.x) + abs64(int64_t{a.y} - b.y) == 1;
}

// The target test a builder bot's build, attack and repair share: one of the
// four tiles next to it, on the map.
inline bool builder_reaches(const GameState& g, const Entity& bot, Pos p) {
  return p.x >= 0 && next_to(bot.position, p) && p.y >= 0 && p.x < g.game_map.width() && p.y < g.game_map.height();
}

// The borrow guards' conflict as the internal fault.
#define VELIM_SHARED_BORROW(name, call)                          \
  SharedBorrow name((call).cell());                              \
  if (!name.ok()) return (call).fault(SHARED_BORROW_CONFLICT)
#define VELIM_EXCLUSIVE_BORROW(name, call)                       \
  ExclusiveBorrow name((call).cell());                           \
  if (!name.ok()) return (call).fault(EXCLUSIVE_BORROW_CONFLICT)

// Result helpers.
inline PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* py_none() { return Py_NewRef(Py_None); }
inline PyObject* py_int(int64_t v) { return PyLong_FromLongLong(v); }

// The body of a can_* method once its arguments are converted: check(state)
// under the shared borrow, as a bool.
template <class Check>
PyObject* shared_check(Call& c, Check check) {
  bool ok;
  {
    VELIM_SHARED_BORROW(b, c);
    ok = check(b.state());
  }
  return py_bool(ok);
}

}  // namespace velim::bindings
