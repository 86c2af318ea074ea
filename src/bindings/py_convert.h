// Python value types and the per-interpreter type cache.
//
// Every interpreter (the one that called run_game and each bot interpreter)
// has its own copy of the velim module and so its own Team, Direction, ...
// objects. A PyTypeCache record keeps one interpreter's 26 references; the
// table maps the active thread state (pointer identity) to its record, one
// table per OS thread. Every game value handed to Python goes through it, so
// results always belong to the interpreter that asked.
//
// Lifecycle (the runner's duty): in an interpreter, import velim (and set
// velim.Controller), then build and install; remove while that interpreter
// is still active, before it is ended.
//
// All functions need the GIL of the active interpreter. Those returning
// PyObject* give a new reference, or nullptr with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "game_map/codes.h"
#include "game_map/geometry.h"

namespace velim::bindings {

// Indices of the 26 references, in record order.
enum CacheSlot : int {
  SLOT_TEAM_A = 0,
  SLOT_TEAM_B = 1,
  SLOT_DIRECTION_FIRST = 2,  // NORTH; the nine directions in code order
  SLOT_ENV_EMPTY = 11,
  SLOT_ENV_WALL = 12,
  SLOT_ENV_ORE_TITANIUM = 13,
  SLOT_RESOURCE_TITANIUM = 14,
  SLOT_ENTITY_TYPE_FIRST = 15,  // BUILDER_BOT; the nine kinds in EntityKind order
  SLOT_POSITION_CLASS = 24,
  SLOT_GAME_ERROR_CLASS = 25,
  SLOT_NB = 26,
};
static_assert(SLOT_DIRECTION_FIRST + game_map::kDirectionNb == SLOT_ENV_EMPTY &&
                  SLOT_ENTITY_TYPE_FIRST + game_map::kEntityKindNb == SLOT_POSITION_CLASS,
              "one slot for each direction and each entity kind");

// Entity kinds travel in the engine's own codes, which are the order of the
// EntityType members.
using game_map::EntityKind;

// One interpreter's record: the 26 strong references, plus the attribute
// names the argument conversions read, interned in that interpreter.
struct PyTypeCache {
  PyObject* refs[SLOT_NB] = {};
  PyObject* name_x = nullptr;
  PyObject* name_y = nullptr;
  PyObject* name_value = nullptr;

  PyTypeCache() = default;
  PyTypeCache(const PyTypeCache&) = delete;
  PyTypeCache& operator=(const PyTypeCache&) = delete;
  // Releases every reference; must run in the record's own interpreter.
  ~PyTypeCache();
};

// --- Build, install, remove (the runner) ---

// Imports velim in the active interpreter and reads the 26 references in
// record order. On failure returns nullptr with the import or attribute
// error set; the references read so far are released.
std::unique_ptr<PyTypeCache> build_type_cache();

// Puts the record under the active thread state, replacing (and releasing)
// any record already there.
void install_type_cache(std::unique_ptr<PyTypeCache> record);

// Takes the active thread state's record out of the table and releases it.
// Does nothing if there is none.
void remove_type_cache();

// build_type_cache + install_type_cache. False with the build error set.
bool build_and_install_type_cache();

// The active thread state's record, or nullptr (no exception set).
const PyTypeCache* active_type_cache();

// Number of records in this thread's table (for tests and diagnostics).
size_t type_cache_count();

// --- Look-ups: engine values to Python objects of the active interpreter ---
// Without a record they raise the internal fault kTypeCacheMissing.

inline constexpr const char* kTypeCacheMissing = "PyTypeCache not initialized for active interpreter";

PyObject* team_to_py(int code);         // 1: Team.B, else Team.A
PyObject* direction_to_py(int code);    // 1..8 as coded, else NORTH
PyObject* environment_to_py(int code);  // 0 EMPTY, 1 WALL, else ORE_TITANIUM
PyObject* resource_to_py();             // ResourceType.TITANIUM
PyObject* entity_type_to_py(EntityKind kind);
PyObject* position_to_py(game_map::Pos p);  // Position(x, y)

// The same, with a record already fetched (the Controller fetches it once
// per call). `cache` must not be null.
PyObject* team_to_py(const PyTypeCache& cache, int code);
PyObject* direction_to_py(const PyTypeCache& cache, int code);
PyObject* environment_to_py(const PyTypeCache& cache, int code);
PyObject* resource_to_py(const PyTypeCache& cache);
PyObject* entity_type_to_py(const PyTypeCache& cache, EntityKind kind);
PyObject* position_to_py(const PyTypeCache& cache, game_map::Pos p);

// Raises the bot-facing game error with `text` and returns nullptr:
// GameError(text) from the active record when its entry is a class,
// otherwise ValueError(text).
PyObject* raise_game_error(const char* text);
PyObject* raise_game_error(const PyTypeCache* cache, const char* text);
// The same with the text as a str object: texts built from a bot's own
// strings may hold code points (lone surrogates) that have no UTF-8 form.
PyObject* raise_game_error(const PyTypeCache* cache, PyObject* message);

// --- The internal fault ---

// Raises the engine's internal-fault exception (a BaseException subclass,
// not an Exception one, so a bot's `except Exception` cannot swallow it)
// with `text` in the active interpreter; returns nullptr. The class is made
// once per interpreter and kept in the interpreter's own dict.
PyObject* raise_internal_fault(const char* text);

// The internal-fault class of the active interpreter (new reference), or
// nullptr with an exception set.
PyObject* internal_fault_class();

// --- Argument conversions (Python arguments to engine values) ---
// Each returns false with the conversion's own exception set. They do not
// add the "argument '<name>': " prefix; the Controller does.

// Attributes x and y, each a signed 32-bit int; if either read fails, a
// tuple of exactly two such ints.
bool convert_position(const PyTypeCache& cache, PyObject* obj, game_map::Pos* out);
// Attribute value, a str naming a direction; else ValueError "invalid direction".
bool convert_direction(const PyTypeCache& cache, PyObject* obj, game_map::Direction* out);
// Attribute value: "gunner", "sentinel" or "launcher"; else ValueError with
// the turret-type text.
bool convert_turret_type(const PyTypeCache& cache, PyObject* obj, EntityKind* out);
// Attribute value as a str (new reference); the build calls match it.
PyObject* entity_type_value(const PyTypeCache& cache, PyObject* obj);

bool convert_i32(PyObject* obj, int32_t* out);
bool convert_u32(PyObject* obj, uint32_t* out);
bool convert_u64(PyObject* obj, uint64_t* out);

inline constexpr const char* kInvalidDirection = "invalid direction";
inline constexpr const char* kInvalidTurretType =
    "turret_type must be one of EntityType.GUNNER, EntityType.SENTINEL, or EntityType.LAUNCHER";

}  // namespace velim::bindings
