// Controller actions: movement, building, destroying, spawning, ammo,
// self-destruction and resignation. Every action is a pair: a predicate that
// answers False and an action that re-runs it under the exclusive borrow,
// raises its fixed text when it fails, and otherwise calls the game
// operation. A refused action changes nothing and records nothing.
#include <algorithm>
#include <cstdint>
#include <string>

#include "bindings/controller_internal.h"
#include "game/build.h"
#include "game/movement.h"
#include "game/round.h"
#include "game/turret.h"

namespace velim::bindings {

namespace {

// Text of the internal fault that destroy raises when destroy_refusal let the tile through but the
// tile holds no building id.
constexpr const char* kDestroyNoBuilding = "can_destroy was true but tile had no building";
// Counted in code points, not bytes, so the stored UTF-8 text can be up to four times as long: 500
// four-byte characters make 2000 bytes.
constexpr int32_t kResignMessageLimit = 500;  // code points

using Why = game::Refusal;

// What each build kind is called in Python and what its refusal says.
struct BuildKind {
  // Passed to the game's build functions, and also used by build_kind_of as an offset into the
  // cached EntityType members.
  EntityKind kind;
  // Matched exactly, case included, against entity_type.value, and quoted in the error texts of
  // generic_kind.
  const char* value;  // EntityType value
  // Raised by do_build whenever no id came back, whatever the precise reason of the refusal was.
  const char* failure;
};

// These descriptions need static storage: the typed methods take them by reference as template
// arguments, and build_kind_of hands out pointers to them.
constexpr BuildKind kConveyor{EntityKind::CONVEYOR, "conveyor", "Cannot build conveyor"};
constexpr BuildKind kSplitter{EntityKind::SPLITTER, "splitter", "Cannot build splitter"};
constexpr BuildKind kHarvester{EntityKind::HARVESTER, "harvester", "Cannot build harvester"};
constexpr BuildKind kBarrier{EntityKind::BARRIER, "barrier", "Cannot build barrier"};
constexpr BuildKind kGunner{EntityKind::GUNNER, "gunner", "Cannot build gunner"};
constexpr BuildKind kSentinel{EntityKind::SENTINEL, "sentinel", "Cannot build sentinel"};
constexpr BuildKind kLauncher{EntityKind::LAUNCHER, "launcher", "Cannot build launcher"};

// The kinds that the generic build and can_build accept; a kind left out here is reported as
// unsupported there even if it has typed methods. The values are all different, so the order
// affects only how many comparisons a look-up takes.
const BuildKind* const kBuildKinds[] = {&kGunner,   &kBarrier,  &kConveyor, &kSplitter,
                                        &kSentinel, &kLauncher, &kHarvester};

// Asks the game's facing rule instead of keeping a flag here. The argument counts in kMethods must
// agree with it: 2 for a kind that takes a direction, 1 for one that does not.
bool takes_direction(const BuildKind& k) { return game::facing_rule(k.kind) != game::FacingRule::NONE; }

// --- Methods ------------------------------------------------------------

PyObject* can_move(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return game::move_refusal(g, c.acting_id(), d) == Why::NONE; });
}

// Unlike can_move, this tells two refusals apart: a direction that is not cardinal gets its own
// text before the state is borrowed, and every other reason ends in the CANNOT_MOVE text.
PyObject* move(Call& c) {
  Direction d;
  if (!c.direction(0, &d)) return nullptr;
  if (!game_map::is_cardinal(d)) return c.game_error(refusal_text(Why::NOT_CARDINAL));
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    if (game::move_refusal(g, c.acting_id(), d) == Why::NONE) {
      // The pointer is used without a null check, so this relies on move_refusal answering NONE
      // only for an acting id that exists.
      const Entity* e = find_entity(g, c.acting_id());
      game::move_builder_bot(g, e->id, game_map::add(e->position, d));
      return py_none();
    }
  }
  return c.game_error(refusal_text(Why::CANNOT_MOVE));
}

// Converts (position[, direction]) of a build call.
bool build_args(Call& c, const BuildKind& k, Pos* p, Direction* d) {
  *d = Direction::CENTRE;
  if (!c.pos(0, p)) return false;
  // For a kind without a direction, argument 1 is never read and d keeps CENTRE, which is what the
  // game functions then receive.
  return !takes_direction(k) || c.direction(1, d);
}

