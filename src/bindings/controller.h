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
// the class moves between interpreters.
//   full == true:  PyType_Modified, then version tag 0;
//   full == false: version tag 0 only (before each run call).
void invalidate_controller_attribute_cache(bool full);

// The acting entity id a Controller is bound to; -1 (with TypeError set)
// for an object that is not a Controller. For the runner's diagnostics.
int64_t controller_unit_id(PyObject* obj);

}  // namespace velim::bindings
