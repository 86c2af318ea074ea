#include "runner/bot_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runner/exit_codes.h"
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

// Native modules a bot may load, and which of their functions bot code may
// call. Each native module a bot interpreter may import has rows here, and a
// module that has no ALL row exposes only the functions its CALL and READ
// rows name: every other function of it, listed in a NOT row or new in a
// later Python, raises PermissionError (or its row's exception) in bot code
// (the guard is on the function itself, so every route to it is covered: the
// module, a copy of it made through _imp, a reference kept from before, the
// interpreter's specialised calls). What changes the
// state of the whole process is refused: the host and every interpreter
// share it, and a change made in one team's turn would act in the other
// team's (a timer armed now fires later, in whatever code runs then).
//
// Native modules without rows are refused whole: ctypes, mmap, the
// subprocess and multiprocessing helpers, the interpreter and channel
// modules, the test modules, sqlite (it loads native extensions), fcntl
// (ioctl), resource (limits of the whole process), terminals, syslog,
// faulthandler (its test functions crash the process on purpose, its timers
// end it later), the engine's own modules and any extension module in a
// bot's folder. Sockets are allowed: the network is the tournament sandbox's
// to close.
enum class May {
  ALL,   // every function of the module
  CALL,  // the functions named
  READ,  // the functions named, when they only read (at most `reads` arguments, or the next one None); `why` says
         // why a call that changes something is refused
  NOT,   // the functions named are refused (so is every function of the module no row names)
};

enum class Raises { PERMISSION_ERROR, RUNTIME_ERROR, VALUE_ERROR };

struct FunctionRule {
  const char* module;  // the native module's import name (an ALL row may name several)
  May may;
  const char* names;           // the functions' own names (__name__), separated by spaces; empty for ALL
  const char* why;             // for NOT: the reason in the error text; otherwise what bots use them for
  const char* what = nullptr;  // the error text's subject, instead of "<module>.<name>"
  int reads = 0;               // READ: how many arguments a call that only reads has at most
  // The exception a refusal raises: PermissionError, or where CPython itself
  // refuses the function in a sub-interpreter, the type it raises there, so
  // that the standard library's fallbacks still apply (pdb's `except
  // ValueError` around signal.signal).
  Raises raises = Raises::PERMISSION_ERROR;
};

