#include "runner/bot_loader.h"

#include <marshal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "bindings/py_convert.h"
#include "runner/bot_policy.h"
#include "runner/exit_codes.h"
#include "runner/interpreter.h"
#include "runner/py_util.h"
#include "runner/team_quota.h"
#include "runner/watchdog.h"

namespace velim::runner {

namespace fs = std::filesystem;

namespace {

// "a/b/name.py" -> "a.b.name", "a/b/__init__.py" -> "a.b", "__init__.py" -> "".
std::string module_name(const fs::path& relative) {
  fs::path stem =
      relative.filename() == "__init__.py" ? relative.parent_path() : relative.parent_path() / relative.stem();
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

import marshal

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

# Each source compiled once, here, as its import would compile it; the
# marshalled code is what every interpreter of the team runs. A source that
# does not compile is kept without code: its import compiles it and reports
# what fails, as it always did.
def _compiled(sources, paths):
    import marshal
    out = {}
    for name, source in sources.items():
        try:
            out[name] = marshal.dumps(compile(source, paths[name], "exec", dont_inherit=True))
        except Exception:
            pass
    return out

# The folders of the Python installation on the host's sys.path, in its
# order: the standard library (and site-packages when the host imported
# site), never the working directory, the host script's folder or
# PYTHONPATH.
def _installation_path():
    import os
    import sys
    roots = {os.path.realpath(p) + os.sep for p in (sys.base_prefix, sys.base_exec_prefix, sys.prefix, sys.exec_prefix)}
    outside = {p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p}
    kept = []
    for entry in sys.path:
        if not isinstance(entry, str) or not entry or entry in outside or entry in kept:
            continue
        if any((os.path.realpath(entry) + os.sep).startswith(root) for root in roots):
            kept.append(entry)
    return kept

_check(sources)
compiled = _compiled(sources, paths)
main_code = None
if main_name in sources:
    try:
        main_code = marshal.dumps(compile(sources[main_name], player_path, "exec", dont_inherit=True))
    except Exception:
        pass
installation_path = _installation_path()
)PY";

}  // namespace

// "bots/a/main.py" gives "bots/a"; "main.py" has an empty parent and gives "."; an empty path or a
// bare "/" has no relative part and gives "." as well.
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

namespace {

// One module of a snapshot: where it was read (its __file__), its bytes as
// read, and its marshalled code (empty when it does not compile: its import
// compiles the bytes and reports what fails).
struct SnapshotModule {
  std::string path;
  std::string source;
  std::string code;
  bool package = false;
};

// What one team's interpreters import: its modules by name, and the folders
// without __init__.py that hold some of them (namespace packages).
struct Snapshot {
  std::string root;  // the sys.path entry: the bot's folder as given
  std::string player_path;
  std::string main_name;  // the main file's module name
  std::string main_code;  // compiled with player_path as its file name
  std::unordered_map<std::string, SnapshotModule> modules;
  std::unordered_set<std::string> namespaces;
  // A bot's packages hold only what the check read; the engine's package
  // may have modules of its own folder besides the one held here.
  bool closed = true;
};

// The GIL guards these. A snapshot is shared with the interpreters that
// serve it, so one replaced by the next match lives while they do.
std::array<std::shared_ptr<const Snapshot>, 2> g_snapshots;
std::shared_ptr<const Snapshot> g_engine;  // the engine's velim package, read once per process
std::string g_engine_root;
std::vector<std::string> g_installation_path;

std::string bytes_of(PyObject* bytes) {
  return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

PyRef text(const std::string& s) {
  return PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string read_file(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = static_cast<bool>(in) || in.eof();
  ok = ok && !in.bad();
  return content;
}

}  // namespace

bool snapshot_engine(const fs::path& engine_root) {
  if (g_engine && g_engine_root == engine_root.string()) return true;
  g_engine.reset();
  g_engine_root = engine_root.string();
  const fs::path init = engine_root / "py" / "velim" / "__init__.py";
  bool ok = false;
  std::string source = read_file(init, ok);
  if (!ok || source.empty()) return true;  // no package there: velim is imported from the path, as before
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef source_bytes = PyRef::steal(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
  PyRef path_text = text(init.string());
  if (!globals || !source_bytes || !path_text) return false;
  if (PyDict_SetItemString(globals.get(), "engine_source", source_bytes.get()) < 0 ||
      PyDict_SetItemString(globals.get(), "engine_path", path_text.get()) < 0 ||
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
    return false;
  PyRef code = PyRef::steal(
      PyRun_String("__import__('marshal').dumps(compile(engine_source, engine_path, 'exec', dont_inherit=True))",
                   Py_eval_input, globals.get(), globals.get()));
  if (!code) {
    PyErr_Clear();  // its import compiles it and reports what fails
    return true;
  }
  auto engine = std::make_shared<Snapshot>();
  engine->closed = false;
  SnapshotModule& velim = engine->modules["velim"];
  velim.path = init.string();
  velim.source = std::move(source);
  velim.code = bytes_of(code.get());
  velim.package = true;
  g_engine = std::move(engine);
  return true;
}

namespace {

// --- The finder and loader that serve a snapshot ---------------------------
//
// Each bot interpreter gets its own objects (nothing of them is shared with
// another interpreter): a loader (a module object with create_module and
// exec_module) whose functions hold a capsule of the snapshot, and a finder
// (a module object with find_spec) whose function holds the capsule, the
// loader and the import system's spec functions.

constexpr const char kCapsuleName[] = "velim.snapshot";

const Snapshot* snapshot_of(PyObject* capsule) {
  return static_cast<const std::shared_ptr<const Snapshot>*>(PyCapsule_GetPointer(capsule, kCapsuleName))->get();
}

void drop_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<const Snapshot>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

std::string utf8(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// Runs a module's checked code (or compiles its checked bytes) in `dict`.
bool run_module_code(const SnapshotModule& m, const std::string& code, const std::string& filename, PyObject* dict) {
  PyRef compiled;
  if (!code.empty()) {
    expect_trusted_code(code);
    compiled = PyRef::steal(PyMarshal_ReadObjectFromString(code.data(), static_cast<Py_ssize_t>(code.size())));
  } else {
    PyRef source = PyRef::steal(PyBytes_FromStringAndSize(m.source.data(), static_cast<Py_ssize_t>(m.source.size())));
    PyRef name = text(filename);
    PyObject* compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");  // borrowed
    if (!source || !name || compile == nullptr) return false;
    compiled = PyRef::steal(PyObject_CallFunction(compile, "OOsii", source.get(), name.get(), "exec", 0, 1));
  }
  if (!compiled) return false;
  if (PyDict_GetItemString(dict, "__builtins__") == nullptr &&
      PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0)
    return false;
  PyRef done = PyRef::steal(PyEval_EvalCode(compiled.get(), dict, dict));
  return static_cast<bool>(done);
}

PyObject* loader_create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* loader_exec_module(PyObject* capsule, PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "exec_module() takes a module");
    return nullptr;
  }
  PyRef spec = PyRef::steal(PyObject_GetAttrString(module, "__spec__"));
  PyRef name = spec ? PyRef::steal(PyObject_GetAttrString(spec.get(), "name")) : PyRef();
  if (!name) return nullptr;
  const Snapshot* snapshot = snapshot_of(capsule);
  const auto found = PyUnicode_Check(name.get()) ? snapshot->modules.find(utf8(name.get())) : snapshot->modules.end();
  if (found == snapshot->modules.end()) {
    PyErr_Format(PyExc_ImportError, "%R is not a module of this bot's folder", name.get());
    return nullptr;
  }
  if (!run_module_code(found->second, found->second.code, found->second.path, PyModule_GetDict(module))) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kCreateModule = {"create_module", loader_create_module, METH_O, nullptr};
PyMethodDef kExecModule = {"exec_module", loader_exec_module, METH_O, nullptr};

// True when the import searches `folder`: a top-level name (no parent
// path), or the parent package's path holds it. A bot's module is found
// only where its folder would have been searched, never under a package of
// another origin that happens to share its name.
bool searches(PyObject* path, const std::string& folder) {
  if (path == Py_None) return true;
  PyRef folder_text = text(folder);
  const int found = folder_text ? PySequence_Contains(path, folder_text.get()) : -1;
  if (found < 0) {
    PyErr_Clear();
    return false;
  }
  return found == 1;
}

std::string folder_of(const SnapshotModule& m) {
  const fs::path file(m.path);
  return (m.package ? file.parent_path().parent_path() : file.parent_path()).string();
}

std::string namespace_folder(const Snapshot& snapshot, const std::string& name) {
  std::string relative = name;
  for (char& c : relative)
    if (c == '.') c = '/';
  return (fs::path(snapshot.root) / relative).string();
}

// self: (capsule, loader, spec_from_file_location, ModuleSpec, PathFinder).
PyObject* finder_find_spec(PyObject* self, PyObject* args) {
  PyObject* name = nullptr;
  PyObject* path = Py_None;
  PyObject* target = Py_None;
  if (!PyArg_ParseTuple(args, "U|OO:find_spec", &name, &path, &target)) return nullptr;
  const Snapshot* snapshot = snapshot_of(PyTuple_GET_ITEM(self, 0));
  const std::string full = utf8(name);
  const auto found = snapshot->modules.find(full);
  if (found != snapshot->modules.end() && searches(path, folder_of(found->second))) {
    const SnapshotModule& m = found->second;
    PyRef origin = text(m.path);
    if (!origin) return nullptr;
    PyRef locations;
    if (m.package) {
      PyRef folder = text(fs::path(m.path).parent_path().string());
      locations = folder ? PyRef::steal(PyList_New(1)) : PyRef();
      if (!locations) return nullptr;
      PyList_SET_ITEM(locations.get(), 0, folder.release());
    } else {
      locations = PyRef::borrow(Py_None);
    }
    PyRef call_args = PyRef::steal(PyTuple_Pack(2, name, origin.get()));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!call_args || !kwargs || PyDict_SetItemString(kwargs.get(), "loader", PyTuple_GET_ITEM(self, 1)) < 0 ||
        PyDict_SetItemString(kwargs.get(), "submodule_search_locations", locations.get()) < 0)
      return nullptr;
    return PyObject_Call(PyTuple_GET_ITEM(self, 2), call_args.get(), kwargs.get());
  }
  const size_t dot = full.rfind('.');
  const std::string parent_folder =
      dot == std::string::npos ? snapshot->root : namespace_folder(*snapshot, full.substr(0, dot));
  if (snapshot->namespaces.count(full) != 0 && searches(path, parent_folder)) {
    // A folder without __init__.py is a namespace package only where no
    // module or regular package of that name is found elsewhere, as when
    // the bot's folder was searched with the rest of sys.path.
    PyRef elsewhere = PyRef::steal(PyObject_CallMethod(PyTuple_GET_ITEM(self, 4), "find_spec", "OO", name, path));
    if (!elsewhere) return nullptr;
    if (elsewhere.get() != Py_None) {
      PyRef loader = PyRef::steal(PyObject_GetAttrString(elsewhere.get(), "loader"));
      if (!loader) return nullptr;
      if (loader.get() != Py_None) Py_RETURN_NONE;
    }
    PyRef kwargs = PyRef::steal(PyDict_New());
    PyRef call_args = PyRef::steal(PyTuple_Pack(2, name, Py_None));
    if (!kwargs || !call_args || PyDict_SetItemString(kwargs.get(), "is_package", Py_True) < 0) return nullptr;
    PyRef spec = PyRef::steal(PyObject_Call(PyTuple_GET_ITEM(self, 3), call_args.get(), kwargs.get()));
    PyRef locations = spec ? PyRef::steal(PyObject_GetAttrString(spec.get(), "submodule_search_locations")) : PyRef();
    PyRef folder_text = text(namespace_folder(*snapshot, full));
    if (!locations || !folder_text || PyList_Append(locations.get(), folder_text.get()) < 0) return nullptr;
    return spec.release();
  }
  // A module under one of the bot's packages that the check did not read
  // was made later: it is not the bot's checked code, and no other finder
  // may look for it in the bot's folder.
  if (snapshot->closed && dot != std::string::npos) {
    const std::string parent = full.substr(0, dot);
    const auto owner = snapshot->modules.find(parent);
    const bool bot_package =
        (owner != snapshot->modules.end() && owner->second.package) || snapshot->namespaces.count(parent) != 0;
    if (bot_package && searches(path, parent_folder)) {
      PyErr_Format(PyExc_ModuleNotFoundError, "No module named %R", name);
      PyRef error = PyRef::steal(PyErr_GetRaisedException());
      if (error && PyObject_SetAttrString(error.get(), "name", name) == 0) PyErr_SetRaisedException(error.release());
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef kFindSpec = {"find_spec", finder_find_spec, METH_VARARGS, nullptr};

// Puts a finder serving `snapshot` on the current interpreter's
// sys.meta_path, just before the path finder (where a sys.path entry's
// modules are found). The loader is returned in `loader_out` when asked.
bool install_finder(const std::shared_ptr<const Snapshot>& snapshot, PyRef* loader_out) {
  auto* held = new std::shared_ptr<const Snapshot>(snapshot);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kCapsuleName, drop_capsule));
  if (!capsule) {
    delete held;
    return false;
  }
  PyRef loader = PyRef::steal(PyModule_New("velim_snapshot_loader"));
  if (!loader) return false;
  PyRef create = PyRef::steal(PyCFunction_New(&kCreateModule, capsule.get()));
  PyRef exec = PyRef::steal(PyCFunction_New(&kExecModule, capsule.get()));
  if (!create || !exec || PyObject_SetAttrString(loader.get(), "create_module", create.get()) < 0 ||
      PyObject_SetAttrString(loader.get(), "exec_module", exec.get()) < 0)
    return false;
  PyRef external = import_module("_frozen_importlib_external");
  PyRef bootstrap = external ? import_module("_frozen_importlib") : PyRef();
  PyRef spec_from_file =
      bootstrap ? PyRef::steal(PyObject_GetAttrString(external.get(), "spec_from_file_location")) : PyRef();
  PyRef module_spec = spec_from_file ? PyRef::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec")) : PyRef();
  PyRef path_finder = module_spec ? PyRef::steal(PyObject_GetAttrString(external.get(), "PathFinder")) : PyRef();
  if (!path_finder) return false;
  PyRef state = PyRef::steal(
      PyTuple_Pack(5, capsule.get(), loader.get(), spec_from_file.get(), module_spec.get(), path_finder.get()));
  PyRef finder = state ? PyRef::steal(PyModule_New("velim_snapshot_finder")) : PyRef();
  PyRef find_spec = finder ? PyRef::steal(PyCFunction_New(&kFindSpec, state.get())) : PyRef();
  if (!find_spec || PyObject_SetAttrString(finder.get(), "find_spec", find_spec.get()) < 0) return false;
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (meta_path == nullptr || !PyList_Check(meta_path)) {
    PyErr_SetString(PyExc_RuntimeError, "sys.meta_path is not a list");
    return false;
  }
  Py_ssize_t at = PyList_GET_SIZE(meta_path);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
    if (PyList_GET_ITEM(meta_path, i) == path_finder.get()) {
      at = i;
      break;
    }
  }
  if (PyList_Insert(meta_path, at, finder.get()) < 0) return false;
  if (loader_out != nullptr) *loader_out = std::move(loader);
  return true;
}

}  // namespace

std::optional<std::string> check_sources(int team, const std::string& player_path, const BotSources& bot,
                                         bool& interrupted) {
  interrupted = false;
  g_snapshots[team].reset();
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
  const fs::path root = bot_root(player_path);
  const std::string main_name = module_name(fs::path(player_path).lexically_relative(root));
  PyRef main_name_text =
      PyRef::steal(PyUnicode_FromStringAndSize(main_name.data(), static_cast<Py_ssize_t>(main_name.size())));
  PyRef player_text = text(player_path);
  if (!main_name_text || !player_text) return take_error_text();
  if (PyDict_SetItemString(globals.get(), "sources", table.get()) < 0) return take_error_text();
  if (PyDict_SetItemString(globals.get(), "paths", paths.get()) < 0) return take_error_text();
  if (PyDict_SetItemString(globals.get(), "main_name", main_name_text.get()) < 0) return take_error_text();
  if (PyDict_SetItemString(globals.get(), "player_path", player_text.get()) < 0) return take_error_text();
  if (!run_script(kCheckScript, "<source check>", globals.get())) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      interrupted = true;
      return std::nullopt;
    }
    return take_error_text();
  }
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->root = root.string();
  snapshot->player_path = player_path;
  snapshot->main_name = main_name;
  PyObject* compiled = PyDict_GetItemString(globals.get(), "compiled");    // borrowed
  PyObject* main_code = PyDict_GetItemString(globals.get(), "main_code");  // borrowed
  if (main_code != nullptr && PyBytes_Check(main_code)) snapshot->main_code = bytes_of(main_code);
  for (const auto& [name, source] : sources) {
    if (name.empty()) continue;  // the folder's own __init__.py: no module of the bot has that name
    SnapshotModule& m = snapshot->modules[name];
    m.source = source;
    m.path = bot.paths.at(name);
    m.package = fs::path(m.path).filename() == "__init__.py";
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyObject* code = key && compiled != nullptr ? PyDict_GetItemWithError(compiled, key.get()) : nullptr;  // borrowed
    if (PyErr_Occurred()) return take_error_text();
    if (code != nullptr && PyBytes_Check(code)) m.code = bytes_of(code);
  }
  for (const auto& [name, m] : snapshot->modules) {
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      const std::string parent = name.substr(0, dot);
      if (snapshot->modules.count(parent) == 0) snapshot->namespaces.insert(parent);
    }
  }
  PyObject* installation = PyDict_GetItemString(globals.get(), "installation_path");  // borrowed
  if (installation != nullptr && PyList_Check(installation)) {
    g_installation_path.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(installation); ++i) {
      PyObject* entry = PyList_GET_ITEM(installation, i);
      if (PyUnicode_Check(entry)) {
        PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(entry));
        if (!encoded) return take_error_text();
        g_installation_path.push_back(bytes_of(encoded.get()));
      }
    }
  }
  g_snapshots[team] = std::move(snapshot);
  return std::nullopt;
}