// The kind is a template parameter, not a function argument, so that each instantiation has the
// plain Call& signature a kMethods entry needs.
template <const BuildKind& K>
PyObject* can_build_kind(Call& c) {
  Pos p;
  Direction d;
  if (!build_args(c, K, &p, &d)) return nullptr;
  // Asks the same build_refusal with the same arguments as do_build, so the predicate and the
  // action agree as long as the state does not change between the two calls.
  return shared_check(
      c, [&](const GameState& g) { return game::build_refusal(g, c.acting_id(), K.kind, p, d) == Why::NONE; });
}

// The build itself once the arguments are converted: the new id, or 0 with
// the refusal raised.
PyObject* do_build(Call& c, const BuildKind& k, Pos p, Direction d) {
  // Zero means that nothing was built, so this depends on game::build_kind never returning 0 for a
  // real building.
  uint32_t id = 0;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    // The check and the build share one exclusive borrow, so the state that was checked is the
    // state that is built on.
    if (game::build_refusal(b.state(), c.acting_id(), k.kind, p, d) == Why::NONE)
      id = game::build_kind(b.state(), c.acting_id(), k.kind, p, d);
  }
  if (id == 0) return c.game_error(k.failure);
  return PyLong_FromUnsignedLong(id);
}

// For example, build_kind<kBarrier> converts only the position, passes CENTRE on, and raises
// "Cannot build barrier" when refused.
template <const BuildKind& K>
PyObject* build_kind(Call& c) {
  Pos p;
  Direction d;
  if (!build_args(c, K, &p, &d)) return nullptr;
  return do_build(c, K, p, d);
}

// --- can_build / build ------------------------------------------------------

// Replaces the pending exception (not SystemExit or KeyboardInterrupt) with
// GameError "<its class's qualified name>: <its str()>". The text stays a
// str object throughout: the bot's own strings in it need not have a UTF-8
// form.
PyObject* rewrap_pending(Call& c) {
  // The match covers subclasses too. These exceptions stay pending untouched, and the null return
  // passes them on.
  if (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
  // Takes ownership and clears the error indicator, which is needed because str() below can run
  // Python code and must not start with an exception pending.
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* qualname = PyType_GetQualName(Py_TYPE(exc));
  PyObject* text = nullptr;
  if (qualname) {
    // An exception class of the bot's own may define a __str__ that raises; the other branch then
    // drops that second error and uses a fixed text.
    PyObject* str = PyObject_Str(exc);
    if (str) {
      // A ValueError with the text "bad" becomes "ValueError: bad".
      text = PyUnicode_FromFormat("%U: %U", qualname, str);
      Py_DECREF(str);
    } else {
      PyErr_Clear();
      text = PyUnicode_FromFormat("%U: <exception str() failed>", qualname);
    }
    Py_DECREF(qualname);
  }
  Py_DECREF(exc);
  // Getting the name or formatting the text failed, and that failure's own exception is pending,
  // so it is what the caller sees.
  if (!text) return nullptr;
  c.game_error(text);
  Py_DECREF(text);
  return nullptr;
}

// The kind an EntityType member names, by identity for this interpreter's
// own members of the seven buildable kinds (their value is the lower-case
// kind name, which the string match below would find); else by reading
// entity_type.value and matching it. Null with the exception set, or with
// *value_out holding the unmatched value (new reference).
const BuildKind* build_kind_of(const PyTypeCache& t, PyObject* entity_type, PyObject** value_out) {
  *value_out = nullptr;
  for (const BuildKind* k : kBuildKinds) {
    // The slot is the first EntityType slot plus the kind's enum number, so the cached members
    // must lie in the order of EntityKind. A hit returns without reading any attribute of the
    // object.
    if (entity_type == t.refs[SLOT_ENTITY_TYPE_FIRST + static_cast<int>(k->kind)]) return k;
  }
  // Reached by any object that is not one of the seven cached members. One whose value reads
  // "gunner" is still accepted as a gunner.
  PyObject* value = entity_type_value(t, entity_type);
  if (!value) return nullptr;
  for (const BuildKind* k : kBuildKinds) {
    // The comparison expects a str and does not check for one, so entity_type_value must return
    // nothing else.
    if (PyUnicode_EqualToUTF8(value, k->value)) {
      Py_DECREF(value);
      return k;
    }
  }
  *value_out = value;
  // The reference to value now belongs to the caller through value_out, which is how an unknown
  // kind differs from a failed read.
  return nullptr;
}

// The generic build once the position is converted: read entity_type.value,
// dispatch on it, check `extra`, convert the direction. Null with the (not yet
// re-wrapped) exception set; else the kind and the direction.
const BuildKind* generic_kind(Call& c, const char* op, Direction* d) {
  const PyTypeCache* t = c.types();
  if (!t) return nullptr;
  PyObject* unmatched = nullptr;
  const BuildKind* kind = build_kind_of(*t, c.args[0], &unmatched);
  if (!kind) {
    // With no unmatched value, reading the type failed and its exception is already set. Otherwise
    // the value is named in a new GameError, as in "build: unsupported entity type 'wall'".
    if (!unmatched) return nullptr;
    PyObject* text = PyUnicode_FromFormat("%s: unsupported entity type '%U'", op, unmatched);
    Py_DECREF(unmatched);
    if (text) {
      c.game_error(text);
      Py_DECREF(text);
    }
    return nullptr;
  }
  // Argument 2 must be present for a kind with a direction and absent for the others; both
  // mismatches are errors, not a False answer.
  const bool has_extra = c.given(2);
  *d = Direction::CENTRE;
  if (takes_direction(*kind)) {
    if (!has_extra) {
      // For example "build: direction required for conveyor".
      const std::string text = std::string(op) + ": direction required for " + kind->value;
      c.game_error(text.c_str());
      return nullptr;
    }
    if (!convert_direction(*t, c.args[2], d)) return nullptr;
  } else if (has_extra) {
    // For example "can_build: barrier does not take an extra argument".
    const std::string text = std::string(op) + ": " + kind->value + " does not take an extra argument";
    c.game_error(text.c_str());
    return nullptr;
  }
  return kind;
}

// Answers False only for a refusal by the game rules. An unsupported type, a missing direction or
// a surplus argument raises GameError here just as it does in build.
PyObject* can_build(Call& c) {
  Pos p;
  if (!c.pos(1, &p)) return nullptr;  // reported as an argument error, not re-wrapped
  Direction d;
  const BuildKind* k = generic_kind(c, "can_build", &d);
  if (!k) return rewrap_pending(c);
  return shared_check(
      c, [&](const GameState& g) { return game::build_refusal(g, c.acting_id(), k->kind, p, d) == Why::NONE; });
}

PyObject* build(Call& c) {
  Pos p;
  // The position is converted before entity_type is looked at, so when both are bad the position's
  // error is the one raised, without re-wrapping.
  if (!c.pos(1, &p)) return nullptr;
  Direction d;
  const BuildKind* k = generic_kind(c, "build", &d);
  if (!k) return rewrap_pending(c);
  PyObject* id = do_build(c, *k, p, d);
  // A refused build is re-wrapped too ("GameError: Cannot build gunner").
  // An engine fault in the game operation never gets here: it is a C++
  // exception, which the call protocol turns into the internal fault.
  return id ? id : rewrap_pending(c);
}

// --- Destroy, spawn, ammo ----------------------------------------------------

PyObject* can_destroy(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return game::destroy_refusal(g, c.acting_id(), p) == Why::NONE; });
}

