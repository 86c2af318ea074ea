// The step clock: when each team's steps begin and end (host_page.h), read
// twice per step on the match's thread, so on the unit turn's hot path.
//
// CLOCK_MONOTONIC, the clock the host reads, costs about 20 ns a read (a
// fenced read of the time-stamp counter and the kernel's conversion). Where
// the processor's time-stamp counter is invariant (constant rate, running in
// every power state) the step clock reads the counter itself, in under half
// of that, and turns ticks into CLOCK_MONOTONIC nanoseconds by a scale it
// measures against that clock: first when the process plays its first match,
// then again at every round's end over everything since, so the scale only
// grows more exact. Elsewhere a tick is a CLOCK_MONOTONIC nanosecond.
//
// Only the match's thread reads and measures it; the scale is plain data.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace velim::runner::step_clock {

struct Scale {
  std::uint64_t base_ticks = 0;  // a moment in ticks ...
  std::uint64_t base_ns = 0;     // ... and the same moment on CLOCK_MONOTONIC
  double ns_per_tick = 1.0;
};

extern bool g_counter;  // ticks are the time-stamp counter's
extern Scale g_scale;

std::uint64_t monotonic_ns();

inline std::uint64_t ticks() {
#if defined(__x86_64__)
  if (g_counter) [[likely]]
    return __rdtsc();
#endif
  return monotonic_ns();
}

// The nanoseconds between two readings (none when the later one is not
// later: a thread moved to a core whose counter is behind).
inline std::uint64_t span_ns(std::uint64_t from, std::uint64_t to) {
  return to > from ? static_cast<std::uint64_t>(static_cast<double>(to - from) * g_scale.ns_per_tick) : 0;
}

// A reading as a moment on CLOCK_MONOTONIC.
inline std::uint64_t moment_ns(std::uint64_t t) {
  const Scale& s = g_scale;
  if (t >= s.base_ticks)
    return s.base_ns + static_cast<std::uint64_t>(static_cast<double>(t - s.base_ticks) * s.ns_per_tick);
  const auto back = static_cast<std::uint64_t>(static_cast<double>(s.base_ticks - t) * s.ns_per_tick);
  return back < s.base_ns ? s.base_ns - back : 0;
}

// At a match's start: chooses the counter and measures its scale the first
// time in the process; afterwards as rebase().
void start();

// At a round's end: the scale measured again, over everything since the
// first measurement, and based on this moment.
void rebase();

}  // namespace velim::runner::step_clock
