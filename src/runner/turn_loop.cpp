#include "runner/turn_loop.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "bindings/controller.h"
#include "bindings/py_convert.h"
#include "game/build.h"
#include "game/game_state.h"
#include "game/round.h"
#include "runner/bot_loader.h"
#include "runner/bot_policy.h"
#include "runner/exit_codes.h"
#include "runner/host_page.h"
#include "runner/import_lock.h"
#include "runner/interpreter.h"
#include "runner/py_util.h"
#include "runner/team_quota.h"
#include "runner/turn_budget.h"
#include "runner/turn_marks.h"

namespace velim::runner {

namespace {

constexpr int kMaxRounds = 1000;
constexpr int kFlushAttempts = 100;
constexpr int kCreateAttempts = 3;
constexpr int kBotCollectPeriod = 200;
constexpr int kProgressPeriod = 100;
constexpr double kPreparationSeconds = 5.0;

const char* team_letter(int team) { return team == 0 ? "A" : "B"; }

bool call_method0(PyObject* module, const char* name) {
  PyRef r = PyRef::steal(PyObject_CallMethod(module, name, nullptr));
  return static_cast<bool>(r);
}

// The unit's team, or -1 when no entity has the id any more.
int unit_team(MatchState& match, int32_t unit) {
  bindings::SharedBorrow borrow(*match.game);
  const game::GameState& g = bindings::borrow_shared_or_throw(borrow);
  const game::Entity* e = game::entity(g, static_cast<uint32_t>(unit));
  return e ? static_cast<int>(e->team) : -1;
}

bool unit_exists(MatchState& match, int32_t unit) { return unit_team(match, unit) >= 0; }

bool marking(const MatchState& match) { return !match.turn_marks_token.empty(); }

void write_mark(const MatchState& match, const char* what) {
  write_turn_mark(match.turn_marks_token, what, match.round_index, match.marked.unit, match.marked.team,
                  match.marked.kind);
}

// Announces the unit's turn: what its bot writes to stderr from here on, its
// preparation's failure included, is the unit's.
void mark_turn(MatchState& match, int32_t unit, int team) {
  {
    bindings::SharedBorrow borrow(*match.game);
    const game::GameState& g = bindings::borrow_shared_or_throw(borrow);
    match.marked = {unit, team, game::entity(g, static_cast<uint32_t>(unit))->kind};
  }
  write_mark(match, "turn");
}

// Destroys the unit through the game's normal removal, if it still exists.
void destroy_unit(MatchState& match, int32_t unit) {
  bindings::ExclusiveBorrow borrow(*match.game);
  game::GameState& g = bindings::borrow_exclusive_or_throw(borrow);
  if (game::entity(g, static_cast<uint32_t>(unit)) != nullptr) game::remove_entity(g, static_cast<uint32_t>(unit));
}

// Evaluates `None` in the interpreter's __main__ until one evaluation
// succeeds (at most kFlushAttempts): a pending asynchronous exception, such
// as the deadline's SystemExit arriving after `run` returned, surfaces and is
// dropped here instead of in the unit's next turn. Returns how many raised.
int flush(const UnitSandbox& box) {
  int raised = 0;
  for (int i = 0; i < kFlushAttempts; ++i) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(box.flush_function.get()));
    if (r) break;
    PyErr_Clear();
    ++raised;
  }
  return raised;
}

