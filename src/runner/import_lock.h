// What an asynchronous exception may break in the import system, and the
// repair of the locks it leaves behind.
//
// The import system of CPython 3.13 (importlib._bootstrap, frozen) takes the
// interpreter's import lock and the per-module locks in small windows that
// no `try` covers yet: `_imp.acquire_lock()` returns, the call's own check
// for pending events runs, and only then does the protected block begin
// (_ImportLockContext.__enter__, _get_module_lock and its weakref callback,
// _ModuleLock.acquire after `count.append`); the `__exit__` that gives a
// lock back has one too, at its own start. An exception raised from outside
// (PyThreadState_SetAsyncExc) at such a check leaves the lock held by a
// thread that then ends, and the next import in that interpreter (another
// thread's, a finalizer's during the ending) waits for it for ever.
//
// Such an exception fires at the thread's next check, never earlier, so the
// engine raises one only while the thread's innermost frame is not
// importlib._bootstrap code. That keeps most of them out of the windows, but
// not all: from a finder of importlib._bootstrap_external, for one, the
// thread returns into the block that holds the import lock, and its next
// check can be the start of the `__exit__` that was to give it back. (No
// frame of importlib._bootstrap anywhere on the stack would be enough, but
// a thread that imports without pause almost never has none, and could then
// not be stopped.) What is left is repaired: while the engine stops a unit's
// threads and before the unit's last code runs, a lock whose holder has
// ended is given back (release_orphaned_import_lock,
// release_orphaned_module_locks), and the threads waiting for it go on and
// are stopped in turn.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

// threading.py has windows of the same kind: a new thread stopped in
// Thread._bootstrap before it sets `_started` leaves the thread that
// started it waiting in Thread.start() for ever.
//
// True when `thread`, a thread state that is not running (the caller holds
// the GIL), has no Python frame yet (or any more), or its innermost frame is
// code of importlib._bootstrap (the part of the import system that takes
// its locks) or of threading.py: an exception raised into it now could
// land in such a window. For the `runner`'s own thread state (a turn's
// deadline), which is never a thread being started, only the import system
// counts.
bool unsafe_to_interrupt(PyThreadState* thread, bool runner = false);

// Records where the standard library's threading.py is, once per process;
// called with the home interpreter current before any bot interpreter is
// made (create_interpreter does).
void remember_standard_library();

// Gives back the import lock of the interpreter of `runner` (the runner's
// thread state, current, in engine code: the engine never holds the lock
// there) when its holder is a thread of the interpreter that has ended, or
// the runner itself: a deadline's SystemExit that hit a lock window of bot
// code's own use of the import system's internals leaves it so, and so does
// a bot thread that ends holding it. Called before a unit's interpreter is
// ended and before its last bot code runs. True when it was given back.
bool release_orphaned_import_lock(PyThreadState* runner);

// The same for the import system's per-module locks of that interpreter:
// one whose owner is a thread that has ended (or the runner) is given back
// and the threads waiting for it are let through.
void release_orphaned_module_locks(PyThreadState* runner);

}  // namespace velim::runner
