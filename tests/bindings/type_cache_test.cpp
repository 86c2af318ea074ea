// The per-interpreter type cache and the argument conversions, in an
// embedded interpreter with the velim package of the source tree.
#include <gtest/gtest.h>

#include <string>

#include "bindings/py_convert.h"
#include "embedded_python.h"

namespace velim::bindings {
namespace {

// Evaluates an expression in __main__ (new reference; fails the test on error).
PyObject* eval(const char* expr) {
  // The module and its dictionary are borrowed references, so neither is released here. Only the
  // result belongs to the caller.
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* result = PyRun_String(expr, Py_eval_input, globals, globals);
  if (!result) {
    // Printing also clears the pending exception, so the Python calls that follow do not start
    // with one set.
    PyErr_Print();
    ADD_FAILURE() << "evaluation failed: " << expr;
  }
  return result;
}

// Runs statements in the same __main__ dictionary that eval() reads, so names bound here (`velim`,
// `old_a`) can be used in later expressions. Py_file_input accepts statements, where eval() takes
// a single expression.
void exec(const char* code) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "execution failed: " << code;
  }
  Py_XDECREF(result);
}

// True when `obj` is the object `expr` evaluates to; drops `obj`.
bool is(PyObject* obj, const char* expr) {
  // `obj` is still held while the expression runs, so equal pointers mean one live object and not
  // a reused address. The null check keeps two failures from counting as a match.
  PyObject* expected = eval(expr);
  const bool same = obj != nullptr && obj == expected;
  Py_XDECREF(obj);
  Py_XDECREF(expected);
  return same;
}

using fixture::take_error;

// The interpreter is started once for the suite, but no type cache is installed then: each test
// begins without a record and builds its own if it needs one. TearDown removes the record and
// reloads velim, which binds again the module names that a test deleted or replaced.
class TypeCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(fixture::start_interpreter());
    exec("import velim, types");
  }
  void TearDown() override {
    remove_type_cache();
    exec("import importlib; velim = importlib.reload(velim)");
  }
};

TEST_F(TypeCache, LookupsReturnTheInstalledMembers) {
  ASSERT_TRUE(build_and_install_type_cache());
  EXPECT_EQ(type_cache_count(), 1u);
  EXPECT_TRUE(is(team_to_py(1), "velim.Team.B"));
  // Codes outside the range do not fail but fall back to a fixed member: team 7 gives A, direction
  // 42 gives NORTH and environment 9 gives ORE_TITANIUM.
  EXPECT_TRUE(is(team_to_py(7), "velim.Team.A"));
  EXPECT_TRUE(is(direction_to_py(8), "velim.Direction.CENTRE"));
  EXPECT_TRUE(is(direction_to_py(3), "velim.Direction.SOUTHEAST"));
  EXPECT_TRUE(is(direction_to_py(42), "velim.Direction.NORTH"));
  EXPECT_TRUE(is(environment_to_py(1), "velim.Environment.WALL"));
  EXPECT_TRUE(is(environment_to_py(9), "velim.Environment.ORE_TITANIUM"));
  EXPECT_TRUE(is(resource_to_py(), "velim.ResourceType.TITANIUM"));
  EXPECT_TRUE(is(entity_type_to_py(EntityKind::BARRIER), "velim.EntityType.BARRIER"));
  EXPECT_TRUE(is(entity_type_to_py(EntityKind::BUILDER_BOT), "velim.EntityType.BUILDER_BOT"));
  PyObject* p = position_to_py(game_map::Pos{3, -4});
  ASSERT_NE(p, nullptr);
  PyObject* expected = eval("velim.Position(3, -4)");
  EXPECT_EQ(PyObject_RichCompareBool(p, expected, Py_EQ), 1);
  // Equality alone does not settle the type, so this also requires the exact class held in the
  // record's Position slot.
  EXPECT_TRUE(Py_IS_TYPE(p, reinterpret_cast<PyTypeObject*>(active_type_cache()->refs[SLOT_POSITION_CLASS])));
  Py_DECREF(p);
  Py_DECREF(expected);
}