PyObject* destroy(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  // Starts out as refused and is cleared only after a building has been removed, so no path can
  // report success without a removal.
  Refusal why = refuse(Why::CANNOT_DESTROY);
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    if (game::destroy_refusal(g, c.acting_id(), p) == Why::NONE) {
      // The id is copied out of the tile, so it does not depend on the tile's contents once the
      // removal starts.
      const std::optional<uint32_t> id = g.game_map.tile(p).building;
      if (id) {
        game::remove_entity(g, *id);
        why = Refusal{};
      } else {
        why = internal(kDestroyNoBuilding);
      }
    }
  }
  // An empty Refusal converts to false, which is the success case. Raising waits until the block
  // with the borrow has closed.
  if (why) return raise(c, why);
  return py_none();
}

PyObject* can_spawn(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  return shared_check(c, [&](const GameState& g) { return game::spawn_refusal(g, c.acting_id(), p) == Why::NONE; });
}

PyObject* spawn_builder(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  uint32_t id = 0;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    if (game::spawn_refusal(b.state(), c.acting_id(), p) == Why::NONE)
      id = game::spawn_builder_bot(b.state(), entity_id(c.acting_id()), p);
  }
  // As in do_build, 0 covers every refusal, so a valid builder bot id must not be 0.
  if (id == 0) return c.game_error(refusal_text(Why::CANNOT_SPAWN));
  return PyLong_FromUnsignedLong(id);
}

PyObject* can_convert_ammo(Call& c) {
  int32_t amount;
  if (!c.i32(0, &amount)) return nullptr;
  return shared_check(c,
                      [&](const GameState& g) { return game::convert_refusal(g, c.acting_id(), amount) == Why::NONE; });
}

