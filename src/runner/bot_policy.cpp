#include "runner/bot_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runner/py_ref.h"
#include "runner/py_util.h"
#include "runner/team_quota.h"

namespace velim::runner {

namespace {

// --- The table ---------------------------------------------------------------
//
// Audited events refused while a bot interpreter is current, and why. The
// events are CPython's own (see the audit events of the standard library).
enum class Judge {
  REFUSE,   // always refused
  PREFIX,   // every event whose name starts with `event`
  IMPORT,   // native modules: only the allowed ones, only from the Python installation
  OPEN,     // memory routes, directories, compiled code from outside the trusted roots
  MARSHAL,  // only frozen modules and the code of a trusted file the same thread just opened
};

struct Rule {
  const char* event;
  Judge judge;
  const char* what;  // what the bot tried, for the error text
  const char* why;
};

constexpr std::array kRules = {
    // One unit, one identity: no route to read or write the process's memory.
    Rule{"ctypes.", Judge::PREFIX, "ctypes", "it reads and writes any memory of the process"},
    Rule{"mmap.__new__", Judge::REFUSE, "mmap", "mapped memory is shared with the host"},
    Rule{"import", Judge::IMPORT, "", ""},
    Rule{"open", Judge::OPEN, "", ""},
    Rule{"code.__new__", Judge::REFUSE, "building a code object by hand",
         "crafted bytecode reads and writes any memory of the process"},
    Rule{"marshal.loads", Judge::MARSHAL, "marshal.loads of data that is not a trusted compiled module",
         "unmarshalled code objects can be crafted to read and write any memory of the process"},
    Rule{"marshal.load", Judge::REFUSE, "marshal.load",
         "unmarshalled code objects can be crafted to read and write any memory of the process"},
    Rule{"os.symlink", Judge::REFUSE, "os.symlink", "a link made while a file is checked can redirect its opening"},
    // No bot reaches another interpreter's objects.
    Rule{"sys._current_frames", Judge::REFUSE, "sys._current_frames",
         "it returns the frames of every interpreter, the host's included"},
    Rule{"sys._current_exceptions", Judge::REFUSE, "sys._current_exceptions",
         "it returns the exceptions of every interpreter, the host's included"},
    Rule{"gc.get_referents", Judge::REFUSE, "gc.get_referents",
         "it reaches the insides of objects every interpreter shares, such as the Controller class"},
    Rule{"cpython.PyInterpreterState_New", Judge::REFUSE, "creating an interpreter",
         "interpreters made by a bot would escape this policy"},
    Rule{"sys.addaudithook", Judge::REFUSE, "sys.addaudithook", "the engine's audit hook must see every event first"},
    // No new processes, by any means: a child can write the host's memory from outside.
    Rule{"os.fork", Judge::REFUSE, "os.fork", "bots may not start processes"},
    Rule{"os.forkpty", Judge::REFUSE, "os.forkpty", "bots may not start processes"},
    Rule{"os.exec", Judge::REFUSE, "os.exec*", "bots may not start processes"},
    Rule{"os.posix_spawn", Judge::REFUSE, "os.posix_spawn", "bots may not start processes"},
    Rule{"os.system", Judge::REFUSE, "os.system", "bots may not start processes"},
    Rule{"subprocess.Popen", Judge::REFUSE, "subprocess.Popen", "bots may not start processes"},
    Rule{"pty.spawn", Judge::REFUSE, "pty.spawn", "bots may not start processes"},
    // The process's own state, which the host and every interpreter share:
    // a bot that moved the working directory would move where the host
    // writes the replay.
    Rule{"os.chdir", Judge::REFUSE, "changing the working directory",
         "the host and every interpreter share it (relative paths such as the replay's)"},
    Rule{"os.putenv", Judge::REFUSE, "changing the process environment", "the host and every interpreter share it"},
    Rule{"os.unsetenv", Judge::REFUSE, "changing the process environment", "the host and every interpreter share it"},
    // Signals: the match's process and its neighbours are not the bot's to signal.
    Rule{"os.kill", Judge::REFUSE, "os.kill", "bots may not send signals"},
    Rule{"os.killpg", Judge::REFUSE, "os.killpg", "bots may not send signals"},
    Rule{"signal.pthread_kill", Judge::REFUSE, "signal.pthread_kill", "bots may not send signals"},
};

// Native modules a bot may load: the compiled-in modules but faulthandler
// (whose test functions crash the process on purpose), and the computing and
// data modules of the installation's lib-dynload. Everything else native is
// refused: ctypes, mmap, the subprocess and multiprocessing helpers, the
// interpreter and channel modules, the test modules, sqlite (it loads
// native extensions), fcntl (ioctl), resource limits, terminals, syslog, the
// engine's own modules and any extension module in a bot's folder. Sockets
// are allowed: the network is the tournament sandbox's to close.
constexpr std::string_view kAllowedNative[] = {
    // compiled in
    "_abc", "_ast", "_codecs", "_collections", "_functools", "_imp", "_io", "_locale", "_operator", "_signal", "_sre",
    "_stat", "_string", "_suggestions", "_symtable", "_sysconfig", "_thread", "_tokenize", "_tracemalloc", "_typing",
    "_warnings", "_weakref", "atexit", "builtins", "errno", "gc", "itertools", "marshal", "posix", "pwd", "sys", "time",
    // lib-dynload
    "_asyncio", "_bisect", "_blake2", "_bz2", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp", "_codecs_kr",
    "_codecs_tw", "_contextvars", "_csv", "_datetime", "_decimal", "_elementtree", "_hashlib", "_heapq", "_json",
    "_lsprof", "_lzma", "_md5", "_multibytecodec", "_opcode", "_pickle", "_queue", "_random", "_sha1", "_sha2", "_sha3",
    "_socket", "_ssl", "_statistics", "_struct", "_uuid", "_zoneinfo", "array", "binascii", "cmath", "grp", "math",
    "pyexpat", "readline", "select", "unicodedata", "zlib"};

// Engine modules that live outside lib-dynload but are native all the same.
constexpr std::string_view kEngineNative[] = {"velim_engine", "controller_mod"};

// --- State (the GIL guards all of it) -------------------------------------

struct ClassState {
  PyObject* dict = nullptr;
  unsigned long flags = 0;
  PyTypeObject* metatype = nullptr;
  PyTypeObject* base = nullptr;
  PyObject* mro = nullptr;
  Py_ssize_t basicsize = 0;
  newfunc new_slot = nullptr;
  destructor dealloc = nullptr;
  getattrofunc getattro = nullptr;
  setattrofunc setattro = nullptr;
  reprfunc repr = nullptr;
  ternaryfunc call = nullptr;
  descrgetfunc descr_get = nullptr;
  Py_ssize_t dict_size = 0;
  bool operator==(const ClassState&) const = default;
};

struct Policy {
  bool installed = false;
  PyInterpreterState* home = nullptr;
  std::unordered_map<PyInterpreterState*, int> bots;  // interpreter -> team
  std::vector<std::string> trusted_roots;             // real paths, each ending in '/'
  std::string dynload;                                // real path of lib-dynload, no trailing '/'
  std::unordered_set<std::string> refused_native;     // native names a bot may not import
  std::unordered_set<std::string_view> allowed_native{std::begin(kAllowedNative), std::end(kAllowedNative)};
  std::array<PyTypeObject*, 2> shared{};  // the Controller class and its method type
  std::vector<PyObject*> watched;         // their attribute dictionaries and annotations
  std::array<ClassState, 2> recorded{};
  // The marshalled code of the interpreter's frozen modules (importlib, os,
  // ...), which their import unmarshals without opening a file.
  std::unordered_set<std::string> frozen;
  bool recording_frozen = false;
  // Whole compiled files of a bot proven to be its compiled source.
  std::unordered_set<std::string> verified_compiled;
};

Policy& policy() {
  static Policy* p = new Policy();  // never destroyed: the hook outlives every match
  return *p;
}

// The content of the trusted compiled file this thread opened last; the
// next marshal.loads of the same thread may unmarshal exactly that.
thread_local std::string t_last_compiled;

const char* team_letter(int team) { return team == 0 ? "A" : "B"; }

int refuse(const std::string& what, const char* why) {
  PyErr_Format(PyExc_PermissionError, "%s is not allowed in bot code: %s", what.c_str(), why);
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

std::string text_of(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// A str or bytes path as the file system sees it. False when it cannot be
// encoded (the call itself will refuse it).
bool fs_path(PyObject* path, std::string& out) {
  if (PyBytes_Check(path)) {
    out.assign(PyBytes_AS_STRING(path), static_cast<size_t>(PyBytes_GET_SIZE(path)));
    return true;
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path));
  if (!encoded) {
    PyErr_Clear();
    return false;
  }
  out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

// The whole content of a regular file, read in large blocks; empty when it
// cannot be read.
std::string file_content(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    out.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

bool is_trusted(const std::string& real) {
  for (const std::string& root : policy().trusted_roots) {
    if (real.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

// /proc/<pid>/mem, /proc/<pid>/task/<tid>/mem, /proc/<pid>/map_files/...,
// /proc/kcore, /dev/mem, /dev/kmem, /dev/port: each reads or writes memory.
bool is_memory_route(const std::string& real) {
  const bool proc = real.compare(0, 6, "/proc/") == 0;
  const bool dev = real.compare(0, 5, "/dev/") == 0;
  if (!proc && !dev) return false;
  if (proc && real.find("/map_files") != std::string::npos) return true;
  const std::string_view last = std::string_view(real).substr(real.rfind('/') + 1);
  return last == "mem" || last == "kmem" || last == "kcore" || (dev && last == "port");
}

int judge_open(PyObject* args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  if (PyLong_Check(target)) return 0;  // a descriptor already open passed this check
  // open() and os.open() report the path they will use, already text;
  // io.FileIO reports the object itself, which its __fspath__ (bot code)
  // would turn into a path once more here: it could name another file.
  if (!PyUnicode_Check(target) && !PyBytes_Check(target))
    return refuse(std::string("opening a file named by a ") + Py_TYPE(target)->tp_name + " object",
                  "io.FileIO takes a str or bytes path or a descriptor in bot code");
  std::string path;
  if (!fs_path(target, path)) return 0;
  const std::string real = real_path(path);
  if (!real.empty() && is_memory_route(real)) return refuse("opening " + path, "it reaches the memory of a process");
  if (ends_with(path, ".pyc") || ends_with(real, ".pyc")) {
    std::string content = real.empty() ? std::string() : file_content(real);
    if (real.empty() || !(is_trusted(real) || policy().verified_compiled.count(content) != 0))
      return refuse("opening the compiled file " + path,
                    "compiled code is trusted only from the Python installation, the engine, and a bot's own cache "
                    "when it holds exactly its compiled source; other modules are compiled from their source");
    t_last_compiled = std::move(content);
    return 0;
  }
  struct stat info {};
  if (!real.empty() && ::stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return refuse("opening the directory " + path,
                  "a directory descriptor opens files by relative paths that cannot be checked");
  return 0;
}

// The data argument of a marshal event; false when it has no buffer.
bool marshal_data(PyObject* args, std::string& out) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(PyTuple_GET_ITEM(args, 0), &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    return false;
  }
  out.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return true;
}

int judge_marshal(const Rule& rule, PyObject* args) {
  std::string expected;
  expected.swap(t_last_compiled);  // one use only
  constexpr size_t kHeader = 16;   // magic, flags and the source's stamp
  std::string data;
  if (marshal_data(args, data)) {
    if (expected.size() >= kHeader && std::string_view(expected).substr(kHeader) == data) return 0;
    if (policy().frozen.count(data) != 0) return 0;
  }
  return refuse(rule.what, rule.why);
}

int judge_import(PyObject* args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 2) return 0;
  const std::string name = text_of(PyTuple_GET_ITEM(args, 0));
  PyObject* file = PyTuple_GET_ITEM(args, 1);
  Policy& p = policy();
  constexpr const char* kNativeWhy =
      "native code can read and write any memory of the process; bots may load only the listed native modules of the "
      "Python installation";
  if (PyUnicode_Check(file)) {
    // An extension module is about to be loaded from this file.
    const std::string path = text_of(file);
    const std::string real = real_path(path);
    const bool from_dynload =
        !real.empty() && real.rfind('/') == p.dynload.size() && real.compare(0, p.dynload.size(), p.dynload) == 0;
    if (!from_dynload || p.allowed_native.count(name) == 0)
      return refuse("loading the native module '" + name + "' from " + path, kNativeWhy);
    return 0;
  }
  if (p.refused_native.count(name) != 0) return refuse("importing the native module '" + name + "'", kNativeWhy);
  return 0;
}

int judge(const char* event, PyObject* args) {
  for (const Rule& rule : kRules) {
    switch (rule.judge) {
      case Judge::PREFIX:
        if (std::strncmp(event, rule.event, std::strlen(rule.event)) == 0) return refuse(rule.what, rule.why);
        break;
      default:
        if (std::strcmp(event, rule.event) != 0) break;
        switch (rule.judge) {
          case Judge::IMPORT:
            return judge_import(args);
          case Judge::OPEN:
            return judge_open(args);
          case Judge::MARSHAL:
            return judge_marshal(rule, args);
          default:
            return refuse(rule.what, rule.why);
        }
    }
  }
  return 0;
}

const int* current_bot_team() {
  Policy& p = policy();
  if (p.bots.empty()) return nullptr;
  PyThreadState* ts = PyThreadState_GetUnchecked();
  if (ts == nullptr) return nullptr;
  PyInterpreterState* interp = PyThreadState_GetInterpreter(ts);
  if (interp == p.home) return nullptr;
  auto found = p.bots.find(interp);
  return found == p.bots.end() ? nullptr : &found->second;
}

// Runs for every audited event of every interpreter: outside bot code it
// returns after a size test or a pointer compare.
int audit_hook(const char* event, PyObject* args, void*) {
  Policy& p = policy();
  if (p.bots.empty()) [[likely]] {
    std::string data;
    if (p.recording_frozen && std::strcmp(event, "marshal.loads") == 0 && marshal_data(args, data))
      p.frozen.insert(std::move(data));
    return 0;
  }
  if (current_bot_team() == nullptr) return 0;
  return judge(event, args);
}

// Unmarshals every frozen module once at home, the hook recording the data.
bool record_frozen_modules() {
  PyRef imp = import_module("_imp");
  if (!imp) return false;
  PyRef names = PyRef::steal(PyObject_CallMethod(imp.get(), "_frozen_module_names", nullptr));
  if (!names) return false;
  PyRef list = PyRef::steal(PySequence_List(names.get()));
  if (!list) return false;
  policy().recording_frozen = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyRef code = PyRef::steal(PyObject_CallMethod(imp.get(), "get_frozen_object", "O", PyList_GET_ITEM(list.get(), i)));
    if (!code) PyErr_Clear();  // an alias without code of its own
  }
  policy().recording_frozen = false;
  return true;
}

[[noreturn]] void end_host_for_change(int team, const std::string& change) {
  write_stderr_line(std::string("[runner] team ") + team_letter(team) + " changed the shared " + change +
                    "; ending the host process");
  ::_exit(10 + team);
}

int shared_dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
  if (event == PyDict_EVENT_DEALLOCATED) return 0;
  const int* team = current_bot_team();
  if (team == nullptr) return 0;
  Policy& p = policy();
  std::string owner = "annotations of a shared class";
  for (PyTypeObject* type : p.shared) {
    if (type != nullptr && type->tp_dict == dict) owner = std::string("class ") + type->tp_name;
  }
  const std::string name = key != nullptr && PyUnicode_Check(key) ? text_of(key) : std::string();
  std::string change = owner;
  if (event == PyDict_EVENT_ADDED) change += " (added '" + name + "')";
  if (event == PyDict_EVENT_MODIFIED) change += " (replaced '" + name + "')";
  if (event == PyDict_EVENT_DELETED) change += " (deleted '" + name + "')";
  if (event == PyDict_EVENT_CLEARED) change += " (cleared its attributes)";
  if (event == PyDict_EVENT_CLONED) change += " (replaced its attributes)";
  end_host_for_change(*team, change);
}

ClassState state_of(PyTypeObject* type) {
  ClassState s;
  s.dict = type->tp_dict;
  s.flags = type->tp_flags;
  s.metatype = Py_TYPE(type);
  s.base = type->tp_base;
  s.mro = type->tp_mro;
  s.basicsize = type->tp_basicsize;
  s.new_slot = type->tp_new;
  s.dealloc = type->tp_dealloc;
  s.getattro = type->tp_getattro;
  s.setattro = type->tp_setattro;
  s.repr = type->tp_repr;
  s.call = type->tp_call;
  s.descr_get = type->tp_descr_get;
  s.dict_size = type->tp_dict != nullptr ? PyDict_GET_SIZE(type->tp_dict) : -1;
  return s;
}

// The installation's lib-dynload and stdlib, from the home interpreter.
bool find_installation(std::string& stdlib, std::string& dynload) {
  PyRef sysconfig = import_module("sysconfig");
  if (!sysconfig) return false;
  PyRef paths = PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_paths", nullptr));
  if (!paths) return false;
  for (const char* key : {"stdlib", "platstdlib"}) {
    PyObject* value = PyDict_GetItemString(paths.get(), key);  // borrowed
    if (value == nullptr || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_RuntimeError, "sysconfig has no %s path", key);
      return false;
    }
    const std::string real = real_path(text_of(value));
    if (real.empty()) {
      PyErr_Format(PyExc_RuntimeError, "the %s path of this Python does not exist", key);
      return false;
    }
    if (std::string_view(key) == "stdlib") stdlib = real;
    if (std::string_view(key) == "platstdlib") dynload = real + "/lib-dynload";
  }
  return true;
}

}  // namespace

bool begin_bot_policy(const std::filesystem::path& engine_root) {
  Policy& p = policy();
  std::string stdlib;
  std::string dynload;
  if (!find_installation(stdlib, dynload)) return false;
  p.trusted_roots = {stdlib + "/"};
  const std::string engine = real_path(engine_root.string());
  if (!engine.empty()) p.trusted_roots.push_back(engine + "/");
  p.dynload = real_path(dynload).empty() ? dynload : real_path(dynload);
  // Every native module this installation has, minus the allowed ones.
  p.refused_native.clear();
  for (std::string_view name : kEngineNative) p.refused_native.emplace(name);
  if (DIR* dir = ::opendir(p.dynload.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string file = entry->d_name;
      if (!ends_with(file, ".so")) continue;
      const std::string name = file.substr(0, file.find('.'));
      if (p.allowed_native.count(name) == 0) p.refused_native.insert(name);
    }
    ::closedir(dir);
  }
  p.refused_native.insert("faulthandler");
  p.refused_native.insert("_xxsubinterpreters");
  p.refused_native.insert("_xxinterpchannels");

  p.home = PyThreadState_GetInterpreter(PyThreadState_Get());
  if (!p.installed) {
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0) return false;
    p.installed = true;
    if (!record_frozen_modules()) return false;
  }
  return true;
}

bool adopt_bot_interpreter(int team) {
  Policy& p = policy();
  PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
  p.bots[interp] = team;
  quota::own_current_interpreter(team);
  const int watcher = PyDict_AddWatcher(shared_dict_changed);
  if (watcher < 0) return false;
  for (PyObject* dict : p.watched) {
    if (PyDict_Watch(watcher, dict) < 0) return false;
  }
  return true;
}

bool guard_shared_class(PyTypeObject* controller_class) {
  Policy& p = policy();
  PyObject* method = PyDict_GetItemString(controller_class->tp_dict, "get_id");  // borrowed
  p.shared = {controller_class, method != nullptr ? Py_TYPE(method) : nullptr};
  p.watched.clear();
  for (size_t i = 0; i < p.shared.size(); ++i) {
    PyTypeObject* type = p.shared[i];
    if (type == nullptr) continue;
    // Reading a class's __annotations__ stores an empty dict in the class the
    // first time: made here, at home, so that reading it later changes
    // nothing; the dict itself is watched like the class.
    PyObject* annotations = nullptr;
    if (PyDict_GetItemStringRef(type->tp_dict, "__annotations__", &annotations) < 0) return false;
    if (annotations == nullptr) {
      annotations = PyDict_New();
      if (annotations == nullptr || PyDict_SetItemString(type->tp_dict, "__annotations__", annotations) < 0) {
        Py_XDECREF(annotations);
        return false;
      }
      PyType_Modified(type);
    }
    if (PyDict_Check(annotations)) p.watched.push_back(annotations);
    Py_DECREF(annotations);  // the class keeps it
    p.watched.push_back(type->tp_dict);
    p.recorded[i] = state_of(type);
  }
  return true;
}

void forget_compiled_files() { policy().verified_compiled.clear(); }

void trust_compiled_file(std::string content) { policy().verified_compiled.insert(std::move(content)); }

void release_bot_interpreter(PyInterpreterState* interp) {
  policy().bots.erase(interp);
  quota::forget_interpreter(interp);
}

void check_shared_class(int team) {
  Policy& p = policy();
  for (size_t i = 0; i < p.shared.size(); ++i) {
    PyTypeObject* type = p.shared[i];
    if (type != nullptr && !(state_of(type) == p.recorded[i])) [[unlikely]]
      end_host_for_change(team, std::string("class ") + type->tp_name + " (its type state)");
  }
}

}  // namespace velim::runner
