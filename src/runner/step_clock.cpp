#include "runner/step_clock.h"

#include <time.h>

#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velim::runner::step_clock {

bool g_counter = false;
Scale g_scale{};

std::uint64_t monotonic_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

// The counter's reading and CLOCK_MONOTONIC's at one moment.
struct Pair {
  std::uint64_t ticks = 0;
  std::uint64_t ns = 0;
};

bool g_started = false;

#if defined(__x86_64__)
bool counter_is_invariant() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
  return (d & (1u << 8)) != 0;
}

// A pair read between two clock readings close together: a thread
// preempted between them would pair a tick with a later nanosecond.
Pair read_pair() {
  Pair best{};
  std::uint64_t best_gap = UINT64_MAX;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::uint64_t before = monotonic_ns();
    const std::uint64_t t = __rdtsc();
    const std::uint64_t after = monotonic_ns();
    if (after - before < best_gap) {
      best_gap = after - before;
      best = {t, before + (after - before) / 2};
    }
    if (best_gap < 1'000) break;
  }
  return best;
}

// The first pair of the process, which every later scale is measured from.
Pair g_first{};

// The span the first scale is measured over (spun once per process).
constexpr std::uint64_t kFirstSpanNs = 200'000;
// Scales outside these bounds mean the counter is not what it claims.
constexpr double kLeastNsPerTick = 0.01, kMostNsPerTick = 100.0;

// The scale from the process's first pair to `now`, based on `now`; false,
// and nothing set, when the two disagree with a counter of constant rate.
bool measure_to(const Pair& now) {
  if (now.ticks <= g_first.ticks || now.ns <= g_first.ns) return false;
  const double scale = static_cast<double>(now.ns - g_first.ns) / static_cast<double>(now.ticks - g_first.ticks);
  if (!std::isfinite(scale) || scale < kLeastNsPerTick || scale > kMostNsPerTick) return false;
  g_scale = {now.ticks, now.ns, scale};
  return true;
}
#endif

}  // namespace

void start() {
  if (g_started) {
    rebase();
    return;
  }
  g_started = true;
#if defined(__x86_64__)
  if (!counter_is_invariant()) return;
  g_first = read_pair();
  Pair later = read_pair();
  while (later.ns - g_first.ns < kFirstSpanNs) later = read_pair();
  g_counter = measure_to(later);
#endif
}

void rebase() {
#if defined(__x86_64__)
  if (g_counter) measure_to(read_pair());  // a failed measurement keeps the scale it has
#endif
}

}  // namespace velim::runner::step_clock
