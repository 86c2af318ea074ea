// Owning handles for Python references, used throughout the runner so that
// no early return can leak a reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velim::runner {

// One strong reference. The reference must be released in the interpreter
// that owns the object, so a PyRef never outlives the switch back home when
// it holds a bot interpreter's object.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, as the C API returns on error).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.o_, nullptr));
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  void reset(PyObject* o = nullptr) {
    PyObject* old = std::exchange(o_, o);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace velim::runner
