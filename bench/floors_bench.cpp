// The floors of the engine's per-unit figures: what CPython 3.13 itself
// costs for the steps of a unit turn, a unit's preparation and its ending,
// with no engine code in between, and the inter-process round trip that an
// engine running every bot in a process of its own would pay per turn.
// ./velim bench runs this binary beside the engine's own figures.
//
//   velim_bench_floors --engine_root=DIR --bot=MAIN_FILE --python=EXE [benchmark flags]
//
//   switch_call: make a sub-interpreter's thread state current, call a Python
//     method of an object there with one argument, switch back.
//   switch_call_many/100: the same, visiting 100 live interpreters in turn.
//   turn_protocol/100: the same plus the Python steps of the engine's turn
//     protocol (two flushes, a fresh io.StringIO as sys.stdout, getvalue).
//   prepare_interpreter: Py_NewInterpreterFromConfig with the engine's
//     configuration, velim's directory on sys.path, import velim (and gc and
//     io, which the engine uses there), the bot's folder on sys.path, execute
//     the bot's main file as a module through the import system's spec
//     functions as the engine does, call Player().
//   end_interpreter: Py_EndInterpreter of such an interpreter: the same
//     modules as a unit's interpreter has, and nothing the bot made in turns.
//   prepare_many/100, end_many/100: the same two, one interpreter after the
//     other among 100 live ones, as a match's first round and its end do.
//   resident_memory/100: resident memory per interpreter of 100 live
//     interpreters prepared as above, each with its Player (run it in a
//     process of its own).
//   pipe_round_trip: one byte to a Python child process over a pipe and one
//     byte back, the child answering from a Python loop.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/interpreter_config.h"

namespace {

std::string g_engine_root;
std::string g_bot;
std::string g_python;
PyThreadState* g_home = nullptr;

[[noreturn]] void fail(const std::string& what) {
  if (PyErr_Occurred()) PyErr_Print();
  std::fprintf(stderr, "velim_bench_floors: %s\n", what.c_str());
  std::exit(1);
}

// The engine's interpreter configuration (the same function the engine uses).
PyThreadState* new_interpreter() {
  const PyInterpreterConfig config = velim::runner::unit_interpreter_config();
  PyThreadState* ts = nullptr;
  const PyStatus status = Py_NewInterpreterFromConfig(&ts, &config);
  if (PyStatus_IsError(status) || ts == nullptr) fail("Py_NewInterpreterFromConfig failed");
  return ts;
}

void run(const std::string& code) {
  if (PyRun_SimpleString(code.c_str()) != 0) fail("running: " + code);
}

std::string python_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// velim importable and imported in the current interpreter.
void import_velim() {
  run("import sys\nsys.path.insert(0, " + python_literal(g_engine_root + "/py") + ")\nimport velim");
}

// The bot's main file executed as a fresh module the way the engine loads
// a bot (its folder first on sys.path, module "player_mod" made by the import
// system's spec functions, not in sys.modules), and Player() called; the
// instance is kept in __main__ until release_player.
void load_player() {
  const std::string bot = python_literal(g_bot);
  std::string code = "import _frozen_importlib, _frozen_importlib_external\n";
  code += "sys.path.insert(0, _frozen_importlib_external._path_split(" + bot + ")[0] or '.')\n";
  code += "_spec = _frozen_importlib_external.spec_from_file_location('player_mod', " + bot + ")\n";
  code += "_module = _frozen_importlib.module_from_spec(_spec)\n";
  code += "_spec.loader.exec_module(_module)\n";
  code += "_player = _module.Player()\n";
  run(code);
}

// The modules a unit's interpreter has once prepared: velim, the engine's
// gc and io, the bot's.
void prepare() {
  import_velim();
  run("import gc, io");
  load_player();
}

// Releases the Player before its interpreter ends, as the engine does, so
// that its finalizer is not part of the timed ending.
void release_player() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main != nullptr && PyDict_DelItemString(PyModule_GetDict(main), "_player") < 0) PyErr_Clear();
}

void switch_call(benchmark::State& state) {
  PyThreadState* ts = new_interpreter();
  run("class Player:\n    def run(self, c):\n        pass\nplayer = Player()\n");
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* player = PyObject_GetAttrString(main, "player");
  PyObject* name = PyUnicode_InternFromString("run");
  PyObject* argument = Py_None;
  PyThreadState_Swap(g_home);
  for (auto _ : state) {
    PyThreadState_Swap(ts);
    PyObject* r = PyObject_CallMethodOneArg(player, name, argument);
    if (r == nullptr) fail("run raised");
    Py_DECREF(r);
    PyThreadState_Swap(g_home);
  }
  PyThreadState_Swap(ts);
  Py_DECREF(player);
  Py_DECREF(name);
  Py_EndInterpreter(ts);
  PyThreadState_Swap(g_home);
}
BENCHMARK(switch_call)->Unit(benchmark::kNanosecond);

