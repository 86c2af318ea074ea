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
//   or loading its sources, preparing, playing or ending one of its units),
//   or the engine's own. One store when that changes, none per Controller
//   call. A match process that dies or hangs while a team's code runs was
//   ended by that team.
// - whether each team's code ever started a thread. A bot thread runs
//   whenever the lock is let go, also while the other team's code is the
//   current one; once a team has started one, an end while the other team's
//   code runs can no longer be pinned on either, and the host blames nobody.
// - an ending the engine itself traced to a team (a KeyboardInterrupt out
//   of a unit's turn; SIGINT that the match process sent itself).
// - the match's result, written once the match is decided (before the
//   replay, which a bot could keep from being written), and whether the
//   replay was written.
//
// Without the variable, the same records go to a page private to the
// process, so the turn loop never branches on whether a host reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runner/match_config.h"

namespace velim::runner {

inline constexpr const char kHostPageVariable[] = "VELIM_HOST_PAGE_FD";
inline constexpr std::size_t kHostPageSize = 4096;
inline constexpr std::uint32_t kNoMessage = 0xFFFFFFFFu;

// Why the engine itself blamed a team (HostPage::blame_reason).
enum class BlameReason : std::uint32_t {
  NONE = 0,
  KEYBOARD_INTERRUPT = 1,  // raised out of one of its units' turns
  SELF_INTERRUPT = 2,      // the match process sent itself SIGINT while the team's code ran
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
  char message[kHostPageSize - 160];
};
static_assert(sizeof(HostPage) == kHostPageSize);
static_assert(offsetof(HostPage, winner) == 32 && offsetof(HostPage, a_units) == 56 &&
              offsetof(HostPage, condition) == 96 && offsetof(HostPage, message) == 160);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr char kHostPageMagic[8] = {'v', 'e', 'l', 'i', 'm', 'p', 'g', '1'};

// The page in use: the host's once open_host_page() mapped it, else the
// process's own.
HostPage& host_page();

// Maps the page named by VELIM_HOST_PAGE_FD, if the variable is set (the
// first call in the process only; the variable is removed). Also starts
// watching thread starts and self-sent SIGINT. False with RuntimeError set
// when the named page cannot be used: a host that asked for it must not get
// a match it cannot read.
bool open_host_page();

// Marks the current thread as running `team`'s code (0 A, 1 B) for the
// life of the guard, and what ran before when it ends.
class TeamCodeRunning {
 public:
  explicit TeamCodeRunning(int team) : previous_(host_page().running.load(std::memory_order_relaxed)) {
    host_page().running.store(static_cast<std::uint32_t>(team) + 1, std::memory_order_relaxed);
  }
  ~TeamCodeRunning() { host_page().running.store(previous_, std::memory_order_relaxed); }
  TeamCodeRunning(const TeamCodeRunning&) = delete;
  TeamCodeRunning& operator=(const TeamCodeRunning&) = delete;

 private:
  std::uint32_t previous_;
};

// Records that the engine traced the match's end to `team` (0 A, 1 B).
void blame_team(int team, BlameReason reason);

// Writes the match's result into the page, once the match is decided.
void record_result(const MatchResult& result);

// Records that the replay is written: run_game returns the result.
void record_replay_written();

}  // namespace velim::runner
