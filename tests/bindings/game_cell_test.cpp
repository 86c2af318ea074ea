// The shared game cell: the counted handle and the borrow flag.
#include "bindings/game_cell.h"

#include <gtest/gtest.h>

#include <memory>

#include "game/game_state.h"

namespace velim::bindings {
namespace {

// Counts its destructions, so the test sees when the cell deletes the state.
struct CountedState : game::GameState {
  // The counter belongs to the test and must outlive the last reference, because the destructor
  // writes through this pointer.
  CountedState(const game_map::LoadedMap& map, int* deleted) : game::GameState(map, 1), deleted(deleted) {}
  ~CountedState() { ++*deleted; }
  int* deleted;
};

// A core covers 2x2 tiles from its position, so the one at (2, 2) reaches (3, 3), the last tile of
// the 4x4 board.
game_map::LoadedMap small_map() {
  game_map::LoadedMap map;
  map.rows.assign(4, std::vector<game_map::Environment>(4, game_map::Environment::EMPTY));
  map.cores = {{game_map::Pos{0, 0}, game_map::Team::A}, {game_map::Pos{2, 2}, game_map::Team::B}};
  return map;
}

TEST(GameCell, LastReferenceDeletesTheState) {
  int deleted = 0;
  GameRef runner = make_game_cell(std::make_unique<CountedState>(small_map(), &deleted));
  EXPECT_EQ(runner->use_count(), 1u);
  {
    GameRef controller = runner;  // what a Controller holds
    // A move hands over the reference without counting it again: the source is left empty and the
    // count stays at 2, for `runner` and `moved`.
    GameRef moved = std::move(controller);
    EXPECT_FALSE(controller);
    EXPECT_EQ(runner->use_count(), 2u);
  }
  EXPECT_EQ(runner->use_count(), 1u);
  GameRef kept = runner;
  runner.reset();
  EXPECT_EQ(deleted, 0) << "a kept Controller keeps the state alive";
  EXPECT_EQ(kept->state().game_map.width(), 4);
  kept.reset();
  EXPECT_EQ(deleted, 1);
}

TEST(GameCell, SharedBorrowsOverlapAndExclusiveIsAlone) {
  int deleted = 0;
  GameRef ref = make_game_cell(std::make_unique<CountedState>(small_map(), &deleted));
  GameCell& cell = *ref;
  {
    SharedBorrow a(cell);
    SharedBorrow b(cell);
    EXPECT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(cell.borrow_state(), 2);
    // Constructing a refused borrow does not throw. The refusal shows in ok(), and the exception
    // comes only from the borrow_*_or_throw call.
    ExclusiveBorrow w(cell);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(cell.borrow_state(), 2) << "a refused borrow takes nothing";
    try {
      borrow_exclusive_or_throw(w);
      ADD_FAILURE() << "no BorrowError";
    } catch (const BorrowError& e) {
      EXPECT_STREQ(e.what(), kExclusiveBorrowConflict);
    }
  }
  // The refused `w` went out of scope as well. Had it released something it never took, the flag
  // would not be back at 0.
  EXPECT_EQ(cell.borrow_state(), 0);
  {
    ExclusiveBorrow w(cell);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(cell.borrow_state(), -1);
    // Written through the exclusive borrow and read back at the end through a shared one.
    borrow_exclusive_or_throw(w).round = 7;
    SharedBorrow r(cell);
    EXPECT_FALSE(r.ok());
    EXPECT_THROW(borrow_shared_or_throw(r), BorrowError);
    ExclusiveBorrow nested(cell);
    EXPECT_FALSE(nested.ok());
  }
  EXPECT_EQ(cell.borrow_state(), 0);
  SharedBorrow r(cell);
  EXPECT_EQ(borrow_shared_or_throw(r).round, 7);
}

}  // namespace
}  // namespace velim::bindings