constexpr std::array kFunctionRules = {
    // --- os (posix): files and descriptors yes, the process's own settings no.
    FunctionRule{"posix", May::CALL,
                 "access chmod chown fchmod fchown lchown link mkdir mkfifo mknod readlink remove rename replace rmdir "
                 "unlink utime truncate ftruncate stat lstat fstat statvfs fstatvfs listdir scandir getxattr setxattr "
                 "listxattr removexattr sync",
                 "files, inside what the file rules above and the sandbox allow"},
    FunctionRule{"posix", May::CALL,
                 "open close closerange dup dup2 read write pread pwrite readv writev preadv pwritev lseek fsync "
                 "fdatasync sendfile splice copy_file_range pipe pipe2 eventfd eventfd_read eventfd_write memfd_create "
                 "get_blocking set_blocking get_inheritable set_inheritable isatty ttyname device_encoding "
                 "get_terminal_size posix_fadvise posix_fallocate lockf openpty posix_openpt grantpt unlockpt ptsname "
                 "timerfd_create timerfd_gettime timerfd_gettime_ns timerfd_settime timerfd_settime_ns",
                 "descriptors (a timerfd only becomes readable: it delivers no signal)"},
    FunctionRule{"posix", May::CALL,
                 "getcwd getcwdb fspath strerror uname urandom getrandom cpu_count confstr sysconf pathconf fpathconf "
                 "getloadavg times ctermid getlogin major minor makedev WCOREDUMP WEXITSTATUS WIFCONTINUED WIFEXITED "
                 "WIFSIGNALED WIFSTOPPED WSTOPSIG WTERMSIG waitstatus_to_exitcode _path_normpath _path_splitroot_ex "
                 "_inputhook _is_inputhook_installed register_at_fork",
                 "reading the system, random bytes, path and status helpers"},
    FunctionRule{"posix", May::CALL,
                 "getpid getppid getuid geteuid getgid getegid getgroups getresuid getresgid getgrouplist getpgid "
                 "getpgrp getsid getpriority tcgetpgrp sched_getaffinity sched_getparam sched_getscheduler "
                 "sched_get_priority_max sched_get_priority_min sched_rr_get_interval sched_yield",
                 "reading the process's identity and scheduling"},
    FunctionRule{"posix", May::CALL, "_exit abort",
                 "ending the process, which loses the match: the engine knows whose code ran"},
    FunctionRule{"posix", May::NOT, "umask", "the file creation mask belongs to the whole process"},
    FunctionRule{"posix", May::NOT, "nice setpriority sched_setaffinity sched_setparam sched_setscheduler",
                 "the process's scheduling is shared by both teams"},
    FunctionRule{"posix", May::NOT, "setpgid setpgrp setsid tcsetpgrp login_tty",
                 "the process group and session belong to whoever runs the match"},
    FunctionRule{"posix", May::NOT,
                 "setuid seteuid setgid setegid setreuid setregid setresuid setresgid setgroups initgroups",
                 "the process's identity is shared by both teams"},
    FunctionRule{"posix", May::NOT, "chroot unshare setns", "the process's view of the system is shared by both teams"},
    FunctionRule{"posix", May::NOT, "chdir fchdir",
                 "the host and every interpreter share it (relative paths such as the replay's)",
                 "changing the working directory"},
    FunctionRule{"posix", May::NOT, "putenv unsetenv", "the host and every interpreter share it",
                 "changing the process environment"},
    FunctionRule{"posix", May::NOT, "kill killpg pidfd_open", "bots may not send signals"},
    FunctionRule{"posix", May::NOT, "fork forkpty execv execve", "bots may not start processes", nullptr, 0,
                 Raises::RUNTIME_ERROR},
    FunctionRule{"posix", May::NOT, "posix_spawn posix_spawnp system", "bots may not start processes"},
    FunctionRule{"posix", May::NOT, "wait wait3 wait4 waitid waitpid", "the process's children are the host's"},
    FunctionRule{"posix", May::NOT, "symlink", "a link made while a file is checked can redirect its opening"},
    // --- signal: reading yes; timers, handlers, masks and sending no.
    FunctionRule{"_signal", May::CALL, "getsignal strsignal valid_signals sigpending getitimer default_int_handler",
                 "reading signal state"},
    FunctionRule{"_signal", May::NOT, "alarm setitimer",
                 "a timer of the process delivers its signal later, in whatever code runs then"},
    FunctionRule{"_signal", May::NOT, "signal set_wakeup_fd", "signal dispositions and masks belong to the engine",
                 nullptr, 0, Raises::VALUE_ERROR},
    FunctionRule{"_signal", May::NOT, "siginterrupt pthread_sigmask",
                 "signal dispositions and masks belong to the engine"},
    FunctionRule{"_signal", May::NOT, "raise_signal pthread_kill pidfd_send_signal", "bots may not send signals"},
    FunctionRule{"_signal", May::NOT, "pause sigwait sigwaitinfo sigtimedwait",
                 "the process's signals are the engine's to receive"},
    // --- _thread: threads yes (their time is the team's), the main thread no.
    FunctionRule{"_thread", May::CALL,
                 "start_new_thread start_new start_joinable_thread allocate_lock allocate get_ident get_native_id "
                 "daemon_threads_allowed exit exit_thread _count _excepthook _get_main_thread_ident "
                 "_is_main_interpreter _make_thread_handle _shutdown",
                 "threads and locks"},
    FunctionRule{"_thread", May::READ, "stack_size", "setting it changes the stack of every thread the process starts",
                 nullptr, 0},
    FunctionRule{"_thread", May::NOT, "interrupt_main", "it interrupts the host's main thread, not the bot's own code"},
    // --- sys: the interpreter's own settings yes, the process's no.
    FunctionRule{"sys", May::CALL,
                 "exit exc_info exception excepthook displayhook unraisablehook breakpointhook audit call_tracing "
                 "getrecursionlimit setrecursionlimit getrefcount getsizeof getallocatedblocks getunicodeinternedsize "
                 "getdefaultencoding getfilesystemencoding getfilesystemencodeerrors getdlopenflags setdlopenflags "
                 "getprofile setprofile gettrace settrace _setprofileallthreads _settraceallthreads "
                 "get_asyncgen_hooks set_asyncgen_hooks get_coroutine_origin_tracking_depth "
                 "set_coroutine_origin_tracking_depth get_int_max_str_digits set_int_max_str_digits getswitchinterval "
                 "intern _is_interned is_finalizing is_stack_trampoline_active _getframe _getframemodulename "
                 "_clear_type_cache _clear_internal_caches _debugmallocstats _get_cpu_count_config _is_gil_enabled "
                 "_baserepl addaudithook",
                 "the bot's own interpreter (sys.addaudithook returns and adds nothing: see the refusals above)"},
    FunctionRule{"sys", May::NOT, "setswitchinterval",
                 "the switch interval is the whole process's: it lengthens every hand-over between threads"},
    FunctionRule{"sys", May::NOT, "activate_stack_trampoline deactivate_stack_trampoline",
                 "the profiler trampoline is the whole process's"},
    FunctionRule{"sys", May::NOT, "_current_frames", "it returns the frames of every interpreter, the host's included",
                 "sys._current_frames"},
    FunctionRule{"sys", May::NOT, "_current_exceptions",
                 "it returns the exceptions of every interpreter, the host's included", "sys._current_exceptions"},
    // --- time: clocks and sleeping yes, setting the clock or the zone no.
    FunctionRule{"time", May::CALL,
                 "time time_ns monotonic monotonic_ns perf_counter perf_counter_ns process_time process_time_ns "
                 "thread_time thread_time_ns clock_gettime clock_gettime_ns clock_getres get_clock_info "
                 "pthread_getcpuclockid sleep gmtime localtime mktime asctime ctime strftime strptime",
                 "clocks, sleeping, dates"},
    FunctionRule{"time", May::NOT, "clock_settime clock_settime_ns", "the system's clocks are not the bot's to set"},
    FunctionRule{"time", May::NOT, "tzset", "the C library's time zone belongs to the whole process"},
    // --- locale: reading yes, setting no.
    FunctionRule{"_locale", May::CALL, "getencoding localeconv nl_langinfo strcoll strxfrm gettext dgettext dcgettext",
                 "reading the locale, collation, messages"},
    FunctionRule{"_locale", May::READ, "setlocale", "the C library's locale belongs to the whole process", nullptr, 1},
    FunctionRule{"_locale", May::NOT, "textdomain bindtextdomain bind_textdomain_codeset",
                 "the C library's locale belongs to the whole process"},
    // --- tracemalloc: reading yes, starting or stopping the trace no.
    FunctionRule{"_tracemalloc", May::CALL,
                 "is_tracing get_traceback_limit get_traced_memory get_tracemalloc_memory _get_object_traceback "
                 "_get_traces",
                 "reading the trace"},
    FunctionRule{"_tracemalloc", May::NOT, "start stop clear_traces reset_peak",
                 "tracing hooks the allocator of the whole process, every interpreter's"},
    // --- socket: the network is the sandbox's to close; the host name is the system's.
    FunctionRule{"_socket", May::CALL,
                 "getaddrinfo getnameinfo gethostbyname gethostbyname_ex gethostbyaddr gethostname getprotobyname "
                 "getservbyname getservbyport getdefaulttimeout setdefaulttimeout socketpair dup close CMSG_LEN "
                 "CMSG_SPACE htonl htons ntohl ntohs inet_aton inet_ntoa inet_ntop inet_pton if_nameindex "
                 "if_nametoindex if_indextoname",
                 "sockets and name lookups"},
    FunctionRule{"_socket", May::NOT, "sethostname", "the host name belongs to the whole system"},
    // --- Whole modules: each acts on the bot's own interpreter, its objects or its descriptors only.
    FunctionRule{"builtins", May::ALL, "", "the built-in functions"},
    FunctionRule{"gc", May::ALL, "",
                 "the bot's own interpreter's collector (gc.get_referents: see the refusals above)"},
    FunctionRule{"_imp", May::ALL, "", "the bot's own interpreter's imports (native ones: see the refusals above)"},
    FunctionRule{"atexit", May::ALL, "", "the bot's own interpreter's exit handlers"},
    FunctionRule{"_io", May::ALL, "", "files (opening: see the refusals above)"},
    FunctionRule{"marshal", May::ALL, "", "data (code: see the refusals above)"},
    FunctionRule{"select", May::ALL, "", "waiting on descriptors"},
    FunctionRule{"readline", May::ALL, "", "line editing (pdb with `./velim play --debug`)"},
    FunctionRule{"pwd", May::ALL, "", "reading the user database"},
    FunctionRule{"grp", May::ALL, "", "reading the group database"},
    FunctionRule{"errno", May::ALL, "", "error numbers"},
    FunctionRule{"_stat", May::ALL, "", "file mode helpers"},
    FunctionRule{"_warnings", May::ALL, "", "warnings"},
    FunctionRule{"_weakref", May::ALL, "", "weak references"},
    FunctionRule{"_abc _ast _codecs _collections _functools _operator _sre _string _suggestions _symtable _sysconfig "
                 "_tokenize _typing _opcode _contextvars _asyncio _lsprof _queue",
                 May::ALL, "", "the language, the interpreter's own tools"},
    FunctionRule{"itertools _bisect _heapq _json _csv _pickle _struct _random _statistics _datetime _zoneinfo "
                 "_decimal math cmath array binascii unicodedata pyexpat _elementtree _uuid",
                 May::ALL, "", "computing and data"},
    FunctionRule{"zlib _bz2 _lzma _blake2 _md5 _sha1 _sha2 _sha3 _hashlib _ssl _multibytecodec _codecs_cn _codecs_hk "
                 "_codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw",
                 May::ALL, "", "compression, hashing, encodings"},
};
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
  std::unordered_map<PyInterpreterState*, int> bots;    // interpreter -> team
  std::vector<std::string> trusted_roots;               // real paths, each ending in '/'
  std::string dynload;                                  // real path of lib-dynload, no trailing '/'
  std::unordered_set<std::string> refused_native;       // native names a bot may not import
  std::unordered_set<std::string_view> allowed_native;  // the modules of kFunctionRules
  bool functions_guarded = false;
  bool guarding_failed = false;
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

