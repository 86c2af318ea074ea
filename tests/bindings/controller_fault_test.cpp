// The Controller's engine-fault paths, which no bot can reach while the
// game's invariants hold: a game operation that meets a broken invariant,
// and a borrow that conflicts with one already held. Runs the Controller in
// an embedded interpreter on a game state built here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bindings/controller.h"
#include "bindings/game_cell.h"
#include "bindings/py_convert.h"
#include "embedded_python.h"
#include "game/build.h"
#include "game/game_state.h"

namespace velim::bindings {
namespace {

using fixture::take_error;

class ControllerFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(fixture::start_interpreter());
    PyObject* module = controller_module();
    ASSERT_NE(module, nullptr);
    Py_DECREF(module);
    ASSERT_TRUE(build_and_install_type_cache());
  }

  void SetUp() override {
    game_map::LoadedMap map;
    map.rows.assign(6, std::vector<game_map::Environment>(6, game_map::Environment::EMPTY));
    map.cores = {{game_map::Pos{0, 0}, game_map::Team::A}, {game_map::Pos{4, 4}, game_map::Team::B}};
    auto state = std::make_unique<game::GameState>(map, 1);
    state->recorder.new_turn();
    bot = game::spawn_builder_bot(*state, 1, game_map::Pos{2, 0});
    game = make_game_cell(std::move(state));
    controller = new_controller(game, static_cast<int32_t>(bot));
    ASSERT_NE(controller, nullptr);
  }

  void TearDown() override { Py_CLEAR(controller); }

  PyObject* call(const char* method) { return PyObject_CallMethod(controller, method, nullptr); }

  uint32_t bot = 0;
  GameRef game;
  PyObject* controller = nullptr;
};

TEST_F(ControllerFaults, ControllerHoldsOneCountedReference) {
  EXPECT_EQ(game->use_count(), 2u);
  PyObject* id = call("get_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(PyLong_AsLong(id), static_cast<long>(bot));
  Py_DECREF(id);
  Py_CLEAR(controller);
  EXPECT_EQ(game->use_count(), 1u);
}

TEST_F(ControllerFaults, BrokenInvariantInAGameOperationIsTheInternalFault) {
  // The bot's tile no longer names it: removing the bot must stop.
  {
    ExclusiveBorrow b(*game);
    b.state().game_map.tile(game_map::Pos{2, 0}).builder_bot.reset();
  }
  EXPECT_EQ(call("self_destruct"), nullptr);
  EXPECT_EQ(take_error(), "EngineFault: builder bot tile reference mismatch at Pos { x: 2, y: 0 }");
  EXPECT_EQ(game->borrow_state(), 0) << "the borrow is released on the fault path";
  PyObject* fault = internal_fault_class();
  EXPECT_EQ(PyObject_IsSubclass(fault, PyExc_Exception), 0);
  Py_DECREF(fault);
}

TEST_F(ControllerFaults, ConflictingBorrowsAreInternalFaults) {
  {
    ExclusiveBorrow held(*game);
    EXPECT_EQ(call("get_hp"), nullptr);
    EXPECT_EQ(take_error(), std::string("EngineFault: ") + kSharedBorrowConflict);
  }
  {
    SharedBorrow held(*game);
    EXPECT_EQ(PyObject_CallMethod(controller, "write_store", "ii", 0, 1), nullptr);
    EXPECT_EQ(take_error(), std::string("EngineFault: ") + kExclusiveBorrowConflict);
    EXPECT_EQ(game->borrow_state(), 1);
  }
  PyObject* hp = call("get_hp");
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(PyLong_AsLong(hp), 40);
  Py_DECREF(hp);
}

}  // namespace
}  // namespace velim::bindings
