// The one file of the engine that reads an interpreter's internal state:
// the import lock has no public way to be given back by another thread.
// The layout is that of the CPython 3.13 headers the engine is built with.
#define Py_BUILD_CORE
#include "runner/import_lock.h"

#include <internal/pycore_interp.h>

#include <cstring>
#include <string>

namespace velim::runner {

namespace {

// The standard library's threading.py, as the home interpreter names it
// (a bot cannot change what another interpreter compares with).
std::string g_threading_file;

bool is_unsafe_file(PyObject* filename, bool runner) {
  if (filename == nullptr || !PyUnicode_Check(filename)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(filename, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The only module of the import system that takes locks: the finders
  // and loaders of importlib._bootstrap_external and zipimport take none,
  // and the import system calls them inside the blocks that release its
  // own.
  if (std::strcmp(text, "<frozen importlib._bootstrap>") == 0) return true;
  // threading's own code: a thread stopped in Thread._bootstrap before it
  // set `_started` leaves its starter waiting in Thread.start() for ever.
  // The runner is never such a thread, and its turn code may spend nearly
  // all its time in Thread.join() and Thread.start(), whose own blocks undo
  // what they took.
  return !runner && !g_threading_file.empty() && g_threading_file.size() == static_cast<std::size_t>(size) &&
         std::memcmp(text, g_threading_file.data(), g_threading_file.size()) == 0;
}

}  // namespace

void remember_standard_library() {
  if (!g_threading_file.empty()) return;
  PyObject* dir = PySys_GetObject("_stdlib_dir");  // borrowed
  const char* text = dir != nullptr && PyUnicode_Check(dir) ? PyUnicode_AsUTF8(dir) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  g_threading_file = std::string(text) + "/threading.py";
}

bool unsafe_to_interrupt(PyThreadState* thread, bool runner) {
  PyFrameObject* frame = PyThreadState_GetFrame(thread);  // new reference, or null without a frame
  if (frame == nullptr) {
    // No Python frame: the thread is in C code of its own start (about to
    // run threading's bootstrap) or end; asked once it has one, or gone.
    if (PyErr_Occurred()) PyErr_Clear();
    return !runner;
  }
  PyCodeObject* code = PyFrame_GetCode(frame);
  const bool inside = is_unsafe_file(code->co_filename, runner);
  Py_DECREF(code);
  Py_DECREF(frame);
  return inside;
}

bool release_orphaned_import_lock(PyThreadState* runner) {
  _PyRecursiveMutex* lock = &PyThreadState_GetInterpreter(runner)->imports.lock;
  const unsigned long long holder = lock->thread;
  if (holder == 0) return false;
  if (holder != runner->thread_id) {
    for (PyThreadState* t = PyInterpreterState_ThreadHead(runner->interp); t != nullptr; t = PyThreadState_Next(t)) {
      if (t != runner && t->thread_id == holder) return false;  // a live thread of the bot holds it
    }
  }
  // Taken over as the caller's own at the outermost level, then unlocked as
  // its holder would: a thread of the bot that waits for it gets it.
  lock->level = 0;
  lock->thread = PyThread_get_thread_ident_ex();
  _PyRecursiveMutex_Unlock(lock);
  return true;
}

}  // namespace velim::runner

namespace velim::runner {

namespace {

bool thread_alive(PyThreadState* runner, unsigned long id) {
  for (PyThreadState* t = PyInterpreterState_ThreadHead(runner->interp); t != nullptr; t = PyThreadState_Next(t)) {
    if (t != runner && t->thread_id == id) return true;
  }
  return false;
}

}  // namespace

void release_orphaned_module_locks(PyThreadState* runner) {
  PyObject* bootstrap = PyThreadState_GetInterpreter(runner)->imports.importlib;  // borrowed
  if (bootstrap == nullptr) return;
  PyObject* locks = PyObject_GetAttrString(bootstrap, "_module_locks");
  if (locks == nullptr || !PyDict_CheckExact(locks)) {
    Py_XDECREF(locks);
    PyErr_Clear();
    return;
  }
  PyObject* snapshot = PyDict_Values(locks);
  Py_DECREF(locks);
  if (snapshot == nullptr) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot); ++i) {
    PyObject* ref = PyList_GET_ITEM(snapshot, i);
    PyObject* lock = nullptr;
    if (!PyWeakref_Check(ref) || PyWeakref_GetRef(ref, &lock) <= 0) continue;
    PyObject* owner = PyObject_GetAttrString(lock, "owner");
    if (owner != nullptr && PyLong_Check(owner)) {
      const unsigned long id = PyLong_AsUnsignedLong(owner);
      if (!PyErr_Occurred() && (id == runner->thread_id || !thread_alive(runner, id))) {
        // Given back as its owner would, and every thread waiting for it
        // let through.
        PyObject* empty = PyList_New(0);
        if (empty != nullptr) PyObject_SetAttrString(lock, "count", empty);
        Py_XDECREF(empty);
        PyObject_SetAttrString(lock, "owner", Py_None);
        PyObject* waiters = PyObject_GetAttrString(lock, "waiters");
        PyObject* wakeup = PyObject_GetAttrString(lock, "wakeup");
        while (waiters != nullptr && wakeup != nullptr && PyList_Check(waiters) && PyList_GET_SIZE(waiters) > 0) {
          if (PySequence_DelItem(waiters, PyList_GET_SIZE(waiters) - 1) < 0) break;
          PyObject* r = PyObject_CallMethod(wakeup, "release", nullptr);
          Py_XDECREF(r);
        }
        Py_XDECREF(waiters);
        Py_XDECREF(wakeup);
      }
    }
    Py_XDECREF(owner);
    Py_DECREF(lock);
    PyErr_Clear();
  }
  Py_DECREF(snapshot);
  PyErr_Clear();
}

}  // namespace velim::runner