bool under(const std::string& path, std::string_view root) { return path.compare(0, root.size(), root) == 0; }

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
  // The flags of the open, when the event has them (open, os.open).
  long flags = -1;
  if (PyTuple_GET_SIZE(args) >= 3 && PyLong_Check(PyTuple_GET_ITEM(args, 2))) {
    flags = PyLong_AsLong(PyTuple_GET_ITEM(args, 2));
    if (flags == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  const bool writes =
      flags != -1 && (flags & O_PATH) == 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
  // What is written under /proc and /sys sets the process's (or the
  // system's) own state: its OOM score, its timer slack, its limits.
  if (writes && (under(path, "/proc/") || under(real, "/proc/") || under(path, "/sys/") || under(real, "/sys/")))
    return refuse("writing " + path, "what is written under /proc and /sys sets state of the whole process");
  if (ends_with(path, ".pyc") || ends_with(real, ".pyc")) {
    std::string content = real.empty() ? std::string() : file_content(real);
    if (real.empty() || !(is_trusted(real) || policy().verified_compiled.count(content) != 0))
      return refuse("opening the compiled file " + path,
                    "compiled code is trusted only from the Python installation, the engine, and a bot's own cache "
                    "when it holds exactly its compiled source; other modules are compiled from their source");
    t_last_compiled = std::move(content);
    return 0;
  }
  // The kernel opens no directory for writing (EISDIR), and an O_TMPFILE
  // open, which names a directory, makes an unnamed regular file in it: no
  // directory descriptor comes of either (tempfile's files open so, or name
  // their directory to io.open and open the file through an opener). O_PATH
  // ignores the access mode and is judged like any other open.
  if (writes) return 0;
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

// --- The function guard ---------------------------------------------------
//
// A native function's PyMethodDef is static and shared by every interpreter:
// each module object made from it (the home's, a unit's, one a bot makes
// through _imp) holds a builtin function that points at it, and CPython reads
// its ml_meth at every call (PyCFunction_GET_FUNCTION, in the generic calls
// and in the specialised CALL_BUILTIN_* instructions alike). Once per
// process, at home, the ml_meth of every function the table does not allow is
// pointed at a guard of its own: in a bot interpreter the guard raises
// PermissionError, elsewhere it calls the original. Allowed functions are left
// as they are and cost nothing; refused ones cost the host one lookup.

struct Guarded {
  PyCFunction original = nullptr;
  std::string what;
  const char* why = nullptr;
  PyObject* raises = nullptr;  // the exception type
  int reads = -1;              // READ rows: a call with at most this many arguments only reads
};

constexpr size_t kGuardSlots = 160;
std::array<Guarded, kGuardSlots> g_guarded;
size_t g_guarded_count = 0;

struct CallArgs {
  Py_ssize_t nargs;
  PyObject* const* items;
  bool keywords;
};

// True, with PermissionError set, when the current interpreter is a bot's
// and the call does more than read.
bool refused_call(const Guarded& g, CallArgs call) {
  if (current_bot_team() == nullptr) return false;
  if (g.reads >= 0 && !call.keywords &&
      (call.nargs <= g.reads || (call.nargs == g.reads + 1 && call.items[g.reads] == Py_None)))
    return false;
  PyErr_Format(g.raises, "%s is not allowed in bot code: %s", g.what.c_str(), g.why);
  return true;
}

bool has_keywords(PyObject* kwargs) { return kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0; }
bool has_kwnames(PyObject* kwnames) { return kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0; }
CallArgs tuple_args(PyObject* args, bool keywords) {
  return {PyTuple_GET_SIZE(args), &PyTuple_GET_ITEM(args, 0), keywords};
}

template <class F>
F original_as(const Guarded& g) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(g.original));
}

