#include "runner/host_page.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runner/py_ref.h"

namespace velim::runner {

namespace {
// The page of a process no host reads.
HostPage g_own_page{};
}  // namespace

namespace host_page_state {
HostPage* g_page = &g_own_page;
const std::uintptr_t* g_home_breaker = nullptr;
}  // namespace host_page_state

namespace {

using host_page_state::kSignalsPendingBit;
// siginfo_t::si_code of a seccomp trap (SYS_SECCOMP in the kernel headers).
constexpr int kSysSeccomp = 1;

using host_page_state::g_page;
bool g_opened = false;
bool g_named = false;
struct sigaction g_previous_interrupt {};
// The home interpreter's main thread state while a named page is in use: a
// signal raised in-process (PyErr_SetInterrupt, _thread.interrupt_main)
// shows as its pending-signals bit, which no OS handler ever sees.
std::atomic<PyThreadState*> g_home{nullptr};
std::atomic<bool> g_outside_interrupt{false};
// While a match plays with a named page, SIGINT is the engine's alone: the
// home interpreter's own handler is set aside (so interrupt_main and
// PyErr_SetInterrupt find nothing to trip), and the match's loop reads this
// flag at each round's end.
std::atomic<bool> g_match_owns_interrupts{false};
std::atomic<bool> g_interrupt_pending{false};
PyObject* g_set_aside_handler = nullptr;
thread_local bool t_match_thread = false;
std::uint64_t g_exit_key = 0;  // exit_group passes the trap only with this second argument

// The team (1 A, 2 B) of every bot interpreter that started a thread, by
// interpreter id: read in signal handlers, so a fixed table of atomics.
constexpr std::size_t kInterpreterSlots = 1 << 14;
std::atomic<std::uint8_t> g_interpreter_team[kInterpreterSlots];

std::atomic<std::uint8_t>& interpreter_slot(PyInterpreterState* interp) {
  return g_interpreter_team[static_cast<std::uint64_t>(PyInterpreterState_GetID(interp)) % kInterpreterSlots];
}

// Whose code the calling thread runs: 1 A, 2 B, 3 the engine. On the match's
// thread the current step's team; on another thread the team of the
// interpreter that thread belongs to (a bot thread keeps its thread state
// while it waits outside the lock, as its own state for the GIL's sake).
// Safe in a signal handler: thread-local reads and atomics.
std::uint32_t calling_team() {
  if (t_match_thread) {
    const std::uint32_t running = g_page->running.load(std::memory_order_relaxed);
    return running == 1 || running == 2 ? running : 3;
  }
  PyThreadState* ts = PyThreadState_GetUnchecked();
  if (ts == nullptr) ts = PyGILState_GetThisThreadState();
  if (ts == nullptr) return 3;  // an engine thread (a watchdog, the reaper)
  PyInterpreterState* interp = PyThreadState_GetInterpreter(ts);
  if (interp == nullptr || interp == PyInterpreterState_Main()) return 3;
  const std::uint8_t team = interpreter_slot(interp).load(std::memory_order_relaxed);
  return team == 1 || team == 2 ? team : 3;
}

// The first traced ending wins; a second thread ending at once adds nothing.
// While the record is filled in, `ended` holds a value the host reads as no
// ending at all.
constexpr std::uint32_t kEndingBeingTraced = 100;

void trace_ending(EndKind kind, std::int32_t value) {
  std::uint32_t none = static_cast<std::uint32_t>(EndKind::NONE);
  HostPage& page = *g_page;
  if (!page.ended.compare_exchange_strong(none, kEndingBeingTraced, std::memory_order_acq_rel)) return;
  page.ended_by.store(calling_team(), std::memory_order_relaxed);
  page.end_value.store(value, std::memory_order_relaxed);
  page.ended_in_step.store(page.running.load(std::memory_order_relaxed), std::memory_order_relaxed);
  page.end_ns.store(step_clock::monotonic_ns(), std::memory_order_relaxed);
  page.ended.store(static_cast<std::uint32_t>(kind), std::memory_order_release);
}

// Every thread a bot starts goes through one of these two events, in the
// thread that starts it. The thread is the team's whose interpreter starts
// it: on the match's thread that is the current step's team; on a bot
// thread, the team its interpreter was seen with when it started its first.
int on_audit_event(const char* event, PyObject*, void*) {
  if (event[0] != '_' || event[1] != 't') return 0;
  if (std::strcmp(event, "_thread.start_joinable_thread") != 0 && std::strcmp(event, "_thread.start_new_thread") != 0)
    return 0;
  PyThreadState* ts = PyThreadState_GetUnchecked();
  PyInterpreterState* interp = ts ? PyThreadState_GetInterpreter(ts) : nullptr;
  if (interp == nullptr || interp == PyInterpreterState_Main()) return 0;
  std::uint32_t team = 0;
  if (t_match_thread) {
    team = g_page->running.load(std::memory_order_relaxed);
    if (team == 1 || team == 2)
      interpreter_slot(interp).store(static_cast<std::uint8_t>(team), std::memory_order_relaxed);
  } else {
    team = interpreter_slot(interp).load(std::memory_order_relaxed);
  }
  if (team == 1 || team == 2) g_page->threads[team - 1].store(1, std::memory_order_relaxed);
  return 0;
}

// SIGINT that the process sent itself (kill, raise_signal) surfaces as
// KeyboardInterrupt only at the home interpreter's next signal check, after
// the sender's turn: who sent it is taken down here, then the interpreter's
// own handler runs as before. One from outside (an operator's Ctrl-C) is
// nobody's.
void on_interrupt(int sig, siginfo_t* info, void* context) {
  const bool own = (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE) &&
                   info->si_pid == ::getpid();
  if (!own) g_outside_interrupt.store(true, std::memory_order_relaxed);
  const std::uint32_t running = g_page->running.load(std::memory_order_relaxed);
  if (own && (running == 1 || running == 2) && g_page->blamed.load(std::memory_order_relaxed) == 0) {
    g_page->blame_reason.store(static_cast<std::uint32_t>(BlameReason::SELF_INTERRUPT), std::memory_order_relaxed);
    g_page->blamed.store(running, std::memory_order_relaxed);
  }
  if (g_match_owns_interrupts.load(std::memory_order_relaxed)) {
    g_interrupt_pending.store(true, std::memory_order_relaxed);
    return;
  }
  if (g_previous_interrupt.sa_flags & SA_SIGINFO) {
    g_previous_interrupt.sa_sigaction(sig, info, context);
  } else if (g_previous_interrupt.sa_handler == SIG_DFL) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (g_previous_interrupt.sa_handler != SIG_IGN) {
    g_previous_interrupt.sa_handler(sig);
  }
}

// exit_group without the key: taken down with the calling thread's team,
// then made again with the key. Any other trapped call cannot come from this
// filter; it ends the process as the trap's default would.
void on_trapped_call(int sig, siginfo_t* info, void* context) {
  if (info->si_code == kSysSeccomp && info->si_syscall == SYS_exit_group) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    const auto status = static_cast<int>(uc->uc_mcontext.gregs[REG_RDI]);
#elif defined(__aarch64__)
    const auto status = static_cast<int>(uc->uc_mcontext.regs[0]);
#endif
    trace_ending(EndKind::EXIT, status & 0xFF);
    for (;;) ::syscall(SYS_exit_group, status, g_exit_key);
  }
  trace_ending(EndKind::FAULT, sig);
  ::signal(sig, SIG_DFL);
}

// A fault of the thread's own execution (or abort, which raises SIGABRT and,
// where the process may not signal itself, falls back to a faulting
// instruction): traced to the thread, then the default action ends the
// process as it would have. A signal sent from outside is left untraced.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const bool own_raise = (info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == ::getpid();
  const bool fault = info->si_code > 0;
  if (fault || own_raise) trace_ending(EndKind::FAULT, sig);
  ::signal(sig, SIG_DFL);
  // A fault happens again when the handler returns, now to the default
  // action. Anything else is raised again; where the process may not signal
  // itself it ends with the status a death by the signal shows through the
  // sandbox.
  if (fault && sig != SIGTRAP) return;
  if (!own_raise || sig != SIGABRT) {
    ::raise(sig);
    for (;;) ::syscall(SYS_exit_group, 128 + sig, g_exit_key);
  }
}

