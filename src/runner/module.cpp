// The velim_engine extension module and its one function, run_game.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "runner/host_page.h"
#include "runner/match.h"
#include "runner/py_ref.h"

namespace velim::runner {
namespace {

// Turns a Python call into one match and its outcome into a dict. run_game hands the raw argument
// vector to bind_arguments, which sorts borrowed pointers into one slot per parameter.
// convert_arguments then fills a MatchConfig from those slots, run_match plays it, and result_dict
// builds the return value. A step that fails leaves a Python exception pending, and run_game
// answers with null. A process-wide flag refuses a second match while one is playing.
constexpr std::array<const char*, 7> kParameterNames = {"player_a", "player_b", "engine_root",    "map_path",
                                                        "replay",   "seed",     "turn_timeout_ms"};
// The parameters without a default must stay at the front: the check for missing ones looks only
// at indexes 0 to 3.
constexpr Py_ssize_t kRequired = 4;
// These values index both kParameterNames and the bound array, so their order must match the names
// and the positional order of the call. PARAMETER_NB, 7, also stands for "no such parameter" in
// the keyword search.
enum Parameter { PLAYER_A, PLAYER_B, ENGINE_ROOT, MAP_PATH, REPLAY, SEED, TURN_TIMEOUT_MS, PARAMETER_NB };

// CPython's edit distance for "Did you mean" suggestions: a move costs 2, a
// change of case 1, names longer than 40 bytes never match.
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;
// Applied to what remains after edit_distance strips the shared ends, and also the length of its
// row buffer.
constexpr size_t kMaxSuggestionSize = 40;

// Upper and lower case of an ASCII letter share their low five bits, so a difference there rules
// out a case pair at once. Equal bits prove nothing yet: 'a' and '!' both give 1, and only the
// comparison after lowering tells them apart.
size_t substitution_cost(char a, char b) {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? kCaseCost : kMoveCost;
}

// Weighted edit distance kept in a single row. A result above max_cost means only "too far" and
// need not be the exact distance. For "sed" and "seed" the shared "se" and "d" are stripped,
// leaving nothing against "e", so the answer is 1 * 2 = 2.
size_t edit_distance(std::string_view a, std::string_view b, size_t max_cost) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
  if (a.size() > kMaxSuggestionSize || b.size() > kMaxSuggestionSize) return max_cost + 1;
  // With the shorter name in a, the size subtraction below cannot wrap.
  if (b.size() < a.size()) std::swap(a, b);
  // Each surplus character costs at least one insertion, so the length gap alone can exceed the
  // budget.
  if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
  std::array<size_t, kMaxSuggestionSize> row{};
  for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  for (size_t bi = 0; bi < b.size(); ++bi) {
    // distance is the diagonal cell: the first bi characters of b against none of a. Starting
    // result at the same value cannot lower the first cell, because a substitution never costs
    // more than kMoveCost.
    size_t distance = result = bi * kMoveCost;
    size_t minimum = SIZE_MAX;
    for (size_t ai = 0; ai < a.size(); ++ai) {
      const size_t substitute = distance + substitution_cost(b[bi], a[ai]);
      // The cell from the previous row must be read before it is overwritten below; it is the
      // diagonal for the next column.
      distance = row[ai];
      result = std::min(std::min(result, distance) + kMoveCost, substitute);
      row[ai] = result;
      minimum = std::min(minimum, result);
    }
    // Later rows cannot drop below the minimum of this one, so the search can stop here.
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// The parameter CPython would suggest for an unexpected keyword, if any.
const char* suggested_parameter(PyObject* key) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    // A key with no UTF-8 form, such as a lone surrogate, gets no suggestion; the error is cleared
    // so that the caller can raise its own TypeError.
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view name(data, static_cast<size_t>(size));
  const char* best = nullptr;
  size_t best_distance = SIZE_MAX;
  for (const char* candidate : kParameterNames) {
    const std::string_view item(candidate);
    // The budget grows with both lengths: "sed" against "seed" allows (3 + 4 + 3) * 2 / 6 = 3, and
    // their distance of 2 passes.
    size_t max_distance = (name.size() + item.size() + 3) * kMoveCost / 6;
    // A later candidate must be strictly closer, so ties go to the earlier parameter: "player_c"
    // is 2 away from player_a, which leaves player_b a budget of 1. The subtraction cannot wrap,
    // since an exact name is matched before a suggestion is sought.
    max_distance = std::min(max_distance, best_distance - 1);
    const size_t distance = edit_distance(name, item, max_distance);
    if (distance > max_distance) continue;
    if (best == nullptr || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// Binds positional and keyword arguments to the seven parameters with the
// wording and in the order of checks CPython uses for functions written in
// Python: keywords first, then the positional count, then missing ones.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::array<PyObject*, PARAMETER_NB>& bound) {
  bound.fill(nullptr);
  // Clamped so that surplus positionals do not write past the seven slots; nargs itself is judged
  // after the keywords.
  const Py_ssize_t positional = std::min<Py_ssize_t>(nargs, PARAMETER_NB);
  for (Py_ssize_t i = 0; i < positional; ++i) bound[static_cast<size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "run_game() keywords must be strings");
      return false;
    }
    size_t index = PARAMETER_NB;
    for (size_t p = 0; p < PARAMETER_NB; ++p) {
      if (PyUnicode_CompareWithASCIIString(key, kParameterNames[p]) == 0) {
        index = p;
        break;
      }
    }
    if (index == PARAMETER_NB) {
      if (const char* suggestion = suggested_parameter(key)) {
        PyErr_Format(PyExc_TypeError, "run_game() got an unexpected keyword argument '%U'. Did you mean '%s'?", key,
                     suggestion);
      } else {
        PyErr_Format(PyExc_TypeError, "run_game() got an unexpected keyword argument '%U'", key);
      }
      return false;
    }
    // The slot may have been filled by a positional argument or by an earlier keyword.
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "run_game() got multiple values for argument '%s'", kParameterNames[index]);
      return false;
    }
    // Keyword values follow all the positional ones in args, in the order of kwnames, so the
    // offset is nargs and not the clamped count.
    bound[index] = args[nargs + k];
  }
  if (nargs > PARAMETER_NB) {
    PyErr_Format(PyExc_TypeError, "run_game() takes from %zd to %d positional arguments but %zd were given", kRequired,
                 static_cast<int>(PARAMETER_NB), nargs);
    return false;
  }
  std::array<const char*, kRequired> missing{};
  size_t n_missing = 0;
  for (size_t p = 0; p < static_cast<size_t>(kRequired); ++p) {
    if (bound[p] == nullptr) missing[n_missing++] = kParameterNames[p];
  }
  if (n_missing > 0) {
    std::string names;
    for (size_t i = 0; i < n_missing; ++i) {
      // Two names are joined by " and "; three read 'player_b', 'engine_root', and 'map_path'.
      if (i > 0) names += (n_missing == 2) ? " and " : (i + 1 == n_missing ? ", and " : ", ");
      names += '\'';
      names += missing[i];
      names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "run_game() missing %zu required positional argument%s: %s", n_missing,
                 n_missing == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

// Puts "argument '<name>': " in front of the message of the pending
// exception, keeping its type. Types that cannot be built from one message
// (the Unicode errors) are reported as their nearest plain base.
void prefix_argument_error(const char* name) {
  // An exception must be pending on entry, as its type is read below. Taking it also clears the
  // error indicator, so the calls that follow start without one.
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, exc.get()));
  if (!message) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  // UnicodeEncodeError needs five arguments, so this call fails for it; as a subclass of
  // ValueError it is then reported as a plain ValueError.
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(type, message.get()));
  if (!replacement) {
    PyErr_Clear();
    PyObject* base = PyObject_IsSubclass(type, PyExc_ValueError) == 1 ? PyExc_ValueError : PyExc_TypeError;
    replacement = PyRef::steal(PyObject_CallOneArg(base, message.get()));
    if (!replacement) return;
  }
  // Both calls steal their argument, hence the two releases. The original exception stays
  // reachable as __cause__.
  PyException_SetCause(replacement.get(), exc.release());
  PyErr_SetRaisedException(replacement.release());
}