TEST_F(TypeCache, InstallReplacesAndRemoveIsIdempotent) {
  ASSERT_TRUE(build_and_install_type_cache());
  // `old_a` keeps the first Team.A alive, so the replacement cannot land at the same address and
  // the later identity check means something.
  exec("old_a = velim.Team.A\nimport enum\nvelim.Team = enum.Enum('Team', 'A B')");
  ASSERT_TRUE(build_and_install_type_cache());
  EXPECT_EQ(type_cache_count(), 1u) << "the newer record replaces the older one";
  EXPECT_TRUE(is(team_to_py(0), "velim.Team.A"));
  // is() drops the reference it is given, so `a` must not be used or released after the next line.
  PyObject* a = team_to_py(0);
  EXPECT_FALSE(is(a, "old_a"));
  remove_type_cache();
  EXPECT_EQ(type_cache_count(), 0u);
  remove_type_cache();  // nothing there: nothing happens
  EXPECT_EQ(type_cache_count(), 0u);
}

TEST_F(TypeCache, MissingRecordIsAnInternalFaultAndGameErrorsBecomeValueErrors) {
  // Relies on no record being installed, which holds because TearDown removes the one from the
  // test before.
  EXPECT_EQ(team_to_py(0), nullptr);
  EXPECT_EQ(take_error(), std::string("EngineFault: ") + kTypeCacheMissing);
  EXPECT_EQ(position_to_py(game_map::Pos{1, 1}), nullptr);
  EXPECT_EQ(take_error(), std::string("EngineFault: ") + kTypeCacheMissing);
  PyObject* fault = internal_fault_class();
  ASSERT_NE(fault, nullptr);
  // Deriving from BaseException but not from Exception means that a plain `except Exception` in
  // Python code does not catch the fault.
  EXPECT_TRUE(PyObject_IsSubclass(fault, PyExc_BaseException) == 1);
  EXPECT_TRUE(PyObject_IsSubclass(fault, PyExc_Exception) == 0);
  Py_DECREF(fault);
  // Works without a record too: the error is then a plain ValueError.
  EXPECT_EQ(raise_game_error("Cannot move"), nullptr);
  EXPECT_EQ(take_error(), "ValueError: Cannot move");
}

TEST_F(TypeCache, BuildFailuresAreReturnedAndKeepNothing) {
  // The build stops at the missing attribute. A count of 0 afterwards shows that a partly filled
  // record is not installed.
  exec("del velim.Environment");
  EXPECT_FALSE(build_and_install_type_cache());
  EXPECT_EQ(take_error(), "AttributeError: module 'velim' has no attribute 'Environment'");
  EXPECT_EQ(type_cache_count(), 0u);
}

TEST_F(TypeCache, RecordKeepsTheGameErrorClassItRead) {
  ASSERT_TRUE(build_and_install_type_cache());
  // The class is swapped after the record was built, so the error must still use the class that
  // was read at build time.
  exec("original_error = velim.GameError\nvelim.GameError = KeyError");
  EXPECT_EQ(raise_game_error("Unknown id"), nullptr);
  // Fetching the exception also clears it, which lets eval() below run with no error pending.
  PyObject* exc = PyErr_GetRaisedException();
  ASSERT_NE(exc, nullptr);
  PyObject* original = eval("original_error");
  EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exc)), original);
  Py_DECREF(original);
  Py_DECREF(exc);
  // A GameError that is not a class does not fail the build. Errors raised afterwards are plain
  // ValueErrors.
  exec("velim.GameError = 'no class'");
  ASSERT_TRUE(build_and_install_type_cache());
  EXPECT_EQ(raise_game_error("Unknown id"), nullptr);
  EXPECT_EQ(take_error(), "ValueError: Unknown id");
}

