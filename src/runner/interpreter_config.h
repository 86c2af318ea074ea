// The configuration of every bot interpreter: one shared GIL, no fork or
// exec, threads allowed. Kept in one place so that the benchmark floor of
// interpreter creation measures exactly what the engine creates.
#pragma once

#include <Python.h>

namespace velim::runner {

inline PyInterpreterConfig unit_interpreter_config() {
  PyInterpreterConfig config{};
  config.use_main_obmalloc = 1;
  config.allow_fork = 0;
  config.allow_exec = 0;
  config.allow_threads = 1;
  config.allow_daemon_threads = 1;
  config.check_multi_interp_extensions = 0;
  config.gil = PyInterpreterConfig_SHARED_GIL;
  return config;
}

}  // namespace velim::runner