// One guard per slot and calling convention, each with the signature its
// convention calls.
template <size_t N>
PyObject* guard_noargs(PyObject* self, PyObject* unused) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, {0, nullptr, false})) return nullptr;
  return g.original(self, unused);
}

template <size_t N>
PyObject* guard_o(PyObject* self, PyObject* arg) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, {1, &arg, false})) return nullptr;
  return g.original(self, arg);
}

template <size_t N>
PyObject* guard_varargs(PyObject* self, PyObject* args) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, tuple_args(args, false))) return nullptr;
  return g.original(self, args);
}

template <size_t N>
PyObject* guard_varargs_keywords(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, tuple_args(args, has_keywords(kwargs)))) return nullptr;
  return original_as<PyCFunctionWithKeywords>(g)(self, args, kwargs);
}

template <size_t N>
PyObject* guard_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, {nargs, args, false})) return nullptr;
  return original_as<PyCFunctionFast>(g)(self, args, nargs);
}

template <size_t N>
PyObject* guard_fastcall_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, {nargs, args, has_kwnames(kwnames)})) return nullptr;
  return original_as<PyCFunctionFastWithKeywords>(g)(self, args, nargs, kwnames);
}

template <size_t N>
PyObject* guard_method(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Guarded& g = g_guarded[N];
  if (refused_call(g, {PyVectorcall_NARGS(nargsf), args, has_kwnames(kwnames)})) return nullptr;
  return original_as<PyCMethod>(g)(self, cls, args, nargsf, kwnames);
}

