#include "game/round.h"

#include <gtest/gtest.h>

#include <set>

#include "board.h"
#include "game/build.h"

namespace velim::game {
namespace {

using namespace fixture;

// Ore lies at (3,1) and (3,2) but no harvester stands on it, so nothing flows on this board until
// a test places one.
std::vector<std::string> two_cores() {
  return {
      "AA..",
      "AA.o",
      "BB.o",
      "BB..",
  };
}

TEST(EndRound, FlowsThenTicksThenPaysThenPublishesThenRecords) {
  auto b = board({
      "AAH.",
      "AA..",
      "BB..",
      "BB.a",
  });
  GameState& g = b.game;
  const uint32_t bot = b.bot_at(Pos{3, 3});
  entity(g, bot)->action_cooldown = 2;
  entity(g, bot)->move_cooldown = 1;
  g.teams[1].store_pending[15] = 0xFFFFFFFFu;
  g.round = 3;  // a paying round
  end_round(g);
  EXPECT_EQ(g.round, 4);
  // The harvester emitted (timer 4) and was then ticked once.
  EXPECT_EQ(entity(g, b.at(Pos{2, 0}))->timer, 3);
  EXPECT_EQ(entity(g, bot)->action_cooldown, 1);
  EXPECT_EQ(entity(g, bot)->move_cooldown, 0);
  EXPECT_EQ(g.teams[1].store_committed[15], 0xFFFFFFFFu);
  EXPECT_EQ(g.teams[1].store_pending[15], 0xFFFFFFFFu);
  // The stats show income and delivery; income is not counted as collected.
  EXPECT_EQ(events(g), (Strings{"ResourceTransfers (2,0)>(1,0)#5", "RoundStats A:520/10 B:510/0"}));
  const auto& stats = *std::get<game::RoundStats>(g.recorder.turns().back().back()).teams;
  EXPECT_EQ(stats[1].committed_store[15], 0xFFFFFFFFu);
  EXPECT_EQ(stats[0].scale, 1250);  // harvester and bot
  EXPECT_EQ(stats[1].scale, 1000);
  EXPECT_EQ(stats[0].last_convert_round, -1);
}

TEST(EndRound, PassiveIncomeOnlyAfterRoundsThreeModuloFour) {
  auto b = board(two_cores());
  GameState& g = b.game;
  std::vector<int32_t> paid_after;
  for (int r = 0; r < 12; ++r) {
    const int32_t before = g.teams[0].titanium;
    fixture::clear_events(g);
    end_round(g);
    if (g.teams[0].titanium != before) paid_after.push_back(r);
    EXPECT_EQ(g.teams[0].titanium, g.teams[1].titanium);
    EXPECT_EQ(events(g).size(), 1u);  // a quiet round still has its RoundStats
  }
  EXPECT_EQ(paid_after, (std::vector<int32_t>{3, 7, 11}));
  EXPECT_EQ(g.teams[0].titanium, 530);
  EXPECT_EQ(g.teams[0].titanium_collected, 0);
}

TEST(Cooldowns, DropByOneToZeroAndCheckTheLists) {
  auto b = board(two_cores());
  GameState& g = b.game;
  const uint32_t h = place(g, EntityKind::HARVESTER, Team::A, Pos{3, 1});
  const uint32_t s = place(g, EntityKind::SENTINEL, Team::B, Pos{2, 2}, Direction::NORTH);
  entity(g, s)->action_cooldown = 2;  // a sentinel's shot skips one round
  entity(g, h)->timer = 1;
  // Cores are in unit_order too, so core 1 ticks like the sentinel.
  entity(g, 1)->action_cooldown = 1;
  tick_cooldowns(g);
  EXPECT_EQ(entity(g, s)->action_cooldown, 1);
  EXPECT_EQ(entity(g, h)->timer, 0);
  EXPECT_EQ(entity(g, 1)->action_cooldown, 0);
  // The sentinel goes from 1 to 0 here, while the harvester and the core already stand at 0 and
  // must not drop to -1.
  tick_cooldowns(g);
  EXPECT_EQ(entity(g, s)->action_cooldown, 0);
  EXPECT_EQ(entity(g, h)->timer, 0);
  EXPECT_EQ(entity(g, 1)->action_cooldown, 0);
  EXPECT_EQ(state_problems(g), "");

  // From here the lists are corrupted on purpose. A core in harvesters and an id without an entity
  // give different messages, and the bad entry is popped before unit_order is spoiled, so the
  // later errors can come from unit_order alone.
  g.harvesters.push_back(1);
  EXPECT_EQ(internal_error_of([&] { tick_cooldowns(g); }), "harvesters contains non-harvester id 1");
  g.harvesters.back() = 77;
  EXPECT_EQ(internal_error_of([&] { tick_cooldowns(g); }), "harvesters contains unknown id 77");
  g.harvesters.pop_back();
  g.unit_order.push_back(h);
  EXPECT_EQ(internal_error_of([&] { tick_cooldowns(g); }), "unit_order contains non-unit id 3");
  g.unit_order.back() = 78;
  EXPECT_EQ(internal_error_of([&] { tick_cooldowns(g); }), "unit_order contains unknown id 78");
}

TEST(Winner, CoreLossResignationAndTimeout) {
  {
    auto b = board(two_cores());
    EXPECT_EQ(winner(b.game).condition, "timeout");
    EXPECT_FALSE(winner(b.game).winner);
    b.game.round = 999;
    EXPECT_EQ(winner(b.game).condition, "timeout");
  }
  {
    auto b = board(two_cores());
    remove_entity(b.game, 1);
    const Outcome o = winner(b.game);
    EXPECT_EQ(o.winner, Team::B);
    EXPECT_EQ(o.condition, "core_destroyed");
  }
  {
    auto b = board(two_cores());
    record_resignation(b.game, Team::B, "gg");
    remove_entity(b.game, 2);
    const Outcome o = winner(b.game);
    EXPECT_EQ(o.winner, Team::A);
    EXPECT_EQ(o.condition, "resigned");
    EXPECT_EQ(b.game.resign_message, "gg");
  }
  {
    // Both teams resign their only cores in one round: the tie-breaks decide,
    // and the last message stored (none, when the last to resign gave none)
    // still says how the match ended.
    struct Case {
      const char* first_message;
      std::optional<std::string> last_message;
    };
    for (const Case& c : {Case{"you first", "me too"}, Case{"you first", std::nullopt}}) {
      auto b = board(two_cores());
      record_resignation(b.game, Team::A, c.first_message);
      remove_entity(b.game, 1);
      record_resignation(b.game, Team::B, c.last_message);
      remove_entity(b.game, 2);
      b.game.teams[1].titanium_collected = 10;
      const Outcome o = winner(b.game);
      EXPECT_EQ(o.winner, Team::B);
      EXPECT_EQ(o.condition, "titanium_collected");
      EXPECT_EQ(b.game.resign_message, c.last_message);
    }
  }
  {
    // In one round B resigns its only core, then A resigns one of its two:
    // B lost by resigning, though A was the last to resign.
    auto b = board({"AA..", "AA..", "BBAA", "BBAA"});
    record_resignation(b.game, Team::B, "gg");
    remove_entity(b.game, 2);
    record_resignation(b.game, Team::A, "one down");
    remove_entity(b.game, 1);
    const Outcome o = winner(b.game);
    EXPECT_EQ(o.winner, Team::A);
    EXPECT_EQ(o.condition, "resigned");
    EXPECT_EQ(b.game.resign_message, "one down");
  }
  {
    // A team with a second core lives on after losing one.
    auto b = board({"AA..", "AA..", "BBAA", "BBAA"});
    remove_entity(b.game, 1);
    EXPECT_EQ(winner(b.game).condition, "timeout");
    EXPECT_EQ(first_core(b.game, Team::A), 3u);
  }
  {
    // A team with two cores resigns one and plays on; when the other team
    // then loses its last core, the win is by destruction, not resignation.
    auto b = board({"AA..", "AA..", "BBAA", "BBAA"});
    record_resignation(b.game, Team::A, "one down");
    remove_entity(b.game, 1);
    remove_entity(b.game, 2);
    const Outcome o = winner(b.game);
    EXPECT_EQ(o.winner, Team::A);
    EXPECT_EQ(o.condition, "core_destroyed");
    EXPECT_FALSE(b.game.resign_message);
  }
}

TEST(Winner, TieBreaksInOrderDownToTheCoinFlip) {
  struct Case {
    bool cores_lost;  // both teams lost their cores (before round 1000)
    int32_t collected_a, collected_b;
    int harvesters_a, harvesters_b;
    int32_t stored_a, stored_b;
    std::optional<Team> winner;  // nothing: the coin decides
    const char* condition;
  };
  const Case cases[] = {
      {false, 30, 20, 0, 2, 0, 900, Team::A, "titanium_collected"},
      {false, 20, 30, 2, 0, 900, 0, Team::B, "titanium_collected"},
      {false, 20, 20, 1, 2, 900, 0, Team::B, "harvesters"},
      {false, 20, 20, 2, 1, 0, 900, Team::A, "harvesters"},
      {false, 20, 20, 1, 1, 501, 500, Team::A, "titanium_stored"},
      {false, 20, 20, 1, 1, 500, 501, Team::B, "titanium_stored"},
      {false, 20, 20, 1, 1, 500, 500, std::nullopt, "coinflip"},
      {true, 20, 10, 0, 0, 500, 500, Team::A, "titanium_collected"},
      {true, 0, 0, 0, 0, 500, 500, std::nullopt, "coinflip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    auto b = board({
        "AA.oo",
        "AA.oo",
        "BB.oo",
        "BB.oo",
    });
    GameState& g = b.game;
    g.round = 1000;
    if (c.cores_lost) {
      g.round = 20;
      remove_entity(g, 1);
      remove_entity(g, 2);
    }
    g.teams[0].titanium_collected = c.collected_a;
    g.teams[1].titanium_collected = c.collected_b;
    g.teams[0].titanium = c.stored_a;
    g.teams[1].titanium = c.stored_b;
    for (int i = 0; i < c.harvesters_a; ++i) place(g, EntityKind::HARVESTER, Team::A, Pos{3 + i, 0});
    for (int i = 0; i < c.harvesters_b; ++i) place(g, EntityKind::HARVESTER, Team::B, Pos{3 + i, 3});
    game::RandomSource expected = g.random;
    const Outcome o = winner(g);
    EXPECT_EQ(o.condition, c.condition);
    if (c.winner) {
      EXPECT_EQ(o.winner, c.winner);
      // Only the coin flip draws.
      EXPECT_EQ(g.random.index(), expected.index());
      EXPECT_EQ(g.random.block_counter(), expected.block_counter());
    } else {
      ASSERT_TRUE(o.winner);
      EXPECT_EQ(*o.winner, expected.coin_flip() ? Team::A : Team::B);
      EXPECT_EQ(g.random.next_word(), expected.next_word());  // exactly one word taken
    }
  }
}

TEST(Winner, CoinFlipFollowsTheSeedAndTheDrawsBeforeIt) {
  std::set<Team> winners;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    auto b = board(two_cores(), seed);
    b.game.round = 1000;
    const Team w = *winner(b.game).winner;
    winners.insert(w);
    auto again = board(two_cores(), seed);
    again.game.round = 1000;
    EXPECT_EQ(*winner(again.game).winner, w);
    // Earlier draws move the flip along the stream: it reads the next word.
    auto later = board(two_cores(), seed);
    later.game.round = 1000;
    game::RandomSource reference = game::seed_generator(seed);
    later.game.random.unit_real();
    reference.unit_real();
    EXPECT_EQ(*winner(later.game).winner, (reference.next_word() >> 31) ? Team::A : Team::B);
  }
  EXPECT_EQ(winners, (std::set<Team>{Team::A, Team::B}));
}

TEST(Winner, HarvesterCountIgnoresVanishedIds) {
  auto b = board({"AA.o", "AA.o", "BB..", "BB.."});
  GameState& g = b.game;
  g.round = 1000;
  place(g, EntityKind::HARVESTER, Team::A, Pos{3, 0});
  g.harvesters.push_back(40);  // an id with no entity counts for nobody
  g.harvesters.push_back(41);
  const Outcome o = winner(g);
  // A counts 1 and B 0. Had the two stray ids been credited to B, it would have won 2 to 1.
  EXPECT_EQ(o.condition, "harvesters");
  EXPECT_EQ(o.winner, Team::A);
}

}  // namespace
}  // namespace velim::game
