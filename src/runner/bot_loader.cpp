#include "runner/bot_loader.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "bindings/py_convert.h"
#include "runner/interpreter.h"
#include "runner/py_util.h"
#include "runner/watchdog.h"

namespace velim::runner {

namespace fs = std::filesystem;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// "a/b/name.py" -> "a.b.name", "a/b/__init__.py" -> "a.b", "__init__.py" -> "".
std::string module_name(const fs::path& relative) {
  fs::path stem = relative.filename() == "__init__.py" ? relative.parent_path() : relative.parent_path() / relative.stem();
  std::string name;
  for (const fs::path& part : stem) {
    if (part.empty()) continue;
    if (!name.empty()) name += '.';
    name += part.string();
  }
  return name;
}

void walk(const fs::path& root, const fs::path& dir, SourceMap& sources) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    std::error_code type_ec;
    if (fs::is_directory(path, type_ec)) {  // follows links
      walk(root, path, sources);
      continue;
    }
    if (path.extension() != ".py") continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_utf8(text)) continue;
    sources[module_name(path.lexically_relative(root))] = std::move(text);
  }
}

// Run in the calling interpreter with `sources` bound; raises the first
// violation met. Only ast.Try is examined for `finally`.
constexpr const char kCheckScript[] = R"PY(
import ast

_allowed = frozenset((
    "ArithmeticError", "AssertionError", "AttributeError", "BaseExceptionGroup", "BlockingIOError",
    "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError", "ConnectionAbortedError",
    "ConnectionError", "ConnectionRefusedError", "ConnectionResetError", "DeprecationWarning", "EOFError",
    "EncodingWarning", "EnvironmentError", "Exception", "ExceptionGroup", "FileExistsError",
    "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError", "ImportError",
    "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError", "KeyError",
    "LookupError", "MemoryError", "ModuleNotFoundError", "NameError", "NotADirectoryError",
    "NotImplementedError", "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError",
    "ProcessLookupError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
    "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
    "TabError", "TimeoutError", "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError",
    "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning",
    "ZeroDivisionError", "GameError",
))

def _check(sources):
    for name, source in sources.items():
        path = "<bot>/" + name.replace(".", "/") + ".py"
        tree = ast.parse(source, filename=path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Try) and node.finalbody:
                raise ValueError(f"{path}:{node.finalbody[0].lineno}: `finally` blocks are not allowed")
            if not isinstance(node, ast.ExceptHandler):
                continue
            line = node.lineno
            kind = node.type
            if kind is None:
                raise ValueError(f"{path}:{line}: bare `except:` is not allowed; use a specific exception type")
            if isinstance(kind, ast.Name):
                names = [kind.id]
            elif isinstance(kind, ast.Tuple) and all(isinstance(e, ast.Name) for e in kind.elts):
                names = [e.id for e in kind.elts]
            else:
                raise ValueError(f"{path}:{line}: except handler types must be plain names")
            for n in names:
                if n not in _allowed:
                    raise ValueError(f"{path}:{line}: `{n}` is not an allowed exception type")

_check(sources)
)PY";

}  // namespace

fs::path bot_root(const std::string& player_path) {
  const fs::path p(player_path);
  if (!p.has_relative_path()) return ".";
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

SourceMap collect_sources(const std::string& player_path) {
  SourceMap sources;
  const fs::path root = bot_root(player_path);
  walk(root, root, sources);
  return sources;
}

std::optional<std::string> check_sources(const SourceMap& sources, bool& interrupted) {
  interrupted = false;
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef table = PyRef::steal(PyDict_New());
  if (!globals || !table) return take_error_text();
  for (const auto& [name, text] : sources) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef value = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return take_error_text();
  }
  if (PyDict_SetItemString(globals.get(), "sources", table.get()) < 0) return take_error_text();
  if (!run_script(kCheckScript, "<source check>", globals.get())) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      interrupted = true;
      return std::nullopt;
    }
    return take_error_text();
  }
  return std::nullopt;
}

PyRef load_player_class(const std::string& player_path) {
  PyRef sys = import_module("sys");
  if (!sys) return {};
  PyRef path = PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!path) return {};
  const std::string root = bot_root(player_path).string();
  PyRef root_text = PyRef::steal(PyUnicode_FromStringAndSize(root.data(), static_cast<Py_ssize_t>(root.size())));
  if (!root_text) return {};
  const int present = PySequence_Contains(path.get(), root_text.get());
  if (present < 0) return {};
  if (present == 0) {
    PyRef r = PyRef::steal(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{0}, root_text.get()));
    if (!r) return {};
  }
  // importlib.util's spec_from_file_location and module_from_spec are the
  // import system's own functions, which every interpreter already has
  // loaded; taken from there, they spare each unit importing importlib.util
  // and what it imports (about 1.7 ms).
  PyRef external = import_module("_frozen_importlib_external");
  if (!external) return {};
  PyRef bootstrap = import_module("_frozen_importlib");
  if (!bootstrap) return {};
  PyRef spec = PyRef::steal(
      PyObject_CallMethod(external.get(), "spec_from_file_location", "ss", "player_mod", player_path.c_str()));
  if (!spec) return {};
  PyRef module = PyRef::steal(PyObject_CallMethod(bootstrap.get(), "module_from_spec", "O", spec.get()));
  if (!module) return {};
  PyRef loader = PyRef::steal(PyObject_GetAttrString(spec.get(), "loader"));
  if (!loader) return {};
  PyRef done = PyRef::steal(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get()));
  if (!done) return {};
  return PyRef::steal(PyObject_GetAttrString(module.get(), "Player"));
}

std::optional<std::string> trial_load(const std::string& player_path, const fs::path& engine_root, PyThreadState* home,
                                      int team) {
  PyThreadState* ts = create_interpreter(home);
  if (ts == nullptr) return "RuntimeError: Failed to create subinterpreter for trial load";
  FreshInterpreter fresh(ts, home);
  const char team_letter = team == 0 ? 'A' : 'B';
  Watchdog watchdog(ts, std::string("trial load of bot ") + team_letter, 10 + team);
  watchdog.arm(5.0);
  // The new interpreter is current; every step below leaves it current.
  bool ok = add_engine_paths(engine_root);
  if (ok) {
    PyRef velim = import_module("velim");
    ok = static_cast<bool>(velim);
  }
  if (ok) ok = bindings::build_and_install_type_cache();
  // As for a unit: what is made so far is left out of the collection that
  // follows the load, which then goes through the bot's objects only.
  if (ok) {
    PyRef gc = import_module("gc");
    ok = gc && PyRef::steal(PyObject_CallMethod(gc.get(), "freeze", nullptr));
  }
  if (ok) ok = static_cast<bool>(load_player_class(player_path));
  std::optional<std::string> error;
  if (!ok) error = take_error_text();
  // Still under the deadline: what the bot's module leaves behind.
  run_bot_leftovers();
  watchdog.disarm();
  bindings::remove_type_cache();
  fresh.release();
  end_current_interpreter(ts, home, watchdog);
  return error;
}

}  // namespace velim::runner
