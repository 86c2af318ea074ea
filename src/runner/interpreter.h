// Bot sub-interpreters: their configuration, creation, entering and leaving,
// and ending them without letting a bot's leftover threads abort the host.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

class Watchdog;

// One Py_NewInterpreterFromConfig attempt with the bots' configuration (own
// interpreter state, shared object allocator and GIL, threads allowed, no
// fork or exec). On success the new interpreter's thread state is current and
// returned; on failure `home` is current again and null is returned.
PyThreadState* create_interpreter(PyThreadState* home);

// Makes a bot interpreter's thread state current for the life of the guard,
// and the home thread state current again when it ends, whatever the path.
// An exception still pending in the bot's thread state is dropped on leaving:
// it belongs to that interpreter and has no meaning at home.
class InterpreterEntry {
 public:
  InterpreterEntry(PyThreadState* bot, PyThreadState* home) : home_(home) { PyThreadState_Swap(bot); }
  ~InterpreterEntry() {
    if (PyErr_Occurred()) PyErr_Clear();
    PyThreadState_Swap(home_);
  }
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

 private:
  PyThreadState* home_;
};

// Asks every thread the bot started in the current interpreter to end
// (SystemExit in each, never inside the import system's or threading's own
// code: import_lock.h) and lets them run, for a bounded time, giving back
// the import locks of those that ended holding one. True when only the
// current thread state is left, so the interpreter can be ended.
bool stop_bot_threads();

// Runs what is left of the bot's own code in the current interpreter while
// the caller's deadline can still interrupt it: its exit handlers, then one
// collection, so that the finalizers of its main module's globals (held in
// reference cycles) run now instead of in the interpreter's own shutdown.
// Then what preparation froze (gc.freeze) is thawed for that shutdown.
// Their errors are printed by the interpreter or dropped.
void run_bot_leftovers();

// Ends the interpreter of `bot`, which must be current, and makes `home`
// current. `watchdog` is the interpreter's, not armed by the caller any
// more: it is stopped, and its hard deadline alone covers stopping the bot's
// threads and the interpreter's shutdown, where no exception can be raised
// into bot code. When the bot's threads cannot be stopped, the interpreter is
// left unended (Py_EndInterpreter would abort the process), the host's exit
// guard is armed (host_exit.h) and false is returned.
bool end_current_interpreter(PyThreadState* bot, PyThreadState* home, Watchdog& watchdog);

// A just-created interpreter that nothing owns yet. If a C++ exception
// leaves the scope before release(), the interpreter is ended and `home`
// made current, so the error never reaches home code with the bot's
// interpreter current.
class FreshInterpreter {
 public:
  FreshInterpreter(PyThreadState* bot, PyThreadState* home) : bot_(bot), home_(home) {}
  ~FreshInterpreter();
  FreshInterpreter(const FreshInterpreter&) = delete;
  FreshInterpreter& operator=(const FreshInterpreter&) = delete;
  void release() { bot_ = nullptr; }

 private:
  PyThreadState* bot_;
  PyThreadState* home_;
};

}  // namespace velim::runner
