#include "runner/watchdog.h"

#include <unistd.h>

#include <vector>

#include "runner/import_lock.h"
#include "runner/py_util.h"

namespace velim::runner {

namespace {

// How often SystemExit is raised again while a passed deadline stays armed.
constexpr std::chrono::milliseconds kRepeatInterval{10};
// Less time of other threads than this does not move a passed deadline:
// the bot is interrupted instead of the waiter coming back for crumbs.
constexpr std::uint64_t kLeastDiscountNs = 1'000'000;
// How often the reaper looks at the hard deadlines.
constexpr std::chrono::milliseconds kReaperInterval{50};
// The hard deadline is never nearer than this: with a turn limit of a few
// milliseconds, 50 times the limit is within the time a loaded machine may
// leave a thread unscheduled, and a bot that stopped as asked would end the
// host only because the operating system was slow to run it.
constexpr std::chrono::seconds kShortestHardDeadline{1};

Watchdog::Clock::duration hard_span(Watchdog::Clock::duration deadline) {
  const Watchdog::Clock::duration span = 50 * deadline;
  return span < kShortestHardDeadline ? Watchdog::Clock::duration(kShortestHardDeadline) : span;
}

}  // namespace

// Watches every live watchdog's hard deadline. It never touches Python, so it
// works while the bot holds the GIL in C code.
class HardDeadlineReaper {
 public:
  static HardDeadlineReaper& instance() {
    static HardDeadlineReaper* reaper = new HardDeadlineReaper();  // lives until the process ends
    return *reaper;
  }
  void add(Watchdog* w) {
    std::lock_guard<std::mutex> g(lock_);
    watched_.push_back(w);
  }
  void remove(Watchdog* w) {
    std::lock_guard<std::mutex> g(lock_);
    std::erase(watched_, w);
  }

 private:
  HardDeadlineReaper() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::this_thread::sleep_for(kReaperInterval);
      std::lock_guard<std::mutex> g(lock_);
      const auto now = Watchdog::Clock::now();
      for (Watchdog* w : watched_) {
        std::lock_guard<std::mutex> wg(w->lock_);
        if (w->hard_deadline_ && now >= *w->hard_deadline_) {
          write_stderr_line("[runner] " + w->who_ + " did not stop by its hard deadline; ending the host process");
          ::_exit(w->exit_code_);
        }
      }
    }
  }
  std::mutex lock_;
  std::vector<Watchdog*> watched_;
};

Watchdog::Watchdog(PyThreadState* bot, std::string who, int exit_code)
    : interp_(PyThreadState_GetInterpreter(bot)),
      target_(bot),
      target_thread_(bot->thread_id),
      who_(std::move(who)),
      exit_code_(exit_code) {
  HardDeadlineReaper::instance().add(this);
  waiter_ = std::thread([this] { wait_loop(); });
}

Watchdog::~Watchdog() {
  stop();
  // A waiter that stop() left to end by itself never takes the GIL again:
  // joining it needs nothing of Python, and it has long ended by now when
  // an interpreter's ending came between.
  if (waiter_.joinable()) waiter_.join();
  HardDeadlineReaper::instance().remove(this);
}

// Longest deadline kept: 50 times it still fits the clock's nanoseconds.
// The hard limit lies twice the hard deadline's span ahead (50 times the
// deadline each): 4e7 s keeps 100 times it, in nanoseconds, well inside the
// clock's range.
constexpr double kLongestDeadlineSeconds = 4e7;

