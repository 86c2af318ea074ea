// The host of ./velim play --profile: the Python interpreter (Py_BytesMain)
// with a timestamp on each of the few CPython calls that mark the engine's
// phases. The engine module takes these functions from the process, and the
// executable's own definitions come first, so its calls land here; each
// records the monotonic clock and forwards to libpython. Calls from anywhere
// but the engine module (libpython itself, other extensions) are forwarded
// untouched. The engine is not changed and reads nothing.
//
//   velim_profile_host OUT_FILE [python arguments...]
//
// When the interpreter exits, OUT_FILE gets one line per event:
//   <ns> <kind> <a> <b>
// kinds: start, new (interpreter creation begins), made <ts> (it returned),
// swap <ts> (the engine made a thread state current), run <ts> <unit>
// (a Player's run begins; <unit> is "id:team" on the first turn of a
// thread state), ran <ts>, end <ts> (Py_EndInterpreter begins), ended,
// signals (the per-round signal check), renamed (the replay is in place),
// exit.
#include <Python.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Event {
  int64_t ns;
  const char* kind;
  uintptr_t a;
  std::string b;
};

std::vector<Event>& events() {
  static auto* list = new std::vector<Event>();
  return *list;
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void note(const char* kind, uintptr_t a = 0, std::string b = {}) {
  events().push_back({now_ns(), kind, a, std::move(b)});
}

uintptr_t g_engine_lo = 0, g_engine_hi = 0;

int find_engine(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "velim_engine") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      g_engine_lo = info->dlpi_addr + ph.p_vaddr;
      g_engine_hi = g_engine_lo + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

// True when the return address lies in the engine module's code. The module
// is looked for only when a call comes from outside libpython, the one
// frequent other caller.
bool from_engine(void* return_address) {
  const auto ra = reinterpret_cast<uintptr_t>(return_address);
  if (g_engine_lo != 0) return ra >= g_engine_lo && ra < g_engine_hi;
  static uintptr_t python_lo = 0, python_hi = 0;
  if (python_lo == 0) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Py_BytesMain), &info) != 0) {
      python_lo = reinterpret_cast<uintptr_t>(info.dli_fbase);
      python_hi = python_lo + (64u << 20);  // libpython's code is far smaller
    }
  }
  if (ra >= python_lo && ra < python_hi) return false;
  dl_iterate_phdr(find_engine, nullptr);
  return g_engine_lo != 0 && ra >= g_engine_lo && ra < g_engine_hi;
}

template <typename F>
F real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "velim_profile_host: %s not found in libpython\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

std::unordered_map<uintptr_t, bool>& named_units() {
  static auto* m = new std::unordered_map<uintptr_t, bool>();
  return *m;
}

// "id:team" of the unit whose Controller this is, asked once per thread
// state through the Controller's own queries (engine code, no bot code).
std::string unit_of(PyObject* controller) {
  std::string out = "?:?";
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* id = PyObject_CallMethod(controller, "get_id", nullptr);
  PyObject* team = PyObject_CallMethod(controller, "get_team", nullptr);
  PyObject* name = team ? PyObject_GetAttrString(team, "name") : nullptr;
  if (id && name && PyLong_Check(id) && PyUnicode_Check(name)) {
    out = std::to_string(PyLong_AsLongLong(id)) + ":" + PyUnicode_AsUTF8(name);
  }
  Py_XDECREF(id);
  Py_XDECREF(team);
  Py_XDECREF(name);
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return out;
}

const char* g_out = nullptr;

void write_events(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  for (const Event& e : events()) {
    std::fprintf(f, "%lld %s %llu %s\n", static_cast<long long>(e.ns), e.kind, static_cast<unsigned long long>(e.a),
                 e.b.empty() ? "-" : e.b.c_str());
  }
  std::fclose(f);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) PyStatus Py_NewInterpreterFromConfig(PyThreadState** ts,
                                                                            const PyInterpreterConfig* config) {
  static auto f = real<PyStatus (*)(PyThreadState**, const PyInterpreterConfig*)>("Py_NewInterpreterFromConfig");
  const bool ours = from_engine(__builtin_return_address(0));
  if (ours) note("new");
  PyStatus s = f(ts, config);
  if (ours) note("made", reinterpret_cast<uintptr_t>(*ts));
  return s;
}

__attribute__((visibility("default"))) PyThreadState* PyThreadState_Swap(PyThreadState* ts) {
  static auto f = real<PyThreadState* (*)(PyThreadState*)>("PyThreadState_Swap");
  if (from_engine(__builtin_return_address(0))) note("swap", reinterpret_cast<uintptr_t>(ts));
  return f(ts);
}

__attribute__((visibility("default"))) PyObject* PyObject_VectorcallMethod(PyObject* name, PyObject* const* args,
                                                                           size_t nargsf, PyObject* kwnames) {
  static auto f = real<PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*)>("PyObject_VectorcallMethod");
  if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr || !from_engine(__builtin_return_address(0)) ||
      !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "run") != 0) {
    return f(name, args, nargsf, kwnames);
  }
  const auto ts = reinterpret_cast<uintptr_t>(PyThreadState_GetUnchecked());
  std::string unit;
  if (named_units().emplace(ts, true).second) unit = unit_of(args[1]);
  note("run", ts, std::move(unit));
  PyObject* r = f(name, args, nargsf, kwnames);
  note("ran", ts);
  return r;
}

__attribute__((visibility("default"))) void Py_EndInterpreter(PyThreadState* ts) {
  static auto f = real<void (*)(PyThreadState*)>("Py_EndInterpreter");
  const bool ours = from_engine(__builtin_return_address(0));
  if (ours) {
    note("end", reinterpret_cast<uintptr_t>(ts));
    named_units().erase(reinterpret_cast<uintptr_t>(ts));  // a later interpreter may reuse the address
  }
  f(ts);
  if (ours) note("ended");
}

__attribute__((visibility("default"))) int PyErr_CheckSignals() {
  static auto f = real<int (*)()>("PyErr_CheckSignals");
  if (from_engine(__builtin_return_address(0))) note("signals");
  return f();
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static auto f = real<int (*)(const char*, const char*)>("rename");
  const int r = f(from, to);
  if (from_engine(__builtin_return_address(0))) note("renamed");
  return r;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_FILE [python arguments...]\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  events().reserve(1 << 20);
  // A script's sys.exit() ends the process from inside Py_BytesMain, so the
  // events are written by an exit handler.
  std::atexit([] {
    note("exit");
    write_events(g_out);
  });
  note("start");
  argv[1] = argv[0];
  return Py_BytesMain(argc - 1, argv + 1);
}
