/*
 * Moves builder bots across small drawn boards and compares positions, cooldowns, tile occupancy
 * and recorded events with exact values. Ids follow the drawing: the two cores take 1 and 2, the
 * other pieces 3 onwards, which is why the tests can name a bot by number. A refused move surfaces
 * as an internal error whose text internal_error_of returns, with "no error" standing for success.
 * After the moves, state_problems cross-checks the whole state and must come back empty.
 */
#include "game/movement.h"

#include <gtest/gtest.h>

#include "board.h"
#include "game/build.h"

namespace velim::game {
namespace {

using namespace fixture;

TEST(Move, StepsUpdatesBothTilesAndRecords) {
  auto b = board({
      "AA...",
      "AAa..",
      "BB...",
      "BB...",
  });
  GameState& g = b.game;
  entity(g, 3)->action_cooldown = 2;
  move_builder_bot(g, 3, Pos{3, 1});
  EXPECT_EQ(entity(g, 3)->position, (Pos{3, 1}));
  EXPECT_EQ(entity(g, 3)->move_cooldown, 1);
  EXPECT_EQ(entity(g, 3)->action_cooldown, 2);  // moving leaves the action cooldown alone
  EXPECT_FALSE(g.game_map.tile(Pos{2, 1}).builder_bot);
  EXPECT_EQ(g.game_map.tile(Pos{3, 1}).builder_bot, 3u);
  EXPECT_EQ(events(g), (Strings{"UnitMoved 3 (3,1)", "MoveCooldownSet 3 1"}));
  EXPECT_EQ(state_problems(g), "");
}

TEST(Move, OntoAndOffAnEnemyConveyor) {
  auto b = board({
      "AA...",
      "AA.>.",
      "BBb..",
      "BB...",
  });
  GameState& g = b.game;
  const uint32_t conveyor = b.at(Pos{3, 1});
  const uint32_t bot = b.bot_at(Pos{2, 2});
  ASSERT_EQ(entity(g, bot)->team, Team::B);
  move_builder_bot(g, bot, Pos{2, 1});
  // No round end runs in this test, so the cooldown left by the first move is cleared by hand;
  // otherwise the next move would fail.
  entity(g, bot)->move_cooldown = 0;
  move_builder_bot(g, bot, Pos{3, 1});
  EXPECT_EQ(g.game_map.tile(Pos{3, 1}).building, conveyor);
  EXPECT_EQ(g.game_map.tile(Pos{3, 1}).builder_bot, bot);
  entity(g, bot)->move_cooldown = 0;
  move_builder_bot(g, bot, Pos{3, 0});
  EXPECT_EQ(g.game_map.tile(Pos{3, 1}).building, conveyor);
  EXPECT_FALSE(g.game_map.tile(Pos{3, 1}).builder_bot);
  EXPECT_EQ(entity(g, conveyor)->hp, 20);
  EXPECT_EQ(state_problems(g), "");
}

TEST(Move, RefusalsChangeNothing) {
  struct Case {
    uint32_t id;
    Pos target;
    const char* error;
  };
  // Bot 3 at (2,1); a wall, a barrier and another bot around it.
  const std::vector<std::string> rows = {
      "AA#..",
      "AAaXa",
      "BB...",
      "BB...",
  };
  // Bot 5's step is the one accepted case, which shows that the loop can tell a refusal from a
  // legal move.
  const Case cases[] = {
      {3, {2, 0}, "target tile is not passable"},  // wall
      {3, {3, 1}, "target tile is not passable"},  // barrier
      {3, {1, 1}, "target tile is not passable"},  // core
      {5, {4, 0}, "no error"},
      {3, {2, 1}, "builder bot 3 moved to its current position"},
      {3, {2, -1}, "target position out of bounds: Pos { x: 2, y: -1 }"},
      {9, {2, 2}, "unknown builder bot id 9"},
      {1, {2, 2}, "id 1 is not a builder bot"},
      {4, {3, 2}, "id 4 is not a builder bot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.error);
    // Each case gets a fresh board, so an accepted move cannot disturb the next case.
    auto b = board(rows);
    GameState& g = b.game;
    const std::string error = internal_error_of([&] { move_builder_bot(g, c.id, c.target); });
    EXPECT_EQ(error, c.error);
    if (error != "no error") {
      EXPECT_EQ(entity(g, 3)->position, (Pos{2, 1}));
      EXPECT_EQ(g.game_map.tile(Pos{2, 1}).builder_bot, 3u);
      EXPECT_TRUE(events(g).empty());
    }
    EXPECT_EQ(state_problems(g), "");
  }

  // Onto a tile where a bot stands, and a second move in the same round.
  auto b = board({
      "AA...",
      "AAaa.",
      "BB...",
      "BB...",
  });
  GameState& g = b.game;
  EXPECT_EQ(internal_error_of([&] { move_builder_bot(g, 3, Pos{3, 1}); }), "target tile is not passable");
  // This move succeeds and leaves the cooldown running, so the next attempt fails although (2,3)
  // is free floor. Clearing the events in between makes the final emptiness check cover the
  // refused move alone.
  move_builder_bot(g, 3, Pos{2, 2});
  fixture::clear_events(g);
  EXPECT_EQ(internal_error_of([&] {
              move_builder_bot(g, 3, Pos{2, 3});
            }),
            "builder bot 3 moved with its move cooldown running");
  EXPECT_EQ(entity(g, 3)->position, (Pos{2, 2}));
  EXPECT_TRUE(events(g).empty());
}

}  // namespace
}  // namespace velim::game