bool fail(const std::string& what) {
  const std::string message = std::string(kHostPageVariable) + ": " + what;
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return false;
}

bool map_named_page(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || fd < 0 || fd > INT32_MAX) return fail("not a descriptor number");
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0) return fail(std::string("cannot use it: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kHostPageSize))
    return fail("not a page of " + std::to_string(kHostPageSize) + " bytes");
  void* mapped = ::mmap(nullptr, kHostPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
  if (mapped == MAP_FAILED) return fail(std::string("cannot map it: ") + std::strerror(errno));
  // This mapping keeps writing; no descriptor opened later may.
  const int seals = F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (::fcntl(static_cast<int>(fd), F_ADD_SEALS, seals) != 0) {
    const int error = errno;
    ::munmap(mapped, kHostPageSize);
    return fail(std::string("cannot seal it: ") + std::strerror(error));
  }
  ::close(static_cast<int>(fd));
  g_page = new (mapped) HostPage{};
  return true;
}

// The engine's own seccomp program, over whatever confines the process
// already (in ./velim play nothing else does): every exit_group whose second
// argument is not the key traps (C library calls pass whatever the register
// held), so its thread is traced; and no thread sends a signal, to this
// process or any other, arms a timer that signals later, or sets a limit of
// the process (EPERM), so a death by SIGKILL, SIGALRM, SIGXCPU or another
// signal that bot code would have to cause that way came from outside.
bool install_filter() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::uint64_t key = 0;
  if (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key) || key == 0) return false;
  g_exit_key = key;
  constexpr std::uint32_t kArgLow = offsetof(struct seccomp_data, args) + 8;
  const std::uint32_t refused[] = {SYS_kill,
                                   SYS_tkill,
                                   SYS_tgkill,
                                   SYS_rt_sigqueueinfo,
                                   SYS_rt_tgsigqueueinfo,
                                   SYS_pidfd_send_signal,
#ifdef SYS_alarm
                                   SYS_alarm,
#endif
                                   SYS_setitimer,
                                   SYS_timer_create,
                                   SYS_timer_settime,
                                   SYS_setrlimit};
  constexpr std::uint8_t n = sizeof refused / sizeof refused[0];
  constexpr std::uint32_t kArgNewLimit = offsetof(struct seccomp_data, args) + 16;
  const std::uint8_t allow = 13 + n, trap = 14 + n, eperm = 15 + n;
  auto to = [](std::uint8_t target, std::uint8_t at) { return static_cast<std::uint8_t>(target - at - 1); };
  std::vector<struct sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, to(allow, 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, to(8, 3)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(key), 0, to(trap, 5)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(key >> 32), to(allow, 7), to(trap, 7)),
  };
  for (std::uint8_t i = 0; i < n; ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], to(eperm, 8 + i), 0));
  // prlimit64 only when it sets a limit: the C library reads limits through it.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, to(allow, 8 + n)));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgNewLimit));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, to(eperm, 10 + n)));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgNewLimit + 4));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, to(allow, 12 + n), to(eperm, 12 + n)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  struct sock_fprog prog {};
  prog.len = static_cast<unsigned short>(program.size());
  prog.filter = program.data();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// The match's thread gets a stack of its own for signal handlers: a fault
