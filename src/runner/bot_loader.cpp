#include "runner/bot_loader.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "bindings/py_convert.h"
#include "runner/bot_policy.h"
#include "runner/interpreter.h"
#include "runner/py_util.h"
#include "runner/team_quota.h"
#include "runner/watchdog.h"

namespace velim::runner {

namespace fs = std::filesystem;

namespace {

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

struct Walk {
  fs::path root;       // as given
  std::string inside;  // the root's real path with a trailing '/'
  std::set<std::pair<dev_t, ino_t>> visited;
  BotSources& out;
};

std::string display_path(const fs::path& root, const fs::path& path) {
  return "<bot>/" + path.lexically_relative(root).generic_string();
}

// A link must lead to something that exists inside the bot folder: a link
// out of it could be swapped in, while a file is being opened, for one
// that reaches what bot code may not open.
bool link_stays_inside(Walk& w, const fs::path& link) {
  std::error_code ec;
  const fs::path real = fs::canonical(link, ec);
  if (ec) return false;
  const std::string text = real.string() + "/";
  return text.compare(0, w.inside.size(), w.inside) == 0;
}

// Each directory is entered once, by device and inode: a link back to a
// folder already walked (a loop, or a second way in) adds nothing.
void walk(Walk& w, const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !w.visited.emplace(info.st_dev, info.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || w.out.error) return;
    const fs::path path = it->path();
    std::error_code type_ec;
    if (it->is_symlink(type_ec) && !link_stays_inside(w, path)) {
      w.out.error = "ValueError: " + display_path(w.root, path) +
                    ": symbolic links must lead to a file or folder inside the bot folder";
      return;
    }
    if (fs::is_directory(path, type_ec)) {  // follows links
      walk(w, path);
      continue;
    }
    if (path.extension() != ".py") continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    const std::string name = module_name(path.lexically_relative(w.root));
    w.out.files[name] = std::move(text);
    w.out.paths[name] = path.string();
  }
}

// Run in the calling interpreter with `sources` bound (module name to the
// file's bytes); raises the first violation met. Each file is parsed from
// its bytes, as import compiles it: a coding declaration or a byte order
// mark decodes it the same way. A file that is not UTF-8 and does not
// compile is left out: import cannot run it either. Only ast.Try is
// examined for `finally`.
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
        try:
            tree = ast.parse(source, filename=path)
        except SyntaxError:
            try:
                source.decode("utf-8")
            except UnicodeDecodeError:
                continue
            raise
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

# The bot's compiled caches (__pycache__) that hold exactly what compiling
# its source gives: bot interpreters may read these and no other compiled
# file of the bot's.
_LARGEST_CACHE = 16 << 20

def _verified_cache(code, cache):
    import importlib.util
    import marshal
    try:
        with open(cache, "rb") as f:
            data = f.read(_LARGEST_CACHE + 1)
    except OSError:
        return None
    if len(data) < 16 or len(data) > _LARGEST_CACHE or data[:4] != importlib.util.MAGIC_NUMBER:
        return None
    try:
        if marshal.loads(data[16:]) == code:
            return data
    except (ValueError, EOFError, TypeError):
        pass
    return None

# A source without such a cache gets one written here, as its import would
# write it (a timestamp cache, where Python writes bytecode at all): the
# bot interpreters may not read a cache one of them wrote, so without it
# every unit would compile the source again.
def _fresh_cache(source, code, path, cache):
    import os
    import sys
    from importlib import _bootstrap_external as external
    if sys.dont_write_bytecode or len(source) > _LARGEST_CACHE:
        return None
    try:
        st = os.stat(path)
        if st.st_size != len(source):
            return None  # changed since it was read: its import will not take this cache
        data = external._code_to_timestamp_pyc(code, int(st.st_mtime), len(source))
        external.SourceFileLoader(path, path)._cache_bytecode(path, cache, data)
    except Exception:
        return None  # no cache: its import compiles it, and reports what fails, as it always did
    return data

def _verified_caches(sources, paths):
    import importlib.util
    verified = []
    for name, source in sources.items():
        try:
            cache = importlib.util.cache_from_source(paths[name])
            code = compile(source, paths[name], "exec", dont_inherit=True)
        except Exception:
            continue  # no cache is trusted: its import compiles it, and reports what fails
        data = _verified_cache(code, cache) or _fresh_cache(source, code, paths[name], cache)
        if data is not None:
            verified.append(data)
    return verified

_check(sources)
verified = _verified_caches(sources, paths)
)PY";

}  // namespace

fs::path bot_root(const std::string& player_path) {
  const fs::path p(player_path);
  if (!p.has_relative_path()) return ".";
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

BotSources collect_sources(const std::string& player_path) {
  BotSources sources;
  const fs::path root = bot_root(player_path);
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  Walk w{root, ec ? std::string("/") : real.string() + "/", {}, sources};
  walk(w, root);
  return sources;
}

std::optional<std::string> check_sources(const BotSources& bot, bool& interrupted) {
  interrupted = false;
  if (bot.error) return bot.error;
  const SourceMap& sources = bot.files;
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef table = PyRef::steal(PyDict_New());
  if (!globals || !table) return take_error_text();
  for (const auto& [name, text] : sources) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef value = PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return take_error_text();
  }
  PyRef paths = PyRef::steal(PyDict_New());
  if (!paths) return take_error_text();
  for (const auto& [name, path] : bot.paths) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef value = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!key || !value || PyDict_SetItem(paths.get(), key.get(), value.get()) < 0) return take_error_text();
  }
  if (PyDict_SetItemString(globals.get(), "sources", table.get()) < 0) return take_error_text();
  if (PyDict_SetItemString(globals.get(), "paths", paths.get()) < 0) return take_error_text();
  if (!run_script(kCheckScript, "<source check>", globals.get())) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      interrupted = true;
      return std::nullopt;
    }
    return take_error_text();
  }
  PyObject* verified = PyDict_GetItemString(globals.get(), "verified");  // borrowed
  if (verified != nullptr && PyList_Check(verified)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(verified); ++i) {
      PyObject* data = PyList_GET_ITEM(verified, i);
      if (PyBytes_Check(data))
        trust_compiled_file(std::string(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))));
    }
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
  PyThreadState* ts = nullptr;
  {
    // What making the interpreter allocates is the team's (its ending frees
    // it in the team's name), but never refused.
    quota::CreatingFor owner(team);
    quota::EngineWork making;
    ts = create_interpreter(home);
  }
  if (ts == nullptr) return "RuntimeError: Failed to create subinterpreter for trial load";
  FreshInterpreter fresh(ts, home);
  const char team_letter = team == 0 ? 'A' : 'B';
  Watchdog watchdog(ts, std::string("trial load of bot ") + team_letter, 10 + team);
  watchdog.arm(5.0);
  // The new interpreter is current; every step below leaves it current.
  bool ok = adopt_bot_interpreter(team) && add_engine_paths(engine_root);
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
  check_shared_class(team);
  return error;
}

}  // namespace velim::runner