// The same, one interpreter after the other among `range(0)` live ones, as
// a round of as many units' turns visits them.
void switch_call_many(benchmark::State& state) {
  struct Unit {
    PyThreadState* ts;
    PyObject* player;
    PyObject* name;
  };
  std::vector<Unit> units;
  for (int64_t i = 0; i < state.range(0); ++i) {
    PyThreadState* ts = new_interpreter();
    import_velim();
    run("class Player:\n    def run(self, c):\n        pass\nplayer = Player()\n");
    PyObject* main = PyImport_AddModule("__main__");
    units.push_back({ts, PyObject_GetAttrString(main, "player"), PyUnicode_InternFromString("run")});
    PyThreadState_Swap(g_home);
  }
  size_t next = 0;
  for (auto _ : state) {
    const Unit& u = units[next];
    next = next + 1 == units.size() ? 0 : next + 1;
    PyThreadState_Swap(u.ts);
    PyObject* r = PyObject_CallMethodOneArg(u.player, u.name, Py_None);
    if (r == nullptr) fail("run raised");
    Py_DECREF(r);
    PyThreadState_Swap(g_home);
  }
  for (const Unit& u : units) {
    PyThreadState_Swap(u.ts);
    Py_DECREF(u.player);
    Py_DECREF(u.name);
    Py_EndInterpreter(u.ts);
  }
  PyThreadState_Swap(g_home);
}
BENCHMARK(switch_call_many)->Arg(100)->Unit(benchmark::kNanosecond);

// switch_call_many plus the Python steps of the engine's turn protocol, bare:
// a flush before and after run (a call of a function over `None`), a fresh
// io.StringIO as sys.stdout, and its getvalue() after run. What the
// protocol itself costs, with none of the engine's own work.
void turn_protocol(benchmark::State& state) {
  struct Unit {
    PyThreadState* ts;
    PyObject* player;
    PyObject* flush;
    PyObject* io;
    PyObject* sys;
  };
  PyObject* names[4] = {nullptr, nullptr, nullptr, nullptr};  // run, StringIO, stdout, getvalue: interned, immortal
  std::vector<Unit> units;
  for (int64_t i = 0; i < state.range(0); ++i) {
    PyThreadState* ts = new_interpreter();
    import_velim();
    run("import io\nclass Player:\n    def run(self, c):\n        pass\nplayer = Player()\n");
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* code = Py_CompileString("None", "<engine>", Py_eval_input);
    PyObject* flush = PyFunction_New(code, PyModule_GetDict(main));
    Py_DECREF(code);
    names[0] = PyUnicode_InternFromString("run");
    names[1] = PyUnicode_InternFromString("StringIO");
    names[2] = PyUnicode_InternFromString("stdout");
    names[3] = PyUnicode_InternFromString("getvalue");
    units.push_back(
        {ts, PyObject_GetAttrString(main, "player"), flush, PyImport_ImportModule("io"), PyImport_ImportModule("sys")});
    PyThreadState_Swap(g_home);
  }
  size_t next = 0;
  for (auto _ : state) {
    const Unit& u = units[next];
    next = next + 1 == units.size() ? 0 : next + 1;
    PyThreadState_Swap(u.ts);
    Py_DECREF(PyObject_CallNoArgs(u.flush));
    PyObject* string_io = PyObject_GetAttr(u.io, names[1]);
    PyObject* buffer = PyObject_CallNoArgs(string_io);
    Py_DECREF(string_io);
    PyObject_SetAttr(u.sys, names[2], buffer);
    PyObject* r = PyObject_CallMethodOneArg(u.player, names[0], Py_None);
    if (r == nullptr) fail("run raised");
    Py_DECREF(r);
    Py_DECREF(PyObject_CallNoArgs(u.flush));
    PyObject* text = PyObject_CallMethodNoArgs(buffer, names[3]);
    Py_DECREF(text);
    Py_DECREF(buffer);
    PyThreadState_Swap(g_home);
  }
  for (const Unit& u : units) {
    PyThreadState_Swap(u.ts);
    Py_DECREF(u.player);
    Py_DECREF(u.flush);
    Py_DECREF(u.io);
    Py_DECREF(u.sys);
    Py_EndInterpreter(u.ts);
  }
  PyThreadState_Swap(g_home);
}
BENCHMARK(turn_protocol)->Arg(100)->Unit(benchmark::kNanosecond);

void prepare_interpreter(benchmark::State& state) {
  for (auto _ : state) {
    PyThreadState* ts = new_interpreter();
    prepare();
    state.PauseTiming();
    release_player();
    Py_EndInterpreter(ts);
    PyThreadState_Swap(g_home);
    state.ResumeTiming();
  }
}
BENCHMARK(prepare_interpreter)->Unit(benchmark::kMicrosecond);