// Accepts str only, so a path object is a TypeError. The explicit size keeps embedded null
// characters.
bool convert_text(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %.200s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    prefix_argument_error(name);
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// Takes anything with __index__: True becomes 1, while 2.0 is a TypeError. Negative values and
// those from 2**64 up raise OverflowError.
bool convert_u64(PyObject* obj, const char* name, std::uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_argument_error(name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the valid number 2**64 - 1, so only a pending exception marks a
  // failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_argument_error(name);
    return false;
  }
  out = value;
  return true;
}

// Converts in parameter order, so the first bad argument is the one reported. An omitted seed or
// turn_timeout_ms keeps the default in MatchConfig, which has to agree with the signature text. An
// explicit None is not an omission and fails its conversion.
bool convert_arguments(const std::array<PyObject*, PARAMETER_NB>& bound, MatchConfig& config) {
  std::string engine_root;
  if (!convert_text(bound[PLAYER_A], "player_a", config.player_a)) return false;
  if (!convert_text(bound[PLAYER_B], "player_b", config.player_b)) return false;
  if (!convert_text(bound[ENGINE_ROOT], "engine_root", engine_root)) return false;
  if (!convert_text(bound[MAP_PATH], "map_path", config.map_path)) return false;
  if (bound[REPLAY] != nullptr) {
    if (!convert_text(bound[REPLAY], "replay", config.replay)) return false;
  } else {
    // The same literal stands in run_game and in the signature text; change all three together.
    config.replay = "replay.replay26";
  }
  if (bound[SEED] != nullptr && !convert_u64(bound[SEED], "seed", config.seed)) return false;
  if (bound[TURN_TIMEOUT_MS] != nullptr &&
      !convert_u64(bound[TURN_TIMEOUT_MS], "turn_timeout_ms", config.turn_timeout_ms))
    return false;
  config.engine_root = std::filesystem::path(engine_root);
  return true;
}

// PyDict_SetItemString takes its own reference, so the one held by value is dropped on return. A
// null value means its constructor failed, and that exception stays pending.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef text_of(const std::string& s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyRef result_dict(const MatchResult& r, PyObject* replay_argument) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  // Indexed by the numeric value of r.winner, so the order here must follow that enumeration.
  static constexpr const char* kWinnerText[] = {"A", "B", "draw"};
  PyObject* dict = d.get();
  // The chain stops at the first failure, so no further object is built while an exception is
  // pending.
  const bool ok =
      set_item(dict, "replay", PyRef::borrow(replay_argument)) &&
      set_item(dict, "winner", PyRef::steal(PyUnicode_FromString(kWinnerText[static_cast<int>(r.winner)]))) &&
      set_item(dict, "turns", PyRef::steal(PyLong_FromLong(r.turns))) &&
      set_item(dict, "win_condition", text_of(r.win_condition)) &&
      set_item(dict, "resign_message", r.resign_message ? text_of(*r.resign_message) : PyRef::borrow(Py_None)) &&
      set_item(dict, "a_titanium", PyRef::steal(PyLong_FromLong(r.a_titanium))) &&
      set_item(dict, "a_titanium_collected", PyRef::steal(PyLong_FromLong(r.a_titanium_collected))) &&
      set_item(dict, "b_titanium", PyRef::steal(PyLong_FromLong(r.b_titanium))) &&
      set_item(dict, "b_titanium_collected", PyRef::steal(PyLong_FromLong(r.b_titanium_collected))) &&
      set_item(dict, "a_units", PyRef::steal(PyLong_FromUnsignedLongLong(r.a_units))) &&
      set_item(dict, "a_buildings", PyRef::steal(PyLong_FromUnsignedLongLong(r.a_buildings))) &&
      set_item(dict, "b_units", PyRef::steal(PyLong_FromUnsignedLongLong(r.b_units))) &&
      set_item(dict, "b_buildings", PyRef::steal(PyLong_FromUnsignedLongLong(r.b_buildings)));
  if (!ok) d.reset();
  return d;
}

