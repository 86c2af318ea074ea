// The step clock: its readings, turned into CLOCK_MONOTONIC nanoseconds,
// agree with that clock (which the host reads), as moments and as spans,
// before and after the scale is measured again.
#include "runner/step_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

namespace velim::runner::step_clock {
namespace {

void sleep_ms(long ms) {
  struct timespec ts {
    0, ms * 1'000'000L
  };
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

// Moment and span against CLOCK_MONOTONIC over one sleep: the moment within
// 100 µs, the span within 1% (both clocks are read a few ns apart).
void expect_agrees_over(long ms) {
  const std::uint64_t mono_before = monotonic_ns();
  const std::uint64_t before = ticks();
  EXPECT_NEAR(static_cast<double>(moment_ns(before)), static_cast<double>(mono_before), 100'000.0);
  sleep_ms(ms);
  const std::uint64_t after = ticks();
  const std::uint64_t mono_after = monotonic_ns();
  const double span = static_cast<double>(span_ns(before, after));
  const double real = static_cast<double>(mono_after - mono_before);
  EXPECT_NEAR(span, real, real * 0.01 + 10'000.0);
  EXPECT_NEAR(static_cast<double>(moment_ns(after)), static_cast<double>(mono_after), 100'000.0);
}

TEST(StepClock, AgreesWithTheHostsClockBeforeAndAfterRebasing) {
  start();
  expect_agrees_over(30);
  rebase();
  expect_agrees_over(30);
  start();  // a second match in the process
  expect_agrees_over(10);
}

TEST(StepClock, ASpanNeverRunsBackwards) {
  start();
  const std::uint64_t t = ticks();
  EXPECT_EQ(span_ns(t + 1000, t), 0u);
  EXPECT_EQ(span_ns(t, t), 0u);
  // A reading before the scale's base is still a moment before it.
  EXPECT_LT(moment_ns(g_scale.base_ticks - 1000), g_scale.base_ns);
}

}  // namespace
}  // namespace velim::runner::step_clock