// Step 4 of a unit's first turn, in the new interpreter (current).
bool prepare_interpreter(MatchState& match, int team, UnitSandbox& box) {
  if (!adopt_bot_interpreter(team)) return false;
  PyRef gc = import_module("gc");
  if (!gc || !call_method0(gc.get(), "disable")) return false;
  if (!set_bot_interpreter_path(match.engine_root)) return false;
  PyRef velim = import_module("velim");
  if (!velim) return false;
  if (PyObject_SetAttrString(velim.get(), "Controller", reinterpret_cast<PyObject*>(match.controller_class)) < 0)
    return false;
  bindings::invalidate_controller_attribute_cache();
  if (!bindings::build_and_install_type_cache()) return false;
  // The per-turn handles, before any bot code runs: once the Player exists,
  // nothing else can fail.
  PyRef main = PyRef::steal(PyImport_AddModuleRef("__main__"));
  if (!main) return false;
  box.main_dict = PyRef::borrow(PyModule_GetDict(main.get()));
  box.flush_code = PyRef::steal(Py_CompileString("None", "<engine>", Py_eval_input));
  // Evaluating the code through a function made once saves PyEval_EvalCode's
  // function object and builtins lookup on every flush. The code is not
  // optimized, so the call evaluates it with __main__'s namespace as both
  // globals and locals, exactly as PyEval_EvalCode(code, main, main) does.
  if (box.flush_code) box.flush_function = PyRef::steal(PyFunction_New(box.flush_code.get(), box.main_dict.get()));
  box.sys_module = import_module("sys");
  box.io_module = import_module("io");
  box.run_name = PyRef::steal(PyUnicode_InternFromString("run"));
  box.stringio_name = PyRef::steal(PyUnicode_InternFromString("StringIO"));
  box.stdout_name = PyRef::steal(PyUnicode_InternFromString("stdout"));
  box.getvalue_name = PyRef::steal(PyUnicode_InternFromString("getvalue"));
  if (!box.flush_code || !box.flush_function || !box.sys_module || !box.io_module || !box.run_name ||
      !box.stringio_name || !box.stdout_name || !box.getvalue_name)
    return false;
  // What the engine made so far (the interpreter's modules, velim, the
  // handles above) lives as long as the interpreter: frozen, it is left out
  // of the ending's collection, which then only goes through what the bot's
  // own code made. The ending thaws it before the interpreter is ended.
  if (!call_method0(gc.get(), "freeze")) return false;
  PyRef player_class = load_player_class(team);
  if (!player_class) return false;
  box.player = PyRef::steal(PyObject_CallNoArgs(player_class.get()));
  return static_cast<bool>(box.player);
}

// Releases every reference of the sandbox; its interpreter must be current.
void release_sandbox_refs(UnitSandbox& box) {
  box.player.reset();
  box.main_dict.reset();
  box.flush_function.reset();
  box.flush_code.reset();
  box.sys_module.reset();
  box.io_module.reset();
  box.run_name.reset();
  box.stringio_name.reset();
  box.stdout_name.reset();
  box.getvalue_name.reset();
}

// Creates a unit interpreter with up to kCreateAttempts attempts; null with the
// RuntimeError set at home after the third failure.
PyThreadState* create_unit_interpreter(MatchState& match) {
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    PyThreadState* ts = create_interpreter(match.home);
    if (ts != nullptr) return ts;
    if (attempt < kCreateAttempts) {
      write_stderr_line("[engine] Py_NewInterpreterFromConfig failed (attempt " + std::to_string(attempt) +
                        "), running GC and retrying");
      PyRef r = PyRef::steal(PyObject_CallMethod(match.home_gc.get(), "collect", nullptr));
      if (!r) PyErr_Clear();
    }
  }
  write_stderr_line("[engine] Py_NewInterpreterFromConfig failed after " + std::to_string(kCreateAttempts) +
                    " attempts \xE2\x80\x94 ending game (engine fault, not bot fault)");
  PyErr_SetString(PyExc_RuntimeError, "Py_NewInterpreterFromConfig failed: engine resource exhaustion");
  return nullptr;
}

enum class TurnResult { NEXT, ABANDON };

// Creates and prepares the unit's sandbox. NEXT with no sandbox stored when
// preparation failed (the unit is destroyed); ABANDON with the exception set.
TurnResult make_sandbox(MatchState& match, int32_t unit, int team) {
  // A process nearly full of descriptors gets the engine's reserve back for
  // making and preparing the interpreter.
  quota::DescriptorReserve reserve;
  PyThreadState* ts = nullptr;
  {
    // What making the interpreter allocates is the team's (its ending frees
    // it in the team's name), but never refused: a team at its quota finds
    // out in its unit's preparation, as a failed init of its own.
    quota::CreatingFor owner(team);
    quota::EngineWork making;
    ts = create_unit_interpreter(match);
  }
  if (ts == nullptr) {
    // A process out of descriptors was exhausted by the team that holds them.
    quota::check_descriptors_after_step(team);
    return TurnResult::ABANDON;
  }
  TeamCodeRunning running(team);
  FreshInterpreter fresh(ts, match.home);
  UnitSandbox box;
  box.thread_state = ts;
  box.team = team;
  box.kind = match.marked.kind;  // set by the turn's mark, when marks are written
  box.watchdog = std::make_shared<Watchdog>(ts, "unit " + std::to_string(unit) + " (team " + team_letter(team) + ")",
                                            team_exit_code(team));
  box.watchdog->discount([&match] { return match.thread_ledger.others_in_turn(match); });
  box.watchdog->arm(kPreparationSeconds);
  const bool ok = prepare_interpreter(match, team, box);
  if (ok) {
    box.watchdog->disarm();
    match.sandboxes.emplace(unit, std::move(box));
    fresh.release();
    PyThreadState_Swap(match.home);
    quota::check_descriptors_after_step(team);
    return TurnResult::NEXT;
  }
  // str() of the bot's error and the module's leftovers are bot code too:
  // they get a deadline of their own.
  box.watchdog->arm(kPreparationSeconds);
  const std::string error = take_error_text();
  write_stderr_line("[runner] unit " + std::to_string(unit) + " failed to init: " + error);
  release_sandbox_refs(box);
  run_bot_leftovers();
  box.watchdog->disarm();
  bindings::remove_type_cache();
  fresh.release();
  {
    quota::EngineWork ending;
    end_current_interpreter(ts, match.home, *box.watchdog);
  }
  check_shared_class(team);
  quota::check_descriptors_after_step(team);
  destroy_unit(match, unit);
  return TurnResult::NEXT;
}

