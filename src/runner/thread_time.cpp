#include "runner/thread_time.h"

#include <pthread.h>

#include <algorithm>

#include "runner/host_page.h"
#include "runner/import_lock.h"
#include "runner/turn_loop.h"

namespace velim::runner {

namespace {

// Below this, what the process ran besides the runner and the threads seen
// is the engine's own helpers and the gaps between the clock reads.
constexpr std::uint64_t kUnseenNoiseNs = 200'000;

std::uint64_t read_clock(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The CPU clock of a thread of this process by its kernel id, as the kernel
// numbers them (what pthread_getcpuclockid returns): reading it for a thread
// that has ended fails instead of touching freed memory.
bool thread_cpu(unsigned long native_id, std::uint64_t& ns) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(native_id) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return false;
  ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

template <typename F>
void for_each_bot_thread(const MatchState& match, F&& f) {
  for (const auto& [unit, box] : match.sandboxes) {
    PyInterpreterState* interp = PyThreadState_GetInterpreter(box.thread_state);
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t)) {
      // A thread state not bound yet belongs to a thread that has not run.
      if (t != box.thread_state && t->native_thread_id != 0) f(box, t);
    }
  }
}

}  // namespace

ThreadLedger::ThreadLedger() { pthread_getcpuclockid(pthread_self(), &runner_clock_); }

bool ThreadLedger::any_started() {
  const HostPage& page = host_page();
  return (page.threads[0].load(std::memory_order_relaxed) | page.threads[1].load(std::memory_order_relaxed)) != 0;
}

void ThreadLedger::charge(const MatchState& match, int turn_team) {
  ++pass_;
  std::uint64_t seen_ns = 0;
  bool live[2] = {false, false};
  for_each_bot_thread(match, [&](const UnitSandbox& box, PyThreadState* t) {
    std::uint64_t ns = 0;
    if (!thread_cpu(t->native_thread_id, ns)) return;
    live[box.team] = true;
    // A thread seen for the first time ran all its time since the last
    // charge (it started after it).
    Seen& seen = seen_[t->native_thread_id];
    const std::uint64_t delta = ns > seen.ns ? ns - seen.ns : 0;
    seen = Seen{box.team, ns, pass_};
    seen_ns += delta;
    if (box.team != turn_team) outside_[box.team] += delta;
  });
  std::erase_if(seen_, [&](const auto& entry) { return entry.second.pass != pass_; });
  // What else the process ran: mostly threads that started and ended
  // between two charges. It is charged to the teams with threads alive now,
  // other than the turn's own (whose short workers end within its turn).
  const std::uint64_t process_ns = read_clock(CLOCK_PROCESS_CPUTIME_ID);
  const std::uint64_t runner_ns = read_clock(runner_clock_);
  if (process_ns_ != 0) {
    const std::int64_t unseen = static_cast<std::int64_t>(process_ns - process_ns_) -
                                static_cast<std::int64_t>(runner_ns - runner_ns_) - static_cast<std::int64_t>(seen_ns);
    int holders = 0;
    for (int team = 0; team < 2; ++team) holders += live[team] && team != turn_team;
    if (unseen > static_cast<std::int64_t>(kUnseenNoiseNs) && holders > 0) {
      for (int team = 0; team < 2; ++team) {
        if (live[team] && team != turn_team) outside_[team] += static_cast<std::uint64_t>(unseen) / holders;
      }
    }
  }
  process_ns_ = process_ns;
  runner_ns_ = runner_ns;
}

void ThreadLedger::begin_turn(int team) {
  turn_team_ = team;
  turn_process_ns_ = process_ns_;
  turn_runner_ns_ = runner_ns_;
}

std::uint64_t ThreadLedger::others_in_turn(const MatchState& match) const {
  if (turn_team_ < 0 || turn_process_ns_ == 0) return 0;
  std::uint64_t seen_ns[2] = {0, 0};
  bool live[2] = {false, false};
  for_each_bot_thread(match, [&](const UnitSandbox& box, PyThreadState* t) {
    std::uint64_t ns = 0;
    if (!thread_cpu(t->native_thread_id, ns)) return;
    live[box.team] = true;
    auto found = seen_.find(t->native_thread_id);
    const std::uint64_t before = found == seen_.end() ? 0 : found->second.ns;
    seen_ns[box.team] += ns > before ? ns - before : 0;
  });
  const int other = 1 - turn_team_;
  // What the process ran besides the runner and the threads alive now is
  // the other team's only when the turn's team has no thread: a worker of
  // the turn's own that came and went must not lengthen its own turn.
  const std::int64_t unseen = static_cast<std::int64_t>(read_clock(CLOCK_PROCESS_CPUTIME_ID) - turn_process_ns_) -
                              static_cast<std::int64_t>(read_clock(runner_clock_) - turn_runner_ns_) -
                              static_cast<std::int64_t>(seen_ns[0] + seen_ns[1]);
  const bool unseen_is_others = live[other] && !live[turn_team_] && unseen > 0;
  return seen_ns[other] + (unseen_is_others ? static_cast<std::uint64_t>(unseen) : 0);
}

void ask_team_threads_to_end(const MatchState& match, int team) {
  PyThreadState* home = PyThreadState_Get();
  for (const auto& [unit, box] : match.sandboxes) {
    if (box.team != team) continue;
    PyInterpreterState* interp = PyThreadState_GetInterpreter(box.thread_state);
    if (PyInterpreterState_ThreadHead(interp) == box.thread_state && PyThreadState_Next(box.thread_state) == nullptr)
      continue;
    // PyThreadState_SetAsyncExc finds its target among the current
    // interpreter's threads only.
    PyThreadState_Swap(box.thread_state);
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t)) {
      if (t != box.thread_state && !unsafe_to_interrupt(t)) PyThreadState_SetAsyncExc(t->thread_id, PyExc_SystemExit);
    }
    PyThreadState_Swap(home);
  }
}

}  // namespace velim::runner
