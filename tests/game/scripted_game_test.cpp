// A whole match played through the game operations alone, as the turn loop
// and the Controller would drive them, with every total worked out by hand:
//
//   Team A's bot builds a harvester on ore beside its spawn tile, a conveyor
//   into the core, and a gunner facing south. Team B's bot builds the same
//   economy two rounds later, then stands in the gunner's line of fire.
//   The gunner kills the bot (round 11) and then B's conveyor (round 14),
//   destroying the unit it carried. A's line delivers every fourth round to
//   the end.
#include <gtest/gtest.h>

#include "board.h"
#include "game/build.h"
#include "game/movement.h"
#include "game/round.h"
#include "game/turret.h"

namespace velim::game {
namespace {

using namespace fixture;

constexpr int kRounds = 300;
constexpr uint64_t kSeed = 7;

void play_unit_turns(GameState& g, int r) {
  // Units act in unit_order: core 1 (A), core 2 (B), bot 3 (A), bot 4 (B), gunner 9 (A).
  if (r == 0) spawn_builder_bot(g, 1, Pos{2, 0});
  if (r == 4 || r == 11) convert_ammo(g, Team::A, 20);
  if (r == 0) spawn_builder_bot(g, 2, Pos{2, 5});
  switch (r) {
    case 1:
      build_harvester(g, 3, Pos{3, 0});
      break;
    case 2:
      move_builder_bot(g, 3, Pos{2, 1});
      break;
    case 3:
      build_conveyor(g, 3, Pos{2, 0}, Direction::WEST);
      break;
    case 5:
      build_gunner(g, 3, Pos{2, 2}, Direction::SOUTH);
      break;
  }
  if (entity(g, 4) != nullptr) {
    switch (r) {
      case 1:
        move_builder_bot(g, 4, Pos{2, 4});
        break;
      case 2:
        build_harvester(g, 4, Pos{3, 4});
        break;
      case 3:
        move_builder_bot(g, 4, Pos{2, 3});
        break;
      case 5:
        build_conveyor(g, 4, Pos{2, 4}, Direction::WEST);
        break;
    }
  }
  // The gunner, built in round 5, acts from round 6: it fires whenever it
  // has a target, the ammo and a cooled-down action.
  if (r >= 6) {
    const Entity* gunner = entity(g, 9);
    const std::optional<Pos> target = gunner_target(g, 9);
    if (target && gunner->action_cooldown == 0 && g.teams[0].ammo >= kGunnerAmmo) fire_gunner(g, 9, *target);
  }
}

TEST(ScriptedGame, ThreeHundredRoundsMatchTheHandWorkedTotals) {
  auto b = board(
      {
          "AA.o....",
          "AA......",
          "........",
          "........",
          "BB.o....",
          "BB......",
      },
      kSeed);
  GameState& g = b.game;
  ASSERT_EQ(g.recorder.turns().size(), 1u);  // the board opened round 0's turn

  std::vector<Strings> turns;
  int transfer_events = 0;
  for (int r = 0; r < kRounds; ++r) {
    if (r > 0) g.recorder.new_turn();
    play_unit_turns(g, r);
    end_round(g);
    ASSERT_EQ(state_problems(g), "") << "after round " << r;
    turns.push_back(events(g));
    for (const std::string& e : turns.back()) transfer_events += e.rfind("ResourceTransfers", 0) == 0;
  }

  EXPECT_EQ(turns[0],
            (Strings{"EntitySnapshot 3 BUILDER_BOT A (2,0)", "ActionCooldownSet 1 1",
                     "EntitySnapshot 4 BUILDER_BOT B (2,5)", "ActionCooldownSet 2 1", "RoundStats A:470/0 B:470/0"}));
  EXPECT_EQ(turns[1], (Strings{"ActionCooldownSet 3 1", "BuildingBuilt 3 (3,0)", "EntitySnapshot 5 HARVESTER A (3,0)",
                               "UnitMoved 4 (2,4)", "MoveCooldownSet 4 1", "RoundStats A:446/0 B:470/0"}));
  EXPECT_EQ(turns[3], (Strings{"ActionCooldownSet 3 1", "BuildingBuilt 3 (2,0)", "EntitySnapshot 7 CONVEYOR A (2,0)",
                               "UnitMoved 4 (2,3)", "MoveCooldownSet 4 1", "ResourceTransfers (3,0)>(2,0)#8",
                               "RoundStats A:453/0 B:456/0"}));
  EXPECT_EQ(turns[4],
            (Strings{"AmmoConverted A 20", "ResourceTransfers (2,0)>(1,0)#8", "RoundStats A:443/10 B:456/0"}));
  EXPECT_EQ(turns[5], (Strings{"ActionCooldownSet 3 1", "BuildingBuilt 3 (2,2)", "EntitySnapshot 9 GUNNER A (2,2)",
                               "ActionCooldownSet 4 1", "BuildingBuilt 4 (2,4)", "EntitySnapshot 10 CONVEYOR B (2,4)",
                               "ResourceTransfers (3,4)>(2,4)#11", "RoundStats A:418/10 B:453/0"}));
  EXPECT_EQ(turns[6], (Strings{"HpChanged 4 -7", "TurretFired (2,2)>(2,3)", "ActionCooldownSet 9 1",
                               "ResourceTransfers (2,4)>(1,4)#11", "RoundStats A:418/10 B:463/10"}));
  EXPECT_EQ(turns[11],
            (Strings{"AmmoConverted A 20", "HpChanged 4 -7", "EntityRemoved 4", "TurretFired (2,2)>(2,3)",
                     "ActionCooldownSet 9 1", "ResourceTransfers (3,0)>(2,0)#14", "RoundStats A:428/20 B:493/20"}));
  EXPECT_EQ(turns[13], (Strings{"HpChanged 10 -7", "TurretFired (2,2)>(2,4)", "ActionCooldownSet 9 1",
                                "ResourceTransfers (3,4)>(2,4)#15", "RoundStats A:438/30 B:493/20"}));
  // The conveyor falls with unit 15 on it; nothing reaches B's core.
  EXPECT_EQ(turns[14], (Strings{"HpChanged 10 -7", "EntityRemoved 10", "TurretFired (2,2)>(2,4)",
                                "ActionCooldownSet 9 1", "RoundStats A:438/30 B:493/20"}));
  EXPECT_EQ(turns[15], (Strings{"ResourceTransfers (3,0)>(2,0)#16", "RoundStats A:448/30 B:503/20"}));
  EXPECT_EQ(turns[16], (Strings{"ResourceTransfers (2,0)>(1,0)#16", "RoundStats A:458/40 B:503/20"}));
  EXPECT_EQ(turns[17], (Strings{"RoundStats A:458/40 B:503/20"}));
  EXPECT_EQ(turns[kRounds - 1], (Strings{"ResourceTransfers (3,0)>(2,0)#87", "RoundStats A:1868/740 B:1213/20"}));

  // A: 75 emissions (rounds 3, 7, ..., 299), 74 deliveries, 75 incomes;
  // spent 30 + 24 + 3 + 20 + 25 + 20. B: spent 30 + 24 + 3, two deliveries.
  EXPECT_EQ(g.round, kRounds);
  EXPECT_EQ(g.teams[0].titanium_collected, 740);
  EXPECT_EQ(g.teams[0].titanium, 500 - 122 + 750 + 740);
  EXPECT_EQ(g.teams[1].titanium_collected, 20);
  EXPECT_EQ(g.teams[1].titanium, 500 - 57 + 750 + 20);
  EXPECT_EQ(g.teams[0].ammo, 4);
  EXPECT_EQ(g.teams[0].scale, 1460);  // bot, harvester, conveyor, gunner
  EXPECT_EQ(g.teams[1].scale, 1050);  // the harvester alone
  EXPECT_EQ(g.unit_order, (std::vector<uint32_t>{1, 2, 3, 9}));
  EXPECT_EQ(g.harvesters, (std::vector<uint32_t>{5, 6}));
  // Nine entities and 78 resource units took ids from the one counter.
  EXPECT_EQ(g.last_id, 87u);
  EXPECT_EQ(entity(g, 7)->held, 87u);
  EXPECT_EQ(transfer_events, 149 + 5);
  EXPECT_EQ(entity(g, 4), nullptr);
  EXPECT_EQ(entity(g, 10), nullptr);

  // Every transfer was a single dedicated candidate: one fraction each.
  game::RandomSource reference = game::seed_generator(kSeed);
  for (int i = 0; i < transfer_events; ++i) reference.unit_real();
  EXPECT_EQ(reference.index(), g.random.index());
  EXPECT_EQ(reference.block_counter(), g.random.block_counter());

  const Outcome running = winner(g);
  EXPECT_FALSE(running.winner);
  EXPECT_EQ(running.condition, "timeout");
  g.round = kRoundLimit;
  const Outcome final_result = winner(g);
  EXPECT_EQ(final_result.winner, Team::A);
  EXPECT_EQ(final_result.condition, "titanium_collected");
}

}  // namespace
}  // namespace velim::game
