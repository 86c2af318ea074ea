// The time a team's own threads take: the CPU time of every thread of its
// units' interpreters other than the runner's.
//
// All bots share one interpreter lock, so a bot thread runs whenever the
// runner lets the lock go: also in the other team's turns and between
// turns, where its time would lengthen turns that are not its team's and
// stretch the match. The ledger keeps, for each team, the CPU time its
// threads ran outside its own turns (time they ran in one of its own turns
// is already paid by that turn's limit), and:
// - past kThreadAllowanceNs the turn loop asks that team's threads to end
//   (SystemExit, as at a unit's end); threads that still take kThreadGraceNs
//   after the first ask lose the team the match;
// - the turn deadline of a unit does not count the CPU time that the other
//   team's threads used during the turn (the watchdog moves the deadline
//   out by it).
//
// Nothing of this runs in a match in which no bot ever started a thread:
// the turn loop asks any_started() (two loads) before any of it.
#pragma once

#include <time.h>

#include <cstdint>
#include <unordered_map>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

struct MatchState;

// CPU time a team's threads may run outside its own turns in one match.
inline constexpr std::uint64_t kThreadAllowanceNs = 1'000'000'000;
// Threads that take this much more after they were first asked to end lose
// their team the match (its cores are removed, as for a resignation).
inline constexpr std::uint64_t kThreadGraceNs = 500'000'000;

class ThreadLedger {
 public:
  // On the runner's thread (its CPU clock is the one a turn's own code uses).
  ThreadLedger();

  // True once a bot of the match's process started a thread.
  static bool any_started();

  // Charges to each team what its threads ran since the last charge, except
  // when that was `turn_team`'s own turn (-1: no turn, the engine's time).
  // With the GIL, on the runner's thread.
  void charge(const MatchState& match, int turn_team);

  // A turn of `team`'s code with a deadline begins (right after a charge)
  // and ends. With the GIL, on the runner's thread.
  void begin_turn(int team);
  void end_turn() { turn_team_ = -1; }

  // CPU time that the other team's threads used since begin_turn (those
  // alive now, and, while the turn's team has no thread alive, what else
  // the process ran besides the runner); 0 outside a turn. With the GIL, on
  // any thread (the watchdog's, when the turn's deadline passes).
  std::uint64_t others_in_turn(const MatchState& match) const;

  std::uint64_t outside_ns(int team) const { return outside_[team]; }

  // What the team's threads had taken when they were first asked to end
  // (0: not asked yet); the turn loop records it.
  std::uint64_t asked_at[2] = {0, 0};

 private:
  struct Seen {
    int team = 0;
    std::uint64_t ns = 0;
    std::uint64_t pass = 0;  // the charge that saw it last
  };
  std::unordered_map<unsigned long, Seen> seen_;  // by native thread id
  std::uint64_t outside_[2] = {0, 0};
  std::uint64_t pass_ = 0;
  clockid_t runner_clock_{};
  // The process's and the runner's CPU time at the last charge.
  std::uint64_t process_ns_ = 0;
  std::uint64_t runner_ns_ = 0;
  int turn_team_ = -1;
  std::uint64_t turn_process_ns_ = 0;
  std::uint64_t turn_runner_ns_ = 0;
};

// Asks every thread of `team`'s unit interpreters other than the runner's to
// end (SystemExit, never into the import system's own code). With the GIL,
// at home.
void ask_team_threads_to_end(const MatchState& match, int team);

}  // namespace velim::runner