template <class F>
PyCFunction as_meth(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The guards of every slot for the calling convention named by `flags`.
struct GuardSet {
  int flags;
  std::array<PyCFunction, kGuardSlots> slots;
};

template <size_t... N>
std::array<GuardSet, 7> make_guard_sets(std::index_sequence<N...>) {
  return {{
      {METH_NOARGS, {as_meth(&guard_noargs<N>)...}},
      {METH_O, {as_meth(&guard_o<N>)...}},
      {METH_VARARGS, {as_meth(&guard_varargs<N>)...}},
      {METH_VARARGS | METH_KEYWORDS, {as_meth(&guard_varargs_keywords<N>)...}},
      {METH_FASTCALL, {as_meth(&guard_fastcall<N>)...}},
      {METH_FASTCALL | METH_KEYWORDS, {as_meth(&guard_fastcall_keywords<N>)...}},
      {METH_METHOD | METH_FASTCALL | METH_KEYWORDS, {as_meth(&guard_method<N>)...}},
  }};
}

// How a module is named to bot authors (the Python module over it).
std::string shown_module(std::string_view module) {
  if (module == "posix") return "os";
  if (module == "_signal") return "signal";
  if (module == "_locale") return "locale";
  if (module == "_tracemalloc") return "tracemalloc";
  if (module == "_socket") return "socket";
  return std::string(module);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The first row of `module` that names `function`; null when none does.
const FunctionRule* rule_for(std::string_view module, std::string_view function) {
  for (const FunctionRule& rule : kFunctionRules) {
    if (rule.may == May::ALL || rule.module != module) continue;
    for (std::string_view name : words(rule.names)) {
      if (name == function) return &rule;
    }
  }
  return nullptr;
}

// Points every function of the modules with a list that the list does not
// allow at its guard. False with an exception set.
bool guard_functions() {
  static const std::array<GuardSet, 7> sets = make_guard_sets(std::make_index_sequence<kGuardSlots>());
  constexpr const char* kUnlisted = "it is not among the functions bot code may call";
  std::vector<std::string_view> modules;
  for (const FunctionRule& rule : kFunctionRules) {
    if (rule.may != May::ALL && std::find(modules.begin(), modules.end(), rule.module) == modules.end())
      modules.push_back(rule.module);
  }
  std::unordered_set<PyMethodDef*> seen;
  for (std::string_view module_name : modules) {
    PyRef module = import_module(std::string(module_name).c_str());
    if (!module) {
      // A module this installation lacks is one no bot can import either.
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
      PyErr_Clear();
      continue;
    }
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyCFunction_Check(value) || PyCFunction_GET_SELF(value) != module.get()) continue;
      PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(value)->m_ml;
      if (!seen.insert(def).second) continue;
      const FunctionRule* rule = rule_for(module_name, def->ml_name);
      if (rule != nullptr && rule->may == May::CALL) continue;
      const int flags =
          def->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD);
      const GuardSet* set = nullptr;
      for (const GuardSet& candidate : sets) {
        if (candidate.flags == flags) set = &candidate;
      }
      if (set == nullptr || g_guarded_count == kGuardSlots) {
        PyErr_Format(PyExc_RuntimeError, "cannot guard %s.%s (flags %d, %zu guards)", std::string(module_name).c_str(),
                     def->ml_name, def->ml_flags, g_guarded_count);
        return false;
      }
      Guarded& g = g_guarded[g_guarded_count];
      g.original = def->ml_meth;
      g.what = rule != nullptr && rule->what != nullptr ? rule->what : shown_module(module_name) + "." + def->ml_name;
      g.why = rule != nullptr ? rule->why : kUnlisted;
      g.reads = rule != nullptr && rule->may == May::READ ? rule->reads : -1;
      const Raises raises = rule != nullptr ? rule->raises : Raises::PERMISSION_ERROR;
      g.raises = raises == Raises::RUNTIME_ERROR ? PyExc_RuntimeError
                 : raises == Raises::VALUE_ERROR ? PyExc_ValueError
                                                 : PyExc_PermissionError;
      def->ml_meth = set->slots[g_guarded_count];
      ++g_guarded_count;
    }
  }
  return true;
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
  ::_exit(team_exit_code(team));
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
  if (p.allowed_native.empty()) {
    for (const FunctionRule& rule : kFunctionRules) {
      for (std::string_view module : words(rule.module)) p.allowed_native.insert(module);
    }
  }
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
  if (!p.functions_guarded) {
    // Guards installed in part stay so: no later match may run with them.
    if (p.guarding_failed) {
      PyErr_SetString(PyExc_RuntimeError, "the bot policy's function guards could not be installed");
      return false;
    }
    if (!guard_functions()) {
      p.guarding_failed = true;
      return false;
    }
    p.functions_guarded = true;
  }
  if (!p.installed) {
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0) return false;
    p.installed = true;
    if (!record_frozen_modules()) return false;
  }
  return true;
}

