// A turn's time budget: the limit in nanoseconds, the carry-over cap of 5%,
// and saturation for limits too large for nanoseconds.
#include "runner/turn_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velim::runner {
namespace {

TEST(TurnBudget, LimitCapAndBudgetInNanoseconds) {
  const TurnBudget b = turn_budget(100, 3'000'000);
  EXPECT_EQ(b.limit, 100'000'000u);
  EXPECT_EQ(b.cap, 5'000'000u);
  EXPECT_EQ(b.budget, 103'000'000u);
  EXPECT_EQ(turn_budget(0, 0).cap, 0u);
}

TEST(TurnBudget, TheCapNeverWrapsAndGrowsWithTheLimit) {
  constexpr std::uint64_t kMaxMs = UINT64_MAX / 1'000'000ULL;  // the largest limit nanoseconds hold
  struct Case {
    std::uint64_t limit_ms;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {3'000'000'000'000ULL, 3'000'000'000'000ULL * 50'000},
      {3'700'000'000'000ULL, 3'700'000'000'000ULL * 50'000},  // where 5% of the limit once wrapped
      {10'000'000'000'000ULL, 10'000'000'000'000ULL * 50'000},
      {kMaxMs, kMaxMs * 1'000'000ULL / 20},
      {kMaxMs + 1, UINT64_MAX / 20},  // saturated
      {UINT64_MAX, UINT64_MAX / 20},
  };
  std::uint64_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_ms);
    EXPECT_EQ(carry_over_cap(c.limit_ms), c.cap);
    EXPECT_GE(carry_over_cap(c.limit_ms), previous);
    previous = carry_over_cap(c.limit_ms);
  }
  EXPECT_EQ(turn_budget(UINT64_MAX, 1).budget, UINT64_MAX);
}

}  // namespace
}  // namespace velim::runner