PyObject* run_game(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, PARAMETER_NB> bound{};
  if (!bind_arguments(args, nargs, kwnames, bound)) return nullptr;
  MatchConfig config;
  if (!convert_arguments(bound, config)) return nullptr;
  // The caller gets back the very object it passed as replay, not a copy made from the config.
  PyRef replay_argument =
      bound[REPLAY] ? PyRef::borrow(bound[REPLAY]) : PyRef::steal(PyUnicode_FromString("replay.replay26"));
  if (!replay_argument) return nullptr;
  // One match at a time in a process: a match started while another one
  // plays (from bot code that reached this module, or another host thread)
  // would share its host page and could write its result there.
  static bool playing = false;
  if (playing) {
    PyErr_SetString(PyExc_RuntimeError, "run_game() is already playing a match in this process");
    return nullptr;
  }
  if (!open_host_page()) return nullptr;
  std::optional<MatchResult> result;
  // Set only once the host page is open, so the failure above has nothing to undo. Each way out
  // from here must clear it, or later calls would be refused.
  playing = true;
  try {
    result = run_match(config);
  } catch (const std::exception& e) {
    playing = false;
    // A broken engine invariant in the game core reaches the caller as an
    // exception carrying its text.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  playing = false;
  // An empty result becomes null, which requires run_match to have left an exception pending.
  if (!result) return nullptr;
  return result_dict(*result, replay_argument.get()).release();
}

// The docstring holds only the text signature, so __doc__ is None and
// inspect.signature() shows the real parameters.
PyMethodDef velim_engine_methods[] = {
    {"run_game", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_game)), METH_FASTCALL | METH_KEYWORDS,
     "run_game(player_a, player_b, engine_root, map_path, replay=\"replay.replay26\", seed=1, "
     "turn_timeout_ms=0)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A match shares one Controller class and the engine's per-interpreter
// tables between all its interpreters, which is sound only under one GIL:
// an interpreter with a GIL of its own cannot import the engine.
PyModuleDef_Slot velim_engine_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef velim_engine_def = {
    PyModuleDef_HEAD_INIT, "velim_engine", nullptr, 0,       velim_engine_methods,
    velim_engine_slots,    nullptr,        nullptr, nullptr,
};

}  // namespace
}  // namespace velim::runner

// Returns the definition rather than a finished module: with multi-phase initialisation the
// interpreter creates the module from it. The function's name must remain PyInit_ followed by the
// module's name.
PyMODINIT_FUNC PyInit_velim_engine(void) { return PyModuleDef_Init(&velim::runner::velim_engine_def); }
