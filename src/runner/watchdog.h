// Turn deadlines of one bot interpreter, and their enforcement.
//
// A Watchdog keeps a deadline and a hard deadline (50 times as far, and at
// least one second). Its waiter thread sleeps until the deadline passes,
// then takes a thread state
// of the bot's interpreter and raises SystemExit in the runner's thread
// (PyThreadState_SetAsyncExc), again every few milliseconds while the same
// deadline stays armed, so a bot that swallows the exception is asked again.
// A process-wide reaper thread, which never takes the GIL, watches the hard
// deadlines: a bot stuck where no exception reaches it (a long call in C
// code) ends the host process with the watchdog's exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // `bot` is the thread state the runner uses for the bot interpreter; the
  // exception is raised in the thread that owns it (the runner's thread).
  // `who` names the bot work in the hard-deadline message ("unit 7 (team A)"),
  // `exit_code` is the host's exit code when the hard deadline passes.
  // Starts the waiter thread. The interpreter must outlive stop().
  Watchdog(PyThreadState* bot, std::string who, int exit_code);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Sets the deadline `seconds` from now and the hard deadline 50 times as far
  // (at least one second).
  void arm(double seconds);
  void disarm();
  // Ends the waiter thread: once it returns, the waiter touches neither
  // Python nor the interpreter any more, so the interpreter may be ended.
  // A waiter delivering an interrupt is joined here, with the caller's GIL
  // released because it may be waiting for it; any other is only told to
  // end and is joined by the destructor.
  void stop();
  // After stop(): only the hard deadline, 50 times `seconds` from now, for
  // work no exception can be raised into any more (the interpreter's own
  // shutdown, where a thread state cannot be added to it). disarm() clears it.
  void arm_hard_only(double seconds);

  // Number of times SystemExit was raised in the bot (for diagnostics and tests).
  std::uint64_t interrupts() const;

  // What the deadline does not count: `others` gives, with the GIL, the
  // nanoseconds of CPU time that threads not of the armed turn's own team
  // took since the turn began (thread_time.h). When the deadline passes,
  // the deadline moves out by what they took since the arm, and the hard
  // deadline too, by at most its own span once more. Set before the first
  // arm.
  void discount(std::function<std::uint64_t()> others);

 private:
  friend class HardDeadlineReaper;
  void wait_loop();
  void interrupt(std::uint64_t generation);

  PyInterpreterState* const interp_;
  PyThreadState* const target_;  // the runner's thread state for the interpreter
  const unsigned long target_thread_;
  const std::string who_;
  const int exit_code_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> hard_deadline_;
  std::uint64_t generation_ = 0;  // raised by every arm and disarm
  std::uint64_t interrupts_ = 0;
  std::function<std::uint64_t()> others_;
  std::uint64_t discounted_ = 0;                      // of the armed deadline, by others_
  std::optional<Clock::time_point> hard_limit_;       // the furthest the hard deadline moves
  std::optional<Clock::time_point> latest_deadline_;  // the last armed, kept by disarm
  // When the waiter's current wait ends by itself (max: it waits for a wake).
  Clock::time_point waiter_wakes_at_ = Clock::time_point::max();
  bool stop_ = false;
  // The waiter is between taking the deadline as passed and being done with
  // the interrupt (it may hold a thread state of the interpreter).
  bool interrupting_ = false;
  std::thread waiter_;
};

}  // namespace velim::runner
