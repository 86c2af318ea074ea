// Small operations on the current interpreter that several runner steps share.
#pragma once

#include <filesystem>
#include <string>

#include "runner/py_ref.h"

namespace velim::runner {

// The pending exception as the engine prints it: the exception's qualified
// type name, ": ", and str() of the exception. Clears the exception. Works in
// whatever interpreter is current, so a bot's error is turned into text
// inside the bot's own interpreter.
std::string take_error_text();

// `import name` in the current interpreter; null with the exception set.
PyRef import_module(const char* name);

// sys.path.insert(0, <root>/py); sys.path.insert(1, <root>) in the current
// interpreter. False with the exception set.
bool add_engine_paths(const std::filesystem::path& engine_root);

// Compiles and runs a script with `globals` as both globals and locals.
// False with the exception set.
bool run_script(const char* source, const char* filename, PyObject* globals);

// Writes one whole line (a line feed is added) to a file descriptor,
// bypassing every interpreter's sys.stdout and sys.stderr.
void write_line(int fd, const std::string& line);
// The same on the process's standard error and standard output streams.
void write_stderr_line(const std::string& line);
void write_stdout_line(const std::string& line);

}  // namespace velim::runner