// What happened inside the bot's interpreter during one turn, carried out
// as plain data: nothing of it refers to that interpreter's objects.
struct TurnOutcome {
  enum Kind { RETURNED, SYSTEM_EXIT, RAISED, KEYBOARD_INTERRUPT, SETUP_FAILED } kind = RETURNED;
  bool flush_raised = false;  // an exception was still pending after `run`
  std::string text;           // what `run` printed; empty when unreadable
  std::string message;        // KEYBOARD_INTERRUPT: str() of it; SETUP_FAILED: the error text
};

std::string str_of(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  Py_ssize_t size = 0;
  const char* data = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// Bot code that runs outside `run` on a turn's cold paths (a finalizer of
// what `run` returned or raised, str() of an error, a replaced excepthook)
// gets the preparation's time, whatever the turn limit.
class ColdPathDeadline {
 public:
  explicit ColdPathDeadline(Watchdog& watchdog) : watchdog_(watchdog) { watchdog_.arm(kPreparationSeconds); }
  ~ColdPathDeadline() { watchdog_.disarm(); }
  ColdPathDeadline(const ColdPathDeadline&) = delete;
  ColdPathDeadline& operator=(const ColdPathDeadline&) = delete;

 private:
  Watchdog& watchdog_;
};

// Prints a bot's exception as PyErr_PrintEx does, through the interpreter's
// sys.excepthook, except that a SystemExit from the hook (the bot's own or a
// deadline's) ends only the printing, not the host process.
void print_bot_exception(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exc));
  PyObject* tb = traceback ? traceback.get() : Py_None;
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  if (PySys_Audit("sys.excepthook", "OOOO", hook ? hook : Py_None, type, exc, tb) < 0) {
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();
      return;
    }
    PyErr_FormatUnraisable("Exception ignored in audit hook");
  }
  if (hook == nullptr) {
    PySys_WriteStderr("sys.excepthook is missing\n");
    PyErr_DisplayException(exc);
    return;
  }
  PyObject* args[3] = {type, exc, tb};
  PyRef result = PyRef::steal(PyObject_Vectorcall(hook, args, 3, nullptr));
  if (!result) {
    PyRef hook_error = PyRef::steal(PyErr_GetRaisedException());
    PySys_WriteStderr("Error in sys.excepthook:\n");
    PyErr_DisplayException(hook_error.get());
    PySys_WriteStderr("\nOriginal exception was:\n");
    PyErr_DisplayException(exc);
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

// Steps 8 to 15 of a turn, with the sandbox's interpreter current: flush,
// capture stdout, make the Controller, call run under the deadline, flush,
// classify, read the output back. Every reference made here is released
// before the guard leaves the interpreter.
TurnOutcome play_in_sandbox(MatchState& match, UnitSandbox& box, int32_t unit, const TurnBudget& time) {
  TurnOutcome out;
  InterpreterEntry entry(box.thread_state, match.home);
  PyRef player = PyRef::borrow(box.player.get());
  flush(box);

  // With a limit the deadline is armed before the output capture is set up:
  // a bot that replaced io.StringIO or sys's class runs its own code there.
  if (time.limit != 0) box.watchdog->arm(static_cast<double>(time.budget) / 1e9 * 1.05);
  PyRef buffer;
  PyRef controller;
  // A team whose printed output is spent prints into a buffer that refuses.
  PyRef string_io =
      PyRef::steal(quota::output_spent(box.team) ? quota::refusing_output_class(box.team)
                                                 : PyObject_GetAttr(box.io_module.get(), box.stringio_name.get()));
  if (string_io) buffer = PyRef::steal(PyObject_CallNoArgs(string_io.get()));
  if (buffer && PyObject_SetAttr(box.sys_module.get(), box.stdout_name.get(), buffer.get()) == 0)
    controller = PyRef::steal(bindings::new_controller(match.game, unit));
  if (!controller) {
    ColdPathDeadline cold(*box.watchdog);
    out.kind = TurnOutcome::SETUP_FAILED;
    out.message = take_error_text();
    string_io.reset();
    buffer.reset();
    return out;
  }

  bindings::restore_controller_version(box.controller_version);
  PyRef result = PyRef::steal(PyObject_CallMethodOneArg(player.get(), box.run_name.get(), controller.get()));
  // Armed here only by this turn's limit: a turn without one does not touch
  // the watchdog, an object of its own that is rarely in the cache.
  if (time.limit != 0) box.watchdog->disarm();
  bindings::keep_controller_version(box.controller_version);
  PyRef error = PyRef::steal(result ? nullptr : PyErr_GetRaisedException());
  if (result && result.get() != Py_None) {
    ColdPathDeadline cold(*box.watchdog);
    result.reset();
  }
  out.flush_raised = flush(box) > 0;

  if (error) {
    ColdPathDeadline cold(*box.watchdog);
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt)) {
      out.kind = TurnOutcome::KEYBOARD_INTERRUPT;
      out.message = str_of(error.get());
      error.reset();
      return out;
    }
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_SystemExit)) {
      out.kind = TurnOutcome::SYSTEM_EXIT;
      error.reset();
    } else {
      // The bot's interpreter prints its own traceback to its own stderr.
      out.kind = TurnOutcome::RAISED;
      if (marking(match)) write_mark(match, "raised");
      print_bot_exception(error.get());
      error.reset();
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  PyRef value = PyRef::steal(PyObject_CallMethodNoArgs(buffer.get(), box.getvalue_name.get()));
  Py_ssize_t size = 0;
  const char* data = value && PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8AndSize(value.get(), &size) : nullptr;
  if (data != nullptr) out.text.assign(data, static_cast<size_t>(size));
  if (PyErr_Occurred()) PyErr_Clear();
  // sys.stdout keeps the buffer until the unit's next turn replaces it.
  return out;
}

