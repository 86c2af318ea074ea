/*
 * Builds small boards from literal rows and checks their size, tile lookup, passability, harvester
 * placement and building footprints. Tiles refer to buildings by id, so the passability checks
 * pair a map with an EntityStore, and an id on a tile resolves only once its entity is in that
 * store. Refusals go through internal_error_of, which turns a thrown InternalError into its text
 * for comparison.
 */
#include "game_map/game_map.h"

#include <gtest/gtest.h>

#include "../support/internal_error_of.h"
#include "game/stats.h"

namespace velim::game_map {
namespace {

using game::Entity;
using game::EntityKind;
using game::EntityStore;
using game::Team;
using E = Environment;

TEST(GameMap, SizeComesFromTheFirstRowAndTheRowCount) {
  const GameMap empty(std::vector<std::vector<Environment>>{});
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(empty.height(), 0);
  EXPECT_FALSE(empty.in_bounds(Pos{0, 0}));

  // A longer later row contributes only its first `width` tiles.
  const GameMap map({{E::EMPTY, E::WALL}, {E::ORE_TITANIUM, E::EMPTY, E::WALL}});
  EXPECT_EQ(map.width(), 2);
  EXPECT_EQ(map.height(), 2);
  // The input does have a third tile in row 1, but the first row fixed the width at 2, so x = 2 is
  // outside.
  EXPECT_FALSE(map.in_bounds(Pos{2, 1}));
  // Rows are indexed by y and columns by x: Pos{0, 1} is the first tile of the second row.
  const Tile& t = map.tile(Pos{0, 1});
  EXPECT_EQ(t.environment, E::ORE_TITANIUM);
  EXPECT_EQ(t.position(), (Pos{0, 1}));
  EXPECT_FALSE(t.building);
  EXPECT_FALSE(t.builder_bot);
  EXPECT_EQ(map.tile(Pos{1, 0}).environment, E::WALL);
}

TEST(GameMap, RefusesRowsShorterThanTheFirstAndTilesOffTheBoard) {
  EXPECT_EQ(internal_error_of([] { GameMap({{E::EMPTY, E::EMPTY}, {E::EMPTY}}); }),
            "map row 1 is shorter than the first row");
  const GameMap map({{E::EMPTY}});
  EXPECT_EQ(internal_error_of([&] { map.tile(Pos{-1, 0}); }), "position out of bounds: Pos { x: -1, y: 0 }");
  EXPECT_EQ(internal_error_of([&] { map.tile(Pos{0, 1}); }), "position out of bounds: Pos { x: 0, y: 1 }");
}

TEST(GameMap, PassabilityByTerrainBotAndBuildingKind) {
  GameMap map({{E::EMPTY, E::WALL, E::EMPTY}});
  EntityStore store;
  EXPECT_TRUE(map.passable_at(Pos{0, 0}, store));
  EXPECT_FALSE(map.passable_at(Pos{1, 0}, store));
  // Just off the board is simply not passable.
  EXPECT_FALSE(map.passable_at(Pos{3, 0}, store));
  EXPECT_FALSE(map.passable_at(Pos{0, -1}, store));

  struct Case {
    EntityKind kind;
    bool passable;
  };
  const Case cases[] = {
      {EntityKind::CONVEYOR, true}, {EntityKind::SPLITTER, true}, {EntityKind::CORE, false},
      {EntityKind::HARVESTER, false}, {EntityKind::BARRIER, false}, {EntityKind::GUNNER, false},
      {EntityKind::SENTINEL, false}, {EntityKind::LAUNCHER, false},
  };
  uint32_t id = 1;
  // The map is shared by all cases while the store is new each time, so id 1 can be inserted again
  // without meeting an earlier entity.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    for (Team team : {Team::A, Team::B}) {  // the owner plays no part
      EntityStore entities;
      Entity b;
      b.id = id;
      b.kind = c.kind;
      b.team = team;
      b.position = Pos{2, 0};
      entities.insert(b);
      map.tile(Pos{2, 0}).building = id;
      EXPECT_EQ(map.passable_at(Pos{2, 0}, entities), c.passable);
    }
  }

  // A builder bot blocks even a conveyor tile.
  EntityStore entities;
  Entity conveyor;
  conveyor.id = 9;
  conveyor.kind = EntityKind::CONVEYOR;
  entities.insert(conveyor);
  map.tile(Pos{2, 0}).building = 9;
  // Id 10 is not in the store, yet the answer is a plain false: the bot's presence on the tile is
  // enough.
  map.tile(Pos{2, 0}).builder_bot = 10;
  EXPECT_FALSE(map.passable_at(Pos{2, 0}, entities));

  // The bot has to go first, since its presence alone makes the tile impassable and could hide the
  // failed lookup of building 77.
  map.tile(Pos{2, 0}).builder_bot.reset();
  map.tile(Pos{2, 0}).building = 77;
  EXPECT_EQ(internal_error_of([&] { map.passable_at(Pos{2, 0}, entities); }), "tile building id missing entity 77");
}

TEST(GameMap, BuildHarvesterMarksOreAndRefusesOtherTerrain) {
  GameMap map({{E::ORE_TITANIUM, E::EMPTY}});
  // The call marks the tile and returns the entity, but receives no store, so inserting the entity
  // is left to the caller.
  const Entity h = map.build_harvester(Pos{0, 0}, 5, Team::B);
  EXPECT_EQ(map.tile(Pos{0, 0}).building, 5u);
  EXPECT_EQ(h.kind, EntityKind::HARVESTER);
  EXPECT_EQ(h.id, 5u);
  EXPECT_EQ(h.team, Team::B);
  EXPECT_EQ(h.position, (Pos{0, 0}));
  EXPECT_EQ(h.hp, 30);
  EXPECT_EQ(h.max_hp, 30);
  EXPECT_EQ(h.timer, 0);

  EXPECT_EQ(internal_error_of([&] { map.build_harvester(Pos{1, 0}, 6, Team::A); }),
            "build_harvester called on non-ore tile Pos { x: 1, y: 0 }: Empty");
  // A refused build leaves the tile unmarked.
  EXPECT_FALSE(map.tile(Pos{1, 0}).building);
  EXPECT_EQ(internal_error_of([&] { map.build_harvester(Pos{2, 0}, 6, Team::A); }),
            "position out of bounds: Pos { x: 2, y: 0 }");
}

TEST(Geometry, FootprintCoversTwoByTwoForACoreOnly) {
  const Footprint core = footprint(EntityKind::CORE, Pos{4, 7});
  ASSERT_EQ(core.count, 4);
  // The given position is the corner with the lowest x and y, and the tiles run along x before y.
  EXPECT_EQ(core.tiles, (std::array<Pos, 4>{Pos{4, 7}, Pos{5, 7}, Pos{4, 8}, Pos{5, 8}}));
  // Walks the enum by value, so a further kind below ENTITY_KIND_NB is held to one tile unless
  // this test exempts it.
  for (int k = 0; k < game::ENTITY_KIND_NB; ++k) {
    const auto kind = static_cast<EntityKind>(k);
    if (kind == EntityKind::CORE) continue;
    const Footprint f = footprint(kind, Pos{4, 7});
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.tiles[0], (Pos{4, 7}));
  }
}

}  // namespace
}  // namespace velim::game_map
