// The Controller class: what a bot holds during a unit's turn.
//
// There is one Controller type object for the whole process, created in the
// interpreter that first makes the controller_mod module (the home
// interpreter) and stored as velim.Controller in every bot interpreter. Its
// instances are made only by the engine, each bound to the game cell, the
// acting unit's id and the OS thread that made it. Every method reads the
// live game state at the moment of the call; nothing is cached per turn.
//
// All functions need the GIL of the active interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <thread>

#include "bindings/game_cell.h"

namespace velim::bindings {

// The controller_mod module of this process: created (with the Controller
// class) on first use in the active interpreter, then the same object every
// time. New reference, or nullptr with an exception set.
PyObject* controller_module();

// A new Controller bound to `game`, acting entity `unit_id`, owned by
// `owner` (the thread whose calls it accepts). Made in the active
// interpreter. New reference, or nullptr with an exception set (also when
// controller_module() has not run yet).
PyObject* new_controller(const GameRef& game, int32_t unit_id, std::thread::id owner = std::this_thread::get_id());

// Attribute-cache invalidation of the shared class. The class's version tag
// is assigned by whichever interpreter looked it up last, and a tag from one
// interpreter means nothing in another's cache, so it is dropped whenever
// the class moves into a new interpreter or one has ended:
//   PyType_Modified, then version tag 0.
// Because turns no longer spend tags (below), the class's count of tags
// spent is set back to zero here too: CPython stops caching a class's look-ups
// once that count reaches 1000, and it now grows by one per interpreter only.
void invalidate_controller_attribute_cache();

// The version tag that one interpreter's own look-ups gave the shared class,
// kept by that interpreter's sandbox between its turns, with the state of the
// class's dictionary it was given for.
struct ControllerVersion {
  unsigned int tag = 0;
  const void* dict = nullptr;
  std::uint64_t dict_version = 0;
};

// Right before a run call, with the unit's interpreter current: the class
// takes back the tag this interpreter gave it (so its attribute cache and its
// specialised code keep hitting, turn after turn, instead of the class
// spending one of its tags every turn), or 0 on its first turn or when the
// class's dictionary changed since. No tag from another interpreter is ever
// left on the class while a bot's code runs.
void restore_controller_version(const ControllerVersion& saved);

// Right after the run call, in the same interpreter: what restore needs next turn.
void keep_controller_version(ControllerVersion& saved);

// The acting entity id a Controller is bound to; -1 (with TypeError set)
// for an object that is not a Controller. For the runner's diagnostics.
int64_t controller_unit_id(PyObject* obj);

// Asked before each indicator is recorded: false, with the refusal's text
// (raised as GameError in the bot's code), once the calling team has drawn
// all it may. Unset, every indicator is recorded. The runner sets it.
using IndicatorGate = bool (*)(std::string& refusal);
void set_indicator_gate(IndicatorGate gate);

}  // namespace velim::bindings
