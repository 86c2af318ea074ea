// Bringing a bot's code into the engine: collecting its sources, checking
// its exception handlers, loading its Player class, and the trial load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "runner/py_ref.h"

namespace velim::runner {

// Module name (for example "a.b", "" for the bot root's __init__.py) to
// the file's bytes. Only the source check reads it.
using SourceMap = std::unordered_map<std::string, std::string>;

// What the walk of a bot folder found; `error` (a validation error text)
// when the folder itself cannot be accepted.
struct BotSources {
  SourceMap files;
  std::unordered_map<std::string, std::string> paths;  // module name to the file's path
  std::optional<std::string> error;
};

// The directory that holds a bot's main file: its parent, or "." when the
// path has none.
std::filesystem::path bot_root(const std::string& player_path);

// Every *.py file under the bot root, following directory links that stay
// inside the folder, each directory once. What cannot be listed or read is
// left out. A link that leads outside the folder (or nowhere) is an error.
BotSources collect_sources(const std::string& player_path);

// Runs the exception-handler check over the sources in the current
// interpreter; on success the bot's compiled caches that hold exactly its
// compiled sources are trusted (trust_compiled_file). Nothing on success,
// else the error text of the ValueError or
// SyntaxError the check raised. A KeyboardInterrupt (Ctrl+C while the check
// runs) is no fault of the bot: it is left pending and `interrupted` is set.
std::optional<std::string> check_sources(const BotSources& sources, bool& interrupted);

// Loads the Player class from the bot's main file into the current
// interpreter (the main module runs as "player_mod", not in sys.modules).
// Null with the exception set.
PyRef load_player_class(const std::string& player_path);

// Loads the bot once in a throw-away interpreter, `home` being current on
// entry and on return. Nothing on success, else the error text. `team` is
// 0 or 1 (the exit code used if the bot must be stopped by force).
std::optional<std::string> trial_load(const std::string& player_path, const std::filesystem::path& engine_root,
                                      PyThreadState* home, int team);

}  // namespace velim::runner
