/*
 * Exercises building, spawning and removing entities by calling the engine functions directly on
 * small drawn boards. Each operation has to keep several views of the game in step: the entity
 * record, the tile slots, unit_order, harvesters, the team's titanium and scale, and the recorded
 * events. The tests check these one by one, and where the game should still be whole they also
 * expect state_problems() to return an empty string. Failure cases compare the exact internal
 * error text, which also pins down which check fires first. Literal ids work because board()
 * numbers cores first and then the pieces in reading order.
 */
#include "game/build.h"

#include <gtest/gtest.h>

#include "board.h"

namespace velim::game {
namespace {

using namespace fixture;

// Two cores, bot 3 of team A at (2,1) with room around it, ore at (3,1).
std::vector<std::string> yard() {
  // Core A becomes id 1, core B id 2 and the bot id 3, standing at (3,1) beside the ore at (4,1).
  // Team A starts with 500 titanium and scale 1200: the base of 1000 plus 200 for the living bot.
  return {
      "AA....",
      "AA.ao.",
      "BB....",
      "BB....",
  };
}

TEST(Build, ConveyorChargesMarksRaisesScaleAndRecordsInOrder) {
  auto b = board(yard());
  GameState& g = b.game;
  const uint32_t bot = b.bot_at(Pos{3, 1});
  ASSERT_EQ(bot, 3u);
  const uint32_t id = build_conveyor(g, bot, Pos{3, 0}, Direction::EAST);
  EXPECT_EQ(id, 4u);
  // 3 * 1200 / 1000 is 3.6 and the fraction is dropped, so 500 becomes 497.
  EXPECT_EQ(g.teams[0].titanium, 497);  // 3 at scale 1200
  EXPECT_EQ(g.teams[0].scale, 1210);
  EXPECT_EQ(g.game_map.tile(Pos{3, 0}).building, id);
  EXPECT_EQ(entity(g, bot)->action_cooldown, 1);
  const Entity& c = *entity(g, id);
  EXPECT_EQ(c.kind, EntityKind::CONVEYOR);
  EXPECT_EQ(c.direction, Direction::EAST);
  EXPECT_EQ(c.hp, 20);
  EXPECT_FALSE(c.held);
  // The order matters as well as the content: the snapshot is fetched by its index 2 just below.
  EXPECT_EQ(events(g),
            (Strings{"ActionCooldownSet 3 1", "BuildingBuilt 3 (3,0)", "EntitySnapshot 4 CONVEYOR A (3,0)"}));
  // The snapshot is the record as stored.
  const auto& snap = std::get<game::EntitySnapshot>(g.recorder.turns().back()[2]);
  EXPECT_EQ(snap.direction, Direction::EAST);
  EXPECT_EQ(snap.hp, 20);
  EXPECT_EQ(snap.max_hp, 20);
  EXPECT_FALSE(snap.holds_resource);
  // Only the two cores and the bot are listed, as a conveyor takes no turns.
  EXPECT_TRUE(g.unit_order == (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(state_problems(g), "");
}

TEST(Build, EveryKindGetsItsRecordListAndWeight) {
  struct Case {
    EntityKind kind;
    Pos p;
    int32_t hp;
    int32_t cost;  // at scale 1200
    int32_t weight;
    bool in_unit_order;
    bool in_harvesters;
    // Kinds whose build function has no direction parameter are expected to store CENTRE.
    Direction stored_direction;
  };
  const Case cases[] = {
      {EntityKind::CONVEYOR, {3, 0}, 20, 3, 10, false, false, Direction::NORTH},
      {EntityKind::SPLITTER, {3, 0}, 20, 7, 10, false, false, Direction::NORTH},
      {EntityKind::HARVESTER, {4, 1}, 30, 24, 50, false, true, Direction::CENTRE},
      {EntityKind::BARRIER, {3, 0}, 30, 3, 10, false, false, Direction::CENTRE},
      {EntityKind::GUNNER, {3, 0}, 25, 24, 200, true, false, Direction::NORTH},
      {EntityKind::SENTINEL, {3, 0}, 40, 36, 200, true, false, Direction::NORTH},
      {EntityKind::LAUNCHER, {3, 0}, 30, 24, 100, true, false, Direction::CENTRE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fixture::kind_name(c.kind));
    // A fresh board for each case keeps the starting point at 500 titanium and scale 1200, on
    // which the cost and weight columns rely.
    auto b = board(yard());
    GameState& g = b.game;
    uint32_t id = 0;
    switch (c.kind) {
      case EntityKind::CONVEYOR:
        id = build_conveyor(g, 3, c.p, Direction::NORTH);
        break;
      case EntityKind::SPLITTER:
        id = build_splitter(g, 3, c.p, Direction::NORTH);
        break;
      case EntityKind::HARVESTER:
        id = build_harvester(g, 3, c.p);
        break;
      case EntityKind::BARRIER:
        id = build_barrier(g, 3, c.p);
        break;
      case EntityKind::GUNNER:
        id = build_gunner(g, 3, c.p, Direction::NORTH);
        break;
      case EntityKind::SENTINEL:
        id = build_sentinel(g, 3, c.p, Direction::NORTH);
        break;
      default:
        id = build_launcher(g, 3, c.p);
        break;
    }
    const Entity& e = *entity(g, id);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.hp, c.hp);
    EXPECT_EQ(e.max_hp, c.hp);
    EXPECT_EQ(e.direction, c.stored_direction);
    EXPECT_EQ(e.action_cooldown, 0);
    EXPECT_EQ(e.timer, 0);
    EXPECT_EQ(g.teams[0].titanium, 500 - c.cost);
    EXPECT_EQ(g.teams[0].scale, 1200 + c.weight);
    EXPECT_EQ(g.unit_order.back() == id, c.in_unit_order);
    // The yard has no harvester, so the list may be empty and back() must not be reached then.
    // unit_order needs no such guard, since it holds at least the cores and the bot.
    EXPECT_EQ(!g.harvesters.empty() && g.harvesters.back() == id, c.in_harvesters);
    EXPECT_EQ(state_problems(g), "");
  }
}

TEST(Build, PricesFollowTheLivingEstateAcrossBuildsAndRemovals) {
  auto b = board(yard());
  GameState& g = b.game;
  TeamState& a = g.teams[0];
  // Each build is priced at the scale left by the previous one.
  const uint32_t g1 = build_gunner(g, 3, Pos{3, 0}, Direction::NORTH);  // 20 * 1200 = 24
  EXPECT_EQ(a.titanium, 476);
  EXPECT_EQ(a.scale, 1400);
  // Bot 3 still carries the cooldown of the build before, and the call is expected to succeed: the
  // build functions leave cooldowns to their caller.
  const uint32_t g2 = build_gunner(g, 3, Pos{2, 1}, Direction::NORTH);  // 20 * 1400 = 28
  EXPECT_EQ(a.titanium, 448);
  EXPECT_EQ(a.scale, 1600);
  // 4.8 before the fraction is dropped, hence 448 - 4 = 444 below.
  const uint32_t c = build_conveyor(g, 3, Pos{3, 2}, Direction::NORTH);  // 3 * 1600 = 4
  EXPECT_EQ(a.titanium, 444);
  EXPECT_EQ(a.scale, 1610);
  // 20 * 1610 / 1000 is 32.2, quoted as 32. Asking for a price charges nothing, as the titanium is
  // still 444 at the end.
  EXPECT_EQ(cost_of(g, Team::A, EntityKind::GUNNER), 32);
  // Removing restores the weights: the scale follows the living entities.
  remove_entity(g, g1);
  remove_entity(g, g2);
  // Both gunners give back 200 each: 1610 - 400 = 1210. The conveyor's 10 and the bot's 200 follow
  // further down, ending at 1000.
  EXPECT_EQ(a.scale, 1210);
  EXPECT_EQ(cost_of(g, Team::A, EntityKind::GUNNER), 24);
  remove_entity(g, c);
  remove_entity(g, 3);
  EXPECT_EQ(a.scale, 1000);
  EXPECT_EQ(cost_of(g, Team::A, EntityKind::BUILDER_BOT), 30);
  // Titanium spent stays spent; the other team never paid or changed.
  EXPECT_EQ(a.titanium, 444);
  EXPECT_EQ(g.teams[1].titanium, 500);
  EXPECT_EQ(g.teams[1].scale, 1000);
  EXPECT_EQ(state_problems(g), "");
}

TEST(Build, UnitCapStopsTurretsAndSpawnsButNotBuildings) {
  auto b = board({
      "AA.o......",
      "AA.a......",
      "BB........",
      "BB........",
      "..........",
      "..........",
      "..........",
      "..........",
      "..........",
      "..........",
  });
  GameState& g = b.game;
  // Team A has its core and bot 3; fill it to 49 units with launchers.
  for (int i = 0; i < 47; ++i) place(g, EntityKind::LAUNCHER, Team::A, Pos{i % 10, 4 + i / 10});
  // One core, one bot and 47 launchers. place() took no titanium but did add the weights, so the
  // scale is now 1000 + 200 + 47 * 100 = 5900.
  ASSERT_EQ(unit_count(g, Team::A), 49);
  const int32_t before = g.teams[0].titanium;
  // Costs 20 * 5900 / 1000 = 118, leaving 382 titanium and a scale of 6100.
  build_gunner(g, 3, Pos{4, 1}, Direction::NORTH);  // the 50th unit is allowed
  ASSERT_EQ(unit_count(g, Team::A), 50);
  const int32_t spent = g.teams[0].titanium;
  EXPECT_LT(spent, before);
  const uint32_t last = g.last_id;
  // A new turn hides the gunner's events, so anything found after the refusals would be theirs.
  fixture::clear_events(g);
  EXPECT_EQ(internal_error_of([&] { build_sentinel(g, 3, Pos{2, 1}, Direction::NORTH); }), "team A is at the unit cap");
  // A bot would cost 30 * 6100 / 1000 = 183, which the remaining 382 covers, so the cap alone
  // explains the refusal.
  EXPECT_EQ(internal_error_of([&] { spawn_builder_bot(g, 1, Pos{2, 0}); }), "team A is at the unit cap");
  // Refused before any charge or id.
  EXPECT_EQ(g.teams[0].titanium, spent);
  EXPECT_EQ(g.last_id, last);
  EXPECT_TRUE(events(g).empty());
  // Uses the very tile the sentinel was refused on, which must still be free. Barriers and
  // harvesters do not count as units, so the cap lets them through.
  build_barrier(g, 3, Pos{2, 1});
  build_harvester(g, 3, Pos{3, 0});
  EXPECT_EQ(unit_count(g, Team::A), 50);
  // Team B is not affected by A's cap.
  EXPECT_NO_THROW(spawn_builder_bot(g, 2, Pos{2, 2}));
  EXPECT_EQ(state_problems(g), "");
}

TEST(Spawn, ChargesSetsCooldownAppendsAndRecords) {
  auto b = board(yard());
  GameState& g = b.game;
  // Start from zero, so that the 1 expected later can only come from the spawn.
  entity(g, 1)->action_cooldown = 0;
  const uint32_t bot = spawn_builder_bot(g, 1, Pos{2, 0});
  EXPECT_EQ(bot, 4u);
  EXPECT_EQ(g.teams[0].titanium, 500 - 36);  // 30 at scale 1200 (bot 3 alive)
  EXPECT_EQ(g.teams[0].scale, 1400);
  EXPECT_EQ(g.unit_order, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(g.game_map.tile(Pos{2, 0}).builder_bot, bot);
  const Entity& e = *entity(g, bot);
  EXPECT_EQ(e.kind, EntityKind::BUILDER_BOT);
  EXPECT_EQ(e.hp, 40);
  EXPECT_EQ(e.action_cooldown, 0);
  EXPECT_EQ(e.move_cooldown, 0);
  EXPECT_EQ(entity(g, 1)->action_cooldown, 1);
  // Here the snapshot comes before the cooldown, the reverse of a build, where the cooldown is
  // recorded first.
  EXPECT_EQ(events(g), (Strings{"EntitySnapshot 4 BUILDER_BOT A (2,0)", "ActionCooldownSet 1 1"}));

  // The core's cooldown is set to 1, not raised.
  entity(g, 1)->action_cooldown = 3;
  spawn_builder_bot(g, 1, Pos{2, 2});
  EXPECT_EQ(entity(g, 1)->action_cooldown, 1);
  EXPECT_EQ(state_problems(g), "");
}

TEST(Spawn, RefusalsChangeNothing) {
  auto b = board(yard());
  GameState& g = b.game;
  // A copy, not a reference, so it keeps the old values for the comparison after the failed calls.
  const TeamState before = g.teams[0];
  EXPECT_EQ(internal_error_of([&] { spawn_builder_bot(g, 77, Pos{2, 0}); }), "unknown core");
  EXPECT_EQ(internal_error_of([&] {
              spawn_builder_bot(g, 1, Pos{-1, 0});
            }),
            "builder spawn position out of bounds: Pos { x: -1, y: 0 }");
  // The yard's own bot 3 already stands on (3,1).
  EXPECT_EQ(internal_error_of([&] { spawn_builder_bot(g, 1, Pos{3, 1}); }), "tile already has builder bot");
  EXPECT_EQ(g.teams[0], before);
  // Id 3 is still the last one handed out: a refused spawn must not use up an id, or later ids
  // would shift.
  EXPECT_EQ(g.last_id, 3u);
  EXPECT_TRUE(events(g).empty());
  EXPECT_EQ(state_problems(g), "");
  // The spawner's kind is checked last, once the bot exists.
  EXPECT_EQ(internal_error_of([&] { spawn_builder_bot(g, 3, Pos{2, 0}); }), "core id is not a core");
}

TEST(Build, ConsistencyFailures) {
  auto b = board(yard());
  GameState& g = b.game;
  EXPECT_EQ(internal_error_of([&] { build_barrier(g, 99, Pos{3, 0}); }), "unknown builder bot");
  EXPECT_EQ(internal_error_of([&] {
              build_harvester(g, 3, Pos{3, 0});
            }),
            "build_harvester called on non-ore tile Pos { x: 3, y: 0 }: Empty");
  // The yard is six tiles wide, so x = 6 is the first column outside it.
  EXPECT_EQ(internal_error_of([&] { build_barrier(g, 3, Pos{6, 0}); }), "position out of bounds: Pos { x: 6, y: 0 }");
  // A core asked to build: the record is made, then the builder check fails.
  EXPECT_EQ(internal_error_of([&] { build_barrier(g, 1, Pos{2, 0}); }), "builder bot id is not a builder bot");
  // A copy of the bot's record under another kind: the id alone must be enough for add_entity to
  // refuse it.
  Entity clash = *entity(g, 3);
  clash.kind = EntityKind::BARRIER;
  EXPECT_EQ(internal_error_of([&] { add_entity(g, 3, clash); }), "entity id already exists 3");
}

TEST(Remove, CoreClearsItsFootprintAndLeavesTheOrder) {
  auto b = board(yard());
  GameState& g = b.game;
  remove_entity(g, 1);
  // The remaining ids keep their relative order, and with it the order in which units take their
  // turns.
  EXPECT_EQ(g.unit_order, (std::vector<uint32_t>{2, 3}));
  for (Pos p : {Pos{0, 0}, Pos{1, 0}, Pos{0, 1}, Pos{1, 1}}) EXPECT_FALSE(g.game_map.tile(p).building);
  // Unchanged at 1200: a core adds nothing to the scale, so its removal takes nothing away.
  EXPECT_EQ(g.teams[0].scale, 1200);
  EXPECT_EQ(events(g), (Strings{"EntityRemoved 1"}));
  EXPECT_FALSE(owns_core(g, Team::A));
  EXPECT_EQ(state_problems(g), "");
}

TEST(Remove, BuildingUnderABotLeavesTheBotAndDropsTheCarriedUnit) {
  auto b = board({
      "AA>.",
      "AAH.",
      "BB..",
      "BBb.",
  });
  GameState& g = b.game;
  const uint32_t conveyor = b.at(Pos{2, 0});
  const uint32_t harvester = b.at(Pos{2, 1});
  const uint32_t bot = b.bot_at(Pos{2, 3});
  // Carried units draw their ids from the same counter as entities, so this one gets 6, after the
  // bot's 5.
  entity(g, conveyor)->held = next_id(g);
  // An enemy bot stands on the conveyor.
  g.game_map.tile(Pos{2, 3}).builder_bot.reset();
  // Moving a bot by hand means changing three things together: the old tile's slot, the new tile's
  // slot and the bot's position. The assertion on state_problems() confirms the setup before
  // anything is removed.
  g.game_map.tile(Pos{2, 0}).builder_bot = bot;
  entity(g, bot)->position = Pos{2, 0};
  ASSERT_EQ(state_problems(g), "");

  remove_entity(g, conveyor);
  EXPECT_EQ(entity(g, conveyor), nullptr);
  EXPECT_FALSE(g.game_map.tile(Pos{2, 0}).building);
  EXPECT_EQ(g.game_map.tile(Pos{2, 0}).builder_bot, bot);
  remove_entity(g, harvester);
  EXPECT_TRUE(g.harvesters.empty());
  // The conveyor's 10 and the harvester's 50 are both gone: 1060 back to 1000.
  EXPECT_EQ(g.teams[0].scale, 1000);
  // The bot is found through its updated position, so the slot on (2,0) is the one cleared.
  remove_entity(g, bot);
  EXPECT_FALSE(g.game_map.tile(Pos{2, 0}).builder_bot);
  EXPECT_EQ(g.teams[1].scale, 1000);
  // One event for each removed entity; the unit carried by the conveyor vanishes without one of
  // its own.
  EXPECT_EQ(events(g), (Strings{"EntityRemoved 3", "EntityRemoved 4", "EntityRemoved 5"}));
  EXPECT_EQ(state_problems(g), "");
}

TEST(Remove, ConsistencyFailures) {
  auto b = board(yard());
  GameState& g = b.game;
  // remove_entity accepts either sort of entity, while the two specific functions also reject an
  // id of the wrong sort. Each words its unknown-id error differently.
  EXPECT_EQ(internal_error_of([&] { remove_entity(g, 42); }), "unknown unit id 42");
  EXPECT_EQ(internal_error_of([&] { remove_building(g, 42); }), "unknown building id 42");
  EXPECT_EQ(internal_error_of([&] { remove_building(g, 3); }), "id 3 is not a building");
  EXPECT_EQ(internal_error_of([&] { remove_builder_bot(g, 42); }), "unknown builder bot id 42");
  EXPECT_EQ(internal_error_of([&] { remove_builder_bot(g, 1); }), "id 1 is not a builder bot");
  // Breaks the link between tile and bot on purpose: the record still says (3,1), but the slot is
  // empty. Kept for last, since the board is inconsistent from here on.
  g.game_map.tile(Pos{3, 1}).builder_bot.reset();
  EXPECT_EQ(internal_error_of([&] { remove_builder_bot(g, 3); }),
            "builder bot tile reference mismatch at Pos { x: 3, y: 1 }");
}

}  // namespace
}  // namespace velim::game
