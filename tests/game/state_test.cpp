/*
 * Checks the rules a game's state starts with and must keep: build costs, the setup of a new game,
 * lookups by id or team, and the consistency check. Boards are drawn as text and turned into a
 * GameState, with ids given to cores first and then to the other pieces in reading order, which is
 * why the tests can use literal ids. The later tests damage that state by hand to see which
 * functions tolerate it and which report it.
 */
#include <gtest/gtest.h>

#include "board.h"
#include "game/game_state.h"
#include "game/stats.h"

namespace velim::game {
namespace {

using namespace fixture;

TEST(Stats, ScaledCostTruncatesTheProductAndPercentFollowsTheScale) {
  struct Case {
    EntityKind kind;
    int32_t scale;
    int32_t cost;
  };
  // Scale is in thousandths, and the fraction is cut off only after multiplying. A barrier with
  // base cost 3 gives 3 * 1333 = 3999, so 3, while 3 * 1334 = 4002 gives 4. Rounding to nearest
  // would already fail for the conveyor at 1200, where 3.6 must become 3.
  const Case cases[] = {
      {EntityKind::CONVEYOR, 1000, 3},   {EntityKind::CONVEYOR, 1200, 3},     {EntityKind::SPLITTER, 1200, 7},
      {EntityKind::GUNNER, 1200, 24},    {EntityKind::BUILDER_BOT, 1200, 36}, {EntityKind::BARRIER, 1333, 3},
      {EntityKind::BARRIER, 1334, 4},    {EntityKind::CONVEYOR, 1010, 3},     {EntityKind::SENTINEL, 1000, 30},
      {EntityKind::HARVESTER, 1050, 21}, {EntityKind::LAUNCHER, 1000, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixture::kind_name(c.kind) + std::string(" at ") + std::to_string(c.scale));
    EXPECT_EQ(scaled_cost(c.kind, c.scale), c.cost);
  }
  EXPECT_EQ(scale_percent(1000), 100.0);
  EXPECT_EQ(scale_percent(1200), 120.0);
  EXPECT_EQ(scale_percent(1010), 101.0);
}

TEST(NewGame, PlacesCoresAsTheFirstIdsWithInitialTeams) {
  auto b = board({
      "AA..BB",
      "AA..BB",
      "......",
  });
  GameState& g = b.game;
  EXPECT_EQ(g.game_map.width(), 6);
  EXPECT_EQ(g.game_map.height(), 3);
  EXPECT_EQ(g.unit_order, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(g.harvesters.empty());
  EXPECT_EQ(g.last_id, 2u);
  EXPECT_EQ(g.round, 0);
  EXPECT_FALSE(g.resigned);
  // A core covers 2x2 tiles that all hold its id, while its own position is just the top-left one.
  for (Pos p : {Pos{0, 0}, Pos{1, 0}, Pos{0, 1}, Pos{1, 1}}) EXPECT_EQ(g.game_map.tile(p).building, 1u);
  for (Pos p : {Pos{4, 0}, Pos{5, 0}, Pos{4, 1}, Pos{5, 1}}) EXPECT_EQ(g.game_map.tile(p).building, 2u);
  const Entity* core = entity(g, 2);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->kind, EntityKind::CORE);
  EXPECT_EQ(core->team, Team::B);
  EXPECT_EQ(core->position, (Pos{4, 0}));
  EXPECT_EQ(core->hp, 500);
  EXPECT_EQ(core->max_hp, 500);
  for (const TeamState& t : g.teams) {
    EXPECT_EQ(t.titanium, 500);
    EXPECT_EQ(t.titanium_collected, 0);
    EXPECT_EQ(t.ammo, 0);
    // Rounds count from 0, so -1 cannot be mistaken for a conversion made in the first round.
    EXPECT_EQ(t.last_convert_round, -1);
    EXPECT_EQ(t.scale, 1000);  // cores weigh nothing
  }
  // No event is recorded for the cores.
  EXPECT_TRUE(fixture::events(g).empty());
  // Each call uses up an id even if no entity is made with it. The check below accepts such gaps.
  EXPECT_EQ(next_id(g), 3u);
  EXPECT_EQ(next_id(g), 4u);
  EXPECT_EQ(state_problems(g), "");
}

TEST(NewGame, RefusesCoresOffTheBoardOrOverlapping) {
  using game_map::Environment;
  game_map::LoadedMap map;
  map.rows.assign(3, std::vector<Environment>(3, Environment::EMPTY));
  // On a board 3 wide, a core at x = 2 also needs x = 3, so its second tile is the one reported.
  map.cores = {{Pos{2, 0}, Team::A}};
  EXPECT_EQ(internal_error_of([&] { new_game(map, 1); }), "core footprint tile out of bounds: Pos { x: 3, y: 0 }");
  // The first core covers (0,0) to (1,1), so the second collides on its very first tile.
  map.cores = {{Pos{0, 0}, Team::A}, {Pos{1, 1}, Team::B}};
  EXPECT_EQ(internal_error_of([&] { new_game(map, 1); }), "core footprint tile already taken: Pos { x: 1, y: 1 }");
}

TEST(GameState, LookupsCountsAndTheFirstCore) {
  auto b = board({
      "BB..AA",
      "BB..AA",
      "a.b.AA",
      "....AA",
  });
  GameState& g = b.game;
  // Cores in reading order: B's is 1, A's are 2 and 3.
  EXPECT_EQ(entity(g, 1)->team, Team::B);
  EXPECT_EQ(first_core(g, Team::A), 2u);
  EXPECT_EQ(first_core(g, Team::B), 1u);
  EXPECT_EQ(unit_count(g, Team::A), 3);  // two cores and a bot
  EXPECT_EQ(unit_count(g, Team::B), 2);
  EXPECT_EQ(entity(g, 99), nullptr);
  EXPECT_EQ(cost_of(g, Team::A, EntityKind::BUILDER_BOT), 36);  // one bot alive: scale 1200

  // Ids 1 to 3 are cores, so 4 is A's bot. Inserting a copy under a live id must fail rather than
  // replace the entity.
  Entity dup = *entity(g, 4);
  EXPECT_EQ(internal_error_of([&] { insert_entity(g, dup); }), "entity id already exists 4");
  // An id of a vanished unit left in the list counts for nobody.
  g.unit_order.push_back(50);
  EXPECT_EQ(unit_count(g, Team::A), 3);
  // Counting skips the stale id, but the consistency check still reports it.
  EXPECT_NE(state_problems(g), "");
}

TEST(GameState, ConsistencyCheckNamesBrokenCrossReferences) {
  auto b = board({
      "AA.>",
      "AA.a",
      "BB..",
      "BB..",
  });
  GameState& g = b.game;
  ASSERT_EQ(state_problems(g), "");
  // Each fault is undone before the next, so a later message can't stem from an earlier fault. The
  // conveyor is 3 and the bot 4, after the two cores.
  g.game_map.tile(Pos{2, 0}).building = 3;  // the conveyor claims a second tile
  EXPECT_NE(state_problems(g).find("building 3 does not cover tile"), std::string::npos);
  g.game_map.tile(Pos{2, 0}).building.reset();
  team_state(g, Team::A).scale += 1;
  EXPECT_NE(state_problems(g).find("scale"), std::string::npos);
  team_state(g, Team::A).scale -= 1;
  entity(g, 4)->position = Pos{2, 1};  // the bot walked without its tiles knowing
  EXPECT_NE(state_problems(g).find("not standing there"), std::string::npos);
}

}  // namespace
}  // namespace velim::game