PyObject* convert_ammo(Call& c) {
  // Only the conversion to 32 bits happens here; whether the amount itself is acceptable is left
  // to convert_refusal.
  int32_t amount;
  if (!c.i32(0, &amount)) return nullptr;
  Why refusal;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    refusal = game::convert_refusal(g, c.acting_id(), amount);
    if (refusal == Why::NONE) game::convert_ammo(g, find_entity(g, c.acting_id())->team, amount);
  }
  // The exact reason is kept and raised here, unlike in move and spawn_builder, which have one
  // text for all refusals of the game check.
  if (refusal != Why::NONE) return c.game_error(refusal_text(refusal));
  return py_none();
}

// --- Ending a unit or the match ------------------------------------------------

PyObject* self_destruct(Call& c) {
  Why refusal;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    refusal = game::self_destruct_refusal(b.state(), c.acting_id());
    // The unit is removed before SystemExit is raised, so by the time the bot's code sees the
    // exception the state no longer holds the unit.
    if (refusal == Why::NONE) game::remove_entity(b.state(), entity_id(c.acting_id()));
  }
  if (refusal != Why::NONE) return c.game_error(refusal_text(refusal));
  // Ends the bot's turn; the runner counts it as a normal end.
  PyErr_SetNone(PyExc_SystemExit);
  // Null is returned on success as well: the pending SystemExit is the result, and no path returns
  // None.
  return nullptr;
}

PyObject* resign(Call& c) {
  std::optional<std::string> message;
  // An omitted message leaves the optional empty, which stays distinct from an empty string given
  // by the bot.
  if (c.given(0)) {
    PyObject* m = c.args[0];
    if (!PyUnicode_Check(m)) {
      PyErr_Format(PyExc_TypeError, "argument 'message': '%.200s' object cannot be converted to 'str'",
                   Py_TYPE(m)->tp_name);
      return nullptr;
    }
    // The first 500 code points, as UTF-8.
    PyObject* head =
        PyUnicode_GET_LENGTH(m) > kResignMessageLimit ? PyUnicode_Substring(m, 0, kResignMessageLimit) : Py_NewRef(m);
    // Both branches give a new reference, so one release fits either. A message of 501 code points
    // is cut to 500, while one of exactly 500 is used as it is.
    if (!head) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(head, &size);
    // A str with a lone surrogate has no UTF-8 form. The encoding error is then raised and the
    // team has not resigned, since the state is untouched so far.
    if (!utf8) {
      Py_DECREF(head);
      return nullptr;
    }
    // The UTF-8 buffer belongs to head, so it is copied before head is released. Passing the size
    // keeps any embedded NUL characters.
    message.emplace(utf8, static_cast<size_t>(size));
    Py_DECREF(head);
  }
  Why refusal;
  {
    VELIM_EXCLUSIVE_BORROW(b, c);
    GameState& g = b.state();
    // Filled in by resign_refusal and used only when that returns NONE.
    uint32_t core = 0;
    refusal = game::resign_refusal(g, c.acting_id(), &core);
    if (refusal == Why::NONE) {
      // Recorded before the core is removed, because the acting unit may be that core and its team
      // could not be looked up afterwards.
      game::record_resignation(g, find_entity(g, c.acting_id())->team, std::move(message));
      game::remove_entity(g, core);
    }
  }
  if (refusal != Why::NONE) return c.game_error(refusal_text(refusal));
  PyErr_SetNone(PyExc_SystemExit);
  return nullptr;
}

// Builds a docstring in the form from which CPython derives __text_signature__: the signature, a
// line of two dashes, a blank line, then the text. params starts with a comma because it follows
// $self, so ", direction" for move gives "move($self, direction)". The arguments must be string
// literals, since they are joined by concatenation.
#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

