#include "game/distribute.h"

#include <gtest/gtest.h>

#include <set>

#include "board.h"
#include "game/build.h"
#include "game/round.h"

namespace velim::game {
namespace {

using namespace fixture;

// How many unit_real draws took `before` to `after`.
int draws_between(game::RandomSource before, const game::RandomSource& after) {
  for (int n = 0; n < 100000; ++n) {
    if (before.block_counter() == after.block_counter() && before.index() == after.index()) return n;
    before.unit_real();
  }
  return -1;
}

// Runs one distribution and reports how many random fractions it drew.
int distribute_counting(GameState& g) {
  const game::RandomSource before = g.random;
  distribute(g);
  return draws_between(before, g.random);
}

void fill(GameState& g, uint32_t id) { entity(g, id)->held = next_id(g); }

TEST(Distribute, HarvesterBesideACoreEmitsEveryFourthRound) {
  auto b = board({
      "AAH.",
      "AA..",
      "BB..",
      "BB..",
  });
  GameState& g = b.game;
  std::vector<int> emitting_rounds;
  for (int r = 0; r < 13; ++r) {
    fixture::clear_events(g);
    const int32_t collected = g.teams[0].titanium_collected;
    end_round(g);
    if (g.teams[0].titanium_collected != collected) {
      emitting_rounds.push_back(r);
      EXPECT_EQ(g.teams[0].titanium_collected, collected + 10);
      EXPECT_EQ(events(g).front().rfind("ResourceTransfers (2,0)>(1,0)#", 0), 0u) << events(g).front();
    } else {
      EXPECT_EQ(events(g).size(), 1u);  // only RoundStats
    }
  }
  EXPECT_EQ(emitting_rounds, (std::vector<int>{0, 4, 8, 12}));
  // Four units, and passive income after rounds 3, 7 and 11.
  EXPECT_EQ(g.teams[0].titanium, 500 + 40 + 30);
  EXPECT_EQ(g.teams[1].titanium_collected, 0);
  // Each resource unit took an id from the entity counter.
  EXPECT_EQ(g.last_id, 3u + 4u);
  EXPECT_EQ(state_problems(g), "");
}

TEST(Distribute, AFullLineAdvancesOneTilePerRound) {
  auto b = board({
      ">>>AA",
      "...AA",
      "BB...",
      "BB...",
  });
  GameState& g = b.game;
  // Cores 1 (A at (3,0)) and 2; conveyors 3, 4, 5 carry units 6, 7, 8.
  for (uint32_t id : {3u, 4u, 5u}) fill(g, id);
  EXPECT_EQ(distribute_counting(g), 3);
  EXPECT_EQ(events(g), (Strings{"ResourceTransfers (2,0)>(3,0)#8 (1,0)>(2,0)#7 (0,0)>(1,0)#6"}));
  EXPECT_FALSE(entity(g, 3)->held);
  EXPECT_EQ(entity(g, 4)->held, 6u);
  EXPECT_EQ(entity(g, 5)->held, 7u);
  EXPECT_EQ(g.teams[0].titanium, 510);
  fixture::clear_events(g);
  distribute(g);
  EXPECT_EQ(events(g), (Strings{"ResourceTransfers (2,0)>(3,0)#7 (1,0)>(2,0)#6"}));
  fixture::clear_events(g);
  distribute(g);
  EXPECT_EQ(events(g), (Strings{"ResourceTransfers (2,0)>(3,0)#6"}));
  fixture::clear_events(g);
  // Nothing left to move: no event, no draw.
  EXPECT_EQ(distribute_counting(g), 0);
  EXPECT_TRUE(events(g).empty());
  EXPECT_EQ(g.teams[0].titanium_collected, 30);
}

TEST(Distribute, BlockedConveyorsKeepTheirUnitsAndTheLineStaysFull) {
  // Fronts: floor, wall, barrier, a full conveyor pointing at a wall, the
  // side of a splitter. Nothing can move and nothing is drawn.
  auto b = board({
      ">..>#.>X.",
      ">>#......",
      ">N.......",
      "AA.BB....",
      "AA.BB....",
  });
  GameState& g = b.game;
  for (uint32_t id : b.placed) {
    if (entity(g, id)->kind == EntityKind::CONVEYOR) fill(g, id);
  }
  const uint32_t last = g.last_id;
  EXPECT_EQ(distribute_counting(g), 0);
  EXPECT_TRUE(events(g).empty());
  for (uint32_t id : b.placed) {
    if (entity(g, id)->kind == EntityKind::CONVEYOR) {
      EXPECT_TRUE(entity(g, id)->held) << id;
    }
  }
  EXPECT_FALSE(entity(g, b.at(Pos{1, 2}))->held);  // the splitter fed from its side
  EXPECT_EQ(g.last_id, last);
}

TEST(Distribute, AConveyorFacingItsHarvesterTakesNothingFromIt) {
  auto b = board({
      ">H..",
      "....",
      "AABB",
      "AABB",
  });
  GameState& g = b.game;
  EXPECT_EQ(distribute_counting(g), 0);
  EXPECT_TRUE(events(g).empty());
  EXPECT_EQ(entity(g, b.at(Pos{1, 0}))->timer, 0);
}

TEST(Distribute, BoxedInHarvesterWaitsReadyAndSendsOnceANeighbourFrees) {
  auto b = board({
      "AA..#..",
      "AA..^..",
      "..#<H>.",
      "....v..",
      "BB..#..",
      "BB.....",
  });
  GameState& g = b.game;
  const uint32_t harvester = b.at(Pos{4, 2});
  for (Pos p : {Pos{4, 1}, Pos{3, 2}, Pos{5, 2}, Pos{4, 3}}) fill(g, b.at(p));
  for (int r = 0; r < 3; ++r) {
    const game::RandomSource before = g.random;
    end_round(g);
    EXPECT_EQ(draws_between(before, g.random), 0);
    EXPECT_EQ(entity(g, harvester)->timer, 0);
  }
  // A conveyor appears in front of the east one: it passes its unit on and,
  // in the same round, takes the harvester's.
  const uint32_t east = b.at(Pos{5, 2});
  const uint32_t held = *entity(g, east)->held;
  place(g, EntityKind::CONVEYOR, Team::A, Pos{6, 2}, Direction::EAST);
  fixture::clear_events(g);
  const uint32_t unit = g.last_id + 1;
  distribute(g);
  EXPECT_EQ(events(g), (Strings{"ResourceTransfers (5,2)>(6,2)#" + std::to_string(held) + " (4,2)>(5,2)#" +
                                std::to_string(unit)}));
  EXPECT_EQ(entity(g, harvester)->timer, 4);
  EXPECT_EQ(entity(g, east)->held, unit);
}

// A harvester at (1,3) with two draining exits: west via (0,3) and (0,2)
// into the core, north via (1,2) into the core.
std::vector<std::string> fork() {
  return {
      "AA..", "AA..", "^^..", "^H..", "....", "BB..", "BB..",
  };
}

TEST(Distribute, TwoAcceptingNeighboursAreServedLeastRecentlyUsedFirst) {
  auto b = board(fork());
  GameState& g = b.game;
  const uint32_t harvester = b.at(Pos{1, 3});
  // First emission in round 1, so that the used edge is older than "never".
  entity(g, harvester)->timer = 1;
  std::vector<Pos> receivers;
  for (int r = 0; r < 18; ++r) {
    end_round(g);
    const auto& turn = g.recorder.turns().back();
    for (const game::Event& e : turn) {
      if (const auto* t = std::get_if<game::ResourceTransfers>(&e)) {
        for (const game::Transfer& x : t->transfers) {
          if (x.from == Pos{1, 3}) receivers.push_back(x.to);
        }
      }
    }
    fixture::clear_events(g);
  }
  // Emissions in rounds 1, 5, 9, 13, 17: the exits alternate.
  ASSERT_EQ(receivers.size(), 5u);
  for (size_t i = 1; i < receivers.size(); ++i) EXPECT_NE(receivers[i], receivers[i - 1]) << i;
  EXPECT_EQ((std::set<Pos>(receivers.begin(), receivers.end())), (std::set<Pos>{{0, 3}, {1, 2}}));
  EXPECT_EQ(g.teams[0].titanium_collected, 40);  // the last unit is still on its way
  EXPECT_EQ(state_problems(g), "");
}

TEST(Distribute, UnusedEdgesTieAndTheSeedDecides) {
  // Never-used edges and edges last used in round 0 both have priority 0.
  std::set<int32_t> first_choice;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    auto b = board(fork(), seed);
    GameState& g = b.game;
    // Both candidates are drawn for, though only one is served.
    EXPECT_EQ(distribute_counting(g), 2);
    const auto& t = std::get<game::ResourceTransfers>(g.recorder.turns().back()[0]);
    ASSERT_EQ(t.transfers.size(), 1u);
    first_choice.insert(t.transfers[0].to.x);
    // The same seed chooses the same way.
    auto again = board(fork(), seed);
    distribute(again.game);
    EXPECT_EQ(std::get<game::ResourceTransfers>(again.game.recorder.turns().back()[0]).transfers, t.transfers);
  }
  EXPECT_EQ(first_choice, (std::set<int32_t>{0, 1}));
}

TEST(Distribute, AnEdgeUsedInRoundZeroRanksWithTheUnusedOne) {
  // Emissions in rounds 0 and 4: in round 4 the edge used in round 0 has
  // priority -0 = 0, like the unused one, so the seed still decides.
  std::set<bool> repeated;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    auto b = board(fork(), seed);
    GameState& g = b.game;
    std::vector<Pos> receivers;
    for (int r = 0; r < 5; ++r) {
      fixture::clear_events(g);
      end_round(g);
      for (const game::Event& e : g.recorder.turns().back()) {
        if (const auto* t = std::get_if<game::ResourceTransfers>(&e)) {
          for (const game::Transfer& x : t->transfers) {
            if (x.from == Pos{1, 3}) receivers.push_back(x.to);
          }
        }
      }
    }
    ASSERT_EQ(receivers.size(), 2u);
    repeated.insert(receivers[0] == receivers[1]);
  }
  EXPECT_EQ(repeated, (std::set<bool>{false, true}));
}

