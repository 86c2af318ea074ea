// The controller_mod module, the Controller class and the call protocol
// every Controller method goes through: bind, check self and the owner
// thread, then the method's typed implementation.
//
// The runner makes this module itself in the calling interpreter; a host
// never imports it.
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "bindings/controller.h"
#include "bindings/controller_internal.h"

namespace velim::bindings {

// The declared order of the class's methods.
constexpr const char* kControllerMethodOrder[] = {
    "get_team",
    "get_position",
    "get_id",
    "get_action_cooldown",
    "get_move_cooldown",
    "can_act",
    "get_vision_radius_sq",
    "get_hp",
    "get_max_hp",
    "get_entity_type",
    "get_direction",
    "get_stored_resource",
    "get_stored_resource_id",
    "get_tile_env",
    "get_tile_building_id",
    "get_tile_builder_bot_id",
    "is_tile_empty",
    "is_tile_passable",
    "is_in_vision",
    "get_map_width",
    "get_map_height",
    "get_current_round",
    "get_cpu_time_elapsed",
    "get_global_resources",
    "get_global_ammo",
    "can_convert_ammo",
    "convert_ammo",
    "get_scale_percent",
    "get_conveyor_cost",
    "get_splitter_cost",
    "get_harvester_cost",
    "get_barrier_cost",
    "get_gunner_cost",
    "get_sentinel_cost",
    "get_launcher_cost",
    "get_builder_bot_cost",
    "get_unit_count",
    "move",
    "can_move",
    "can_build_conveyor",
    "can_build_splitter",
    "can_build_harvester",
    "can_build_barrier",
    "can_build_gunner",
    "can_build_sentinel",
    "can_build_launcher",
    "build_conveyor",
    "build_splitter",
    "build_harvester",
    "build_barrier",
    "build_gunner",
    "build_sentinel",
    "build_launcher",
    "can_build",
    "build",
    "can_destroy",
    "destroy",
    "heal",
    "can_heal",
    "self_destruct",
    "resign",
    "read_store",
    "write_store",
    "get_gunner_target",
    "get_attackable_tiles",
    "get_attackable_tiles_from",
    "can_fire",
    "can_fire_from",
    "fire",
    "can_rotate",
    "rotate",
    "can_launch",
    "launch",
    "spawn_builder",
    "get_nearby_tiles",
    "get_nearby_entities",
    "get_nearby_buildings",
    "get_nearby_units",
    "can_spawn",
    "draw_indicator_line",
    "draw_indicator_dot",
};
static_assert(sizeof(kControllerMethodOrder) / sizeof(kControllerMethodOrder[0]) == 81);

namespace {

constexpr const char* kOwnerThreadFault = "Controller was used on a thread other than the one that created it";
constexpr const char* kForeignReleaseText =
    "Controller is being released on a thread other than the one that created it; "
    "its game state reference is left unreleased";

// ===========================================================================
// SHARED BETWEEN INTERPRETERS — the one deliberate exception to keeping
// Python objects per interpreter. The Controller class is a single type
// object for the whole process (made in the home interpreter, assigned as
// velim.Controller in every bot interpreter); its method objects, and the
// type of those method objects, come with it. The controller_mod module
// that first made them is kept here too, so the runner can reuse it. None
// of these is ever released. Everything else in the bindings belongs to
// one interpreter (the PyTypeCache records, the internal-fault class).
// ===========================================================================
struct SharedControllerClass {
  // Set last in create_shared_class, so a non-null pointer means that the class exists with all
  // its methods attached. It also serves as the identity that self is compared with.
  PyTypeObject* controller = nullptr;
  PyTypeObject* method_type = nullptr;
  // Holds a reference of its own, separate from the one controller_module hands to its caller.
  PyObject* module = nullptr;
};
SharedControllerClass g_shared;

// --- Method objects -------------------------------------------------------
// A descriptor of our own rather than CPython's method descriptor, because
// that one rejects a foreign `self` with its own wording before our check
// could run. It is flagged as a method descriptor, so `c.get_id()` still
// calls straight through without a bound-method object.

struct ControllerMethodObject {
  PyObject_HEAD const MethodInfo* info;
  // CPython finds this pointer through __vectorcalloffset__ and calls it directly. PyObject_New
  // does not initialise it, so create_shared_class has to set it on each object.
  vectorcallfunc vectorcall;
};

bool bind_arguments(const MethodInfo& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (!kwnames && nargs >= m.nrequired && nargs <= m.nparams) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  if (nargs > m.nparams) {
    if (m.nparams == 0) {
      PyErr_Format(PyExc_TypeError, "Controller.%s() takes no arguments (%zd given)", m.name, nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "Controller.%s() takes %s %d positional argument%s (%zd given)", m.name,
                   m.nrequired == m.nparams ? "exactly" : "at most", m.nparams, m.nparams == 1 ? "" : "s", nargs);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int index = -1;
      for (int p = 0; p < m.nparams; ++p) {
        if (PyUnicode_EqualToUTF8(key, m.params[p])) {
          index = p;
          break;
        }
      }
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "Controller.%s() got an unexpected keyword argument '%U'", m.name, key);
        return false;
      }
      if (out[index]) {
        PyErr_Format(PyExc_TypeError, "argument for Controller.%s() given by name ('%s') and position (%d)", m.name,
                     m.params[index], index + 1);
        return false;
      }
      out[index] = args[nargs + k];
    }
  }
  for (int p = 0; p < m.nrequired; ++p) {
    if (!out[p]) {
      PyErr_Format(PyExc_TypeError, "Controller.%s() missing required argument '%s' (pos %d)", m.name, m.params[p],
                   p + 1);
      return false;
    }
  }
  return true;
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const MethodInfo& m = *reinterpret_cast<ControllerMethodObject*>(callable)->info;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method Controller.%s() needs an argument", m.name);
    return nullptr;
  }
  Call call{nullptr, &m, {}, nullptr};
  // 1. Bind.
  if (!bind_arguments(m, args + 1, nargs - 1, kwnames, call.args)) return nullptr;
  // 2. Self and owner thread.
  PyObject* self = args[0];
  if (Py_TYPE(self) != g_shared.controller) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Controller'", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  call.self = reinterpret_cast<ControllerObject*>(self);
  if (call.self->owner != std::this_thread::get_id()) return raise_internal_fault(kOwnerThreadFault);
  // 3 to 6 are the method's own: convert, borrow, check and act, convert
  // the result. A game operation that meets a broken invariant throws; it
  // reaches the bot as the internal fault, never as a GameError.
  try {
    return m.impl(call);
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Clear();
    return raise_internal_fault(e.what());
  } catch (...) {
    PyErr_Clear();
    return raise_internal_fault("unknown engine fault");
  }
}