TEST_F(TypeCache, EachInterpreterGetsItsOwnObjects) {
  ASSERT_TRUE(build_and_install_type_cache());
  // Creating an interpreter makes its thread state current, so this one is saved for switching
  // back.
  PyThreadState* home = PyThreadState_Get();
  PyInterpreterConfig config = {};
  config.use_main_obmalloc = 1;
  config.allow_threads = 1;
  // Both interpreters share one GIL, so this single thread can move between them with
  // PyThreadState_Swap alone.
  config.gil = PyInterpreterConfig_SHARED_GIL;
  PyThreadState* sub = nullptr;
  PyStatus status = Py_NewInterpreterFromConfig(&sub, &config);
  ASSERT_FALSE(PyStatus_Exception(status));
  // The new interpreter has its own sys.path and modules, so the path and the import are repeated.
  // exec() and eval() act on the __main__ of whichever interpreter is current.
  exec("import sys\nsys.path.insert(0, '" VELIM_SOURCE_DIR "/engine/py')\nimport velim");
  ASSERT_TRUE(build_and_install_type_cache());
  EXPECT_EQ(type_cache_count(), 2u);
  // Held across the switch so that its address stays taken while it is compared with the home
  // object. is() consumes a reference, hence the Py_NewRef.
  PyObject* sub_a = team_to_py(0);
  EXPECT_TRUE(is(Py_NewRef(sub_a), "velim.Team.A"));
  PyThreadState_Swap(home);
  PyObject* home_a = team_to_py(0);
  EXPECT_TRUE(is(Py_NewRef(home_a), "velim.Team.A"));
  EXPECT_NE(home_a, sub_a);
  Py_DECREF(home_a);
  // Each object is released while its own interpreter is current, so `sub_a` has to wait for this
  // switch.
  PyThreadState_Swap(sub);
  Py_DECREF(sub_a);
  // Removes only the current interpreter's record, taking the count from 2 to 1. It must come
  // before the interpreter ends, since the record refers to that interpreter's objects.
  remove_type_cache();
  Py_EndInterpreter(sub);
  // Ending an interpreter leaves no current thread state. The checks below and TearDown call into
  // Python and need the home state back.
  PyThreadState_Swap(home);
  EXPECT_EQ(type_cache_count(), 1u);
  EXPECT_TRUE(is(team_to_py(1), "velim.Team.B")) << "the home record still answers";
}