TEST(Distribute, SplitterServesItsThreeExitsInTurn) {
  // Two A cores side by side; the splitter at (2,3) faces north and is fed
  // from behind by (2,4). Its exits: north (2,2), west (1,3), east (3,3),
  // each draining into a core.
  auto b = board({
      "AAAA.",
      "AAAA.",
      ".^^^.",
      ".^N^.",
      "..^..",
      "BB...",
      "BB...",
  });
  GameState& g = b.game;
  const uint32_t feed = b.at(Pos{2, 4});
  std::vector<Pos> exits;
  for (int r = 0; r < 10; ++r) {
    if (!entity(g, feed)->held) fill(g, feed);
    fixture::clear_events(g);
    end_round(g);
    const auto& t = std::get<game::ResourceTransfers>(g.recorder.turns().back()[0]);
    for (const game::Transfer& x : t.transfers) {
      if (x.from == Pos{2, 3}) exits.push_back(x.to);
    }
  }
  // The splitter sends from round 1 on, once per round.
  ASSERT_EQ(exits.size(), 9u);
  for (size_t i = 0; i + 2 < exits.size(); ++i) {
    EXPECT_EQ((std::set<Pos>{exits[i], exits[i + 1], exits[i + 2]}).size(), 3u) << i;
  }
  for (size_t i = 0; i + 3 < exits.size(); ++i) EXPECT_EQ(exits[i], exits[i + 3]) << i;
  EXPECT_EQ(state_problems(g), "");
}

