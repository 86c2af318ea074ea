#include "runner/host_exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "runner/py_ref.h"
#include "runner/py_util.h"

namespace velim::runner {

namespace {

// Run once in the home interpreter, in a namespace of its own. CPython's own
// exit status cannot be read at exit, so it is followed from here on: the
// exception that leaves the main module's code (SystemExit, KeyboardInterrupt
// or another) decides it, unless something catches it again.
constexpr const char kGuardScript[] = R"PY(
import gc, io, sys

_ending = [None]

def _unwound(code, offset, exc):
    if code.co_name == "<module>" and sys._getframe(1).f_globals.get("__name__") == "__main__":
        _ending[0] = exc

def _handled(code, offset, exc):
    if exc is _ending[0]:
        _ending[0] = None

def follow_exit_status():
    m = sys.monitoring
    for tool in (4, 3):
        if m.get_tool(tool) is None:
            m.use_tool_id(tool, "velim exit status")
            m.register_callback(tool, m.events.PY_UNWIND, _unwound)
            m.register_callback(tool, m.events.EXCEPTION_HANDLED, _handled)
            m.set_events(tool, m.events.PY_UNWIND | m.events.EXCEPTION_HANDLED)
            return True
    return False

def exit_status():
    exc = _ending[0]
    if exc is None:
        return 0
    if isinstance(exc, SystemExit):
        if exc.code is None:
            return 0
        return exc.code if isinstance(exc.code, int) else 1
    if isinstance(exc, KeyboardInterrupt):
        return "SIGINT"
    return 1

def flush_files():
    failed = False
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            failed = True
    # Files the host never closed would be flushed when CPython frees them.
    gc.unfreeze()
    for obj in gc.get_objects():
        if isinstance(obj, (io.TextIOWrapper, io.BufferedWriter, io.BufferedRandom)):
            try:
                if not obj.closed:
                    obj.flush()
            except Exception:
                pass
    return failed
)PY";

constexpr const char kGuardName[] = "velim_engine.exit_guard";

bool g_armed = false;
PyObject* g_guard_namespace = nullptr;  // home interpreter; kept until the process ends

PyRef call_guard(const char* name) {
  PyObject* f = PyDict_GetItemString(g_guard_namespace, name);  // borrowed
  return f ? PyRef::steal(PyObject_CallNoArgs(f)) : PyRef();
}

// Ends the process as CPython would have at the end of its exit, minus the
// interpreters left alive: flushed output, the same status.
[[noreturn]] void end_host_process() {
  int status = 0;
  bool by_sigint = false;
  PyRef reason = call_guard("exit_status");
  if (reason && PyUnicode_Check(reason.get())) {
    by_sigint = true;
  } else if (reason) {
    status = static_cast<int>(PyLong_AsLong(reason.get()));
  } else {
    status = 1;
  }
  PyErr_Clear();
  PyRef failed = call_guard("flush_files");
  if (!failed || PyObject_IsTrue(failed.get()) != 0) status = 120;
  PyErr_Clear();
  std::fflush(nullptr);
  if (by_sigint) {
    ::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
    status = 128 + SIGINT;
  }
  ::_exit(status);
}

bool register_guard();

// The guard is an argument of a do-nothing exit handler, so the handler list
// releases it after every exit handler of the host has run, just before
// CPython turns to the other interpreters.
void on_guard_released(PyObject*) {
  PyThreadState* ts = PyThreadState_GetUnchecked();
  if (ts == nullptr || g_guard_namespace == nullptr) return;
  PyRef pending = PyRef::steal(PyErr_GetRaisedException());
  PyFrameObject* frame = PyThreadState_GetFrame(ts);
  if (frame == nullptr) end_host_process();
  // Python code released it (atexit._clear(), atexit.unregister(id)): the
  // host is not exiting yet, so the guard is armed again.
  Py_DECREF(frame);
  if (!register_guard()) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

bool register_guard() {
  PyRef atexit = import_module("atexit");
  PyRef builtins = import_module("builtins");
  if (!atexit || !builtins) return false;
  PyRef id = PyRef::steal(PyObject_GetAttrString(builtins.get(), "id"));
  PyRef guard = PyRef::steal(PyCapsule_New(&g_armed, kGuardName, on_guard_released));
  if (!id || !guard) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "OO", id.get(), guard.get()));
  return static_cast<bool>(r);
}

bool arm_guard() {
  if (PyThreadState_GetInterpreter(PyThreadState_Get()) != PyInterpreterState_Main()) return false;
  PyRef ns = PyRef::steal(PyDict_New());
  if (!ns || !run_script(kGuardScript, "<engine exit guard>", ns.get())) return false;
  g_guard_namespace = ns.get();
  PyRef following = call_guard("follow_exit_status");
  if (!following || PyObject_IsTrue(following.get()) != 1 || !register_guard()) {
    g_guard_namespace = nullptr;
    return false;
  }
  ns.release();
  return true;
}

}  // namespace

void note_interpreter_left_alive() {
  if (g_armed) return;
  g_armed = true;
  PyRef pending = PyRef::steal(PyErr_GetRaisedException());
  if (!arm_guard()) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

}  // namespace velim::runner
