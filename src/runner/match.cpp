#include "runner/match.h"

#include <unistd.h>

#include <array>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "bindings/controller.h"
#include "bindings/py_convert.h"
#include "formats/map_loader.h"
#include "formats/replay_writer.h"
#include "game/game_state.h"
#include "game/round.h"
#include "runner/bot_loader.h"
#include "runner/bot_policy.h"
#include "runner/exit_codes.h"
#include "runner/host_page.h"
#include "runner/py_util.h"
#include "runner/team_quota.h"
#include "runner/turn_loop.h"
#include "runner/turn_marks.h"

namespace velim::runner {

namespace {

// Standard modules imported into the calling interpreter's __main__ before
// the match, in this order; `import os.path` binds `os`.
constexpr const char kPreImportScript[] =
    "import traceback\nimport linecache\nimport tokenize\nimport reprlib\nimport random\nimport math\n"
    "import cmath\nimport heapq\nimport collections\nimport functools\nimport itertools\nimport json\n"
    "import struct\nimport hashlib\nimport time\nimport datetime\nimport enum\nimport re\nimport copy\n"
    "import base64\nimport zlib\nimport binascii\nimport array\nimport bisect\nimport pickle\nimport csv\n"
    "import dataclasses\nimport typing\nimport operator\nimport io\nimport codecs\nimport encodings\n"
    "import decimal\nimport fractions\nimport statistics\nimport unicodedata\nimport string\nimport textwrap\n"
    "import numbers\nimport pprint\nimport pathlib\nimport os.path\nimport logging\nimport contextlib\n"
    "import abc\nimport weakref\nimport types\nimport inspect\nimport warnings\n";

// Ends the host process at once: a bot that cannot play makes the match
// meaningless, and the host's own exit handlers must not run.
[[noreturn]] void exit_for_bots(const std::array<std::optional<std::string>, 2>& errors, const char* step_words) {
  const std::string step(step_words);
  if (errors[0] && errors[1]) {
    write_stderr_line("Both bots " + step + ": A=" + *errors[0] + ", B=" + *errors[1]);
    ::_exit(kBothTeamsExit);
  }
  const bool a = errors[0].has_value();
  write_stderr_line(std::string("Bot ") + (a ? "A " : "B ") + step + ": " + (a ? *errors[0] : *errors[1]));
  ::_exit(a ? kTeamAExit : kTeamBExit);
}

// Each interpreter has its own velim module, so prepare_interpreter repeats this assignment with
// the same class object for the bots.
bool set_controller_on_velim(PyObject* controller_class) {
  PyRef velim = import_module("velim");
  return velim && PyObject_SetAttrString(velim.get(), "Controller", controller_class) == 0;
}

bool run_pre_imports() {
  // The dictionary passed to run_script is borrowed from the module, so a strong reference to
  // __main__ is held while the script runs.
  PyRef main = PyRef::steal(PyImport_AddModuleRef("__main__"));
  if (!main) return false;
  return run_script(kPreImportScript, "<engine>", PyModule_GetDict(main.get()));
}

bool seed_home_random(std::uint64_t seed) {
  PyRef random = import_module("random");
  if (!random) return false;
  PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(seed));
  if (!value) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(random.get(), "seed", "O", value.get()));
  return static_cast<bool>(r);
}

// No interpreter may assign or delete attributes of the one class they share.
bool freeze_controller_class() {
  PyRef velim = import_module("velim");
  if (!velim) return false;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(velim.get(), "Controller"));
  if (!cls) return false;
  if (!PyType_Check(cls.get())) {
    PyErr_SetString(PyExc_TypeError, "velim.Controller is not a class");
    return false;
  }
  reinterpret_cast<PyTypeObject*>(cls.get())->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  // The flag is written straight into the type, past the normal attribute path, so the type's
  // caches have to be invalidated by hand.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.get()));
  return true;
}

// Returns false in both cases, with the exception pending. Only a load failure gets the path added
// to its message; other map errors become a ValueError with their own text.
bool raise_map_error(const std::string& map_path, const formats::MapError& error) {
  if (formats::is_load_failure(error.kind)) {
    const std::string message = "failed to load map " + map_path + ": " + error.message;
    PyErr_SetString(PyExc_OSError, message.c_str());
  } else {
    PyErr_SetString(PyExc_ValueError, error.message.c_str());
  }
  return false;
}

MatchResult count_result(const game::GameState& g, const game::Outcome& outcome) {
  MatchResult r;
  r.resign_message = g.resign_message;
  r.win_condition = std::string(outcome.condition);
  r.winner = !outcome.winner ? Winner::DRAW : (*outcome.winner == game::Team::A ? Winner::A : Winner::B);
  g.entities.for_each([&](const game::Entity& e) {
    const bool unit = game::counted_as_unit(e.kind);
    const bool team_a = e.team == game::Team::A;
    std::uint64_t& slot = unit ? (team_a ? r.a_units : r.b_units) : (team_a ? r.a_buildings : r.b_buildings);
    ++slot;
  });
  r.turns = g.round;
  r.a_titanium = g.teams[0].titanium;
  r.a_titanium_collected = g.teams[0].titanium_collected;
  r.b_titanium = g.teams[1].titanium;
  r.b_titanium_collected = g.teams[1].titanium_collected;
  return r;
}

// Reads the replay back as written, while no bot code can run (this thread
// holds the lock), and records its size and SHA-256 in the host page: the
// host takes the file only as the engine left it.
std::optional<std::string> record_replay(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::string("cannot read it back");
  PyRef hashlib = import_module("hashlib");
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  PyRef hash = hashlib && data ? PyRef::steal(PyObject_CallMethod(hashlib.get(), "sha256", "O", data.get())) : PyRef();
  PyRef digest = hash ? PyRef::steal(PyObject_CallMethod(hash.get(), "digest", nullptr)) : PyRef();
  if (!digest || !PyBytes_Check(digest.get()) || PyBytes_GET_SIZE(digest.get()) != 32) {
    PyErr_Clear();
    return std::string("cannot hash it");
  }
  record_replay_written(bytes.size(), reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.get())));
  return std::nullopt;
}

}  // namespace