TEST(Distribute, DedicatedLinksGoFirstWhateverTheirHistory) {
  // A harvester at (1,1) with two exits (priority from history), and a full
  // conveyor at (4,1) whose only output is a core tile nothing else feeds.
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    auto b = board(
        {
            ".^.....",
            "^H..>AA",
            ".....AA",
            "BB.....",
            "BB.....",
        },
        seed);
    GameState& g = b.game;
    fill(g, b.at(Pos{4, 1}));
    // An old edge would rank last by age; a dedicated link ignores its age.
    g.round = 100;
    g.edges.set(Pos{4, 1}, Pos{5, 1}, 5);
    EXPECT_EQ(distribute_counting(g), 3);
    const auto& t = std::get<game::ResourceTransfers>(g.recorder.turns().back()[0]);
    ASSERT_EQ(t.transfers.size(), 2u);
    EXPECT_EQ(t.transfers[0].from, (Pos{4, 1}));
    EXPECT_EQ(t.transfers[1].from, (Pos{1, 1}));
    EXPECT_EQ(g.edges.last_used(Pos{4, 1}, Pos{5, 1}), 100);
    EXPECT_EQ(g.edges.last_used(Pos{1, 1}, t.transfers[1].to), 100);
  }
}

TEST(Distribute, CoresCreditTheirOwnTeamForEveryUnitReceived) {
  // Two harvesters of team A feed team B's core; one feeds A's.
  auto b = board({
      "AAH.",
      "AA..",
      "BBH.",
      "BBH.",
  });
  GameState& g = b.game;
  distribute(g);
  EXPECT_EQ(g.teams[0].titanium_collected, 10);
  EXPECT_EQ(g.teams[1].titanium_collected, 20);
  EXPECT_EQ(g.teams[1].titanium, 520);
  EXPECT_EQ(entity(g, 2)->received, 0u);
  EXPECT_EQ(state_problems(g), "");
}

