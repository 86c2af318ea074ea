// The host page: one shared memory page through which the process that
// started a match learns how it went, even when the match process is gone.
//
// The starting process creates a sealable memfd of kHostPageSize bytes and
// names its descriptor in VELIM_HOST_PAGE_FD. run_game maps it before any
// bot code runs, seals it against every later writer (F_SEAL_FUTURE_WRITE:
// a descriptor reopened through /proc can neither write nor map it writable),
// closes the descriptor and drops the variable. From then on only this
// process's own mapping writes the page, and bot code cannot write process
// memory, so nothing a bot prints, writes or closes changes what it says:
//
// - whose code runs on the match's thread: team A's or team B's (checking
//   or loading its sources, preparing, playing or ending one of its units:
//   a step), or the engine's own. One store when that changes, none per
//   Controller call.
// - the step clock: each team's total time in its steps and when the current
//   step started (CLOCK_MONOTONIC, which the host reads too). A match stopped
//   at its wall-clock limit is blamed on the team whose steps used the clock,
//   not on whoever runs at the instant of the stop, which a bot could aim.
// - whether each team's code ever started a thread. A thread belongs to the
//   team of the interpreter that started it, whatever code is current on
//   the match's thread at that moment.
// - the ending: with a named page the engine traces every end of the process
//   to the thread that made it (exit_group reaches a handler through a
//   seccomp trap; a fatal fault reaches a handler in the faulting thread):
//   the team of that thread's interpreter, the team whose step ran when it
//   was the match's thread, or the engine. What dies without passing either
//   (SIGKILL, which no bot code can send in the sandbox) leaves no trace.
// - an ending the engine itself traced to a team (a KeyboardInterrupt out
//   of a unit's turn; SIGINT that the match process sent itself, or raised
//   in-process during the team's step).
// - the match's result, written when its deciding round ends, before any
//   unit is ended and before the replay (which a bot could keep from being
//   written); nothing afterwards changes it. And whether the replay was
//   written.
//
// Without the variable, the same records go to a page private to the
// process, so the turn loop never branches on whether a host reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runner/match_config.h"
#include "runner/step_clock.h"