std::optional<MatchResult> run_match(const MatchConfig& config) {
  // Before any bot code runs: bots must not learn the token, nor reach the
  // home interpreter's SIGINT handler.
  std::string turn_marks_token = take_turn_marks_token();
  MatchInterrupts interrupts;
  // 1-5: the calling interpreter.
  if (!add_engine_paths(config.engine_root)) return std::nullopt;
  PyRef controller_module = PyRef::steal(bindings::controller_module());
  if (!controller_module) return std::nullopt;
  PyRef controller_class = PyRef::steal(PyObject_GetAttrString(controller_module.get(), "Controller"));
  if (!controller_class) return std::nullopt;
  if (!PyType_Check(controller_class.get())) {
    PyErr_SetString(PyExc_TypeError, "controller_mod.Controller is not a class");
    return std::nullopt;
  }
  if (!set_controller_on_velim(controller_class.get())) return std::nullopt;
  if (!bindings::build_and_install_type_cache()) return std::nullopt;
  if (!run_pre_imports()) return std::nullopt;

  // 6: both bots' sources, both checks.
  const std::string players[2] = {config.player_a, config.player_b};
  forget_compiled_files();
  {
    // A bot's sources are its code too: a walk or check they make run away
    // ends the match on that team.
    BotSources sources[2];
    for (int team = 0; team < 2; ++team) {
      TeamCodeRunning running(team);
      sources[team] = collect_sources(players[team]);
    }
    std::array<std::optional<std::string>, 2> errors;
    for (int team = 0; team < 2; ++team) {
      TeamCodeRunning running(team);
      bool interrupted = false;
      errors[team] = check_sources(team, players[team], sources[team], interrupted);
      if (interrupted) return std::nullopt;
    }
    if (errors[0] || errors[1]) exit_for_bots(errors, "failed validation");
  }
  // 7: both trial loads, the first bot code to run: under the policy.
  if (!snapshot_engine(config.engine_root)) return std::nullopt;
  if (!begin_bot_policy(config.engine_root)) return std::nullopt;
  if (!quota::begin_match()) return std::nullopt;
  PyThreadState* home = PyThreadState_Get();
  {
    std::array<std::optional<std::string>, 2> errors;
    for (int team = 0; team < 2; ++team) {
      TeamCodeRunning running(team);
      errors[team] = trial_load(config.engine_root, home, team);
      quota::check_descriptors_after_step(team);
    }
    if (errors[0] || errors[1]) exit_for_bots(errors, "failed to load");
  }

  // 8-9: the map and the game.
  formats::MapLoadResult loaded = formats::load_map(config.map_path);
  if (!loaded.ok()) {
    raise_map_error(config.map_path, *loaded.error);
    return std::nullopt;
  }
  auto game_state = std::make_unique<game::GameState>(game::new_game(loaded.map, config.seed));
  loaded = {};

  // 10-13: the calling interpreter again.
  if (!seed_home_random(config.seed)) return std::nullopt;
  if (!freeze_controller_class()) return std::nullopt;
  if (!guard_shared_class(reinterpret_cast<PyTypeObject*>(controller_class.get()))) return std::nullopt;
  PyRef gc = import_module("gc");
  if (!gc) return std::nullopt;
  PyRef frozen = PyRef::steal(PyObject_CallMethod(gc.get(), "freeze", nullptr));
  if (!frozen) return std::nullopt;

  MatchState match;
  match.player_paths[0] = players[0];
  match.player_paths[1] = players[1];
  match.engine_root = config.engine_root;
  match.game = bindings::make_game_cell(std::move(game_state));
  match.controller_class = reinterpret_cast<PyTypeObject*>(controller_class.get());
  match.home_gc = std::move(gc);
  match.home = PyThreadState_Get();
  match.turn_timeout_ms = config.turn_timeout_ms;
  match.turn_marks_token = std::move(turn_marks_token);

  // 14-15: the match. Sandboxes are ended on every path, so no bot
  // interpreter outlives the call, even when the match is abandoned.
  const bool played = run_turn_loop(match);
  if (!played) {
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    end_all_sandboxes(match);
    PyErr_SetRaisedException(error.release());
    return std::nullopt;
  }

  // 16-19: outcome, counts, replay, then the units' ending. The outcome is
  // fixed as the deciding round left it, and the replay is written, before
  // any unit is ended: what bot code does while its units end (exit
  // handlers, finalizers, threads, ending the process) cannot undo the
  // match or its replay, and a bot that leaves no room for the replay
  // cannot undo the result.
  std::optional<std::string> write_error;
  std::optional<MatchResult> result;
  {
    bindings::ExclusiveBorrow borrow(*match.game);
    game::GameState& g = bindings::borrow_exclusive_or_throw(borrow);
    const game::Outcome outcome = game::winner(g);
    result = count_result(g, outcome);
    record_result(*result);
    write_error =
        formats::write_replay(g.recorder, config.replay, outcome.winner, result->resign_message, outcome.condition);
  }
  if (!write_error) write_error = record_replay(config.replay);
  end_all_sandboxes(match);
  if (write_error) {
    const std::string message = "failed to write replay " + config.replay + ": " + *write_error;
    PyErr_SetString(PyExc_OSError, message.c_str());
    return std::nullopt;
  }
  return result;
}

}  // namespace velim::runner
