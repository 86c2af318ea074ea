// A builder bot's step. The Controller turns move(direction) into the target
// tile and checks the direction, the cooldowns and passability first.
#pragma once

#include <cstdint>

#include "game/game_state.h"

namespace velim::game {

// Moves builder bot `id` to `target` (not checked for adjacency), sets its
// move cooldown to 1 and records UnitMoved then MoveCooldownSet. Every
// consistency check runs before anything changes, so a failed move (an
// InternalError) leaves the state as it was.
void move_builder_bot(GameState& game, uint32_t id, Pos target);

}  // namespace velim::game
