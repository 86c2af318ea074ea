// What a tile allows given the entities on it: passability by terrain, bot
// and building kind, and where a harvester may be placed.
#include "game/tiles.h"

#include <gtest/gtest.h>

#include "../support/internal_error_of.h"

namespace velim::game {
namespace {

using game_map::GameMap;
using game_map::Pos;
using E = game_map::Environment;

TEST(Tiles, PassabilityByTerrainBotAndBuildingKind) {
  // One row, so the map is 3 wide and 1 high: x 3 and y -1 are the nearest positions beyond its
  // edges. The map is reused to the end of the test, with tile (2,0) rewritten before each check.
  GameMap map({{E::EMPTY, E::WALL, E::EMPTY}});
  EntityStore store;
  EXPECT_TRUE(passable_at(map, Pos{0, 0}, store));
  EXPECT_FALSE(passable_at(map, Pos{1, 0}, store));
  // Just off the board is simply not passable.
  EXPECT_FALSE(passable_at(map, Pos{3, 0}, store));
  EXPECT_FALSE(passable_at(map, Pos{0, -1}, store));

  struct Case {
    EntityKind kind;
    bool passable;
  };
  const Case cases[] = {
      {EntityKind::CONVEYOR, true},   {EntityKind::SPLITTER, true},  {EntityKind::CORE, false},
      {EntityKind::HARVESTER, false}, {EntityKind::BARRIER, false},  {EntityKind::GUNNER, false},
      {EntityKind::SENTINEL, false},  {EntityKind::LAUNCHER, false},
  };
  // The id can stay 1 for all cases, because each round fills a fresh EntityStore and points the
  // same tile at it again.
  uint32_t id = 1;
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
      EXPECT_EQ(passable_at(map, Pos{2, 0}, entities), c.passable);
    }
  }

  // A builder bot blocks even a conveyor tile.
  EntityStore entities;
  Entity conveyor;
  conveyor.id = 9;
  conveyor.kind = EntityKind::CONVEYOR;
  entities.insert(conveyor);
  map.tile(Pos{2, 0}).building = 9;
  map.tile(Pos{2, 0}).builder_bot = 10;
  // Bot id 10 was never inserted into the store, so the id on the tile is by itself enough to
  // block.
  EXPECT_FALSE(passable_at(map, Pos{2, 0}, entities));

  // With the bot gone, the answer depends on the building again. Id 77 is not in the store, and a
  // tile naming a missing entity must raise an internal error instead of counting as free or
  // blocked.
  map.tile(Pos{2, 0}).builder_bot.reset();
  map.tile(Pos{2, 0}).building = 77;
  EXPECT_EQ(internal_error_of([&] { passable_at(map, Pos{2, 0}, entities); }), "tile building id missing entity 77");
}

TEST(Tiles, PlacingAHarvesterMarksOreAndRefusesOtherTerrain) {
  GameMap map({{E::ORE_TITANIUM, E::EMPTY}});
  const Entity h = place_harvester(map, Pos{0, 0}, 5, Team::B);
  EXPECT_EQ(map.tile(Pos{0, 0}).building, 5u);
  EXPECT_EQ(h.kind, EntityKind::HARVESTER);
  EXPECT_EQ(h.id, 5u);
  EXPECT_EQ(h.team, Team::B);
  EXPECT_EQ(h.position, (Pos{0, 0}));
  EXPECT_EQ(h.hp, 30);
  EXPECT_EQ(h.max_hp, 30);
  EXPECT_EQ(h.timer, 0);

  EXPECT_EQ(internal_error_of([&] {
              place_harvester(map, Pos{1, 0}, 6, Team::A);
            }),
            "build_harvester called on non-ore tile Pos { x: 1, y: 0 }: Empty");
  // The refusal must come before the tile is written, or the map would name harvester 6, which was
  // never returned to the caller.
  EXPECT_FALSE(map.tile(Pos{1, 0}).building);
  // The map is two tiles wide, so x 2 is one past the edge. It is reported as a bounds error, not
  // as wrong terrain.
  EXPECT_EQ(internal_error_of([&] {
              place_harvester(map, Pos{2, 0}, 6, Team::A);
            }),
            "position out of bounds: Pos { x: 2, y: 0 }");
}

}  // namespace
}  // namespace velim::game
