#include "runner/interpreter.h"

#include <chrono>
#include <thread>

#include "bindings/py_convert.h"
#include "runner/bot_policy.h"
#include "runner/host_exit.h"
#include "runner/import_lock.h"
#include "runner/interpreter_config.h"
#include "runner/py_util.h"
#include "runner/watchdog.h"

namespace velim::runner {

namespace {

// Time given to a bot's threads to end once asked, before the interpreter is
// given up on.
constexpr std::chrono::milliseconds kThreadStopBudget{2000};
constexpr std::chrono::milliseconds kThreadStopPoll{2};
// The hard deadline over an interpreter's ending is 50 times this.
constexpr double kEndingSeconds = 5.0;

}  // namespace

PyThreadState* create_interpreter(PyThreadState* home) {
  // While `home` is current, before any bot interpreter can be stopped.
  remember_standard_library();
  const PyInterpreterConfig config = unit_interpreter_config();
  PyThreadState* ts = nullptr;
  const PyStatus status = Py_NewInterpreterFromConfig(&ts, &config);
  if (PyStatus_IsError(status) || ts == nullptr) {
    PyThreadState_Swap(home);
    return nullptr;
  }
  return ts;
}

bool stop_bot_threads() {
  PyThreadState* self = PyThreadState_Get();
  PyInterpreterState* interp = PyThreadState_GetInterpreter(self);
  const auto give_up = std::chrono::steady_clock::now() + kThreadStopBudget;
  bool others = false;
  bool had_others = false;
  for (;;) {
    others = false;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t)) {
      if (t == self) continue;
      others = true;
      // Asked again at every pass, but never while the thread is in the
      // import system's or threading's own code (import_lock.h): it is
      // asked once it is out of it.
      if (!unsafe_to_interrupt(t)) PyThreadState_SetAsyncExc(t->thread_id, PyExc_SystemExit);
    }
    // A thread that ended holding an import system lock (a SystemExit that
    // fired in the import system's code after all, or bot code's own use
    // of its internals) must not keep the others, or the ending's own
    // imports, waiting for it.
    if (had_others) {
      release_orphaned_import_lock(self);
      release_orphaned_module_locks(self);
    }
    if (!others) return true;
    had_others = true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // Let them run: they raise SystemExit at their next check and end.
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(kThreadStopPoll);
    Py_END_ALLOW_THREADS
  }
}

void run_bot_leftovers() {
  // Exit handlers are registered through the atexit module: a bot that has
  // not imported it has none here, and importing it only to find none cost
  // about a fifth of a millisecond per unit.
  PyRef atexit_name = PyRef::steal(PyUnicode_InternFromString("atexit"));
  PyRef atexit = atexit_name ? PyRef::steal(PyImport_GetModule(atexit_name.get())) : PyRef();
  PyRef ran = atexit ? PyRef::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr)) : PyRef();
  if (PyErr_Occurred()) PyErr_Clear();
  PyRef gc = import_module("gc");
  // The bot's garbage is collected here, under the caller's soft deadline,
  // so that its finalizers run where a SystemExit can stop them; in
  // Py_EndInterpreter only the hard deadline watches. About half of this
  // collection is work Py_EndInterpreter would otherwise do; the rest (the
  // walk over what is still live) is the price of that deadline.
#ifndef VELIM_BENCH_BARE_ENDING
  PyRef collected = gc ? PyRef::steal(PyObject_CallMethod(gc.get(), "collect", nullptr)) : PyRef();
  if (PyErr_Occurred()) PyErr_Clear();
#endif
  // What preparation froze goes back to the collector, so that the
  // interpreter's own shutdown frees it as it frees everything else.
  PyRef thawed = gc ? PyRef::steal(PyObject_CallMethod(gc.get(), "unfreeze", nullptr)) : PyRef();
  if (PyErr_Occurred()) PyErr_Clear();
}

bool end_current_interpreter(PyThreadState* bot, PyThreadState* home, Watchdog& watchdog) {
  if (PyErr_Occurred()) PyErr_Clear();
  watchdog.stop();
  // A deadline's SystemExit that arrived too late to matter must not fire
  // in the interpreter's own shutdown code.
  PyThreadState_SetAsyncExc(bot->thread_id, nullptr);
  watchdog.arm_hard_only(kEndingSeconds);
  if (!stop_bot_threads()) {
    watchdog.disarm();
    write_stderr_line("[runner] a bot interpreter still runs threads that cannot be stopped; it is left alive");
    PyThreadState_Swap(home);
    note_interpreter_left_alive();
    return false;
  }
  // A lock no thread can give back any more would make the first import of
  // the shutdown's finalizers wait for ever.
  release_orphaned_import_lock(bot);
  // The policy covers the bot's code that its interpreter's own shutdown
  // runs (finalizers of what is left); no interpreter can be made before
  // the address is released.
  PyInterpreterState* interp = PyThreadState_GetInterpreter(bot);
  Py_EndInterpreter(bot);
  watchdog.disarm();
  // Py_EndInterpreter leaves no thread state current and the lock every
  // interpreter shares given up: the other interpreters' bot threads run
  // now, and their audit events read the policy's record of interpreters.
  // It changes only under the lock, so only once home is current again.
  PyThreadState_Swap(home);
  release_bot_interpreter(interp);
  return true;
}

FreshInterpreter::~FreshInterpreter() {
  if (bot_ == nullptr) return;
  // Only reached by a C++ exception (an engine fault such as a thread that
  // cannot be started): end what was made, keep the exception going.
  PyThreadState_Swap(bot_);
  if (PyErr_Occurred()) PyErr_Clear();
  bindings::remove_type_cache();
  if (stop_bot_threads()) {
    release_orphaned_import_lock(bot_);
    PyInterpreterState* interp = PyThreadState_GetInterpreter(bot_);
    Py_EndInterpreter(bot_);
    PyThreadState_Swap(home_);  // the record changes under the shared lock only (see above)
    release_bot_interpreter(interp);
    return;
  }
  note_interpreter_left_alive();
  PyThreadState_Swap(home_);
}

}  // namespace velim::runner