namespace velim::runner {

inline constexpr const char kHostPageVariable[] = "VELIM_HOST_PAGE_FD";
inline constexpr std::size_t kHostPageSize = 4096;
inline constexpr std::uint32_t kNoMessage = 0xFFFFFFFFu;
inline constexpr std::size_t kHostMessageRoom = 3072 - 160;

// How the process ended, as the engine traced it (HostPage::ended).
enum class EndKind : std::uint32_t {
  NONE = 0,
  EXIT = 1,   // exit_group, from the thread of HostPage::ended_by
  FAULT = 2,  // a fatal signal that thread's own execution raised (or abort)
};

// Why the engine itself blamed a team (HostPage::blame_reason).
enum class BlameReason : std::uint32_t {
  NONE = 0,
  KEYBOARD_INTERRUPT = 1,  // raised out of one of its units' turns
  SELF_INTERRUPT = 2,      // the match process sent itself SIGINT (or raised it in-process) in the team's step
};

// The layout the host reads (tools/tournament/host_page.py); native byte
// order, fixed offsets.
struct HostPage {
  char magic[8];                            // kHostPageMagic once the engine has mapped the page
  std::atomic<std::uint32_t> running;       // 0: the engine's own code; 1: team A's; 2: team B's
  std::atomic<std::uint32_t> threads[2];    // 1 once team A's (B's) code started a thread
  std::atomic<std::uint32_t> blamed;        // 0, or 1 / 2: the engine traced the end to team A / B
  std::atomic<std::uint32_t> blame_reason;  // a BlameReason
  std::atomic<std::uint32_t> result_ready;  // 1 once the result below is written, 2 once the replay is too
  std::int32_t winner;                      // Winner: 0 A, 1 B, 2 draw
  std::int32_t turns;
  std::int32_t a_titanium, a_titanium_collected, b_titanium, b_titanium_collected;
  std::uint64_t a_units, a_buildings, b_units, b_buildings;
  std::uint32_t condition_size;
  std::uint32_t message_size;  // kNoMessage: no resign message
  char condition[64];
  char message[kHostMessageRoom];  // a resign message is at most 2000 bytes
  // The step clock (CLOCK_MONOTONIC nanoseconds).
  std::atomic<std::uint64_t> match_start_ns;
  std::atomic<std::uint64_t> step_ns[2];     // team A's (B's) time in its finished steps
  std::atomic<std::uint64_t> step_start_ns;  // when the current step began; 0 between steps
  // The traced ending (only with a named page).
  std::atomic<std::uint32_t> ended;          // an EndKind
  std::atomic<std::uint32_t> ended_by;       // 1 / 2: team A's / B's code; 3: the engine's
  std::atomic<std::int32_t> end_value;       // EXIT: the exit status; FAULT: the signal
  std::atomic<std::uint32_t> ended_in_step;  // 1 / 2: team A's / B's step ran at the end; 0 none
  std::atomic<std::uint64_t> end_ns;         // when it ended
  std::atomic<std::uint32_t> tracing;        // 1 once every exit of the process is traced
  std::uint32_t padding;
  // The replay as the engine wrote it, before any unit was ended: the host
  // takes the file only when it still has this size and SHA-256.
  std::uint64_t replay_size;
  unsigned char replay_sha256[32];
  char reserved[kHostPageSize - 3176];
};
static_assert(sizeof(HostPage) == kHostPageSize);
static_assert(offsetof(HostPage, winner) == 32 && offsetof(HostPage, a_units) == 56 &&
              offsetof(HostPage, condition) == 96 && offsetof(HostPage, message) == 160 &&
              offsetof(HostPage, match_start_ns) == 3072 && offsetof(HostPage, ended) == 3104 &&
              offsetof(HostPage, end_ns) == 3120 && offsetof(HostPage, tracing) == 3128 &&
              offsetof(HostPage, replay_size) == 3136 && offsetof(HostPage, replay_sha256) == 3144);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr char kHostPageMagic[8] = {'v', 'e', 'l', 'i', 'm', 'p', 'g', '1'};

// What the inline step guard below reads (host_page.cpp keeps them): the
// page in use, and with a named page the home thread's eval_breaker word.
namespace host_page_state {
extern HostPage* g_page;
extern const std::uintptr_t* g_home_breaker;
inline constexpr std::uintptr_t kSignalsPendingBit = 1U << 1;  // of eval_breaker (CPython 3.13)
}  // namespace host_page_state

// The page in use: the host's once open_host_page() mapped it, else the
// process's own.
inline HostPage& host_page() { return *host_page_state::g_page; }

// Maps the page named by VELIM_HOST_PAGE_FD, if the variable is set (the
// first call in the process only; the variable is removed). Also starts
// watching thread starts and self-sent SIGINT. False with RuntimeError set
// when the named page cannot be used: a host that asked for it must not get
// a match it cannot read.
bool open_host_page();

void note_step_interrupt(int team);

// The end of a step that began at the step clock's reading `started`: its
// time is its team's, and an interrupt it raised in-process is traced to it.
// Inline: it ends every unit's turn.
inline void end_step(int team, std::uint64_t started) {
  HostPage& page = host_page();
  std::atomic<std::uint64_t>& total = page.step_ns[team];
  total.store(total.load(std::memory_order_relaxed) + step_clock::span_ns(started, step_clock::ticks()),
              std::memory_order_relaxed);
  page.step_start_ns.store(0, std::memory_order_relaxed);
  const std::uintptr_t* breaker = host_page_state::g_home_breaker;
  if (breaker != nullptr && (__atomic_load_n(breaker, __ATOMIC_RELAXED) & host_page_state::kSignalsPendingBit) != 0)
      [[unlikely]]
    note_step_interrupt(team);
}

// A step: marks the match's thread as running `team`'s code (0 A, 1 B) for
// the life of the guard, and what ran before when it ends; the outermost
// step of a team counts on its team's clock. Two stores and a read of the
// step clock at each end, nothing in between.
class TeamCodeRunning {
 public:
  explicit TeamCodeRunning(int team) : team_(team), previous_(host_page().running.load(std::memory_order_relaxed)) {
    HostPage& page = host_page();
    if (previous_ == 0) {
      started_ = step_clock::ticks();
      page.step_start_ns.store(step_clock::moment_ns(started_), std::memory_order_relaxed);
    }
    page.running.store(static_cast<std::uint32_t>(team) + 1, std::memory_order_relaxed);
  }
  ~TeamCodeRunning() {
    if (previous_ == 0) end_step(team_, started_);
    host_page().running.store(previous_, std::memory_order_relaxed);
  }
  TeamCodeRunning(const TeamCodeRunning&) = delete;
  TeamCodeRunning& operator=(const TeamCodeRunning&) = delete;

 private:
  int team_;
  std::uint32_t previous_;
  std::uint64_t started_ = 0;
};

// For the life of a match with a named page, in the home interpreter's main
// thread: SIGINT is the engine's alone. The home interpreter's handler is
// set aside, so nothing in the process can raise SIGINT in-process
// (_thread.interrupt_main, PyErr_SetInterrupt find no handler to trip), and
// SIGINT from outside (an operator's Ctrl-C) is read by the match's loop at
// each round's end (match_interrupted) and abandons the match as before.
class MatchInterrupts {
 public:
  MatchInterrupts();
  ~MatchInterrupts();
  MatchInterrupts(const MatchInterrupts&) = delete;
  MatchInterrupts& operator=(const MatchInterrupts&) = delete;

 private:
  bool owns_ = false;
};

// True once SIGINT reached the process while a MatchInterrupts was alive.
bool match_interrupted();

// Records that the engine traced the match's end to `team` (0 A, 1 B).
void blame_team(int team, BlameReason reason);

// Writes the match's result into the page, when its deciding round ends.
void record_result(const MatchResult& result);

// Records that the replay is written, with its size and SHA-256 digest (32
// bytes).
void record_replay_written(std::uint64_t size, const unsigned char* sha256);

}  // namespace velim::runner
