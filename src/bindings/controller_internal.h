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
  bool turret_type(int i, KindCode* out);
  bool i32(int i, int32_t* out);
  bool u32(int i, uint32_t* out);
  bool u64(int i, uint64_t* out);
  // Adds the prefix to a pending TypeError; other exceptions pass unchanged.
  void prefix_type_error(int i);

  PyObject* game_error(const char* text) { return raise_game_error(active_type_cache(), text); }
  PyObject* fault(const char* text) { return raise_internal_fault(text); }
};

// Result helpers.
inline PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* py_none() { return Py_NewRef(Py_None); }
inline PyObject* py_int(int64_t v) { return PyLong_FromLongLong(v); }

}  // namespace velim::bindings
