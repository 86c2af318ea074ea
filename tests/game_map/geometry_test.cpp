/*
 * Checks the plain grid arithmetic: direction steps, squared distances, adjacency, bounds and
 * rays. North is toward smaller y. Several cases use coordinates near the limits of 32 bits, where
 * a wrapped result would make distant tiles look close.
 */
#include "game_map/geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace velim::game_map {
namespace {

TEST(Geometry, DirectionsStepOppositeAndCardinal) {
  struct Case {
    Direction d;
    Delta step;
    Direction opposite;
    bool cardinal;
  };
  const Case cases[] = {
      {Direction::NORTH, {0, -1}, Direction::SOUTH, true},
      {Direction::NORTHEAST, {1, -1}, Direction::SOUTHWEST, false},
      {Direction::EAST, {1, 0}, Direction::WEST, true},
      {Direction::SOUTHEAST, {1, 1}, Direction::NORTHWEST, false},
      {Direction::SOUTH, {0, 1}, Direction::NORTH, true},
      {Direction::SOUTHWEST, {-1, 1}, Direction::NORTHEAST, false},
      {Direction::WEST, {-1, 0}, Direction::EAST, true},
      {Direction::NORTHWEST, {-1, -1}, Direction::SOUTHEAST, false},
      {Direction::CENTRE, {0, 0}, Direction::CENTRE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.d));
    EXPECT_EQ(delta(c.d), c.step);
    EXPECT_EQ(opposite(c.d), c.opposite);
    EXPECT_EQ(is_cardinal(c.d), c.cardinal);
    EXPECT_EQ(add(Pos{5, 5}, c.d), (Pos{5 + c.step.dx, 5 + c.step.dy}));
  }
}

TEST(Geometry, DistancesAdjacencyAndBounds) {
  EXPECT_EQ(dist_sq({0, 0}, {1, 1}), 2);
  EXPECT_EQ(dist_sq({0, 0}, {2, 2}), 8);
  EXPECT_EQ(dist_sq({0, 0}, {-3, 3}), 18);
  // Squares beyond 32 bits read as the largest value rather than wrapping.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // 46340 is the largest integer whose square, 2147395600, still fits in 32 signed bits, so this
  // must come out exact.
  EXPECT_EQ(dist_sq({0, 0}, {46340, 0}), 46340 * 46340);
  EXPECT_EQ(dist_sq({0, 0}, {131072, 1}), kMax);
  // Each square fits on its own, but the sum, 2148395600, does not, so the limit must apply to the
  // sum too.
  EXPECT_EQ(dist_sq({0, 0}, {46340, 1000}), kMax);
  // Here even the difference, 2^32 - 1, is too large for 32 bits, before anything is squared.
  EXPECT_EQ(dist_sq({kMax, 0}, {-kMax - 1, 0}), kMax);
  EXPECT_TRUE(cardinally_adjacent({2, 2}, {2, 3}));
  // In 32 bits the difference of 2^32 - 1 would wrap to -1 and look like a single step.
  EXPECT_FALSE(cardinally_adjacent({kMax, 0}, {-kMax - 1, 0}));
  // The two distances add up to 2^32 + 1, which would wrap to 1 in an unsigned 32-bit sum.
  EXPECT_FALSE(cardinally_adjacent({0, kMax}, {2, -kMax - 1}));  // 2 east, 2^32 - 1 south
  EXPECT_FALSE(cardinally_adjacent({2, 2}, {3, 3}));
  EXPECT_FALSE(cardinally_adjacent({2, 2}, {2, 2}));
  EXPECT_TRUE(in_bounds({0, 0}, 3, 2));
  EXPECT_TRUE(in_bounds({2, 1}, 3, 2));
  EXPECT_FALSE(in_bounds({3, 1}, 3, 2));
  EXPECT_FALSE(in_bounds({0, -1}, 3, 2));
  // Positions are ordered by x first, so the larger y of 9 does not matter.
  EXPECT_TRUE((Pos{1, 9} < Pos{2, 0}));
  EXPECT_EQ(debug_string({3, -1}), "Pos { x: 3, y: -1 }");
}

TEST(Geometry, RayStopsAtEdgeAndLimit) {
  EXPECT_TRUE(ray({0, 0}, Direction::NORTH, 13, 20, 20).empty());
  // The limit is a squared distance: three steps give 9, four give 16, over 13. The start tile is
  // not part of the ray.
  EXPECT_EQ(ray({0, 0}, Direction::EAST, 13, 20, 20), (std::vector<Pos>{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(ray({0, 0}, Direction::SOUTHEAST, 13, 20, 20), (std::vector<Pos>{{1, 1}, {2, 2}}));
  EXPECT_EQ(ray({0, 0}, Direction::EAST, 100, 3, 3), (std::vector<Pos>{{1, 0}, {2, 0}}));
  // A step of (0, 0) would never reach an edge or the limit, so CENTRE has to give an empty ray.
  EXPECT_TRUE(ray({4, 4}, Direction::CENTRE, 100, 20, 20).empty());
}

}  // namespace
}  // namespace velim::game_map
