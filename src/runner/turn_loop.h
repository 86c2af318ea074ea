// The match state and the turn loop: rounds of unit turns, each unit driven
// by its own Player in its own sub-interpreter (its UnitSandbox).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "bindings/controller.h"
#include "bindings/game_cell.h"
#include "game_map/codes.h"
#include "runner/py_ref.h"
#include "runner/thread_time.h"
#include "runner/watchdog.h"

namespace velim::runner {

// One live unit's interpreter. Every reference in it belongs to that
// interpreter and is released only while it is current (end_sandbox).
struct UnitSandbox {
  PyThreadState* thread_state = nullptr;  // identifies the interpreter
  int team = 0;                           // 0 A, 1 B: whose code runs in it
  PyRef player;
  std::shared_ptr<Watchdog> watchdog;
  // Looked up once at preparation instead of on every turn.
  PyRef main_dict;       // __main__'s namespace, where flushes evaluate
  PyRef flush_code;      // the expression `None`
  PyRef flush_function;  // a function of flush_code over main_dict
  PyRef sys_module;
  PyRef io_module;
  // Names interned in this interpreter.
  PyRef run_name;       // "run"
  PyRef stringio_name;  // "StringIO"
  PyRef stdout_name;    // "stdout"
  PyRef getvalue_name;  // "getvalue"
  // The Controller class's version tag as this interpreter left it.
  bindings::ControllerVersion controller_version;
  // The unit's kind, for the turn marks of its sandbox's end.
  game_map::EntityKind kind = game_map::EntityKind::BUILDER_BOT;
};

// The unit whose turn the last turn mark announced.
struct MarkedUnit {
  std::int32_t unit = -1;
  int team = -1;
  game_map::EntityKind kind = game_map::EntityKind::BUILDER_BOT;
};

struct MatchState {
  std::string player_paths[2];  // index 0 is team A
  std::filesystem::path engine_root;
  bindings::GameRef game;
  // The CPU time of each team's own threads (made on the runner's thread).
  // Before the sandboxes: their watchdogs read it until they are stopped.
  ThreadLedger thread_ledger;
  std::unordered_map<int32_t, UnitSandbox> sandboxes;
  std::unordered_map<int32_t, std::uint64_t> time_banks;  // nanoseconds
  PyTypeObject* controller_class = nullptr;
  PyRef home_gc;
  PyThreadState* home = nullptr;
  std::uint64_t turn_timeout_ms = 0;
  // Turn marks (runner/turn_marks.h) go to standard error when this is set.
  std::string turn_marks_token;
  std::int32_t round_index = 0;  // the round being played
  MarkedUnit marked;
};

// Plays rounds until a team owns no core or 1000 rounds are played: the
// deciding round ends the loop before any of its departed units is ended, so
// the host can fix the outcome before more bot code runs. False
// with the exception set in the home interpreter when the match must be
// abandoned (KeyboardInterrupt, interpreter exhaustion, a failed collector
// call, an engine fault). Sandboxes still alive stay in the map.
bool run_turn_loop(MatchState& match);

// Ends the unit's sandbox: its time bank and watchdog go, its Player is
// released inside its interpreter, the interpreter is ended.
void end_sandbox(MatchState& match, int32_t unit);

// Ends every sandbox still alive.
void end_all_sandboxes(MatchState& match);

}  // namespace velim::runner
