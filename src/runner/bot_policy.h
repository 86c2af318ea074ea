// What bot code may not do, and the guard over what all interpreters share.
//
// One process-wide audit hook refuses a short list of audited events while a
// bot interpreter (a unit's or a trial load's) is current; everywhere else it
// returns at once. The native modules a bot may import expose in bot code
// only the functions their rows allow: each refused function is guarded
// where it is defined (its PyMethodDef, shared by every interpreter), once
// per process, so it raises in a bot interpreter by whatever route it is
// reached and works as before elsewhere. Both tables, with the reason for
// each refusal, are in bot_policy.cpp. A refusal raises PermissionError in the bot's own code,
// with a text that names what is not allowed; it costs the bot like any
// other exception and never the match.
//
// The classes every interpreter shares (the Controller class and its method
// type) cannot be changed through their attributes (immutable types). Each
// bot interpreter also watches their attribute dictionaries: a change made
// through any route while bot code runs ends the host at once, before the
// change can be used, with a stderr line naming the team and the change and
// that team's exit code (10 A, 11 B), as for a bot that cannot be stopped.
// A few words of the class's own state are compared after every bot step
// as well, for changes that bypass the dictionary.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

// Called in the home interpreter before any bot code of a match runs:
// installs the audit hook and the function guards (once per process; the
// guards import the modules they guard at home) and records what the host is
// and which files hold trusted compiled code (the Python installation and
// `engine_root`). False with an exception set.
bool begin_bot_policy(const std::filesystem::path& engine_root);

// Called at home once the shared class is frozen, before the first unit's
// interpreter: records its state and that of its method type, which unit
// interpreters then watch. False with an exception set.
bool guard_shared_class(PyTypeObject* controller_class);

// The current interpreter, just created, runs bot code of `team` (0 or 1)
// from now on: the policy applies to it and it watches the shared classes.
// False with an exception set in it.
bool adopt_bot_interpreter(int team);

// The interpreter has just ended; its address may be reused by the next.
void release_bot_interpreter(PyInterpreterState* interp);

// The compiled files of the bots of this match that bot interpreters may
// read besides the installation's and the engine's: whole files whose code
// equals what compiling the bot's source gives (the source check proves it).
void forget_compiled_files();
void trust_compiled_file(std::string content);

// The engine is about to unmarshal, in the current thread, code it holds
// itself (a bot's checked snapshot or its own package): the next
// marshal.loads of this thread may read exactly these bytes.
void expect_trusted_code(std::string_view marshalled);

// Compares the shared class's state with the one recorded; when it changed,
// ends the host blaming `team`, the team whose code ran last.
void check_shared_class(int team);

}  // namespace velim::runner