// Access through the class yields the descriptor itself, access through an instance a bound method
// that keeps the instance alive.
PyObject* method_descr_get(PyObject* descr, PyObject* obj, PyObject* /*type*/) {
  if (!obj || obj == Py_None) return Py_NewRef(descr);
  return PyMethod_New(descr, obj);
}

PyObject* method_get_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<ControllerMethodObject*>(self)->info->name);
}

PyObject* method_get_qualname(PyObject* self, void*) {
  return PyUnicode_FromFormat("Controller.%s", reinterpret_cast<ControllerMethodObject*>(self)->info->name);
}

// The docstring is "<name>(<params>)\n--\n\n<text>": the first part is the
// text signature, the rest the documentation.
PyObject* method_get_text_signature(PyObject* self, void*) {
  const char* doc = reinterpret_cast<ControllerMethodObject*>(self)->info->doc;
  // For "get_hp($self, id=None)\n--\n\nCurrent..." the result is "($self, id=None)": from the
  // first opening bracket up to and including the closing one, hence end + 1. A doc without the
  // marker yields None.
  const char* open = std::strchr(doc, '(');
  const char* end = std::strstr(doc, ")\n--\n\n");
  if (!open || !end) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(open, end + 1 - open);
}

PyObject* method_get_doc(PyObject* self, void*) {
  const char* doc = reinterpret_cast<ControllerMethodObject*>(self)->info->doc;
  const char* end = std::strstr(doc, ")\n--\n\n");
  // The marker is six characters long: the bracket, a newline, two dashes and two newlines.
  // Without a marker the whole string is the documentation.
  return PyUnicode_FromString(end ? end + 6 : doc);
}

PyObject* method_get_objclass(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(g_shared.controller)); }

PyObject* method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<method '%s' of 'Controller' objects>",
                              reinterpret_cast<ControllerMethodObject*>(self)->info->name);
}

