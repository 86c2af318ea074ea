// Each team's share of what the match process shares, and the bounds on what
// the engine records for a team.
//
// Memory. Every bot interpreter allocates from the one object allocator of
// the process. The allocator of the raw domain (every block over 512 bytes
// comes there: big lists, strings, bytearrays, buffers) and the arena
// allocator (small objects come in 1 MiB arenas) are wrapped once per
// process: a block or arena is charged to the team of the interpreter
// current on the allocating thread and credited when it is freed; each
// thread a team starts is charged its stack. An allocation that would take
// a team past its quota fails, so the bot gets MemoryError in its own code.
// The quota of each team is half of what the process's address-space limit
// leaves after the engine's reserve (kEngineReserve plus every possible
// unit's share of the engine), or kDefaultMemoryQuota without a limit.
//
// Descriptors. Each team may hold a share of the descriptors the process
// may open, past a reserve the engine keeps for itself (a few descriptors it
// holds open and lets go only when it makes an interpreter while the process
// is nearly full). The descriptors are counted only once the process holds
// many (a tripwire: the descriptor number at which some team could be near
// its share is open); a new descriptor is attributed to the team whose code
// was first seen with it. Every opening of a team at its share fails with
// OSError(EMFILE) in its own code: the audited ones (open, os.open, socket,
// os.scandir) through the audit hook, the others (os.dup, os.pipe,
// os.eventfd, select.epoll, recvmsg, ...) through a guard in front of the
// function. A team found past its share by any other route when the engine
// counts (a unit's preparation and ending, an interpreter that cannot be
// made) has exhausted the process on purpose: the match ends as its loss.
//
// Records. A team may draw kIndicatorLimit indicators and print
// kOutputLimit bytes into the replay per match; past them the bot gets an
// exception in its own code whose text gives the limit. The team store is
// 16 fixed slots and needs no bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner::quota {

inline constexpr std::int64_t kMiB = 1024 * 1024;
inline constexpr std::int64_t kDefaultMemoryQuota = 1024 * kMiB;
// What the engine keeps for itself out of the address-space limit: the
// runtime, both teams' records, the replay's writing, plus for each of the
// 100 units a match can hold its watchdog thread's stack and the engine's
// part of its interpreter.
inline constexpr std::int64_t kEngineReserve = 512 * kMiB;
inline constexpr int kMaxUnits = 100;
inline constexpr std::int64_t kPerUnitReserve = 10 * kMiB;
// Descriptors the engine keeps open as its reserve, and the slack it leaves
// itself besides.
inline constexpr int kDescriptorReserve = 16;
inline constexpr int kDescriptorSlack = 32;
inline constexpr std::int64_t kIndicatorLimit = 1'000'000;
inline constexpr std::int64_t kOutputLimit = 64 * kMiB;

// Called at home before any bot code of the match runs: installs the
// allocator wrappers and the audit hook (once per process), resets every
// count and derives the quotas from the process's limits. False with an
// exception set.
bool begin_match();

// While alive, an interpreter first seen on this thread (the one being
// created) belongs to `team`.
class CreatingFor {
 public:
  explicit CreatingFor(int team);
  ~CreatingFor();
  CreatingFor(const CreatingFor&) = delete;
  CreatingFor& operator=(const CreatingFor&) = delete;
};

// The current interpreter runs `team`'s code (idempotent).
void own_current_interpreter(int team);
// The interpreter has ended; its address may be reused.
void forget_interpreter(PyInterpreterState* interp);

// The team of the interpreter current on this thread, -1 for the engine's.
int current_team();

// While alive, allocations on this thread are charged but never refused:
// the engine's own work (ending an interpreter) must not fail for a team.
class EngineWork {
 public:
  EngineWork();
  ~EngineWork();
  EngineWork(const EngineWork&) = delete;
  EngineWork& operator=(const EngineWork&) = delete;
};

// The quotas in force and a team's charge now, for tests and messages.
std::int64_t memory_quota();
std::int64_t memory_charged(int team);
int descriptor_share();

// Before the engine makes an interpreter: when the process is nearly full
// of descriptors, its reserve is let go for the life of the guard.
class DescriptorReserve {
 public:
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

 private:
  bool released_ = false;
};

// After a step of `team`'s code: descriptors it opened past its share end
// the match as its loss (the process exits with team_exit_code(team), exit_codes.h).
void check_descriptors_after_step(int team);

// One indicator for the current team; false with GameError-worthy text in
// `refusal` once the team has drawn kIndicatorLimit.
bool take_indicator(std::string& refusal);

// What a team's turn printed, cut to what is left of its budget; once the
// budget is spent a line saying so ends the text.
void take_output(int team, std::string& text);
// True once the team's printed output is spent: its turns get a
// sys.stdout whose writes raise.
bool output_spent(int team);
// A new class, in the current interpreter, of an io.StringIO whose writes
// raise OSError naming the limit; null with the exception set.
PyObject* refusing_output_class(int team);

}  // namespace velim::runner::quota
