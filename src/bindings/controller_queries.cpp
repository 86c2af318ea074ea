// Controller queries: read-only methods, each under a shared borrow. None of
// them changes the game state or records an event.
#include <algorithm>

#include "bindings/controller_internal.h"
#include "game/turret.h"

namespace velim::bindings {

namespace {

// The wording of refusals made in this code. The first three are bot mistakes, sent through
// game_error() or a Refusal; kUnknownUnitFault goes through fault(), the path used for engine
// errors such as a borrow conflict.
constexpr const char* kDistSqExceedsVision = "dist_sq exceeds vision radius";
constexpr const char* kNoDirection = "Entity has no direction";
constexpr const char* kNoStoredResource = "Entity has no stored resource";
constexpr const char* kUnknownUnitFault = "unknown unit";

// --- Acting-unit values ----------------------------------------------------

PyObject* get_id(Call& c) { return py_int(c.acting_id()); }

// Reads one field of the acting unit after the acting-unit lookup.
template <class Read>
PyObject* acting_unit_value(Call& c, Read read) {
  // why and value live outside the block so that they outlast the borrow. The same shape recurs in
  // the getters below: read plain values inside the block, then raise or build the Python object
  // after it. Creating Python objects can trigger garbage collection and so run other Python code,
  // which should not meet a borrow still held.
  Refusal why;
  int32_t value = 0;
  {
    VELIM_SHARED_BORROW(b, c);
    const Entity* e = acting_unit(b.state(), c.acting_id(), &why);
    // A null e leaves value at 0; that 0 is not returned, because why is then set and checked
    // first.
    if (e) value = read(*e);
  }
  if (why) return raise(c, why);
  return py_int(value);
}

PyObject* get_action_cooldown(Call& c) {
  return acting_unit_value(c, [](const Entity& e) { return e.action_cooldown; });
}

PyObject* get_move_cooldown(Call& c) {
  return acting_unit_value(c, [](const Entity& e) { return e.move_cooldown; });
}

// Any cooldown at or below zero counts as ready: 0 and -1 give True, 1 gives False. An acting unit
// that acting_unit() refuses raises instead of giving False.
PyObject* can_act(Call& c) {
  Refusal why;
  bool ready = false;
  {
    VELIM_SHARED_BORROW(b, c);
    const Entity* e = acting_unit(b.state(), c.acting_id(), &why);
    if (e) ready = e->action_cooldown <= 0;
  }
  if (why) return raise(c, why);
  return py_bool(ready);
}

PyObject* get_unit_count(Call& c) {
  int32_t count = 0;
  // Tells a refused call from a real count, so a count of 0 would still be returned as a number.
  // find_entity() is used in place of acting_unit() because both failures here end in the same
  // kNotAUnit message, with no separate Refusal to carry.
  bool ok = false;
  {
    VELIM_SHARED_BORROW(b, c);
    // Here a missing acting entity is "not a unit" as well.
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (e && game::takes_turns(e->kind)) {
      count = game::unit_count(b.state(), e->team);
      ok = true;
    }
  }
  if (!ok) return c.game_error(kNotAUnit);
  return py_int(count);
}

// --- Entity values ("<name>($self, id=None)") ------------------------------

// Resolves id (None: the acting entity), runs require_entity_visible and
// copies the entity out. False with the exception set.
bool visible_entity(Call& c, Entity* out) {
  // The acting id is the default; it stays in place when no id is given, and c.i32() overwrites it
  // otherwise. A failed conversion returns before any borrow is taken.
  int32_t target = c.acting_id();
  if (c.given(0) && !c.i32(0, &target)) return false;
  Refusal why;
  {
    // The borrow is written out by hand because this function reports failure as false, while the
    // functions that use VELIM_SHARED_BORROW return a PyObject*.
    SharedBorrow b(c.cell());
    if (!b.ok()) {
      c.fault(kSharedBorrowConflict);
      return false;
    }
    // The visibility rule is applied for the acting entity even when it asks about itself. The
    // returned pointer refers into the borrowed state, so the whole entity is copied before the
    // block ends and callers work on their own copy.
    const Entity* e = require_entity_visible(b.state(), c.acting_id(), entity_id(target), &why);
    if (e) {
      *out = *e;
      return true;
    }
  }
  // Reached only when the entity was refused; the success path and the borrow conflict have both
  // returned inside the block.
  raise(c, why);
  return false;
}

// Getters with an engine-specific result type need the type cache, and a null cache ends the call
// with nullptr. The numeric getters, such as get_hp, do without it.
PyObject* get_team(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  const PyTypeCache* t = c.types();
  return t ? team_to_py(*t, static_cast<int>(e.team)) : nullptr;
}

PyObject* get_position(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  const PyTypeCache* t = c.types();
  return t ? position_to_py(*t, e.position) : nullptr;
}

PyObject* get_hp(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  return py_int(e.hp);
}

PyObject* get_max_hp(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  return py_int(e.max_hp);
}

PyObject* get_entity_type(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  const PyTypeCache* t = c.types();
  return t ? entity_type_to_py(*t, e.kind) : nullptr;
}

// The radius comes from the stats of the kind, not from the entity itself. Visibility is checked
// first, so an id that may not be seen gets that refusal and not kNotAUnit, which would reveal
// something about its kind.
PyObject* get_vision_radius_sq(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  if (!game::takes_turns(e.kind)) return c.game_error(kNotAUnit);
  return py_int(game::stats(e.kind).vision_radius_sq);
}

PyObject* get_direction(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  // Only these four kinds expose their direction field. Any other kind, launchers included, is
  // refused, so a new kind with a facing must be added here to be readable.
  switch (e.kind) {
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
    case EntityKind::GUNNER:
    case EntityKind::SENTINEL:
      break;
    default:
      return c.game_error(kNoDirection);
  }
  const PyTypeCache* t = c.types();
  return t ? direction_to_py(*t, static_cast<int>(e.direction)) : nullptr;
}

// The shared rule for both stored-resource getters, which keeps them in agreement about which
// kinds are refused.
bool holds_resources(EntityKind k) { return k == EntityKind::CONVEYOR || k == EntityKind::SPLITTER; }

PyObject* get_stored_resource(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  // Two different negatives: a kind that cannot hold anything raises, while a conveyor or splitter
  // that is empty at the moment gives None.
  if (!holds_resources(e.kind)) return c.game_error(kNoStoredResource);
  if (!e.held) return py_none();
  const PyTypeCache* t = c.types();
  // resource_to_py() gets only the type cache, so the result does not depend on which resource
  // unit is held. To tell units apart, a caller needs get_stored_resource_id.
  return t ? resource_to_py(*t) : nullptr;
}

PyObject* get_stored_resource_id(Call& c) {
  Entity e;
  if (!visible_entity(c, &e)) return nullptr;
  if (!holds_resources(e.kind)) return c.game_error(kNoStoredResource);
  if (!e.held) return py_none();
  return PyLong_FromUnsignedLong(*e.held);
}

// --- Tile values ("<name>($self, pos)") ------------------------------------

// What a tile query learns under the borrow.
struct TileView {
  // When this is false, tile and passable keep their defaults and say nothing about the map, so
  // callers must test on_map before they use tile.
  bool on_map = false;
  game_map::Tile tile;
  bool passable = false;
};

// Converts pos, runs require_position_visible and, on the map, copies the
// tile. False with the exception set.
bool visible_tile(Call& c, TileView* out) {
  Pos p;
  // A pos that does not convert leaves its own exception set, and the state is not touched.
  if (!c.pos(0, &p)) return false;
  Refusal why;
  {
    SharedBorrow b(c.cell());
    if (!b.ok()) {
      c.fault(kSharedBorrowConflict);
      return false;
    }
    const GameState& g = b.state();
    // Visibility and map bounds are separate questions: a position near the edge can pass the
    // visibility rule and still lie off the map. That case returns true with on_map false, and
    // each caller decides what it means.
    if (require_position_visible(g, c.acting_id(), p, &why)) {
      out->on_map = g.game_map.in_bounds(p);
      if (out->on_map) {
        out->tile = g.game_map.tile(p);
        // Worked out here and not in is_tile_passable because it needs the entity table, which may
        // be read only while the borrow is held.
        out->passable = game::is_passable(out->tile, g.entities);
      }
      return true;
    }
  }
  raise(c, why);
  return false;
}

// Goes straight to sees() and not through visible_tile(), so a position out of sight answers False
// where the tile getters would raise. No bounds check is made here either. An exception comes only
// from a bad pos, a borrow conflict or a refused acting unit.
PyObject* is_in_vision(Call& c) {
  Pos p;
  if (!c.pos(0, &p)) return nullptr;
  Refusal why;
  bool seen = false;
  {
    VELIM_SHARED_BORROW(b, c);
    const Entity* unit = acting_unit(b.state(), c.acting_id(), &why);
    if (unit) seen = sees(*unit, p);
  }
  if (why) return raise(c, why);
  return py_bool(seen);
}

PyObject* get_tile_env(Call& c) {
  TileView v;
  if (!visible_tile(c, &v)) return nullptr;
  // Visible but off the map is an error for the getters that must return something about a tile,
  // since there is no tile to describe.
  if (!v.on_map) return c.game_error(kPositionOutOfBounds);
  const PyTypeCache* t = c.types();
  return t ? environment_to_py(*t, static_cast<int>(v.tile.environment)) : nullptr;
}

// Presence decides, not the value, so an id of 0 would come back as 0 and not as None. The
// unsigned conversion keeps ids above 2147483647 positive.
PyObject* optional_id(const std::optional<uint32_t>& id) { return id ? PyLong_FromUnsignedLong(*id) : py_none(); }

PyObject* get_tile_building_id(Call& c) {
  TileView v;
  if (!visible_tile(c, &v)) return nullptr;
  if (!v.on_map) return c.game_error(kPositionOutOfBounds);
  return optional_id(v.tile.building);
}

PyObject* get_tile_builder_bot_id(Call& c) {
  TileView v;
  if (!visible_tile(c, &v)) return nullptr;
  if (!v.on_map) return c.game_error(kPositionOutOfBounds);
  return optional_id(v.tile.builder_bot);
}

PyObject* is_tile_empty(Call& c) {
  TileView v;
  if (!visible_tile(c, &v)) return nullptr;
  if (!v.on_map) return c.game_error(kPositionOutOfBounds);
  // A builder bot does not count: a tile that holds only a bot is still empty by this test. Use
  // get_tile_builder_bot_id or is_tile_passable when bots matter.
  return py_bool(!v.tile.building && v.tile.environment != game_map::Environment::WALL);
}

PyObject* is_tile_passable(Call& c) {
  TileView v;
  if (!visible_tile(c, &v)) return nullptr;
  // Unlike the other tile getters, this one answers False for a visible position off the map,
  // since nothing can step there.
  return py_bool(v.on_map && v.passable);
}

// --- Match, map and team values --------------------------------------------

// Reads one value of the match under the borrow.
template <class Read>
PyObject* state_value(Call& c, Read read) {
  // Needs no starting value: it is assigned right after the borrow and read only then. No acting
  // entity is looked up, so these getters do not depend on it still existing.
  int32_t value;
  {
    VELIM_SHARED_BORROW(b, c);
    value = read(b.state());
  }
  return py_int(value);
}

PyObject* get_map_width(Call& c) {
  return state_value(c, [](const GameState& g) { return g.game_map.width(); });
}

PyObject* get_map_height(Call& c) {
  return state_value(c, [](const GameState& g) { return g.game_map.height(); });
}

PyObject* get_current_round(Call& c) {
  return state_value(c, [](const GameState& g) { return g.round; });
}

PyObject* get_cpu_time_elapsed(Call& c) {
  // The borrow reads nothing; it puts this call under the same borrowing rule as the other state
  // getters, although the answer is constant.
  VELIM_SHARED_BORROW(b, c);
  return py_int(0);
}

// The team getters look at the acting entity only to learn its team; its
// absence is an engine fault here, not a bot's mistake. `wrap` makes the
// Python value once the borrow is released.
template <class Read, class Wrap>
PyObject* team_value(Call& c, Read read, Wrap wrap) {
  // Needed apart from value, because 0 is a legitimate amount of titanium or ammo and cannot stand
  // for a missing entity.
  bool found = false;
  int32_t value = 0;
  {
    VELIM_SHARED_BORROW(b, c);
    // Any acting entity will do, since only its team is used; there is no check that it is a unit.
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (e) {
      value = read(b.state(), e->team);
      found = true;
    }
  }
  if (!found) return c.fault(kUnknownUnitFault);
  return wrap(value);
}

// The common case: the value goes to Python as a plain int. Getters that need another Python type
// pass their own wrap to the overload above.
template <class Read>
PyObject* team_value(Call& c, Read read) {
  return team_value(c, read, [](int32_t v) { return py_int(v); });
}

PyObject* get_global_resources(Call& c) {
  return team_value(c, [](const GameState& g, game::Team t) { return game::team_state(g, t).titanium; });
}

PyObject* get_global_ammo(Call& c) {
  return team_value(c, [](const GameState& g, game::Team t) { return game::team_state(g, t).ammo; });
}

// The scale is read as the stored integer under the borrow and turned into a float percentage only
// in wrap, after the release.
PyObject* get_scale_percent(Call& c) {
  return team_value(
      c, [](const GameState& g, game::Team t) { return game::team_state(g, t).scale; },
      [](int32_t scale) { return PyFloat_FromDouble(game::scale_percent(scale)); });
}

// The kind is a template parameter so that each instantiation is an ordinary function of Call& and
// can stand directly in kMethods. The price is worked out on every call from the team's current
// state.
template <EntityKind K>
PyObject* get_cost(Call& c) {
  return team_value(c, [](const GameState& g, game::Team t) { return game::cost_of(g, t, K); });
}

// A new list of Position objects.
PyObject* position_list(Call& c, const Pos* tiles, int count) {
  const PyTypeCache* t = c.types();
  if (!t) return nullptr;
  // The new list has null slots until they are filled, so it must not reach other code before the
  // loop is done.
  PyObject* list = PyList_New(count);
  if (!list) return nullptr;
  for (int i = 0; i < count; ++i) {
    PyObject* p = position_to_py(*t, tiles[i]);
    if (!p) {
      // Dropping the list also releases the positions already stored in it; slots not yet filled
      // are null and are skipped.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to p, so p must not be released here as well.
    PyList_SET_ITEM(list, i, p);
  }
  return list;
}

// --- Nearby lists ("<name>($self, dist_sq=None)") --------------------------

// Vision radii are at most 36, and a core's box is its 2x2 footprint plus
// six tiles on every side: 14 x 14 tiles at most.
constexpr int kMaxNearbyTiles = 14 * 14;

// Runs at compile time over every row of kKindStats, so a larger radius stops the build before it
// can overrun the fixed arrays. A radius of 49, for example, would reach 7 tiles each way and give
// a core a 16 x 16 box: 256 tiles against room for 196.
constexpr bool radii_fit_the_buffer() {
  for (const game::KindStats& k : game::kKindStats) {
    if (k.vision_radius_sq > 36) return false;
  }
  return true;
}
static_assert(radii_fit_the_buffer(), "a vision radius above 36 needs a larger nearby-tile buffer");

// Only the first count entries are filled. The array has a fixed size so that tiles can be
// gathered under the borrow without allocating.
struct NearbyTiles {
  Pos tiles[kMaxNearbyTiles];
  int count = 0;
};

// Calls visit(p, i) for each tile within dist_sq of the acting unit, in
// row-major order, with i its row-major index; false with *why set when the
// unit or dist_sq is refused.
template <class Visit>
bool for_each_nearby_tile(const GameState& g, int32_t acting, const int32_t* dist_sq, Refusal* why, Visit visit) {
  const Entity* unit = acting_unit(g, acting, why);
  if (!unit) return false;
  const int32_t r = game::stats(unit->kind).vision_radius_sq;
  // Besides being a rule of the game, this limit is what keeps the fixed buffers large enough: the
  // callbacks append without checking, and no accepted dist_sq is above the kind's radius. A value
  // equal to the radius is allowed.
  if (dist_sq && r < *dist_sq) {
    *why = refuse(kDistSqExceedsVision);
    return false;
  }
  const int64_t d = dist_sq ? *dist_sq : r;
  // A negative dist_sq is accepted and matches nothing, so the bot gets an empty list and no
  // exception.
  if (d < 0) return true;
  // A unit sees from its tile, a core from the nearest tile of its 2x2
  // footprint, so the squared distance splits into a row part and a column
  // part (each the distance to the footprint's span on that axis). Each row
  // of the disc is then one run of columns, found without testing tiles.
  const int64_t extra = unit->kind == EntityKind::CORE ? 1 : 0;
  // For a core this is the north-west tile, so its footprint covers ux to ux + 1 and uy to uy + 1;
  // extra is that added tile, and 0 for other kinds.
  const int64_t ux = unit->position.x, uy = unit->position.y;
  int64_t k = 0;
  while ((k + 1) * (k + 1) <= d) ++k;  // floor(sqrt(d))
  const game_map::GameMap& map = g.game_map;
  // Both ends are clamped to the map, so the loops need no bounds test and each index passed to
  // visit is valid.
  const int64_t y0 = std::max<int64_t>(uy - k, 0), y1 = std::min<int64_t>(uy + extra + k, map.height() - 1);
  for (int64_t y = y0; y <= y1; ++y) {
    // Rows above the footprint measure to its first row, rows below to its last, and rows through
    // it are at 0. For a core at uy = 10, row 8 gives 2, row 11 gives 0 and row 13 gives 13 - 10 -
    // 1 = 2.
    const int64_t dy = y < uy ? uy - y : (y > uy + extra ? y - uy - extra : 0);
    const int64_t rest = d - dy * dy;
    if (rest < 0) continue;
    // The reach along this row is floor(sqrt(rest)). With d = 20, a row at dy = 2 leaves rest = 16
    // and kx = 4: nine columns for a single-tile unit, ten for a core. At dy = 4, rest is 4 and kx
    // is 2.
    int64_t kx = 0;
    while ((kx + 1) * (kx + 1) <= rest) ++kx;
    const int64_t x0 = std::max<int64_t>(ux - kx, 0), x1 = std::min<int64_t>(ux + extra + kx, map.width() - 1);
    // The index of the row's first tile, computed once per row. On a map 20 wide, tile (3, 2) gets
    // 2 * 20 + 3 = 43, the index that nearby_ids hands to game_map.at().
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(map.width());
    for (int64_t x = x0; x <= x1; ++x) {
      visit(Pos{static_cast<int32_t>(x), static_cast<int32_t>(y)}, row + static_cast<size_t>(x));
    }
  }
  return true;
}

// nearby_tiles(dist_sq) of the acting unit, in row-major order.
bool nearby_tiles(const GameState& g, int32_t acting, const int32_t* dist_sq, NearbyTiles* out, Refusal* why) {
  // Appends to out, which must therefore arrive with count at 0.
  return for_each_nearby_tile(g, acting, dist_sq, why, [out](Pos p, size_t) { out->tiles[out->count++] = p; });
}

PyObject* get_nearby_tiles(Call& c) {
  int32_t d = 0;
  // Kept apart from d because 0 is a valid distance, meaning the unit's own tile or a core's
  // footprint. Without an argument a null pointer is passed on, and the full vision radius
  // applies.
  const bool has_d = c.given(0);
  if (has_d && !c.i32(0, &d)) return nullptr;
  NearbyTiles tiles;
  Refusal why;
  {
    VELIM_SHARED_BORROW(b, c);
    // The returned bool can be ignored: a refusal also sets why, which is checked once the borrow
    // is gone.
    nearby_tiles(b.state(), c.acting_id(), has_d ? &d : nullptr, &tiles, &why);
  }
  if (why) return raise(c, why);
  return position_list(c, tiles.tiles, tiles.count);
}

// Chosen at compile time by nearby_ids, so each of the three Python methods gets its own
// instantiation without a test of the filter at run time.
enum class IdFilter { ALL, BUILDINGS, UNITS };

template <IdFilter F>
PyObject* nearby_ids(Call& c) {
  int32_t d = 0;
  const bool has_d = c.given(0);
  if (has_d && !c.i32(0, &d)) return nullptr;
  // A tile has two slots, building and builder bot, so the worst case is two ids per tile: 392 in
  // all.
  uint32_t ids[2 * kMaxNearbyTiles];
  int count = 0;
  Refusal why;
  {
    VELIM_SHARED_BORROW(b, c);
    const GameState& g = b.state();
    // Only a core covers several tiles, so only cores can repeat: the ids
    // seen so far are searched for those alone.
    uint32_t cores_seen[kMaxNearbyTiles];
    int cores = 0;
    for_each_nearby_tile(g, c.acting_id(), has_d ? &d : nullptr, &why, [&](Pos, size_t i) {
      const game_map::Tile& tile = g.game_map.at(i);
      // The slot order fixes the order of the result: tiles in row-major order and, on one tile,
      // the building before the bot.
      const std::optional<uint32_t> slots[2] = {tile.building, tile.builder_bot};
      for (const std::optional<uint32_t>& slot : slots) {
        if (!slot) continue;
        const Entity* e = game::entity(g, *slot);
        // A core wholly in range is met on four tiles and would otherwise be listed four times. It
        // is reported at the first of its tiles in range; the continue below skips only this slot,
        // so a bot on the same tile is still considered.
        if (e && e->kind == EntityKind::CORE) {
          bool repeated = false;
          for (int j = 0; j < cores && !repeated; ++j) repeated = cores_seen[j] == *slot;
          if (repeated) continue;
          cores_seen[cores++] = *slot;
        }
        // The two filters drop an id that has no entity behind it, since its kind cannot be
        // tested. ALL performs no such check and lists whatever id the slot holds.
        if constexpr (F == IdFilter::BUILDINGS) {
          if (!e || !game::is_building(e->kind)) continue;
        } else if constexpr (F == IdFilter::UNITS) {
          if (!e || !game::takes_turns(e->kind)) continue;
        }
        ids[count++] = *slot;
      }
    });
  }
  if (why) return raise(c, why);
  // From here on only the local ids array is used, so the state may change without affecting the
  // list being built. Ownership works as in position_list.
  PyObject* list = PyList_New(count);
  if (!list) return nullptr;
  for (int i = 0; i < count; ++i) {
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (!id) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, id);
  }
  return list;
}

// --- Turret geometry -------------------------------------------------------

// A turret's attack pattern, copied out under the borrow.
struct AttackTiles {
  // Sized by the game's own limit for one attack pattern; collect_attack_tiles appends without a
  // check and relies on that limit.
  Pos tiles[game::kMaxAttackableTiles];
  int count = 0;
};

// Works from a kind, position and direction and not from an entity, so the same code serves a
// turret that stands on the map and one that is only being considered. out must start empty.
void collect_attack_tiles(const game_map::GameMap& map, EntityKind kind, Pos p, Direction d, AttackTiles* out) {
  game::visit_attackable_tiles(map, kind, p, d, [out](Pos t) { out->tiles[out->count++] = t; });
}

PyObject* get_gunner_target(Call& c) {
  Refusal why;
  std::optional<Pos> target;
  {
    VELIM_SHARED_BORROW(b, c);
    // find_entity() is used so that a missing entity and an entity of the wrong kind can be
    // refused with different messages. Refusals are stored in why and raised after the borrow,
    // like those that come from acting_unit().
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (!e) {
      why = refuse(kUnknownId);
    } else if (e->kind != EntityKind::GUNNER) {
      why = refuse(kNotAGunner);
    } else {
      target = game::gunner_target(b.state(), e->id);
    }
  }
  if (why) return raise(c, why);
  // Having no target is a normal answer for a gunner, so it gives None and no exception.
  if (!target) return py_none();
  const PyTypeCache* t = c.types();
  return t ? position_to_py(*t, *target) : nullptr;
}

PyObject* get_attackable_tiles(Call& c) {
  Refusal why;
  AttackTiles tiles;
  {
    VELIM_SHARED_BORROW(b, c);
    const Entity* e = find_entity(b.state(), c.acting_id());
    if (!e) {
      why = refuse(kUnknownId);
    } else if (!game::is_turret(e->kind)) {
      why = refuse(kNotATurret);
    } else {
      // Uses the turret's present position and facing; the result is a snapshot and does not
      // follow later changes.
      collect_attack_tiles(b.state().game_map, e->kind, e->position, e->direction, &tiles);
    }
  }
  if (why) return raise(c, why);
  return position_list(c, tiles.tiles, tiles.count);
}

PyObject* get_attackable_tiles_from(Call& c) {
  Pos p;
  Direction d;
  EntityKind kind;
  // Arguments are converted from left to right, and the first that fails ends the call with its
  // own exception, before the state is borrowed.
  if (!c.pos(0, &p) || !c.direction(1, &d) || !c.turret_type(2, &kind)) return nullptr;
  AttackTiles tiles;
  {
    // Only the map is read: the acting entity is not looked up and visibility of p is not
    // required, so a bot may ask about a placement anywhere. That is also why there is no Refusal
    // here.
    VELIM_SHARED_BORROW(b, c);
    collect_attack_tiles(b.state().game_map, kind, p, d, &tiles);
  }
  return position_list(c, tiles.tiles, tiles.count);
}

// Builds a docstring in the form CPython parses for __text_signature__: the signature, a line with
// two dashes, a blank line, then the text. This lets inspect.signature() and help() show the
// parameters. params must be empty or start with a comma, because $self comes first, and all three
// arguments must be string literals for the concatenation to work.
#define SIG(name, params, text) name "($self" params ")\n--\n\n" text

// In each row the two numbers are how many parameters the method takes and how many are required:
// an optional id gives 1, 0 and a mandatory pos gives 1, 1. The order of the names is the index
// the functions pass to c.given(), c.i32() or c.pos(), so the names, the numbers, the SIG text and
// the function body must change together.
const MethodInfo kMethods[] = {
    {"get_team",
     SIG("get_team", ", id=None", "Team of the entity (default: the acting unit)."),
     1,
     0,
     {"id"},
     get_team},
    {"get_position",
     SIG("get_position", ", id=None", "Position of the entity; a core's is its north-west tile."),
     1,
     0,
     {"id"},
     get_position},
    {"get_id", SIG("get_id", "", "The acting entity's id; also after the entity is gone."), 0, 0, {}, get_id},
    {"get_action_cooldown",
     SIG("get_action_cooldown", "", "The acting unit's action cooldown."),
     0,
     0,
     {},
     get_action_cooldown},
    {"get_move_cooldown",
     SIG("get_move_cooldown", "", "The acting unit's move cooldown."),
     0,
     0,
     {},
     get_move_cooldown},
    {"can_act", SIG("can_act", "", "True when the acting unit's action cooldown is at most 0."), 0, 0, {}, can_act},
    {"get_vision_radius_sq",
     SIG("get_vision_radius_sq", ", id=None", "The unit's squared vision radius."),
     1,
     0,
     {"id"},
     get_vision_radius_sq},
    {"get_hp", SIG("get_hp", ", id=None", "Current hit points of the entity."), 1, 0, {"id"}, get_hp},
    {"get_max_hp", SIG("get_max_hp", ", id=None", "Maximum hit points of the entity."), 1, 0, {"id"}, get_max_hp},
    {"get_entity_type",
     SIG("get_entity_type", ", id=None", "EntityType of the entity."),
     1,
     0,
     {"id"},
     get_entity_type},
    {"get_direction",
     SIG("get_direction", ", id=None", "Facing of a conveyor, splitter, gunner or sentinel."),
     1,
     0,
     {"id"},
     get_direction},
    {"get_stored_resource",
     SIG("get_stored_resource", ", id=None", "ResourceType a conveyor or splitter holds, or None."),
     1,
     0,
     {"id"},
     get_stored_resource},
    {"get_stored_resource_id",
     SIG("get_stored_resource_id", ", id=None", "Id of the resource unit a conveyor or splitter holds, or None."),
     1,
     0,
     {"id"},
     get_stored_resource_id},
    {"get_tile_env", SIG("get_tile_env", ", pos", "Environment of a visible tile."), 1, 1, {"pos"}, get_tile_env},
    {"get_tile_building_id",
     SIG("get_tile_building_id", ", pos", "Id of the building on a visible tile, or None."),
     1,
     1,
     {"pos"},
     get_tile_building_id},
    {"get_tile_builder_bot_id",
     SIG("get_tile_builder_bot_id", ", pos", "Id of the builder bot on a visible tile, or None."),
     1,
     1,
     {"pos"},
     get_tile_builder_bot_id},
    {"is_tile_empty",
     SIG("is_tile_empty", ", pos", "True when a visible tile has no building and is not a wall."),
     1,
     1,
     {"pos"},
     is_tile_empty},
    {"is_tile_passable",
     SIG("is_tile_passable", ", pos", "True when a builder bot could step onto a visible tile."),
     1,
     1,
     {"pos"},
     is_tile_passable},
    {"is_in_vision",
     SIG("is_in_vision", ", pos", "True when the acting unit sees the position."),
     1,
     1,
     {"pos"},
     is_in_vision},
    {"get_map_width", SIG("get_map_width", "", "Width of the map."), 0, 0, {}, get_map_width},
    {"get_map_height", SIG("get_map_height", "", "Height of the map."), 0, 0, {}, get_map_height},
    {"get_current_round",
     SIG("get_current_round", "", "Number of rounds completed; 0 during the first."),
     0,
     0,
     {},
     get_current_round},
    {"get_cpu_time_elapsed", SIG("get_cpu_time_elapsed", "", "Always 0."), 0, 0, {}, get_cpu_time_elapsed},
    {"get_global_resources",
     SIG("get_global_resources", "", "Titanium of the acting unit's team."),
     0,
     0,
     {},
     get_global_resources},
    {"get_global_ammo", SIG("get_global_ammo", "", "Ammo of the acting unit's team."), 0, 0, {}, get_global_ammo},
    {"get_scale_percent",
     SIG("get_scale_percent", "", "The team's cost scale in percent (100.0 at the start)."),
     0,
     0,
     {},
     get_scale_percent},
    {"get_conveyor_cost",
     SIG("get_conveyor_cost", "", "Price of a conveyor for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::CONVEYOR>},
    {"get_splitter_cost",
     SIG("get_splitter_cost", "", "Price of a splitter for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::SPLITTER>},
    {"get_harvester_cost",
     SIG("get_harvester_cost", "", "Price of a harvester for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::HARVESTER>},
    {"get_barrier_cost",
     SIG("get_barrier_cost", "", "Price of a barrier for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::BARRIER>},
    {"get_gunner_cost",
     SIG("get_gunner_cost", "", "Price of a gunner for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::GUNNER>},
    {"get_sentinel_cost",
     SIG("get_sentinel_cost", "", "Price of a sentinel for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::SENTINEL>},
    {"get_launcher_cost",
     SIG("get_launcher_cost", "", "Price of a launcher for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::LAUNCHER>},
    {"get_builder_bot_cost",
     SIG("get_builder_bot_cost", "", "Price of a builder bot for the team now."),
     0,
     0,
     {},
     get_cost<EntityKind::BUILDER_BOT>},
    {"get_unit_count",
     SIG("get_unit_count", "", "Number of units of the acting unit's team."),
     0,
     0,
     {},
     get_unit_count},
    {"get_gunner_target",
     SIG("get_gunner_target", "", "Position the acting gunner would hit now, or None."),
     0,
     0,
     {},
     get_gunner_target},
    {"get_attackable_tiles",
     SIG("get_attackable_tiles", "", "Tiles the acting turret can reach."),
     0,
     0,
     {},
     get_attackable_tiles},
    {"get_attackable_tiles_from",
     SIG("get_attackable_tiles_from", ", position, direction, turret_type",
         "Tiles a turret of turret_type on position facing direction could reach."),
     3,
     3,
     {"position", "direction", "turret_type"},
     get_attackable_tiles_from},
    {"get_nearby_tiles",
     SIG("get_nearby_tiles", ", dist_sq=None", "Map tiles within dist_sq of the acting unit."),
     1,
     0,
     {"dist_sq"},
     get_nearby_tiles},
    {"get_nearby_entities",
     SIG("get_nearby_entities", ", dist_sq=None", "Ids of entities on nearby tiles."),
     1,
     0,
     {"dist_sq"},
     nearby_ids<IdFilter::ALL>},
    {"get_nearby_buildings",
     SIG("get_nearby_buildings", ", dist_sq=None", "Ids of buildings on nearby tiles."),
     1,
     0,
     {"dist_sq"},
     nearby_ids<IdFilter::BUILDINGS>},
    {"get_nearby_units",
     SIG("get_nearby_units", ", dist_sq=None", "Ids of units on nearby tiles."),
     1,
     0,
     {"dist_sq"},
     nearby_ids<IdFilter::UNITS>},
};

}  // namespace

// The one name defined outside the unnamed namespace, through which the methods above are reached.
// The length is taken from the array, so adding a row needs no change here.
const MethodTable kQueryTable = {kMethods, static_cast<int>(sizeof(kMethods) / sizeof(kMethods[0]))};

}  // namespace velim::bindings
