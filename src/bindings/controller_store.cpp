// Debug indicators and the team store. Neither touches the game rules:
// indicators only go into the replay, and the store's writes become
// readable at the end of the round (the round end publishes them).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "bindings/controller.h"
#include "bindings/controller_internal.h"

namespace velim::bindings {

namespace {

// Shared by both draw methods; while it is nullptr every indicator is allowed. A gate that returns
// false can leave its reason in refusal, which the caller raises as the game error.
IndicatorGate g_indicator_gate = nullptr;

bool indicator_allowed(std::string& refusal) { return g_indicator_gate == nullptr || g_indicator_gate(refusal); }

// "store index <index> out of range (0..16)", raised before the acting
// entity is looked at.
bool store_index_ok(Call& c, uint64_t index) {
  // The upper bound is exclusive although the message prints it: with 16 slots, 15 passes and 16
  // is refused as "out of range (0..16)".
  if (index < static_cast<uint64_t>(game::kStoreSlots)) return true;
  // The longest uint64_t has 20 digits, so the text with a two-digit slot count takes 54 bytes
  // including the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "store index %" PRIu64 " out of range (0..%d)", index, game::kStoreSlots);
  c.game_error(text);
  return false;
}

// Reads only store_committed, so a value that write_store has just put into store_pending is not
// seen yet, not even by the unit that wrote it.
PyObject* read_store(Call& c) {
  uint64_t index;
  if (!c.u64(0, &index)) return nullptr;
  if (!store_index_ok(c, index)) return nullptr;
  bool found = false;
  uint32_t value = 0;
  {
    // The inner block ends the borrow before a Python object or error is made; value and found
    // carry the result out, as e must not be used after it.
    VELIM_SHARED_BORROW(b, c);
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (e) {
      value = game::team_state(b.state(), e->team).store_committed[index];
      found = true;
    }
  }
  if (!found) return c.game_error(kUnknownUnit);
  return PyLong_FromUnsignedLong(value);
}

PyObject* write_store(Call& c) {
  uint64_t index;
  uint32_t value;
  // Arguments are converted before the borrow, because converting a Python object can run its
  // __index__, and no bot code may run while one is held.
  if (!c.u64(0, &index) || !c.u32(1, &value)) return nullptr;
  if (!store_index_ok(c, index)) return nullptr;
  bool found = false;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (e) {
      // A plain assignment: of several writes to one slot before publication, the last wins.
      game::team_state(b.state(), e->team).store_pending[index] = value;
      found = true;
    }
  }
  if (!found) return c.game_error(kUnknownUnit);
  return py_none();
}

// Indicators need no living acting entity, no vision and any numbers.
PyObject* draw_indicator_line(Call& c) {
  game::IndicatorLine line;
  if (!c.pos(0, &line.from) || !c.pos(1, &line.to) || !c.i32(2, &line.red) || !c.i32(3, &line.green) ||
      !c.i32(4, &line.blue)) {
    return nullptr;
  }
  line.id = entity_id(c.acting_id());
  std::string refusal;
  // Asked before the borrow, so a refused indicator leaves the recorder untouched.
  if (!indicator_allowed(refusal)) return c.game_error(refusal.c_str());
  {
    // Exclusive because the recorder is part of the game state.
    VELIM_EXCLUSIVE_BORROW(b, c);
    b.state().recorder.append(line);
  }
  return py_none();
}

PyObject* draw_indicator_dot(Call& c) {
  game::IndicatorDot dot;
  if (!c.pos(0, &dot.position) || !c.i32(1, &dot.red) || !c.i32(2, &dot.green) || !c.i32(3, &dot.blue)) {
    return nullptr;
  }
  dot.id = entity_id(c.acting_id());
  std::string refusal;
  if (!indicator_allowed(refusal)) return c.game_error(refusal.c_str());
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    b.state().recorder.append(dot);
  }
  return py_none();
}

// CPython takes the part before "--" as the signature. params starts with a comma because it
// follows $self: ", index" gives "read_store($self, index)".
#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

// Parameter names stand in the order of the positions the functions read: for write_store, index
// is 0 and value is 1.
const MethodInfo kMethods[] = {
    {"read_store",
     SIG("read_store", ", index", "The team store's slot as published at the end of the last round."),
     1,
     1,
     {"index"},
     read_store},
    {"write_store",
     SIG("write_store", ", index, value", "Sets a team store slot; readable from the next round."),
     2,
     2,
     {"index", "value"},
     write_store},
    {"draw_indicator_line",
     SIG("draw_indicator_line", ", pos_a, pos_b, r, g, b", "Draws a line into the replay (no effect on the game)."),
     5,
     5,
     {"pos_a", "pos_b", "r", "g", "b"},
     draw_indicator_line},
    {"draw_indicator_dot",
     SIG("draw_indicator_dot", ", pos, r, g, b", "Draws a dot into the replay (no effect on the game)."),
     4,
     4,
     {"pos", "r", "g", "b"},
     draw_indicator_dot},
};

}  // namespace

// Replaces the previous gate; nullptr lifts the restriction.
void set_indicator_gate(IndicatorGate gate) { g_indicator_gate = gate; }

const MethodTable kStoreTable = {kMethods, static_cast<int>(sizeof(kMethods) / sizeof(kMethods[0]))};

}  // namespace velim::bindings