// A team whose threads still ran kThreadGraceNs after they were asked to
// end loses the match as by a resignation: its cores are removed, and the
// match ends after this round.
void lose_for_threads(MatchState& match, int team) {
  {
    bindings::ExclusiveBorrow borrow(*match.game);
    game::GameState& g = bindings::borrow_exclusive_or_throw(borrow);
    const auto side = static_cast<game::Team>(team);
    if (!game::owns_core(g, side)) return;
    game::record_resignation(g, side, std::string("its threads ran past their time allowance"));
    while (const auto core = game::first_core(g, side)) game::remove_entity(g, *core);
  }
  write_stderr_line(std::string("[runner] team ") + team_letter(team) +
                    "'s threads would not end past their time allowance; the team loses the match");
}

// Charges the bot threads' time since the last charge (`turn_team`'s own
// turn, or -1) and holds each team to its allowance (thread_time.h).
void charge_threads(MatchState& match, int turn_team) {
  ThreadLedger& ledger = match.thread_ledger;
  ledger.charge(match, turn_team);
  for (int team = 0; team < 2; ++team) {
    const std::uint64_t spent = ledger.outside_ns(team);
    if (spent <= kThreadAllowanceNs) continue;
    if (ledger.asked_at[team] == 0) ledger.asked_at[team] = spent;
    if (spent > ledger.asked_at[team] + kThreadGraceNs) {
      lose_for_threads(match, team);
    } else {
      ask_team_threads_to_end(match, team);
    }
  }
}