TEST_F(TypeCache, ArgumentConversions) {
  ASSERT_TRUE(build_and_install_type_cache());
  const PyTypeCache& c = *active_type_cache();
  game_map::Pos p;
  struct PositionCase {
    const char* expr;
    bool ok;
    game_map::Pos pos;
    const char* error;
  };
  // Both a pair and an object with `x` and `y` attributes are accepted. An object with `x` alone
  // is treated as a failed tuple, which is why its error names 'tuple'.
  const PositionCase positions[] = {
      {"(2, 5)", true, {2, 5}, nullptr},
      {"velim.Position(-7, 3)", true, {-7, 3}, nullptr},
      {"types.SimpleNamespace(x=1, y=2)", true, {1, 2}, nullptr},
      {"(1, 2, 3)", false, {}, "ValueError: expected a tuple of length 2, got length 3"},
      {"types.SimpleNamespace(x=1)",
       false,
       {},
       "TypeError: 'types.SimpleNamespace' object cannot be converted to 'tuple'"},
      {"(2**31, 0)", false, {}, "OverflowError: Python int too large to convert to C int"},
      {"('a', 0)", false, {}, "TypeError: 'str' object cannot be interpreted as an integer"},
  };
  for (const PositionCase& k : positions) {
    PyObject* obj = eval(k.expr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(convert_position(c, obj, &p), k.ok) << k.expr;
    if (k.ok) {
      EXPECT_EQ(p, k.pos) << k.expr;
    } else {
      // Taking the error also clears it, so the next case's eval() starts with none pending.
      EXPECT_EQ(take_error(), k.error) << k.expr;
    }
    Py_DECREF(obj);
  }
  struct DirectionCase {
    const char* expr;
    int code;  // -1: fails with `error`
    const char* error;
  };
  // What counts is a string `value` attribute, not the enum class: a namespace with 'west' gives
  // 6. The match is case-sensitive, so 'Centre' is refused.
  const DirectionCase directions[] = {
      {"velim.Direction.CENTRE", 8, nullptr},
      {"types.SimpleNamespace(value='west')", 6, nullptr},
      {"types.SimpleNamespace(value='Centre')", -1, "ValueError: invalid direction"},
      {"types.SimpleNamespace(value=3)", -1, "TypeError: 'int' object cannot be converted to 'str'"},
      {"object()", -1, "AttributeError: 'object' object has no attribute 'value'"},
  };
  for (const DirectionCase& k : directions) {
    PyObject* obj = eval(k.expr);
    game_map::Direction d;
    EXPECT_EQ(convert_direction(c, obj, &d), k.code >= 0) << k.expr;
    if (k.code >= 0) {
      EXPECT_EQ(static_cast<int>(d), k.code) << k.expr;
    } else {
      EXPECT_EQ(take_error(), k.error) << k.expr;
    }
    Py_DECREF(obj);
  }
  EntityKind kind;
  PyObject* sentinel = eval("velim.EntityType.SENTINEL");
  EXPECT_TRUE(convert_turret_type(c, sentinel, &kind));
  EXPECT_EQ(kind, EntityKind::SENTINEL);
  Py_DECREF(sentinel);
  // BARRIER is a real EntityType member, so this shows that the conversion also checks that the
  // kind is a turret.
  PyObject* barrier = eval("velim.EntityType.BARRIER");
  EXPECT_FALSE(convert_turret_type(c, barrier, &kind));
  EXPECT_EQ(take_error(), std::string("ValueError: ") + kInvalidTurretType);
  Py_DECREF(barrier);
  // Plain one-digit ints are read in place; the digit's edges, bool, an
  // __index__ object and the overflow take the full conversion and must
  // agree with it.
  struct I32Case {
    const char* expr;
    bool ok;
    int32_t value;
    const char* error;
  };
  // With 30-bit digits, 2**30 - 1 is the largest one-digit int and 2**30 the first that needs two.
  // -2**31 still fits an int32_t, while 2**31 is one too many.
  const I32Case ints[] = {
      {"0", true, 0, nullptr},
      {"-5", true, -5, nullptr},
      {"2**30 - 1", true, (1 << 30) - 1, nullptr},
      {"-(2**30 - 1)", true, -((1 << 30) - 1), nullptr},
      {"2**30", true, 1 << 30, nullptr},
      {"-2**31", true, INT32_MIN, nullptr},
      {"2**31 - 1", true, INT32_MAX, nullptr},
      {"True", true, 1, nullptr},
      {"type('I', (), {'__index__': lambda self: -7})()", true, -7, nullptr},
      {"2**31", false, 0, "OverflowError: Python int too large to convert to C int"},
      {"1.0", false, 0, "TypeError: 'float' object cannot be interpreted as an integer"},
  };
  for (const I32Case& k : ints) {
    PyObject* obj = eval(k.expr);
    ASSERT_NE(obj, nullptr);
    // A start value that no case expects, so a conversion that reports success without writing is
    // noticed.
    int32_t value = 12345;
    EXPECT_EQ(convert_i32(obj, &value), k.ok) << k.expr;
    if (k.ok) {
      EXPECT_EQ(value, k.value) << k.expr;
    } else {
      EXPECT_EQ(take_error(), k.error) << k.expr;
    }
    Py_DECREF(obj);
  }
  uint32_t u32;
  uint64_t u64;
  // 2**32 is one above the largest uint32_t, 4294967295, so the same object must fail as u32 and
  // pass as u64.
  PyObject* big = eval("2**32");
  EXPECT_FALSE(convert_u32(big, &u32));
  EXPECT_EQ(take_error().rfind("OverflowError: ", 0), 0u);
  EXPECT_TRUE(convert_u64(big, &u64));
  EXPECT_EQ(u64, 4294967296ull);
  Py_DECREF(big);
  PyObject* negative = eval("-1");
  EXPECT_FALSE(convert_u64(negative, &u64));
  EXPECT_EQ(take_error(), "OverflowError: can't convert negative int to unsigned");
  Py_DECREF(negative);
}

}  // namespace
}  // namespace velim::bindings
