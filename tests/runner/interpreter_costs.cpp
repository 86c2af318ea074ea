// Bare costs of the CPython operations a unit turn and a unit preparation are
// made of, for comparison with the engine's own figures:
//   interpreter_costs <engine root>
// prints, per operation, the mean over many repetitions. Not a test.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// On success the new interpreter's thread state is also the current one, so callers must swap back
// to their own when done. Failure ends the program, so the result is never null.
PyThreadState* new_interpreter() {
  PyInterpreterConfig config{};
  config.use_main_obmalloc = 1;
  config.allow_threads = 1;
  config.allow_daemon_threads = 1;
  // One GIL serves all interpreters, so switching with PyThreadState_Swap needs no separate lock
  // to be taken.
  config.gil = PyInterpreterConfig_SHARED_GIL;
  PyThreadState* ts = nullptr;
  PyStatus status = Py_NewInterpreterFromConfig(&ts, &config);
  if (PyStatus_IsError(status) || ts == nullptr) {
    std::fprintf(stderr, "Py_NewInterpreterFromConfig failed\n");
    std::exit(1);
  }
  return ts;
}

// Returns the VmRSS figure, or 0 if the file cannot be read or lacks that field.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, with key as scratch space, so the next word read is again a
    // field name.
    std::getline(in, key);
  }
  return 0;
}

double micros(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

// Runs in __main__ of whichever interpreter is current, so the caller's last swap decides where
// names are defined.
void run(const char* code) {
  if (PyRun_SimpleString(code) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <engine root>\n", argv[0]);
    return 2;
  }
  // Assigning to the empty slice [0:0] puts both directories ahead of the existing entries, with
  // the py subdirectory searched first.
  const std::string path_code = std::string("import sys; sys.path[0:0] = ['") + argv[1] + "/py', '" + argv[1] + "']";
  Py_Initialize();
  PyThreadState* home = PyThreadState_Get();

  // 1. Switch to an interpreter, call a Python method with one argument, switch back.
  {
    PyThreadState* ts = new_interpreter();
    run("class Player:\n    def run(self, c):\n        pass\nplayer = Player()\n");
    // This reference is borrowed, unlike player and name, which are released below.
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* player = PyObject_GetAttrString(main, "player");
    PyObject* name = PyUnicode_InternFromString("run");
    PyThreadState_Swap(home);
    const int n = 200000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      PyThreadState_Swap(ts);
      PyObject* r = PyObject_CallMethodOneArg(player, name, Py_None);
      // The result belongs to ts, so it is released before switching home.
      Py_XDECREF(r);
      PyThreadState_Swap(home);
    }
    std::printf("switch in + run(None) + switch back: %.3f us\n", micros(Clock::now() - start, n));
    // The objects must be released, and the interpreter ended, while ts is current.
    // Py_EndInterpreter then leaves no current thread state, hence the swap home.
    PyThreadState_Swap(ts);
    Py_DECREF(player);
    Py_DECREF(name);
    Py_EndInterpreter(ts);
    PyThreadState_Swap(home);
  }

  // 2. Bare Py_NewInterpreterFromConfig + Py_EndInterpreter.
  {
    const int n = 200;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      PyThreadState* ts = new_interpreter();
      Py_EndInterpreter(ts);
      PyThreadState_Swap(home);
    }
    std::printf("Py_NewInterpreterFromConfig + Py_EndInterpreter: %.1f us\n", micros(Clock::now() - start, n));
  }

  // 3. `import velim` in a fresh interpreter.
  {
    const int n = 100;
    // Sums the import alone, leaving out creation, path setup and teardown. Each round needs a new
    // interpreter, as a repeated import would just find the module in sys.modules.
    Clock::duration total{};
    for (int i = 0; i < n; ++i) {
      PyThreadState* ts = new_interpreter();
      run(path_code.c_str());
      const auto start = Clock::now();
      run("import velim");
      total += Clock::now() - start;
      Py_EndInterpreter(ts);
      PyThreadState_Swap(home);
    }
    std::printf("import velim in a fresh sub-interpreter: %.1f us\n", micros(total, n));
  }

  // 4. Resident memory of live interpreters with velim and a Player.
  {
    const int n = 100;
    std::vector<PyThreadState*> live;
    // Collects garbage first, so that memory freed later does not blur the difference.
    run("import gc; gc.collect()");
    const long before = rss_kib();
    for (int i = 0; i < n; ++i) {
      // All interpreters stay alive until the second reading; ending them in the loop would let
      // their memory be reused.
      live.push_back(new_interpreter());
      run(path_code.c_str());
      run("import velim\nclass Player:\n    def run(self, c):\n        pass\nplayer = Player()\n");
      PyThreadState_Swap(home);
    }
    const long after = rss_kib();
    std::printf("resident memory per live interpreter (velim + Player): %.0f KiB\n",
                static_cast<double>(after - before) / n);
    for (PyThreadState* ts : live) {
      // An interpreter can be ended only through its own current thread state.
      PyThreadState_Swap(ts);
      Py_EndInterpreter(ts);
    }
    // Py_Finalize needs the main interpreter's thread state to be current.
    PyThreadState_Swap(home);
  }
  Py_Finalize();
  return 0;
}
