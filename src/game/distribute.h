// Resource flow: at the end of every round, harvesters, conveyors and
// splitters hand resource units on by one priority-driven matching between
// ready feeders and willing receivers; cores credit what they receive.
#pragma once

#include <cstdint>
#include <vector>

#include "game/game_state.h"

namespace velim::game {

// The whole step, called first by end_round: survey, seed, match and
// cascade, core credit, edge table, and one ResourceTransfers event if
// anything moved. Draws one unit_real per candidate push, in push order.
// Linear in tiles plus pushes; reuses game.scratch.
void distribute(GameState& game);

// A feeder may send: a harvester with timer 0, a conveyor or splitter
// holding a unit.
bool is_ready_feeder(const Entity& e);
// The sender side of a transfer: a conveyor or splitter drops its unit, a
// harvester's timer becomes 4. "consume_feed called on non-feeder entity".
void consume_feed(Entity& feeder);
// The taker side: a conveyor or splitter holds the unit, a core counts it.
// "receive_resource called on non-receiver entity".
void receive_resource(Entity& receiver, uint32_t unit_id);
// A harvester's four neighbours (N, E, S, W); a conveyor's front tile; a
// splitter's three neighbours other than the one behind it (N, E, S, W
// order); nothing for other kinds. Positions may lie off the board.
std::vector<Pos> feeder_outputs(const Entity& e);
// An empty conveyor takes from any tile but its front; an empty splitter only
// from directly behind; a core always; nothing else ever.
bool accepts(const Entity& receiver, Pos source);

}  // namespace velim::game