namespace {

// Limits beyond the clock's range (turn_timeout_ms near 2^64) mean "no
// practical limit"; they are kept far in the future instead of overflowing.
Watchdog::Clock::duration deadline_duration(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  if (seconds > kLongestDeadlineSeconds) seconds = kLongestDeadlineSeconds;
  return std::chrono::duration_cast<Watchdog::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void Watchdog::discount(std::function<std::uint64_t()> others) {
  std::lock_guard<std::mutex> g(lock_);
  others_ = std::move(others);
}

void Watchdog::arm_hard_only(double seconds) {
  const auto d = deadline_duration(seconds);
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(lock_);
  deadline_.reset();
  hard_deadline_ = now + hard_span(d);
  hard_limit_ = hard_deadline_;
  ++generation_;
}

void Watchdog::arm(double seconds) {
  const auto d = deadline_duration(seconds);
  const auto now = Clock::now();
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    deadline_ = now + d;
    latest_deadline_ = deadline_;
    hard_deadline_ = now + hard_span(d);
    hard_limit_ = now + 2 * hard_span(d);
    discounted_ = 0;
    ++generation_;
    // A waiter that wakes before the new deadline finds it then: waking it
    // on every turn would cost a thread switch and a fight for this lock.
    wake = *deadline_ < waiter_wakes_at_;
  }
  if (wake) wake_.notify_one();
}

void Watchdog::disarm() {
  // The waiter is not woken: it finds the deadline gone when its wait ends.
  // Waking it would cost a thread switch on every turn.
  std::lock_guard<std::mutex> g(lock_);
  if (!deadline_ && !hard_deadline_) return;
  deadline_.reset();
  hard_deadline_.reset();
  ++generation_;
}

void Watchdog::stop() {
  bool interrupting = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    deadline_.reset();
    hard_deadline_.reset();
    interrupting = interrupting_;
  }
  wake_.notify_one();
  if (!waiter_.joinable()) return;
  // A waiter that is not delivering an interrupt finds stop set the next
  // time it holds the lock and ends without touching Python or the
  // interpreter: it is joined by the destructor, and the ending of the
  // interpreter does not wait for the thread to be scheduled.
  if (!interrupting) return;
  // The waiter may be waiting for the GIL to deliver a late interrupt, with a
  // thread state of the interpreter; it finds stop set once it has the GIL
  // and does nothing, and it must be gone before the interpreter ends.
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_BEGIN_ALLOW_THREADS waiter_.join();
    Py_END_ALLOW_THREADS
  } else {
    waiter_.join();
  }
}

std::uint64_t Watchdog::interrupts() const {
  std::lock_guard<std::mutex> g(lock_);
  return interrupts_;
}

void Watchdog::wait_loop() {
  std::unique_lock<std::mutex> lk(lock_);
  while (!stop_) {
    if (!deadline_) {
      // Turns come in quick succession, each armed and disarmed long before
      // its deadline: sleeping until the latest deadline (not for a wake)
      // lets the next turns arm without waking this thread every time.
      if (latest_deadline_ && Clock::now() < *latest_deadline_) {
        waiter_wakes_at_ = *latest_deadline_;
        wake_.wait_until(lk, waiter_wakes_at_);
      } else {
        waiter_wakes_at_ = Clock::time_point::max();
        wake_.wait(lk);
      }
      continue;
    }
    if (Clock::now() < *deadline_) {
      waiter_wakes_at_ = *deadline_;
      wake_.wait_until(lk, *deadline_);
      continue;
    }
    const std::uint64_t generation = generation_;
    interrupting_ = true;
    lk.unlock();
    interrupt(generation);
    lk.lock();
    interrupting_ = false;
    // Ask again after a pause unless the deadline was disarmed or replaced.
    waiter_wakes_at_ = Clock::now() + kRepeatInterval;
    wake_.wait_until(lk, waiter_wakes_at_, [&] { return stop_ || generation_ != generation; });
  }
}

void Watchdog::interrupt(std::uint64_t generation) {
  // A thread state of the bot's own interpreter: PyThreadState_SetAsyncExc
  // finds its target among the threads of the current interpreter only.
  PyThreadState* ts = PyThreadState_New(interp_);
  if (ts == nullptr) return;
  PyEval_RestoreThread(ts);
  {
    // Holding the GIL, the runner cannot be between leaving `run` and
    // disarming, so a deadline still armed here means the bot still runs.
    std::lock_guard<std::mutex> g(lock_);
    bool moved = false;
    if (!stop_ && deadline_ && generation_ == generation && others_) {
      // Time other teams' threads took is not the turn's: the deadline moves
      // out by it, and the waiter finds the new one when this returns.
      const std::uint64_t others = others_();
      if (others >= discounted_ + kLeastDiscountNs) {
        const auto more = std::chrono::nanoseconds(others - discounted_);
        discounted_ = others;
        *deadline_ += more;
        if (hard_deadline_) *hard_deadline_ = std::min(*hard_deadline_ + more, *hard_limit_);
        moved = true;
      }
    }
    // Not while the bot's code is in the import system's or threading's own
    // code (import_lock.h): the next ask, a few milliseconds later, finds it
    // out of it.
    if (!moved && !stop_ && deadline_ && generation_ == generation && !unsafe_to_interrupt(target_, true)) {
      PyThreadState_SetAsyncExc(target_thread_, PyExc_SystemExit);
      ++interrupts_;
    }
  }
  PyThreadState_Clear(ts);
  PyThreadState_DeleteCurrent();
}

}  // namespace velim::runner
