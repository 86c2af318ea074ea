// Shared by the C++ tests that run binding code in an embedded interpreter.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

namespace velim::bindings::fixture {

// Starts an isolated interpreter that imports the velim package from the
// source tree. Call once, from SetUpTestSuite.
inline void start_interpreter() {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  ASSERT_FALSE(PyStatus_Exception(status));
  ASSERT_EQ(PyRun_SimpleString("import sys\nsys.path.insert(0, '" VELIM_SOURCE_DIR "/engine/py')"), 0);
}

// The pending exception's type name and text, cleared.
inline std::string take_error() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "<none>";
  PyObject* text = PyObject_Str(exc);
  std::string out = std::string(Py_TYPE(exc)->tp_name) + ": " + (text ? PyUnicode_AsUTF8(text) : "?");
  Py_XDECREF(text);
  Py_DECREF(exc);
  return out;
}

}  // namespace velim::bindings::fixture