TurnResult take_turn(MatchState& match, int32_t unit) {
  // 1-6: the unit, and its sandbox on its first turn.
  const int team = unit_team(match, unit);
  if (team < 0) return TurnResult::NEXT;
  if (marking(match)) mark_turn(match, unit, team);
  auto found = match.sandboxes.find(unit);
  if (found == match.sandboxes.end()) {
    if (make_sandbox(match, unit, team) == TurnResult::ABANDON) return TurnResult::ABANDON;
    found = match.sandboxes.find(unit);
    if (found == match.sandboxes.end()) return TurnResult::NEXT;
  }
  // 7: the time budget.
  // The bank's entry stays valid through the turn: nothing adds or removes
  // time banks until the round ends.
  std::uint64_t& bank = match.time_banks.try_emplace(unit, carry_over_cap(match.turn_timeout_ms)).first->second;
  const TurnBudget time = turn_budget(match.turn_timeout_ms, bank);

  // Once a bot has started a thread, the threads' time is kept from here
  // on: what ran since the last charge was no turn's, and what others'
  // threads take in this turn is not counted against its deadline.
  const bool threads = ThreadLedger::any_started();
  if (threads) {
    charge_threads(match, -1);
    match.thread_ledger.begin_turn(team);
  }

  // 8-15: the bot's turn, in its interpreter.
  // The shared class is checked while the turn's team still counts as
  // running, so that an end of the host for a change is that team's.
  const std::uint64_t interrupts_before = marking(match) ? found->second.watchdog->interrupts() : 0;
  TurnOutcome outcome = [&] {
    TeamCodeRunning running(team);
    TurnOutcome played = play_in_sandbox(match, found->second, unit, time);
    check_shared_class(team);
    return played;
  }();
  if (threads || ThreadLedger::any_started()) {
    match.thread_ledger.end_turn();
    charge_threads(match, team);
  }
  if (marking(match) && found->second.watchdog->interrupts() != interrupts_before) write_mark(match, "late");

  // 16-18: back home.
  switch (outcome.kind) {
    case TurnOutcome::KEYBOARD_INTERRUPT:
      // Out of the unit's own turn: only its team can have raised it.
      blame_team(team, BlameReason::KEYBOARD_INTERRUPT);
      if (outcome.message.empty()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      } else {
        PyErr_SetString(PyExc_KeyboardInterrupt, outcome.message.c_str());
      }
      return TurnResult::ABANDON;
    case TurnOutcome::SETUP_FAILED:
      write_stderr_line("[runner] unit " + std::to_string(unit) + " turn setup failed: " + outcome.message);
      destroy_unit(match, unit);
      return TurnResult::NEXT;
    case TurnOutcome::RAISED:
      destroy_unit(match, unit);
      break;
    case TurnOutcome::RETURNED:
    case TurnOutcome::SYSTEM_EXIT:
      break;
  }
  const bool counted_interrupted = outcome.kind == TurnOutcome::SYSTEM_EXIT || outcome.flush_raised;
  {
    bindings::ExclusiveBorrow borrow(*match.game);
    game::GameState& g = bindings::borrow_exclusive_or_throw(borrow);
    game::UnitLog log;
    log.id = static_cast<uint32_t>(unit);
    quota::take_output(team, outcome.text);
    log.text = std::move(outcome.text);
    log.interrupted = time.limit != 0 && counted_interrupted &&
                      game::entity(g, static_cast<uint32_t>(unit)) != nullptr && !g.resigned.has_value();
    log.value = 0;
    g.recorder.append(std::move(log));
  }
  bank = std::min(time.cap, time.budget);
  return TurnResult::NEXT;
}

// Every 200th round: each bot interpreter's collector, which preparation
// turned off, runs once.
void collect_bot_interpreters(MatchState& match) {
  for (auto& [unit, box] : match.sandboxes) {
    TeamCodeRunning running(box.team);
    InterpreterEntry entry(box.thread_state, match.home);
    // Finalizers are bot code: the collection gets the preparation's time.
    box.watchdog->arm(kPreparationSeconds);
    PyRef gc = import_module("gc");
    if (gc) {
      PyRef r = PyRef::steal(PyObject_CallMethod(gc.get(), "collect", nullptr));
    }
    box.watchdog->disarm();
    check_shared_class(box.team);
  }
}

void end_departed_sandboxes(MatchState& match) {
  std::vector<int32_t> departed;
  for (const auto& [unit, box] : match.sandboxes) {
    if (!unit_exists(match, unit)) departed.push_back(unit);
  }
  for (int32_t unit : departed) end_sandbox(match, unit);
}

bool some_team_lost_its_cores(MatchState& match) {
  bindings::SharedBorrow borrow(*match.game);
  const game::GameState& g = bindings::borrow_shared_or_throw(borrow);
  return !game::owns_core(g, game::Team::A) || !game::owns_core(g, game::Team::B);
}

