#include "runner/py_util.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velim::runner {

namespace {

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string take_error_text() {
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return "SystemError: no exception set";
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
  std::string text = qualname ? utf8_of(qualname.get()) : "<unknown>";
  if (!qualname) PyErr_Clear();
  // str() may run the exception class's own code and fail; that second error is cleared too, so
  // the function returns with nothing pending.
  PyRef message = PyRef::steal(PyObject_Str(exc.get()));
  text += ": ";
  if (message) {
    text += utf8_of(message.get());
  } else {
    PyErr_Clear();
    text += "<unprintable>";
  }
  return text;
}

PyRef import_module(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

bool add_engine_paths(const std::filesystem::path& engine_root) {
  PyRef sys = import_module("sys");
  if (!sys) return false;
  PyRef path = PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!path) return false;
  const std::string py_dir = (engine_root / "py").string();
  const std::string root = engine_root.string();
  PyRef py_text = PyRef::steal(PyUnicode_FromStringAndSize(py_dir.data(), static_cast<Py_ssize_t>(py_dir.size())));
  if (!py_text) return false;
  PyRef root_text = PyRef::steal(PyUnicode_FromStringAndSize(root.data(), static_cast<Py_ssize_t>(root.size())));
  if (!root_text) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{0}, py_text.get()));
  if (!r) return false;
  // Inserting at 1 puts the root right behind the py directory, so py wins when both hold a module
  // of the same name.
  r = PyRef::steal(PyObject_CallMethod(path.get(), "insert", "nO", Py_ssize_t{1}, root_text.get()));
  return static_cast<bool>(r);
}

bool run_script(const char* source, const char* filename, PyObject* globals) {
  // The -1 compiles at the interpreter's own optimization level.
  PyRef code = PyRef::steal(Py_CompileStringExFlags(source, filename, Py_file_input, nullptr, -1));
  if (!code) return false;
  PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), globals, globals));
  return static_cast<bool>(result);
}

void write_stderr_line(const std::string& line) { write_line(STDERR_FILENO, line); }

void write_stdout_line(const std::string& line) { write_line(STDOUT_FILENO, line); }

void write_line(int fd, const std::string& line) {
  // Bot code can put anything on these descriptors, a pipe that nobody
  // reads among them: the engine writes a piece at most as large as a pipe
  // takes without blocking, only once the descriptor takes it, and gives up
  // on the line after a second of waiting instead of hanging in its own code.
  // A standard descriptor that once kept a line waiting that long is taken
  // as jammed: later lines are offered to it without waiting, so that a
  // jammed descriptor costs the match one second, not one for every line.
  constexpr size_t kPiece = PIPE_BUF;
  constexpr int kPatienceMs = 1000;
  static std::atomic<bool> jammed[3] = {};
  std::atomic<bool>* jam = fd >= 0 && fd < 3 ? &jammed[fd] : nullptr;
  std::string out = line;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, jam && jam->load(std::memory_order_relaxed) ? 0 : kPatienceMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && jam) jam->store(true, std::memory_order_relaxed);
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return;
    if (jam) jam->store(false, std::memory_order_relaxed);
    ssize_t n = ::write(fd, p, left < kPiece ? left : kPiece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace velim::runner