// Each value is computed on request from the static MethodInfo, so a method object stores no
// Python references and needs no garbage collector support.
PyGetSetDef method_getset[] = {
    {"__name__", method_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_get_qualname, nullptr, nullptr, nullptr},
    {"__text_signature__", method_get_text_signature, nullptr, nullptr, nullptr},
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {"__objclass__", method_get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec learns the position of the vectorcall pointer from this specially named member;
// Py_TPFLAGS_HAVE_VECTORCALL depends on it.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ControllerMethodObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call as tp_call sends ordinary calls with a tuple and dict through the same
// function pointer, so both ways of calling end in method_vectorcall.
PyType_Slot method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have neither info nor a
// vectorcall pointer.
PyType_Spec method_spec = {
    "controller_mod.ControllerMethod",
    sizeof(ControllerMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

// --- The Controller class -------------------------------------------------

PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Calling the class from Python ends here with a TypeError. new_controller allocates with
  // PyObject_New and so does not pass through tp_new.
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

void controller_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<ControllerObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  if (self->owner != std::this_thread::get_id()) {
    // The count is not atomic; touching it from here could corrupt it.
    self->game.release_without_drop();
    PyObject* pending = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, kForeignReleaseText);
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
  self->game.~GameRef();
  self->owner.~id();
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* controller_repr(PyObject* obj) {
  // Uses just the id stored in the object, so it needs no borrow of the game state.
  return PyUnicode_FromFormat("<Controller for unit %d>", reinterpret_cast<ControllerObject*>(obj)->id);
}

PyType_Slot controller_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(controller_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(controller_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(controller_repr)},
    {Py_tp_doc, const_cast<char*>("The acting unit's view of the game and its means to act. Made by the\n"
                                  "engine for each turn; every answer is read from the live game state.")},
    {0, nullptr},
};

PyType_Spec controller_spec = {
    "controller_mod.Controller", sizeof(ControllerObject), 0, Py_TPFLAGS_DEFAULT, controller_slots,
};

const MethodInfo* find_method(const char* name) {
  const MethodTable* tables[] = {&kQueryTable, &kActionTable, &kCombatTable, &kStoreTable};
  for (const MethodTable* t : tables) {
    const MethodTable& g = *t;
    for (int i = 0; i < g.count; ++i) {
      if (std::strcmp(g.methods[i].name, name) == 0) return &g.methods[i];
    }
  }
  return nullptr;
}

// A method of the four tables that the declared order leaves out would
// never be exposed: the first such name, or null when every one is listed.
const char* unordered_method() {
  const MethodTable* tables[] = {&kQueryTable, &kActionTable, &kCombatTable, &kStoreTable};
  for (const MethodTable* t : tables) {
    for (int i = 0; i < t->count; ++i) {
      bool listed = false;
      for (const char* name : kControllerMethodOrder) listed = listed || std::strcmp(name, t->methods[i].name) == 0;
      if (!listed) return t->methods[i].name;
    }
  }
  return nullptr;
}

// Makes the shared class once per process. False with an exception set.
bool create_shared_class() {
  if (g_shared.controller) return true;
  if (const char* left_out = unordered_method()) {
    PyErr_Format(PyExc_SystemError, "Controller method %s is missing from kControllerMethodOrder", left_out);
    return false;
  }
  PyObject* method_type = PyType_FromSpec(&method_spec);
  if (!method_type) return false;
  PyObject* controller = PyType_FromSpec(&controller_spec);
  if (!controller) {
    Py_DECREF(method_type);
    return false;
  }
  auto* mtype = reinterpret_cast<PyTypeObject*>(method_type);
  for (const char* name : kControllerMethodOrder) {
    const MethodInfo* info = find_method(name);
    auto* descr = info ? PyObject_New(ControllerMethodObject, mtype) : nullptr;
    if (!info) PyErr_Format(PyExc_SystemError, "Controller method %s has no implementation", name);
    if (!descr) {
      Py_DECREF(controller);
      Py_DECREF(method_type);
      return false;
    }
    descr->info = info;
    descr->vectorcall = method_vectorcall;
    const int rc = PyObject_SetAttrString(controller, name, reinterpret_cast<PyObject*>(descr));
    Py_DECREF(descr);
    if (rc < 0) {
      Py_DECREF(controller);
      Py_DECREF(method_type);
      return false;
    }
  }
  g_shared.method_type = mtype;
  g_shared.controller = reinterpret_cast<PyTypeObject*>(controller);
  return true;
}

int controller_mod_exec(PyObject* module) {
  if (!create_shared_class()) return -1;
  // PyModule_AddObjectRef takes a new reference, so the one in g_shared stays intact. The fault
  // class below is fetched anew for the executing interpreter.
  if (PyModule_AddObjectRef(module, "Controller", reinterpret_cast<PyObject*>(g_shared.controller)) < 0) return -1;
  PyObject* fault = internal_fault_class();
  if (!fault) return -1;
  const int rc = PyModule_AddObjectRef(module, "EngineFault", fault);
  Py_DECREF(fault);
  return rc;
}

// The one Controller class is shared by every interpreter of a match, which
// is sound only while they share one GIL.
PyModuleDef_Slot controller_mod_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(controller_mod_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

// The size of 0 says the module keeps no state of its own; multi-phase initialisation through
// slots does not accept a negative size.
PyModuleDef controller_mod_def = {
    PyModuleDef_HEAD_INIT,
    "controller_mod",
    "Holds the Controller class that bots receive. Made by the engine; not imported by hosts.",
    0,
    nullptr,
    controller_mod_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// --- Public API -----------------------------------------------------------

PyObject* controller_module() {
  // Later calls return the same module without executing it again. The caller gets a new reference
  // in either case.
  if (g_shared.module) return Py_NewRef(g_shared.module);
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  if (!machinery) return nullptr;
  // The spec supplies the module name. Its loader is None because the import system does not load
  // this module here.
  PyObject* spec = PyObject_CallMethod(machinery, "ModuleSpec", "sO", "controller_mod", Py_None);
  Py_DECREF(machinery);
  if (!spec) return nullptr;
  PyObject* module = PyModule_FromDefAndSpec(&controller_mod_def, spec);
  Py_DECREF(spec);
  if (!module) return nullptr;
  // Creating a module from its definition does not run the exec slot. Without this call the module
  // would lack Controller and EngineFault, and the shared class would not be made.
  if (PyModule_ExecDef(module, &controller_mod_def) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_shared.module = Py_NewRef(module);
  return module;
}

PyObject* new_controller(const GameRef& game, int32_t unit_id, std::thread::id owner) {
  // controller_module must have succeeded earlier in the process, since it is what creates the
  // class.
  if (!g_shared.controller) {
    PyErr_SetString(PyExc_RuntimeError, "the Controller class has not been created");
    return nullptr;
  }
  ControllerObject* self = PyObject_New(ControllerObject, g_shared.controller);
  if (!self) return nullptr;
  // PyObject_New returns memory with only the object header set up. Plain assignment would treat
  // garbage as a live GameRef, so the members are constructed in place; controller_dealloc
  // destroys them.
  new (&self->game) GameRef(game);
  self->id = unit_id;
  new (&self->owner) std::thread::id(owner);
  return reinterpret_cast<PyObject*>(self);
}

void invalidate_controller_attribute_cache() {
  PyTypeObject* type = g_shared.controller;
  if (!type) return;
  PyType_Modified(type);
  type->tp_version_tag = 0;
  type->tp_versions_used = 0;
}

namespace {

// The class dictionary's version: CPython changes it on every change of the
// dictionary. Read directly because no API exposes it for this purpose.
std::uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

}  // namespace

void restore_controller_version(const ControllerVersion& saved) {
  PyTypeObject* type = g_shared.controller;
  if (!type) return;
  PyObject* dict = type->tp_dict;
  const bool same_class = saved.tag != 0 && saved.dict == dict && saved.dict_version == dict_version(dict);
  type->tp_version_tag = same_class ? saved.tag : 0;
}

void keep_controller_version(ControllerVersion& saved) {
  PyTypeObject* type = g_shared.controller;
  if (!type) return;
  saved.tag = type->tp_version_tag;
  saved.dict = type->tp_dict;
  saved.dict_version = dict_version(type->tp_dict);
}

// Returns -1 with a TypeError set for anything but a Controller, including when the class does not
// exist yet. It reads the plain id and not the game reference, and makes no owner-thread check.
int64_t controller_unit_id(PyObject* obj) {
  if (!g_shared.controller || Py_TYPE(obj) != g_shared.controller) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Controller'", Py_TYPE(obj)->tp_name);
    return -1;
  }
  return reinterpret_cast<ControllerObject*>(obj)->id;
}

// --- Argument conversions of a call --------------------------------------

void Call::prefix_type_error(int i) {
  // Expects an exception to be set. Only a TypeError gets the parameter name in front, as in
  // "argument 'pos': ..."; other exception types pass through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Taking the exception clears the indicator, so that its text can be formatted into the new one.
  PyObject* exc = PyErr_GetRaisedException();
  PyErr_Format(PyExc_TypeError, "argument '%s': %S", method->params[i], exc);
  Py_DECREF(exc);
}

// The type cache is fetched first, and its failure returns without a prefix because it says
// nothing about the argument. The direction and turret_type conversions follow the same steps.
bool Call::pos(int i, game_map::Pos* out) {
  const PyTypeCache* c = types();
  if (!c) return false;
  if (convert_position(*c, args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

bool Call::direction(int i, game_map::Direction* out) {
  const PyTypeCache* c = types();
  if (!c) return false;
  if (convert_direction(*c, args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

bool Call::turret_type(int i, EntityKind* out) {
  const PyTypeCache* c = types();
  if (!c) return false;
  if (convert_turret_type(*c, args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

// The integer conversions need no type cache, as their arguments are not engine-defined Python
// types.
bool Call::i32(int i, int32_t* out) {
  if (convert_i32(args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

bool Call::u32(int i, uint32_t* out) {
  if (convert_u32(args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

bool Call::u64(int i, uint64_t* out) {
  if (convert_u64(args[i], out)) return true;
  prefix_type_error(i);
  return false;
}

}  // namespace velim::bindings

// Returns just the definition; an import then creates and executes the module itself. Execution
// finds an existing shared class through create_shared_class and reuses it.
PyMODINIT_FUNC PyInit_controller_mod(void) { return PyModuleDef_Init(&velim::bindings::controller_mod_def); }