// After the name and docstring come the largest and then the smallest number of arguments, so
// build has 3 and 2, and resign 1 and 0. The order of the parameter names fixes the indexes by
// which the methods read their arguments: for build, entity_type is 0, position 1 and extra 2.
const MethodInfo kMethods[] = {
    {"can_convert_ammo",
     SIG("can_convert_ammo", ", amount", "True when the acting core may convert amount titanium to ammo now."),
     1,
     1,
     {"amount"},
     can_convert_ammo},
    {"convert_ammo",
     SIG("convert_ammo", ", amount", "Converts amount titanium into ammo; once per round per team."),
     1,
     1,
     {"amount"},
     convert_ammo},
    {"move",
     SIG("move", ", direction", "Moves the acting builder bot one tile in a cardinal direction."),
     1,
     1,
     {"direction"},
     move},
    {"can_move",
     SIG("can_move", ", direction", "True when the acting builder bot may move in direction now."),
     1,
     1,
     {"direction"},
     can_move},
    {"can_build_conveyor",
     SIG("can_build_conveyor", ", position, direction", "True when a conveyor may be built."),
     2,
     2,
     {"position", "direction"},
     can_build_kind<kConveyor>},
    {"can_build_splitter",
     SIG("can_build_splitter", ", position, direction", "True when a splitter may be built."),
     2,
     2,
     {"position", "direction"},
     can_build_kind<kSplitter>},
    {"can_build_harvester",
     SIG("can_build_harvester", ", position", "True when a harvester may be built."),
     1,
     1,
     {"position"},
     can_build_kind<kHarvester>},
    {"can_build_barrier",
     SIG("can_build_barrier", ", position", "True when a barrier may be built."),
     1,
     1,
     {"position"},
     can_build_kind<kBarrier>},
    {"can_build_gunner",
     SIG("can_build_gunner", ", position, direction", "True when a gunner may be built."),
     2,
     2,
     {"position", "direction"},
     can_build_kind<kGunner>},
    {"can_build_sentinel",
     SIG("can_build_sentinel", ", position, direction", "True when a sentinel may be built."),
     2,
     2,
     {"position", "direction"},
     can_build_kind<kSentinel>},
    {"can_build_launcher",
     SIG("can_build_launcher", ", position", "True when a launcher may be built."),
     1,
     1,
     {"position"},
     can_build_kind<kLauncher>},
    {"build_conveyor",
     SIG("build_conveyor", ", position, direction", "Builds a conveyor; returns its id."),
     2,
     2,
     {"position", "direction"},
     build_kind<kConveyor>},
    {"build_splitter",
     SIG("build_splitter", ", position, direction", "Builds a splitter; returns its id."),
     2,
     2,
     {"position", "direction"},
     build_kind<kSplitter>},
    {"build_harvester",
     SIG("build_harvester", ", position", "Builds a harvester on ore; returns its id."),
     1,
     1,
     {"position"},
     build_kind<kHarvester>},
    {"build_barrier",
     SIG("build_barrier", ", position", "Builds a barrier; returns its id."),
     1,
     1,
     {"position"},
     build_kind<kBarrier>},
    {"build_gunner",
     SIG("build_gunner", ", position, direction", "Builds a gunner; returns its id."),
     2,
     2,
     {"position", "direction"},
     build_kind<kGunner>},
    {"build_sentinel",
     SIG("build_sentinel", ", position, direction", "Builds a sentinel; returns its id."),
     2,
     2,
     {"position", "direction"},
     build_kind<kSentinel>},
    {"build_launcher",
     SIG("build_launcher", ", position", "Builds a launcher; returns its id."),
     1,
     1,
     {"position"},
     build_kind<kLauncher>},
    {"can_build",
     SIG("can_build", ", entity_type, position, extra=None", "True when entity_type may be built."),
     3,
     2,
     {"entity_type", "position", "extra"},
     can_build},
    {"build",
     SIG("build", ", entity_type, position, extra=None", "Builds entity_type; returns the new id."),
     3,
     2,
     {"entity_type", "position", "extra"},
     build},
    {"can_destroy",
     SIG("can_destroy", ", building_pos", "True when the acting builder bot may remove that building."),
     1,
     1,
     {"building_pos"},
     can_destroy},
    {"destroy",
     SIG("destroy", ", building_pos", "Removes an own building next to the acting builder bot."),
     1,
     1,
     {"building_pos"},
     destroy},
    {"self_destruct", SIG("self_destruct", "", "Removes the acting unit and ends its turn."), 0, 0, {}, self_destruct},
    {"resign",
     SIG("resign", ", message=None", "Gives up the match for the acting unit's team."),
     1,
     0,
     {"message"},
     resign},
    {"spawn_builder",
     SIG("spawn_builder", ", position", "The acting core spawns a builder bot; returns its id."),
     1,
     1,
     {"position"},
     spawn_builder},
    {"can_spawn",
     SIG("can_spawn", ", position", "True when the acting core may spawn a builder bot there."),
     1,
     1,
     {"position"},
     can_spawn},
};

}  // namespace

// The count is computed from the array, so a new entry in kMethods needs no change here.
const MethodTable kActionTable = {kMethods, static_cast<int>(sizeof(kMethods) / sizeof(kMethods[0]))};

}  // namespace velim::bindings