namespace {

// Bot code opens no directory (judge_open), so it has no descriptor of one
// to give as dir_fd. The os module is told so before it is first imported
// (it reads posix's list of what the system has when it is), and what picks
// its way by os.supports_dir_fd takes the one by paths, which works in bot
// code: shutil.rmtree, and so tempfile.TemporaryDirectory's cleanup.
bool hide_directory_descriptors() {
  PyRef posix = import_module("posix");
  PyRef have = posix ? PyRef::steal(PyObject_GetAttrString(posix.get(), "_have_functions")) : PyRef();
  if (!have || !PyList_Check(have.get())) return false;
  for (Py_ssize_t i = PyList_GET_SIZE(have.get()) - 1; i >= 0; --i) {
    PyObject* item = PyList_GET_ITEM(have.get(), i);  // borrowed
    if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "HAVE_OPENAT") == 0 &&
        PySequence_DelItem(have.get(), i) < 0)
      return false;
  }
  // Where the interpreter's start-up imported os already (with site), its
  // set is told instead; shutil takes its way from it when it is imported.
  PyObject* modules = PyImport_GetModuleDict();        // borrowed
  PyObject* os = PyDict_GetItemString(modules, "os");  // borrowed
  if (os != nullptr) {
    PyRef supports = PyRef::steal(PyObject_GetAttrString(os, "supports_dir_fd"));
    PyRef open = PyRef::steal(PyObject_GetAttrString(os, "open"));
    if (!supports || !open) return false;
    if (PySet_Check(supports.get()) && PySet_Discard(supports.get(), open.get()) < 0) return false;
  }
  PyObject* shutil = PyDict_GetItemString(modules, "shutil");  // borrowed
  if (shutil != nullptr && PyObject_SetAttrString(shutil, "_use_fd_functions", Py_False) < 0) return false;
  return true;
}

}  // namespace

bool adopt_bot_interpreter(int team) {
  if (!hide_directory_descriptors()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "posix._have_functions is not a list");
    return false;
  }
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

void expect_trusted_code(std::string_view marshalled) {
  t_last_compiled.assign(16, '\0');  // where a compiled file's header would be
  t_last_compiled.append(marshalled);
}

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