// from running out of stack still reaches the handler.
void give_signal_stack() {
  constexpr std::size_t kSize = 64 * 1024;
  static void* stack_memory = std::malloc(kSize);
  if (stack_memory == nullptr) return;
  stack_t st{};
  st.ss_sp = stack_memory;
  st.ss_size = kSize;
  ::sigaltstack(&st, nullptr);
}

void handle(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// With a named page every end of the process is traced: exits through the
// trap, faults through their handlers, and no thread can send the process a
// signal. A page whose exits are not all traced
// says so, and the host reads it as before.
void trace_endings() {
  give_signal_stack();
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) handle(sig, on_fatal_signal);
  handle(SIGSYS, on_trapped_call);
  if (install_filter()) g_page->tracing.store(1, std::memory_order_relaxed);
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_interrupt;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

void watch_threads_and_interrupts() {
  if (PySys_AddAuditHook(on_audit_event, nullptr) < 0) PyErr_Clear();
  struct sigaction action {};
  action.sa_sigaction = on_interrupt;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(SIGINT, nullptr, &previous) == 0) {
    g_previous_interrupt = previous;
    ::sigaction(SIGINT, &action, nullptr);
  }
}

}  // namespace

// A signal is pending at home at the end of a team's step and none came
// from outside: raised in-process (interrupt_main, a signal the process sent
// itself) by code that ran while the step did.
void note_step_interrupt(int team) {
  if (g_outside_interrupt.load(std::memory_order_relaxed)) return;
  blame_team(team, BlameReason::SELF_INTERRUPT);
}

