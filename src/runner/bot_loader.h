// Bringing a bot's code into the engine: collecting its sources, checking
// its exception handlers, loading its Player class, and the trial load.
//
// What runs is what was checked: the source check keeps, for each team, a
// snapshot of every module of the bot's folder as it read it (the bytes and
// their compiled code). Every interpreter of that team imports the bot's
// modules from the snapshot, through a finder the engine puts on its
// sys.meta_path, never from the folder: a file written or rewritten in a
// bot folder after the check changes nothing that runs. A bot interpreter's
// sys.path is set by the engine alone: the bot's folder (served from the
// snapshot), the standard library, the engine; never the working
// directory, PYTHONPATH or anything else the host process started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "runner/py_ref.h"

namespace velim::runner {

// Module name (for example "a.b", "" for the bot root's __init__.py) to
// the file's bytes, as the walk read them.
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

// Runs the exception-handler check over the sources in the current (home)
// interpreter and compiles each of them once; on success they become team
// `team`'s snapshot (0 or 1), which every later load of that team's bot
// uses, and the standard library's folders are noted for the bot
// interpreters' sys.path. Nothing on success, else the error text of the
// ValueError or SyntaxError the check raised. A KeyboardInterrupt (Ctrl+C
// while the check runs) is no fault of the bot: it is left pending and
// `interrupted` is set.
std::optional<std::string> check_sources(int team, const std::string& player_path, const BotSources& sources,
                                         bool& interrupted);

// Called at home before the match's first bot interpreter: the engine's
// velim package, read once per process, is served to bot interpreters from
// memory like a bot's modules. False with the exception set.
bool snapshot_engine(const std::filesystem::path& engine_root);

// Sets the sys.path of the current interpreter, a bot interpreter just
// created, to the standard library's folders and the engine's (<root>/py,
// <root>), replacing what it inherited from the host. False with the
// exception set.
bool set_bot_interpreter_path(const std::filesystem::path& engine_root);

// Loads team `team`'s Player class from its snapshot into the current
// interpreter: the bot's folder goes first on sys.path and the snapshot's
// finder on sys.meta_path, then the main file's checked code runs as
// "player_mod" (not in sys.modules). Null with the exception set.
PyRef load_player_class(int team);

// Loads team `team`'s bot (0 or 1) once, from its snapshot, in a throw-away
// interpreter, `home` being current on entry and on return. Nothing on
// success, else the error text. `team` also gives the exit code used if the
// bot must be stopped by force.
std::optional<std::string> trial_load(const std::filesystem::path& engine_root, PyThreadState* home, int team);

}  // namespace velim::runner
