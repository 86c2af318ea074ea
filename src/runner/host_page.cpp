#include "runner/host_page.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velim::runner {

namespace {

HostPage g_own_page{};
HostPage* g_page = &g_own_page;
bool g_opened = false;
struct sigaction g_previous_interrupt {};

// Every thread a bot starts goes through one of these two events, in the
// thread that starts it: the team whose code is current started it (a bot
// thread starting more threads is already marked by its first one).
int on_audit_event(const char* event, PyObject*, void*) {
  if (event[0] != '_' || event[1] != 't') return 0;
  if (std::strcmp(event, "_thread.start_joinable_thread") != 0 && std::strcmp(event, "_thread.start_new_thread") != 0)
    return 0;
  const std::uint32_t running = g_page->running.load(std::memory_order_relaxed);
  if (running == 1 || running == 2) g_page->threads[running - 1].store(1, std::memory_order_relaxed);
  return 0;
}

// SIGINT that the process sent itself (kill, raise_signal) surfaces as
// KeyboardInterrupt only at the home interpreter's next signal check, after
// the sender's turn: who sent it is taken down here, then the interpreter's
// own handler runs as before.
void on_interrupt(int sig, siginfo_t* info, void* context) {
  const bool own = (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE) &&
                   info->si_pid == ::getpid();
  const std::uint32_t running = g_page->running.load(std::memory_order_relaxed);
  if (own && (running == 1 || running == 2) && g_page->blamed.load(std::memory_order_relaxed) == 0) {
    g_page->blame_reason.store(static_cast<std::uint32_t>(BlameReason::SELF_INTERRUPT), std::memory_order_relaxed);
    g_page->blamed.store(running, std::memory_order_relaxed);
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

HostPage& host_page() { return *g_page; }

bool open_host_page() {
  if (!g_opened) {
    g_opened = true;
    const char* named = std::getenv(kHostPageVariable);
    if (named != nullptr) {
      const std::string text(named);
      ::unsetenv(kHostPageVariable);
      if (!map_named_page(text.c_str())) return false;
    }
    watch_threads_and_interrupts();
  }
  HostPage& page = *g_page;
  page.running.store(0, std::memory_order_relaxed);
  for (auto& t : page.threads) t.store(0, std::memory_order_relaxed);
  page.blamed.store(0, std::memory_order_relaxed);
  page.blame_reason.store(0, std::memory_order_relaxed);
  page.result_ready.store(0, std::memory_order_relaxed);
  std::memcpy(page.magic, kHostPageMagic, sizeof(page.magic));
  return true;
}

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

void record_replay_written() { g_page->result_ready.store(2, std::memory_order_release); }

}  // namespace velim::runner