bool open_host_page() {
  if (!g_opened) {
    g_opened = true;
    t_match_thread = true;
    const char* named = std::getenv(kHostPageVariable);
    if (named != nullptr) {
      const std::string text(named);
      ::unsetenv(kHostPageVariable);
      if (!map_named_page(text.c_str())) return false;
      g_named = true;
      trace_endings();
    }
    watch_threads_and_interrupts();
  }
  if (g_named && PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main()) {
    g_home.store(PyThreadState_Get(), std::memory_order_relaxed);
    host_page_state::g_home_breaker = &PyThreadState_Get()->eval_breaker;
  }
  HostPage& page = *g_page;
  step_clock::start();
  page.match_start_ns.store(step_clock::monotonic_ns(), std::memory_order_relaxed);
  for (auto& t : page.step_ns) t.store(0, std::memory_order_relaxed);
  page.step_start_ns.store(0, std::memory_order_relaxed);
  page.ended.store(0, std::memory_order_relaxed);
  page.ended_by.store(0, std::memory_order_relaxed);
  page.end_value.store(0, std::memory_order_relaxed);
  page.ended_in_step.store(0, std::memory_order_relaxed);
  page.end_ns.store(0, std::memory_order_relaxed);
  page.running.store(0, std::memory_order_relaxed);
  for (auto& t : page.threads) t.store(0, std::memory_order_relaxed);
  page.blamed.store(0, std::memory_order_relaxed);
  page.blame_reason.store(0, std::memory_order_relaxed);
  page.result_ready.store(0, std::memory_order_relaxed);
  std::memcpy(page.magic, kHostPageMagic, sizeof(page.magic));
  return true;
}

MatchInterrupts::MatchInterrupts() {
  if (!g_named || g_home.load(std::memory_order_relaxed) != PyThreadState_Get()) return;
  PyRef pending = PyRef::steal(PyErr_GetRaisedException());
  PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
  PyRef previous =
      signal_module ? PyRef::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT)) : PyRef();
  PyRef ignore = signal_module ? PyRef::steal(PyObject_GetAttrString(signal_module.get(), "SIG_IGN")) : PyRef();
  PyRef set = previous && ignore
                  ? PyRef::steal(PyObject_CallMethod(signal_module.get(), "signal", "iO", SIGINT, ignore.get()))
                  : PyRef();
  if (set) {
    g_set_aside_handler = previous.release();
    g_interrupt_pending.store(false, std::memory_order_relaxed);
    g_match_owns_interrupts.store(true, std::memory_order_relaxed);
    install_interrupt_handler();
    owns_ = true;
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

MatchInterrupts::~MatchInterrupts() {
  if (!owns_) return;
  PyRef pending = PyRef::steal(PyErr_GetRaisedException());
  g_match_owns_interrupts.store(false, std::memory_order_relaxed);
  PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
  PyRef back = signal_module
                   ? PyRef::steal(PyObject_CallMethod(signal_module.get(), "signal", "iO", SIGINT, g_set_aside_handler))
                   : PyRef();
  Py_CLEAR(g_set_aside_handler);
  install_interrupt_handler();  // over the restored one, which it calls again
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

bool match_interrupted() { return g_interrupt_pending.load(std::memory_order_relaxed); }

void blame_team(int team, BlameReason reason) {
  if (g_page->blamed.load(std::memory_order_relaxed) != 0) return;
  g_page->blame_reason.store(static_cast<std::uint32_t>(reason), std::memory_order_relaxed);
  g_page->blamed.store(static_cast<std::uint32_t>(team) + 1, std::memory_order_relaxed);
}

void record_result(const MatchResult& r) {
  HostPage& page = *g_page;
  page.winner = static_cast<std::int32_t>(r.winner);
  page.turns = r.turns;
  page.a_titanium = r.a_titanium;
  page.a_titanium_collected = r.a_titanium_collected;
  page.b_titanium = r.b_titanium;
  page.b_titanium_collected = r.b_titanium_collected;
  page.a_units = r.a_units;
  page.a_buildings = r.a_buildings;
  page.b_units = r.b_units;
  page.b_buildings = r.b_buildings;
  // Conditions are short engine words; a resign message is at most 500
  // code points (2000 bytes), well within the room left.
  page.condition_size = static_cast<std::uint32_t>(std::min(r.win_condition.size(), sizeof(page.condition)));
  std::memcpy(page.condition, r.win_condition.data(), page.condition_size);
  if (r.resign_message) {
    page.message_size = static_cast<std::uint32_t>(std::min(r.resign_message->size(), sizeof(page.message)));
    std::memcpy(page.message, r.resign_message->data(), page.message_size);
  } else {
    page.message_size = kNoMessage;
  }
  page.result_ready.store(1, std::memory_order_release);
}

void record_replay_written(std::uint64_t size, const unsigned char* sha256) {
  g_page->replay_size = size;
  std::memcpy(g_page->replay_sha256, sha256, sizeof g_page->replay_sha256);
  g_page->result_ready.store(2, std::memory_order_release);
}

}  // namespace velim::runner
