/*
 * Checks how a GameMap takes its size and tiles from rows of terrain, and which tiles an entity
 * kind covers. The first row fixes the width for the whole map, so later rows may be longer but
 * not shorter. Access to a tile off the board must raise an internal error that names the
 * position.
 */
#include "game_map/game_map.h"

#include <gtest/gtest.h>

#include "../support/internal_error_of.h"

namespace velim::game_map {
namespace {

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
  // The third tile of the second row exists in the input but was cut off, so it is out of bounds
  // like any other position past the width.
  EXPECT_FALSE(map.in_bounds(Pos{2, 1}));
  const Tile& t = map.tile(Pos{0, 1});
  EXPECT_EQ(t.environment, E::ORE_TITANIUM);
  EXPECT_EQ(t.position(), (Pos{0, 1}));
  EXPECT_FALSE(t.building);
  EXPECT_FALSE(t.builder_bot);
  EXPECT_EQ(map.tile(Pos{1, 0}).environment, E::WALL);
}

TEST(GameMap, RefusesRowsShorterThanTheFirstAndTilesOffTheBoard) {
  EXPECT_EQ(internal_error_of([] {
              GameMap({{E::EMPTY, E::EMPTY}, {E::EMPTY}});
            }),
            "map row 1 is shorter than the first row");
  const GameMap map({{E::EMPTY}});
  EXPECT_EQ(internal_error_of([&] { map.tile(Pos{-1, 0}); }), "position out of bounds: Pos { x: -1, y: 0 }");
  EXPECT_EQ(internal_error_of([&] { map.tile(Pos{0, 1}); }), "position out of bounds: Pos { x: 0, y: 1 }");
}

TEST(Geometry, FootprintCoversTwoByTwoForACoreOnly) {
  const Footprint core = footprint(EntityKind::CORE, Pos{4, 7});
  ASSERT_EQ(core.count, 4);
  // The given position is the core's north-west corner, and the tiles follow row by row from
  // there. The array comparison fixes that order too.
  EXPECT_EQ(core.tiles, (std::array<Pos, 4>{Pos{4, 7}, Pos{5, 7}, Pos{4, 8}, Pos{5, 8}}));
  for (int k = 0; k < kEntityKindNb; ++k) {
    const auto kind = static_cast<EntityKind>(k);
    if (kind == EntityKind::CORE) continue;
    const Footprint f = footprint(kind, Pos{4, 7});
    // Only the first entry is checked for other kinds; count tells how many entries matter.
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.tiles[0], (Pos{4, 7}));
  }
}

}  // namespace
}  // namespace velim::game_map
