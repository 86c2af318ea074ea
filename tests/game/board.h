// Test boards written as a few lines of text, and the recorded events as
// short strings, so a test shows its board and its expected event stream.
//
// Legend (one character per tile, rows top to bottom = y ascending):
//   .  floor          #  wall          o  ore
//   A  B   a 2x2 block of a team's core (its top-left tile is the anchor)
//   ^ > v <  conveyor of team A facing north/east/south/west
//   N E S W  splitter of team A facing north/east/south/west
//   H  harvester of team A (on ore)
//   X  barrier of team A
//   a  b     builder bot of team A / team B (on floor)
// Cores get ids 1, 2, ... in reading order; the other pieces follow in
// reading order. Pieces are placed directly (no charge, no event) but with
// their scale weights, so the state is as if they had been built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../support/internal_error_of.h"
#include "game/game_state.h"

namespace velim::game::fixture {

using Strings = std::vector<std::string>;

struct Board {
  GameState game;
  std::vector<uint32_t> placed;  // ids of the pieces, in reading order (cores excluded)

  uint32_t at(Pos p) const;      // the building on p, else the bot on p; fails the test if none
  uint32_t bot_at(Pos p) const;  // the builder bot on p
};

// Builds the board and opens the first turn of the recorder.
Board board(const std::vector<std::string>& rows, uint64_t seed = 1);

// Places one entity as if built: record, tile reference, id list, scale.
uint32_t place(GameState& game, EntityKind kind, Team team, Pos p, Direction d = Direction::CENTRE);

// The events of the recorder's current turn as text, e.g.
// "ActionCooldownSet 3 1", "BuildingBuilt 3 (1,2)", "EntitySnapshot 4 CONVEYOR A (1,2)",
// "HpChanged 4 -7", "EntityRemoved 4", "UnitMoved 3 (2,2)", "MoveCooldownSet 3 1",
// "ResourceTransfers (0,0)>(1,0)#5 (1,0)>(2,0)#4", "RoundStats A:510/10 B:500/0",
// "UnitFired 3 (1,1)", "UnitHealed 3 (1,1)", "TurretFired (0,0)>(3,0)", "AmmoConverted A 5".
Strings events(const GameState& game);
std::string event_text(const game::Event& event);
// Starts a new turn so that the next events() call shows only what follows.
void clear_events(GameState& game);

const char* kind_name(EntityKind k);

}  // namespace velim::game::fixture