void end_interpreter(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PyThreadState* ts = new_interpreter();
    prepare();
    release_player();
    state.ResumeTiming();
    Py_EndInterpreter(ts);
    PyThreadState_Swap(g_home);
  }
}
BENCHMARK(end_interpreter)->Unit(benchmark::kMicrosecond);

// As a match's first round prepares its units: one after the other, with
// the earlier ones still live (ended, untimed, every range(0) preparations).
void prepare_many(benchmark::State& state) {
  std::vector<PyThreadState*> live;
  auto end_all = [&] {
    for (PyThreadState* ts : live) {
      PyThreadState_Swap(ts);
      release_player();
      Py_EndInterpreter(ts);
    }
    live.clear();
    PyThreadState_Swap(g_home);
  };
  for (auto _ : state) {
    if (static_cast<int64_t>(live.size()) == state.range(0)) {
      state.PauseTiming();
      end_all();
      state.ResumeTiming();
    }
    live.push_back(new_interpreter());
    prepare();
    PyThreadState_Swap(g_home);
  }
  end_all();
}
BENCHMARK(prepare_many)->Arg(100)->Unit(benchmark::kMicrosecond);

// As a match's end ends its units: one after the other among range(0) live
// interpreters (prepared, untimed, whenever none is left).
void end_many(benchmark::State& state) {
  std::vector<PyThreadState*> live;
  for (auto _ : state) {
    if (live.empty()) {
      state.PauseTiming();
      for (int64_t i = 0; i < state.range(0); ++i) {
        live.push_back(new_interpreter());
        prepare();
        release_player();
        PyThreadState_Swap(g_home);
      }
      state.ResumeTiming();
    }
    PyThreadState* ts = live.back();
    live.pop_back();
    PyThreadState_Swap(ts);
    Py_EndInterpreter(ts);
    PyThreadState_Swap(g_home);
  }
  for (PyThreadState* ts : live) {
    PyThreadState_Swap(ts);
    release_player();
    Py_EndInterpreter(ts);
  }
  PyThreadState_Swap(g_home);
}
BENCHMARK(end_many)->Arg(100)->Unit(benchmark::kMicrosecond);

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void resident_memory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  double per_interpreter = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    std::vector<PyThreadState*> live;
    for (int i = 0; i < count; ++i) {
      live.push_back(new_interpreter());
      prepare();
      PyThreadState_Swap(g_home);
    }
    per_interpreter = static_cast<double>(resident_kib() - before) / count;
    state.PauseTiming();
    for (PyThreadState* ts : live) {
      PyThreadState_Swap(ts);
      release_player();
      Py_EndInterpreter(ts);
    }
    PyThreadState_Swap(g_home);
    state.ResumeTiming();
  }
  state.counters["kib_per_interpreter"] = per_interpreter;
}
BENCHMARK(resident_memory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void pipe_round_trip(benchmark::State& state) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) fail("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    const char* loop =
        "import os\n"
        "while True:\n"
        "    b = os.read(0, 1)\n"
        "    if not b:\n"
        "        break\n"
        "    os.write(1, b)\n";
    execl(g_python.c_str(), g_python.c_str(), "-S", "-c", loop, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char byte = 'x';
  // The child is ready once it has answered the first byte.
  if (write(to_child[1], &byte, 1) != 1 || read(from_child[0], &byte, 1) != 1) fail("the child does not answer");
  Py_BEGIN_ALLOW_THREADS for (auto _ : state) {
    if (write(to_child[1], &byte, 1) != 1 || read(from_child[0], &byte, 1) != 1) {
      state.SkipWithError("the child stopped answering");
      break;
    }
  }
  Py_END_ALLOW_THREADS close(to_child[1]);
  close(from_child[0]);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(pipe_round_trip)->Unit(benchmark::kNanosecond);

// Takes --engine_root=, --bot= and --python= out of the command line.
std::vector<char*> take_own_flags(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> bool {
      const std::string f = std::string(flag) + "=";
      return a.rfind(f, 0) == 0;
    };
    if (value("--engine_root")) {
      g_engine_root = a.substr(a.find('=') + 1);
    } else if (value("--bot")) {
      g_bot = a.substr(a.find('=') + 1);
    } else if (value("--python")) {
      g_python = a.substr(a.find('=') + 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = take_own_flags(argc, argv);
  if (g_engine_root.empty() || g_bot.empty() || g_python.empty()) {
    std::fprintf(stderr, "usage: %s --engine_root=DIR --bot=MAIN_FILE --python=EXE [benchmark flags]\n", argv[0]);
    return 2;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Started as the play and tournament hosts start the match process:
  // without site, which every bot interpreter would otherwise run again.
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.site_import = 0;
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) fail("Py_InitializeFromConfig failed");
  // The home interpreter as the engine's host has it: velim imported.
  import_velim();
  g_home = PyThreadState_Get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Py_Finalize();
  return 0;
}