bool set_bot_interpreter_path(const fs::path& engine_root) {
  // The installation's folders come before the engine's: a file put into
  // the engine's folder cannot stand in for a standard module, and the
  // engine's folder holds nothing the standard library has.
  PyRef path = PyRef::steal(PyList_New(0));
  if (!path) return false;
  for (const std::string& entry : g_installation_path) {
    PyRef item = text(entry);
    if (!item || PyList_Append(path.get(), item.get()) < 0) return false;
  }
  for (const std::string& entry : {(engine_root / "py").string(), engine_root.string()}) {
    PyRef item = text(entry);
    if (!item || PyList_Append(path.get(), item.get()) < 0) return false;
  }
  if (PySys_SetObject("path", path.get()) < 0) return false;
  if (g_engine && g_engine_root == engine_root.string()) return install_finder(g_engine, nullptr);
  return true;
}

PyRef load_player_class(int team) {
  const std::shared_ptr<const Snapshot> snapshot = g_snapshots[team];
  if (!snapshot) {
    PyErr_SetString(PyExc_RuntimeError, "the bot's sources were not checked");
    return {};
  }
  PyObject* path = PySys_GetObject("path");                  // borrowed
  PyObject* cache = PySys_GetObject("path_importer_cache");  // borrowed
  if (path == nullptr || !PyList_Check(path) || cache == nullptr || !PyDict_Check(cache)) {
    PyErr_SetString(PyExc_RuntimeError, "sys.path or sys.path_importer_cache was replaced");
    return {};
  }
  PyRef root_text = text(snapshot->root);
  if (!root_text) return {};
  const int present = PySequence_Contains(path, root_text.get());
  if (present < 0) return {};
  if (present == 0 && PyList_Insert(path, 0, root_text.get()) < 0) return {};
  // The folder's entry on sys.path is served by the snapshot's finder
  // alone: the path finder skips an entry whose cached finder is None.
  if (PyDict_SetItem(cache, root_text.get(), Py_None) < 0) return {};
  PyRef loader;
  if (!install_finder(snapshot, &loader)) return {};
  const auto main = snapshot->modules.find(snapshot->main_name);
  if (main == snapshot->modules.end()) {
    errno = ENOENT;
    PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, snapshot->player_path.c_str());
    return {};
  }
  // importlib.util's spec_from_file_location and module_from_spec are the
  // import system's own functions, which every interpreter already has
  // loaded; taken from there, they spare each unit importing importlib.util
  // and what it imports (about 1.7 ms).
  PyRef external = import_module("_frozen_importlib_external");
  if (!external) return {};
  PyRef bootstrap = import_module("_frozen_importlib");
  if (!bootstrap) return {};
  PyRef spec_from_file = PyRef::steal(PyObject_GetAttrString(external.get(), "spec_from_file_location"));
  PyRef player_text = text(snapshot->player_path);
  PyRef call_args = player_text ? PyRef::steal(Py_BuildValue("(sO)", "player_mod", player_text.get())) : PyRef();
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!spec_from_file || !call_args || !kwargs || PyDict_SetItemString(kwargs.get(), "loader", loader.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "submodule_search_locations", Py_None) < 0)
    return {};
  PyRef spec = PyRef::steal(PyObject_Call(spec_from_file.get(), call_args.get(), kwargs.get()));
  if (!spec) return {};
  PyRef module = PyRef::steal(PyObject_CallMethod(bootstrap.get(), "module_from_spec", "O", spec.get()));
  if (!module) return {};
  if (!run_module_code(main->second, snapshot->main_code, snapshot->player_path, PyModule_GetDict(module.get())))
    return {};
  return PyRef::steal(PyObject_GetAttrString(module.get(), "Player"));
}

std::optional<std::string> trial_load(const fs::path& engine_root, PyThreadState* home, int team) {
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
  Watchdog watchdog(ts, std::string("trial load of bot ") + team_letter, team_exit_code(team));
  watchdog.arm(5.0);
  // The new interpreter is current; every step below leaves it current.
  bool ok = adopt_bot_interpreter(team) && set_bot_interpreter_path(engine_root);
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
  if (ok) ok = static_cast<bool>(load_player_class(team));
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
