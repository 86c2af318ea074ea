#include "bindings/py_convert.h"

#include <cstring>
#include <unordered_map>
#include <utility>

namespace velim::bindings {

namespace {

// Attribute names of the record, in record order after the class objects.
struct MemberName {
  int class_index;  // into the five enumeration classes read first
  const char* name;
};

constexpr const char* kEnumClassNames[5] = {"Team", "Direction", "Environment", "ResourceType", "EntityType"};

constexpr MemberName kMemberNames[24] = {
    {0, "A"},           {0, "B"},        {1, "NORTH"},     {1, "NORTHEAST"},    {1, "EAST"},
    {1, "SOUTHEAST"},   {1, "SOUTH"},    {1, "SOUTHWEST"}, {1, "WEST"},         {1, "NORTHWEST"},
    {1, "CENTRE"},      {2, "EMPTY"},    {2, "WALL"},      {2, "ORE_TITANIUM"}, {3, "TITANIUM"},
    {4, "BUILDER_BOT"}, {4, "CORE"},     {4, "GUNNER"},    {4, "SENTINEL"},     {4, "LAUNCHER"},
    {4, "CONVEYOR"},    {4, "SPLITTER"}, {4, "HARVESTER"}, {4, "BARRIER"},
};
// The 24 members fill refs[0..23] and the two class objects follow. This catches a shifted class
// slot, but not two rows swapped within the table.
static_assert(SLOT_POSITION_CLASS == 24 && SLOT_GAME_ERROR_CLASS == 25);

// The table of one OS thread. The common case (the same interpreter asks
// again) is one pointer comparison against the last key; the hash table
// behind it is asked only when the active interpreter changes, once per unit
// turn, so its cost does not grow with the number of live units. These two
// are trivially initialised so that reaching them costs no guard, and they
// take the initial-exec model: every Controller call that converts or builds
// a game value reads them, and the module's default model (it is a shared
// object) would make each read a call into the dynamic loader. Their 16
// bytes come from the static TLS room the loader keeps for such modules.
[[gnu::tls_model("initial-exec")]] thread_local PyThreadState* t_last_key = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local PyTypeCache* t_last_record = nullptr;

struct Table {
  std::unordered_map<PyThreadState*, std::unique_ptr<PyTypeCache>> entries;
  // Install and remove take the table exclusively; a nested change would
  // invalidate the entry being worked on.
  bool changing = false;
};

// Never destroyed: when the thread ends (for the main thread, after the
// interpreter has been finalised at process exit) the records' objects are
// no longer safe to release, so the records are left to the process.
Table& table() {
  thread_local Table* t = new Table;
  return *t;
}

PyTypeCache* find_record(PyThreadState* key) {
  if (key == t_last_key) return t_last_record;
  const auto& entries = table().entries;
  const auto found = entries.find(key);
  if (found == entries.end()) return nullptr;
  t_last_key = key;
  t_last_record = found->second.get();
  return t_last_record;
}

const PyTypeCache* require_cache() {
  const PyTypeCache* cache = find_record(PyThreadState_GetUnchecked());
  if (!cache) raise_internal_fault(kTypeCacheMissing);
  return cache;
}

PyObject* new_ref(PyObject* o) { return Py_NewRef(o); }

// The ASCII test comes first because it guarantees one byte per character; only then do the length
// and the memcmp count the same units.
bool ascii_equals(PyObject* str, const char* text, size_t len) {
  return PyUnicode_IS_ASCII(str) && static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == len &&
         std::memcmp(PyUnicode_DATA(str), text, len) == 0;
}

// Reads obj.value and checks that it is a str; new reference or nullptr.
PyObject* read_value_str(const PyTypeCache& cache, PyObject* obj) {
  PyObject* value = PyObject_GetAttr(obj, cache.name_value);
  if (!value) return nullptr;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(value)->tp_name);
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

constexpr const char* kDirectionValues[game_map::kDirectionNb] = {
    "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest", "centre",
};

const char* const kInternalFaultKey = "velim.EngineFault";

}  // namespace

// Runs Python reference drops, so it needs an attached thread state. Py_CLEAR skips null, which
// lets a half-filled record be destroyed as well.
PyTypeCache::~PyTypeCache() {
  for (PyObject*& r : refs) Py_CLEAR(r);
  Py_CLEAR(name_x);
  Py_CLEAR(name_y);
  Py_CLEAR(name_value);
}

std::unique_ptr<PyTypeCache> build_type_cache() {
  auto record = std::make_unique<PyTypeCache>();
  PyObject* module = PyImport_ImportModule("velim");
  if (!module) return nullptr;
  PyObject* classes[5] = {};
  bool ok = true;
  for (int i = 0; i < 5 && ok; ++i) {
    classes[i] = PyObject_GetAttrString(module, kEnumClassNames[i]);
    ok = classes[i] != nullptr;
  }
  for (int i = 0; i < 24 && ok; ++i) {
    record->refs[i] = PyObject_GetAttrString(classes[kMemberNames[i].class_index], kMemberNames[i].name);
    ok = record->refs[i] != nullptr;
  }
  if (ok) ok = (record->refs[SLOT_POSITION_CLASS] = PyObject_GetAttrString(module, "Position")) != nullptr;
  if (ok) ok = (record->refs[SLOT_GAME_ERROR_CLASS] = PyObject_GetAttrString(module, "GameError")) != nullptr;
  if (ok) ok = (record->name_x = PyUnicode_InternFromString("x")) != nullptr;
  if (ok) ok = (record->name_y = PyUnicode_InternFromString("y")) != nullptr;
  if (ok) ok = (record->name_value = PyUnicode_InternFromString("value")) != nullptr;
  for (PyObject* c : classes) Py_XDECREF(c);
  Py_DECREF(module);
  if (!ok) return nullptr;  // the record's destructor drops what was read
  return record;
}

void install_type_cache(std::unique_ptr<PyTypeCache> record) {
  Table& t = table();
  if (t.changing) Py_FatalError("PyTypeCache table changed while already being changed");
  t.changing = true;
  PyThreadState* key = PyThreadState_GetUnchecked();
  std::unique_ptr<PyTypeCache> old = std::exchange(t.entries[key], std::move(record));
  // Re-point the one-entry cache: an old record for this key is about to be
  // released.
  t_last_key = nullptr;
  t_last_record = nullptr;
  t.changing = false;
  old.reset();  // released after the table is consistent again
}

void remove_type_cache() {
  Table& t = table();
  if (t.changing) Py_FatalError("PyTypeCache table changed while already being changed");
  t.changing = true;
  PyThreadState* key = PyThreadState_GetUnchecked();
  std::unique_ptr<PyTypeCache> old;
  const auto found = t.entries.find(key);
  if (found != t.entries.end()) {
    old = std::move(found->second);
    t.entries.erase(found);
  }
  t_last_key = nullptr;
  t_last_record = nullptr;
  t.changing = false;
  old.reset();
}

// On failure a record installed earlier stays in place, since the new one is built completely
// before the table is touched.
bool build_and_install_type_cache() {
  std::unique_ptr<PyTypeCache> record = build_type_cache();
  if (!record) return false;
  install_type_cache(std::move(record));
  return true;
}

// Unlike require_cache this raises nothing, for callers that can manage without a record.
const PyTypeCache* active_type_cache() { return find_record(PyThreadState_GetUnchecked()); }

// Counts the calling thread's entries only, as the table is thread-local.
size_t type_cache_count() { return table().entries.size(); }

// --- Look-ups ---

PyObject* team_to_py(const PyTypeCache& c, int code) { return new_ref(c.refs[code == 1 ? SLOT_TEAM_B : SLOT_TEAM_A]); }

PyObject* direction_to_py(const PyTypeCache& c, int code) {
  if (code < 0 || code >= game_map::kDirectionNb) code = 0;
  return new_ref(c.refs[SLOT_DIRECTION_FIRST + code]);
}

PyObject* environment_to_py(const PyTypeCache& c, int code) {
  // Codes other than 0 and 1 all give ORE_TITANIUM.
  return new_ref(c.refs[code == 0 ? SLOT_ENV_EMPTY : code == 1 ? SLOT_ENV_WALL : SLOT_ENV_ORE_TITANIUM]);
}

PyObject* resource_to_py(const PyTypeCache& c) { return new_ref(c.refs[SLOT_RESOURCE_TITANIUM]); }

PyObject* entity_type_to_py(const PyTypeCache& c, EntityKind kind) {
  // The numeric values of EntityKind must follow the EntityType rows of the member table,
  // beginning with BUILDER_BOT.
  return new_ref(c.refs[SLOT_ENTITY_TYPE_FIRST + static_cast<int>(kind)]);
}

PyObject* position_to_py(const PyTypeCache& c, game_map::Pos p) {
  PyObject* x = PyLong_FromLong(p.x);
  if (!x) return nullptr;
  PyObject* y = PyLong_FromLong(p.y);
  if (!y) {
    Py_DECREF(x);
    return nullptr;
  }
  PyObject* args[2] = {x, y};
  // The vectorcall only borrows its arguments, so x and y are released below whether or not the
  // constructor succeeded.
  PyObject* result = PyObject_Vectorcall(c.refs[SLOT_POSITION_CLASS], args, 2, nullptr);
  Py_DECREF(x);
  Py_DECREF(y);
  return result;
}

PyObject* team_to_py(int code) {
  const PyTypeCache* c = require_cache();
  return c ? team_to_py(*c, code) : nullptr;
}
PyObject* direction_to_py(int code) {
  const PyTypeCache* c = require_cache();
  return c ? direction_to_py(*c, code) : nullptr;
}
PyObject* environment_to_py(int code) {
  const PyTypeCache* c = require_cache();
  return c ? environment_to_py(*c, code) : nullptr;
}
PyObject* resource_to_py() {
  const PyTypeCache* c = require_cache();
  return c ? resource_to_py(*c) : nullptr;
}
PyObject* entity_type_to_py(EntityKind kind) {
  const PyTypeCache* c = require_cache();
  return c ? entity_type_to_py(*c, kind) : nullptr;
}
PyObject* position_to_py(game_map::Pos p) {
  const PyTypeCache* c = require_cache();
  return c ? position_to_py(*c, p) : nullptr;
}

// Always returns nullptr so that callers can return the call itself. The message stays owned by
// the caller.
PyObject* raise_game_error(const PyTypeCache* cache, PyObject* message) {
  PyObject* cls = cache ? cache->refs[SLOT_GAME_ERROR_CLASS] : nullptr;
  if (cls && PyType_Check(cls)) {
    PyObject* exc = PyObject_CallOneArg(cls, message);
    // If the constructor itself raises, that exception stands in place of the game error.
    if (!exc) return nullptr;
    if (PyExceptionInstance_Check(exc)) {
      // The type is taken from the instance, because calling a class may return an object of
      // another type, and type and value must match.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else {
      // A GameError class that is no exception cannot be raised; its
      // instance would be a TypeError at the raise anyway.
      PyErr_SetObject(PyExc_ValueError, message);
    }
    Py_DECREF(exc);
    return nullptr;
  }
  PyErr_SetObject(PyExc_ValueError, message);
  return nullptr;
}

PyObject* raise_game_error(const PyTypeCache* cache, const char* text) {
  PyObject* message = PyUnicode_FromString(text);
  if (!message) return nullptr;
  raise_game_error(cache, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_game_error(const char* text) { return raise_game_error(active_type_cache(), text); }

// --- The internal fault ---

PyObject* internal_fault_class() {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!dict) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter dict");
    return nullptr;
  }
  PyObject* cls = nullptr;
  if (PyDict_GetItemStringRef(dict, kInternalFaultKey, &cls) < 0) return nullptr;
  if (cls) return cls;
  cls = PyErr_NewExceptionWithDoc("controller_mod.EngineFault",
                                  "A broken engine invariant met inside a Controller call. Derives from\n"
                                  "BaseException so that a bot's `except Exception` does not swallow it.",
                                  PyExc_BaseException, nullptr);
  if (!cls) return nullptr;
  if (PyDict_SetItemString(dict, kInternalFaultKey, cls) < 0) {
    Py_DECREF(cls);
    return nullptr;
  }
  return cls;
}

PyObject* raise_internal_fault(const char* text) {
  PyObject* cls = internal_fault_class();
  if (!cls) return nullptr;
  PyErr_SetString(cls, text);
  Py_DECREF(cls);
  return nullptr;
}

// --- Argument conversions ---

bool convert_i32(PyObject* obj, int32_t* out) {
  // A plain int of one digit (|value| < 2**30), as ids and distances are,
  // is read in place; everything else (int subclasses such as bool, objects
  // with __index__, large ints) takes the full conversion.
  if (PyLong_CheckExact(obj)) {
    const auto* number = reinterpret_cast<const PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) {
      *out = static_cast<int32_t>(PyUnstable_Long_CompactValue(number));
      return true;
    }
  }
  int value = PyLong_AsInt(obj);
  if (value == -1 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

bool convert_u64(PyObject* obj, uint64_t* out) {
  // PyLong_AsUnsignedLongLong accepts only int objects; this step admits anything with __index__
  // and turns a float away with TypeError. Negative numbers then fail with OverflowError.
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

bool convert_u32(PyObject* obj, uint32_t* out) {
  uint64_t value = 0;
  if (!convert_u64(obj, &value)) return false;
  // 4294967295 still passes; 4294967296 raises.
  if (value > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

namespace {

bool convert_pair(PyObject* vx, PyObject* vy, game_map::Pos* out) {
  int32_t x = 0, y = 0;
  // Both halves are converted before the output is written, so a bad y leaves no half-changed
  // position.
  if (!convert_i32(vx, &x) || !convert_i32(vy, &y)) return false;
  *out = game_map::Pos{x, y};
  return true;
}

bool convert_position_tuple(PyObject* obj, game_map::Pos* out) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'tuple'", Py_TYPE(obj)->tp_name);
    return false;
  }
  // PyTuple_GET_ITEM checks no bounds, so the length must be settled first.
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, got length %zd", PyTuple_GET_SIZE(obj));
    return false;
  }
  return convert_pair(PyTuple_GET_ITEM(obj, 0), PyTuple_GET_ITEM(obj, 1), out);
}

}  // namespace

bool convert_position(const PyTypeCache& cache, PyObject* obj, game_map::Pos* out) {
  // A plain tuple has no x attribute (its type is immutable), so the
  // attribute reads would only fail; go to the tuple form directly.
  if (PyTuple_CheckExact(obj)) return convert_position_tuple(obj, out);
  PyObject* vx = nullptr;
  // The result is 1 when found, 0 when missing and -1 on an error; vx holds a reference only in
  // the first case.
  if (PyObject_GetOptionalAttr(obj, cache.name_x, &vx) > 0) {
    PyObject* vy = nullptr;
    if (PyObject_GetOptionalAttr(obj, cache.name_y, &vy) > 0) {
      // Once both attributes exist the outcome is final: a non-integer x is reported as such and
      // the tuple form is not tried.
      bool ok = convert_pair(vx, vy, out);
      Py_DECREF(vx);
      Py_DECREF(vy);
      return ok;
    }
    Py_DECREF(vx);
  }
  // Either read failed, whatever the reason: the object must be a tuple.
  PyErr_Clear();
  return convert_position_tuple(obj, out);
}

bool convert_direction(const PyTypeCache& cache, PyObject* obj, game_map::Direction* out) {
  // This interpreter's own members are recognised by identity; their value
  // is the name the table below would match.
  for (int i = 0; i < game_map::kDirectionNb; ++i) {
    if (obj == cache.refs[SLOT_DIRECTION_FIRST + i]) {
      *out = static_cast<game_map::Direction>(i);
      return true;
    }
  }
  PyObject* value = read_value_str(cache, obj);
  if (!value) return false;
  for (int i = 0; i < game_map::kDirectionNb; ++i) {
    if (ascii_equals(value, kDirectionValues[i], std::strlen(kDirectionValues[i]))) {
      Py_DECREF(value);
      *out = static_cast<game_map::Direction>(i);
      return true;
    }
  }
  Py_DECREF(value);
  PyErr_SetString(PyExc_ValueError, kInvalidDirection);
  return false;
}

bool convert_turret_type(const PyTypeCache& cache, PyObject* obj, EntityKind* out) {
  static constexpr EntityKind kTurrets[3] = {EntityKind::GUNNER, EntityKind::SENTINEL, EntityKind::LAUNCHER};
  for (EntityKind k : kTurrets) {
    if (obj == cache.refs[SLOT_ENTITY_TYPE_FIRST + static_cast<int>(k)]) {
      *out = k;
      return true;
    }
  }
  PyObject* value = read_value_str(cache, obj);
  if (!value) return false;
  EntityKind kind;
  bool found = true;
  if (ascii_equals(value, "gunner", 6)) {
    kind = EntityKind::GUNNER;
  } else if (ascii_equals(value, "sentinel", 8)) {
    kind = EntityKind::SENTINEL;
  } else if (ascii_equals(value, "launcher", 8)) {
    kind = EntityKind::LAUNCHER;
  } else {
    found = false;
    kind = EntityKind::GUNNER;
  }
  Py_DECREF(value);
  if (!found) {
    PyErr_SetString(PyExc_ValueError, kInvalidTurretType);
    return false;
  }
  *out = kind;
  return true;
}

PyObject* entity_type_value(const PyTypeCache& cache, PyObject* obj) { return read_value_str(cache, obj); }

}  // namespace velim::bindings