TEST(Distribute, SurveyFailsOnATileNamingAMissingBuilding) {
  auto b = board({"AA.", "AA.", "BB.", "BB."});
  GameState& g = b.game;
  g.game_map.tile(Pos{2, 0}).building = 40;
  EXPECT_EQ(internal_error_of([&] { distribute(g); }), "tile building id missing entity 40");
}

TEST(Distribute, FeederAndReceiverRoles) {
  Entity conveyor;
  conveyor.kind = EntityKind::CONVEYOR;
  conveyor.position = Pos{5, 5};
  conveyor.direction = Direction::EAST;
  Entity splitter = conveyor;
  splitter.kind = EntityKind::SPLITTER;
  Entity harvester = conveyor;
  harvester.kind = EntityKind::HARVESTER;
  Entity barrier = conveyor;
  barrier.kind = EntityKind::BARRIER;

  using P = std::vector<Pos>;
  EXPECT_EQ(feeder_outputs(harvester), (P{{5, 4}, {6, 5}, {5, 6}, {4, 5}}));
  EXPECT_EQ(feeder_outputs(conveyor), (P{{6, 5}}));
  EXPECT_EQ(feeder_outputs(splitter), (P{{5, 4}, {6, 5}, {5, 6}}));  // all but behind (west)
  EXPECT_TRUE(feeder_outputs(barrier).empty());

  EXPECT_TRUE(accepts(conveyor, Pos{4, 5}));
  EXPECT_TRUE(accepts(conveyor, Pos{5, 4}));
  EXPECT_FALSE(accepts(conveyor, Pos{6, 5}));  // its own front
  EXPECT_TRUE(accepts(splitter, Pos{4, 5}));
  EXPECT_FALSE(accepts(splitter, Pos{5, 4}));
  EXPECT_FALSE(accepts(harvester, Pos{4, 5}));
  EXPECT_FALSE(accepts(barrier, Pos{4, 5}));

  EXPECT_FALSE(is_ready_feeder(conveyor));
  receive_resource(conveyor, 9);
  EXPECT_TRUE(is_ready_feeder(conveyor));
  EXPECT_FALSE(accepts(conveyor, Pos{4, 5}));  // full
  consume_feed(conveyor);
  EXPECT_FALSE(conveyor.held);
  EXPECT_TRUE(is_ready_feeder(harvester));
  consume_feed(harvester);
  EXPECT_EQ(harvester.timer, 4);
  EXPECT_FALSE(is_ready_feeder(harvester));

  EXPECT_EQ(internal_error_of([&] { consume_feed(barrier); }), "consume_feed called on non-feeder entity");
  EXPECT_EQ(internal_error_of([&] { receive_resource(harvester, 3); }),
            "receive_resource called on non-receiver entity");
}

}  // namespace
}  // namespace velim::game