// One round; false with the exception set at home.
bool play_round(MatchState& match, int index, std::vector<uint32_t>& order, bool& decided) {
  {
    bindings::ExclusiveBorrow borrow(*match.game);
    bindings::borrow_exclusive_or_throw(borrow).recorder.new_turn();
  }
  {
    bindings::SharedBorrow borrow(*match.game);
    order = bindings::borrow_shared_or_throw(borrow).unit_order;
  }
  match.round_index = index;
  for (uint32_t unit : order) {
    if (take_turn(match, static_cast<int32_t>(unit)) == TurnResult::ABANDON) return false;
  }
  if (marking(match)) {
    match.marked = MarkedUnit{};
    write_mark(match, "round_end");
  }
  int32_t round_before = 0;
  {
    bindings::ExclusiveBorrow borrow(*match.game);
    game::GameState& g = bindings::borrow_exclusive_or_throw(borrow);
    round_before = g.round;
    game::end_round(g);
  }
  if (!call_method0(match.home_gc.get(), "collect")) return false;
  // Once a round, between steps: the step clock's scale measured again.
  step_clock::rebase();
  if (round_before % kBotCollectPeriod == kBotCollectPeriod - 1) collect_bot_interpreters(match);
  // The deciding round: its outcome is fixed before any unit is ended (the
  // departed ones with the rest), so no ending can change it.
  decided = index == kMaxRounds - 1 || some_team_lost_its_cores(match);
  if (!decided) end_departed_sandboxes(match);
  if (match_interrupted()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return false;
  }
  if (PyErr_CheckSignals() < 0) return false;
  if (index % kProgressPeriod == 0) write_stdout_line("Completed turn " + std::to_string(index));
  return true;
}

}  // namespace

bool run_turn_loop(MatchState& match) {
  if (!call_method0(match.home_gc.get(), "disable")) return false;
  bool ok = true;
  try {
    std::vector<uint32_t> order;  // reused every round
    bool decided = false;
    for (int i = 0; i < kMaxRounds && !decided; ++i) {
      if (!play_round(match, i, order, decided)) {
        ok = false;
        break;
      }
    }
  } catch (const std::exception& e) {
    // A broken engine invariant; the home thread state is current here.
    PyErr_SetString(PyExc_RuntimeError, e.what());
    ok = false;
  }
  if (ok) return call_method0(match.home_gc.get(), "enable");
  // Keep the loop's error; the collector is turned back on regardless.
  PyRef error = PyRef::steal(PyErr_GetRaisedException());
  if (!call_method0(match.home_gc.get(), "enable")) PyErr_Clear();
  PyErr_SetRaisedException(error.release());
  return false;
}

void end_sandbox(MatchState& match, int32_t unit) {
  auto node = match.sandboxes.extract(unit);
  if (node.empty()) return;
  UnitSandbox& box = node.mapped();
  match.time_banks.erase(unit);
  TeamCodeRunning running(box.team);
  if (marking(match)) {
    match.marked = {unit, box.team, box.kind};
    write_mark(match, "leftovers");
  }
  PyThreadState_Swap(box.thread_state);
  // The finalizers below may import: a lock that an ended thread kept must
  // not make them wait for ever.
  release_orphaned_import_lock(box.thread_state);
  // The Player's finalizer, if any, runs here in its own interpreter, then
  // the bot's exit handlers and the finalizers of its module globals; the
  // watchdog stays armed over all of them, so bot code that never returns
  // gets SystemExit instead of hanging the match.
  box.watchdog->arm(kPreparationSeconds);
  release_sandbox_refs(box);
  run_bot_leftovers();
  box.watchdog->disarm();
  if (PyErr_Occurred()) PyErr_Clear();
  bindings::remove_type_cache();
  {
    quota::EngineWork ending;
    end_current_interpreter(box.thread_state, match.home, *box.watchdog);
  }
  check_shared_class(box.team);
  quota::check_descriptors_after_step(box.team);
  bindings::invalidate_controller_attribute_cache();
  box.watchdog.reset();
}

void end_all_sandboxes(MatchState& match) {
  std::vector<int32_t> units;
  units.reserve(match.sandboxes.size());
  for (const auto& [unit, box] : match.sandboxes) units.push_back(unit);
  for (int32_t unit : units) end_sandbox(match, unit);
}

}  // namespace velim::runner
