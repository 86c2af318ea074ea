// The shared cell that holds a match's game state.
//
// The runner and every Controller hold a counted reference (GameRef) to one
// cell; the game state lives as long as any of them. Access goes through a
// borrow flag: any number of shared borrows (queries) or exactly one
// exclusive borrow (changes). No bot code runs while a borrow is held, so a
// conflicting borrow is an engine fault, reported rather than waited for.
//
// The count and the flag are plain integers: every match runs on one thread
// (the one that called run_game), and nothing here may be touched from
// another. The cell includes no Python header.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace velim::game {
struct GameState;
}

namespace velim::bindings {

// Thrown by the throwing borrow helpers; its text is an internal fault text.
class BorrowError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class GameCell {
 public:
  GameCell(const GameCell&) = delete;
  GameCell& operator=(const GameCell&) = delete;

  // Borrow flag: 0 free, > 0 that many shared borrows, -1 one exclusive borrow.
  int32_t borrow_state() const { return borrow_; }
  uint32_t use_count() const { return refs_; }

  // Non-throwing borrows for the Controller: false means a conflicting
  // borrow is held and nothing was taken.
  bool try_acquire_shared() {
    if (borrow_ < 0) return false;
    ++borrow_;
    return true;
  }
  bool try_acquire_exclusive() {
    if (borrow_ != 0) return false;
    borrow_ = -1;
    return true;
  }
  void release_shared() { --borrow_; }
  void release_exclusive() { borrow_ = 0; }

  // The state itself. Callers hold a borrow while they use it.
  game::GameState& state() { return *state_; }
  const game::GameState& state() const { return *state_; }

 private:
  friend class GameRef;
  template <class State>
  friend class GameRefFactory;

  using Deleter = void (*)(game::GameState*);
  GameCell(game::GameState* state, Deleter deleter) : state_(state), deleter_(deleter) {}
  ~GameCell() { deleter_(state_); }

  game::GameState* state_;
  Deleter deleter_;
  uint32_t refs_ = 1;
  int32_t borrow_ = 0;
};

// A counted reference to a GameCell. Copying adds a reference, destruction
// drops one; the last one deletes the cell and its game state.
class GameRef {
 public:
  GameRef() = default;
  GameRef(const GameRef& other) : cell_(other.cell_) {
    if (cell_) ++cell_->refs_;
  }
  GameRef(GameRef&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  GameRef& operator=(GameRef other) noexcept {
    std::swap(cell_, other.cell_);
    return *this;
  }
  ~GameRef() { reset(); }

  void reset() {
    GameCell* cell = std::exchange(cell_, nullptr);
    if (cell && --cell->refs_ == 0) destroy(cell);
  }

  GameCell* get() const { return cell_; }
  GameCell& operator*() const { return *cell_; }
  GameCell* operator->() const { return cell_; }
  explicit operator bool() const { return cell_ != nullptr; }

  // Leaks this reference on purpose: a Controller released on a foreign
  // thread must not touch the count (it is not atomic).
  void release_without_drop() { cell_ = nullptr; }

 private:
  template <class State>
  friend class GameRefFactory;
  explicit GameRef(GameCell* cell) : cell_(cell) {}
  // Out of line on purpose: an inlined delete behind the count test makes
  // the compiler's use-after-free analysis flag every later use of a
  // still-shared cell.
  [[gnu::noinline]] static void destroy(GameCell* cell) { delete cell; }

  GameCell* cell_ = nullptr;
};

template <class State>
class GameRefFactory {
 public:
  static GameRef make(std::unique_ptr<State> state) {
    game::GameState* raw = state.release();
    return GameRef(new GameCell(raw, [](game::GameState* s) { delete static_cast<State*>(s); }));
  }
};

// Puts a game state into a new cell and returns the first reference to it.
// A template so that only the caller, which has the complete game state
// type, needs to know how to delete it.
template <class State>
GameRef make_game_cell(std::unique_ptr<State> state) {
  return GameRefFactory<State>::make(std::move(state));
}

// Scope guards over a borrow. ok() is false when the borrow conflicted with
// one already held; nothing was taken then and nothing is released.
class SharedBorrow {
 public:
  explicit SharedBorrow(GameCell& cell) : cell_(cell.try_acquire_shared() ? &cell : nullptr) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (cell_) cell_->release_shared();
  }
  bool ok() const { return cell_ != nullptr; }
  const game::GameState& state() const { return cell_->state(); }

 private:
  GameCell* cell_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(GameCell& cell) : cell_(cell.try_acquire_exclusive() ? &cell : nullptr) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (cell_) cell_->release_exclusive();
  }
  bool ok() const { return cell_ != nullptr; }
  game::GameState& state() const { return cell_->state(); }

 private:
  GameCell* cell_;
};

inline constexpr const char* kSharedBorrowConflict = "game state already mutably borrowed";
inline constexpr const char* kExclusiveBorrowConflict = "game state already borrowed";

// Throwing forms for the runner: a conflict throws BorrowError with the
// texts above.
inline const game::GameState& borrow_shared_or_throw(const SharedBorrow& b) {
  if (!b.ok()) throw BorrowError(kSharedBorrowConflict);
  return b.state();
}
inline game::GameState& borrow_exclusive_or_throw(const ExclusiveBorrow& b) {
  if (!b.ok()) throw BorrowError(kExclusiveBorrowConflict);
  return b.state();
}

}  // namespace velim::bindings
