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
#include "game/rules.h"
#include "game/stats.h"
#include "game_map/geometry.h"

namespace velim::bindings {

struct ControllerObject {
  PyObject_HEAD GameRef game;
  int32_t id;
  std::thread::id owner;
};

struct Call;
using MethodImpl = PyObject* (*)(Call& call);

inline constexpr int kMaxParams = 5;

// One Controller method: its name, parameters (after self), how many of
// them are required (the rest default to None), the docstring that starts
// with the text signature, and the typed implementation.
struct MethodInfo {
  const char* name;
  const char* doc;
  int nparams;
  int nrequired;
  const char* params[kMaxParams];
  MethodImpl impl;
};

// The method tables of the four method files; the class declares the
// methods in the order of kControllerMethodOrder (controller_module.cpp).
struct MethodTable {
  const MethodInfo* methods;
  int count;
};
extern const MethodTable kQueryTable;
extern const MethodTable kActionTable;
extern const MethodTable kCombatTable;
extern const MethodTable kStoreTable;

// One call in progress. `args` holds the bound arguments in parameter
// order, nullptr for an omitted optional one (None stays None).
struct Call {
  ControllerObject* self;
  const MethodInfo* method;
  PyObject* args[kMaxParams];
  const PyTypeCache* cache_ = nullptr;

  int32_t acting_id() const { return self->id; }
  GameCell& cell() const { return *self->game; }

  // This interpreter's record; raises the internal fault when there is none.
  const PyTypeCache* types() {
    if (!cache_) {
      cache_ = active_type_cache();
      if (!cache_) raise_internal_fault(kTypeCacheMissing);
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
inline constexpr const char* kUnknownId = "Unknown id";
inline constexpr const char* kNotAUnit = "Unit is not a unit";
inline constexpr const char* kPositionOutOfVision = "Position out of vision range";
inline constexpr const char* kEntityOutOfVision = "Entity out of vision range";
inline constexpr const char* kPositionOutOfBounds = "Position out of bounds";
inline constexpr const char* kUnknownUnit = "Unknown unit";
inline constexpr const char* kNotAGunner = "Unit is not a gunner";
inline constexpr const char* kNotATurret = "Unit is not a turret";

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

// The rules' lookups and vision tests, under the names the method files use.
using game::abs64;
using game::builder_reaches;
using game::builder_ready;
using game::entity_id;
using game::find_entity;
using game::next_to;
using game::sees;
using game::span_gap;
using game::vision_dist_sq;
using game::wide_dist_sq;

// The exact text a bot reads for a refusal of the rules. A few methods say
// it their own way (can_fire's launcher, each build kind's failure).
const char* refusal_text(game::Refusal code);
inline Refusal refuse(game::Refusal code) { return refuse(refusal_text(code)); }

// The rules' lookups with their refusal as the text (game/vision.h).
// The acting-unit lookup: "Unknown id", "Unit is not a unit".
inline const Entity* acting_unit(const GameState& g, int32_t id, Refusal* why) {
  game::Refusal code = game::Refusal::NONE;
  const Entity* e = game::acting_unit(g, id, &code);
  if (!e) *why = refuse(code);
  return e;
}
// require_position_visible: the acting-unit lookup, then the vision test.
inline bool require_position_visible(const GameState& g, int32_t acting, Pos p, Refusal* why) {
  game::Refusal code = game::Refusal::NONE;
  if (game::require_position_visible(g, acting, p, &code)) return true;
  *why = refuse(code);
  return false;
}
// require_entity_visible: the entity by id ("Unknown id"); a core is seen
// when any of the nine tiles of the 3x3 block centred on its anchor is
// seen ("Entity out of vision range"), any other entity when its tile is.
inline const Entity* require_entity_visible(const GameState& g, int32_t acting, uint32_t target, Refusal* why) {
  game::Refusal code = game::Refusal::NONE;
  const Entity* e = game::require_entity_visible(g, acting, target, &code);
  if (!e) *why = refuse(code);
  return e;
}

// The borrow guards' conflict as the internal fault.
#define VELIM_SHARED_BORROW(name, call) \
  SharedBorrow name((call).cell());     \
  if (!name.ok()) return (call).fault(kSharedBorrowConflict)
#define VELIM_EXCLUSIVE_BORROW(name, call) \
  ExclusiveBorrow name((call).cell());     \
  if (!name.ok()) return (call).fault(kExclusiveBorrowConflict)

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
