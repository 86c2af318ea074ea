// A turn's time, in nanoseconds: the limit L, the most a unit's bank carries
// over from turn to turn (C, 5% of L), and what this turn may use (its bank
// plus L). Python-free arithmetic, kept apart so it is tested on its own.
// Limits too large for nanoseconds saturate (the watchdog caps the deadline
// it keeps anyway); no product of a limit is formed before that test.
#pragma once

#include <cstdint>

namespace velim::runner {

struct TurnBudget {
  std::uint64_t limit = 0;   // L; 0 means no limit
  std::uint64_t cap = 0;     // C, the most a bank carries over
  std::uint64_t budget = 0;  // bank + L
};

constexpr TurnBudget turn_budget(std::uint64_t limit_ms, std::uint64_t bank) {
  constexpr std::uint64_t kMaxMs = UINT64_MAX / 1'000'000ULL;
  TurnBudget b;
  b.limit = limit_ms > kMaxMs ? UINT64_MAX : limit_ms * 1'000'000ULL;
  b.cap = b.limit / 20;
  b.budget = bank > UINT64_MAX - b.limit ? UINT64_MAX : bank + b.limit;
  return b;
}

constexpr std::uint64_t carry_over_cap(std::uint64_t limit_ms) { return turn_budget(limit_ms, 0).cap; }

}  // namespace velim::runner
