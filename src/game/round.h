// Between rounds, and the end of the match.
#pragma once

#include <optional>
#include <string_view>

#include "game/game_state.h"

namespace velim::game {

// Once after the last unit turn of every round: resource flow, cooldowns,
// passive income (round & 3 == 3), team-store commit, RoundStats, round + 1.
void end_round(GameState& game);
// Every unit's action and move cooldowns and every harvester's timer drop by
// 1 where above 0. "unit_order contains unknown id {}", "unit_order contains
// non-unit id {}", "harvesters contains unknown id {}", "harvesters contains
// non-harvester id {}".
void tick_cooldowns(GameState& game);

struct Outcome {
  std::optional<Team> winner;  // none is a draw
  // "resigned", "core_destroyed", "timeout", "titanium_collected",
  // "harvesters", "titanium_stored" or "coinflip".
  std::string_view condition;
};

// The result once the turn loop has stopped. Only the coin flip draws from
// the random source (one word). "resigned" names the win only when the losing
// team resigned. The stored resignation message is kept for an ending by
// resignation and for a match in which both teams resigned; any other ending
// drops it, so the result and the replay carry none.
Outcome winner(GameState& game);

// Notes that a bot of `team` resigned, replacing any stored message. The
// caller removes the core.
void record_resignation(GameState& game, Team team, std::optional<std::string> message);

}  // namespace velim::game
