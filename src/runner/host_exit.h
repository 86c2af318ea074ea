// How the host process ends after a bot interpreter had to be left alive.
//
// An interpreter whose bot threads cannot be stopped (blocked in a lock wait
// or a long sleep, where no exception reaches them) cannot be ended. CPython
// would end it anyway when the host exits: it clears a thread state that a
// blocked bot thread still owns, waits for that bot's non-daemon threads, and
// aborts the process ("Py_EndInterpreter: not the last thread"). To keep a
// bot from crashing or hanging the host that way, the first interpreter left
// alive arms an exit guard in the home interpreter (it must be the main
// interpreter): once all the host's exit handlers have run, the guard flushes
// the host's open files and ends the process with the exit status CPython
// would have used, before CPython reaches the interpreters left alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

// Records that a bot interpreter was left alive; `home` must be current.
// Arms the exit guard on the first call. Never fails: when the guard cannot
// be armed the host keeps CPython's own behaviour at exit.
void note_interpreter_left_alive();

}  // namespace velim::runner
