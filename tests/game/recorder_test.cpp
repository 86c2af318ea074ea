/*
 * Checks that the recorder keeps a match as the board it was given plus a list of turns, each an
 * ordered list of event records. new_turn opens a turn and append adds to the latest one, so
 * append fails until new_turn has run once. The tests read the turns back by position, first
 * checking a record's kind and then its fields. The last test compares buffer addresses to show
 * that large payloads are handed over without copying.
 */
#include "game/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "../support/internal_error_of.h"

namespace velim::game {
namespace {

// The cores sit on diagonal tiles, so as 2x2 footprints they could not both fit on this board and
// new_game would refuse it. That doesn't matter here, because the map goes only to a Recorder and
// no game is built from it.
LoadedMap small_map() {
  using E = Environment;
  return LoadedMap{{{E::EMPTY, E::WALL}, {E::ORE_TITANIUM, E::EMPTY}}, {{{0, 0}, Team::A}, {{1, 1}, Team::B}}};
}

TEST(Recorder, AppendBeforeFirstTurnIsAnInternalError) {
  Recorder recorder(small_map());
  EXPECT_EQ(internal_error_of([&] { recorder.append(EntityRemoved{3}); }), "append called before new_turn");
  // The failed append must not open a turn as a side effect.
  EXPECT_TRUE(recorder.turns().empty());
}

TEST(Recorder, KeepsBoardTurnsAndAppendOrder) {
  const LoadedMap map = small_map();
  Recorder recorder(map);
  EXPECT_EQ(recorder.tile_rows(), map.rows);
  EXPECT_EQ(recorder.cores(), map.cores);

  recorder.new_turn();
  recorder.append(UnitMoved{3, {1, 0}});
  recorder.append(MoveCooldownSet{3, 1});
  recorder.new_turn();  // a round in which nothing but the stats happened
  recorder.append(RoundStats(TeamRecord{}, TeamRecord{}));
  // Opened and left empty on purpose: a turn without events must still take its place in the list,
  // or later turns would shift to a lower index.
  recorder.new_turn();

  const auto& turns = recorder.turns();
  ASSERT_EQ(turns.size(), 3u);
  ASSERT_EQ(turns[0].size(), 2u);
  EXPECT_EQ(kind_of(turns[0][0]), EventKind::UNIT_MOVED);
  EXPECT_EQ(std::get<UnitMoved>(turns[0][0]).position, (Pos{1, 0}));
  EXPECT_EQ(kind_of(turns[0][1]), EventKind::MOVE_COOLDOWN_SET);
  ASSERT_EQ(turns[1].size(), 1u);
  EXPECT_EQ(kind_of(turns[1][0]), EventKind::ROUND_STATS);
  EXPECT_TRUE(turns[2].empty());
}

TEST(Recorder, EveryKindIsStoredUnchangedUnderItsKindNumber) {
  Recorder recorder(small_map());
  recorder.new_turn();
  TeamRecord a;
  // The last slot with all 32 bits set would expose a dropped final element or a narrowing to a
  // signed or smaller type.
  a.committed_store[15] = 0xFFFFFFFFu;
  a.titanium = 510;
  TeamRecord b;
  b.pending_store[0] = 7;
  b.scale = 1210;
  // From here the appends follow the numeric order of EventKind, one record per kind, because the
  // loop below expects the record at index k to have kind k. A new kind needs its append at the
  // matching place.
  recorder.append(EntitySnapshot{.id = 4,
                                 .kind = EntityKind::CONVEYOR,
                                 .team = Team::B,
                                 .direction = Direction::WEST,
                                 .holds_resource = true,
                                 .position = {2, -1},
                                 .hp = 20,
                                 .max_hp = 20});
  recorder.append(UnitMoved{5, {1, 2}});
  recorder.append(EntityRemoved{6});
  recorder.append(ResourceTransfers{{{{0, 0}, {0, 1}, 0}, {{0, 1}, {1, 1}, 9}}});
  recorder.append(HpChanged{7, -18});
  recorder.append(RoundStats(a, b));
  recorder.append(ActionCooldownSet{8, 2});
  recorder.append(MoveCooldownSet{9, 1});
  recorder.append(UnitLog{.id = 10, .text = "hello\n", .interrupted = true});
  recorder.append(IndicatorLine{11, {0, 0}, {3, 4}, 255, 0, 128});
  recorder.append(IndicatorDot{12, {5, 6}, 1, 2, 3});
  recorder.append(UnitFired{13, {7, 8}});
  recorder.append(UnitHealed{14, {9, 10}});
  recorder.append(BuildingBuilt{15, {11, 12}});
  recorder.append(TurretFired{{13, 14}, {15, 16}});
  recorder.append(AmmoConverted{Team::B, 40});

  const Turn& turn = recorder.turns().at(0);
  // Fatal on mismatch, since the loop and the fixed indices below would otherwise read past the
  // end of the turn.
  ASSERT_EQ(turn.size(), static_cast<size_t>(kEventKindNb));
  for (int k = 0; k < kEventKindNb; ++k) EXPECT_EQ(static_cast<int>(kind_of(turn[k])), k);

  const auto& snapshot = std::get<EntitySnapshot>(turn[0]);
  EXPECT_EQ(snapshot.kind, EntityKind::CONVEYOR);
  EXPECT_EQ(snapshot.direction, Direction::WEST);
  EXPECT_TRUE(snapshot.holds_resource);
  EXPECT_EQ(snapshot.position, (Pos{2, -1}));
  const auto& transfers = std::get<ResourceTransfers>(turn[3]).transfers;
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[1], (Transfer{{0, 1}, {1, 1}, 9}));
  EXPECT_EQ(std::get<HpChanged>(turn[4]).delta, -18);
  const auto& teams = *std::get<RoundStats>(turn[5]).teams;
  EXPECT_EQ(teams[0], a);
  EXPECT_EQ(teams[1], b);
  EXPECT_EQ(std::get<UnitLog>(turn[8]).text, "hello\n");
  EXPECT_TRUE(std::get<UnitLog>(turn[8]).interrupted);
  EXPECT_EQ(std::get<IndicatorLine>(turn[9]).blue, 128);
  EXPECT_EQ(std::get<TurretFired>(turn[14]).to, (Pos{15, 16}));
  EXPECT_EQ(std::get<AmmoConverted>(turn[15]).team, Team::B);
}

TEST(Recorder, LogTextAndTransferListAreMovedNotCopied) {
  Recorder recorder(small_map());
  recorder.new_turn();
  std::string text(1000, 'x');  // beyond any small-string buffer
  // Taken before the move: moving a heap-allocated string hands over its buffer, so the address
  // survives, while a copy would get a new one. The vector below works the same way.
  const char* text_data = text.data();
  std::vector<Transfer> list(100);
  const Transfer* list_data = list.data();
  recorder.append(UnitLog{.id = 3, .text = std::move(text)});
  recorder.append(ResourceTransfers{std::move(list)});
  // Grow the turn well past its first capacity so the records move again.
  for (int i = 0; i < 5000; ++i) recorder.append(EntityRemoved{static_cast<uint32_t>(i)});

  const Turn& turn = recorder.turns()[0];
  EXPECT_EQ(std::get<UnitLog>(turn[0]).text.data(), text_data);
  EXPECT_EQ(std::get<ResourceTransfers>(turn[1]).transfers.data(), list_data);
  // Two records precede the loop's, so the removal with id 4999 sits at index 2 + 4999 = 5001.
  EXPECT_EQ(std::get<EntityRemoved>(turn[5001]).id, 4999u);
}

}  // namespace
}  // namespace velim::game
