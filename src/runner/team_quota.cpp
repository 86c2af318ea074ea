#include "runner/team_quota.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bindings/controller.h"
#include "runner/exit_codes.h"
#include "runner/host_page.h"
#include "runner/py_ref.h"
#include "runner/py_util.h"

namespace velim::runner::quota {

namespace {

const char* team_letter(int team) { return team == 0 ? "A" : "B"; }

std::string mib(std::int64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// --- Which team an interpreter belongs to ------------------------------------
//
// Read by the allocator wrappers on every allocation, from any thread, with
// or without the GIL: a fixed table under a mutex, and on each thread a cache
// of the last interpreter it asked about, valid while the table's generation
// is unchanged. Nothing here allocates.

constexpr int kSlots = 1024;

// An interpreter's charge is what it allocated less what it freed. When
// it ends, what is left of it (arenas its objects opened that others'
// objects keep alive) is no longer its team's.
struct Slot {
  PyInterpreterState* interp = nullptr;
  int team = 0;
  std::atomic<std::uint32_t> life{0};  // changes whenever the slot is cleared
  std::atomic<std::int64_t> bytes{0};
};

std::mutex g_table_mutex;
Slot g_table[kSlots];
std::atomic<std::uint32_t> g_generation{1};
PyInterpreterState* g_home = nullptr;

struct ThreadCache {
  PyInterpreterState* interp;
  std::uint32_t generation;
  int team;
  int slot;
  int creating;  // the team of an interpreter being created on this thread, or -1 (stored + 1)
  int exempt;    // EngineWork depth
};
// Zero-initialised: generation 0 never matches, creating 0 means none.
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache t_cache;

// Slots at or past this one were never used since the table was cleared:
// a look-up goes through the interpreters alive at once, not the whole table.
int g_used = 0;

int find_locked(PyInterpreterState* interp) {
  for (int i = 0; i < g_used; ++i) {
    if (g_table[i].interp == interp) return i;
  }
  if (interp == nullptr && g_used < kSlots) return g_used++;
  return -1;
}

std::atomic<std::int64_t> g_bytes[2];

void index_remove_locked(PyInterpreterState* interp);

// Takes the slot's charge off its team and frees the slot.
void clear_locked(Slot& s) {
  if (s.interp != nullptr) {
    const std::int64_t left = s.bytes.exchange(0, std::memory_order_relaxed);
    if (left > 0) g_bytes[s.team].fetch_sub(left, std::memory_order_relaxed);
  }
  if (s.interp != nullptr) index_remove_locked(s.interp);
  s.interp = nullptr;
  ++s.life;
}

// An index from interpreter to slot that threads read without the lock (a
// thread's look-up on each change of interpreter, every turn): open
// addressing, written under the lock, the slot stored before the key.
constexpr size_t kIndexSize = 4096;
struct IndexEntry {
  std::atomic<PyInterpreterState*> interp{nullptr};
  std::atomic<int> slot{-1};
};
IndexEntry g_index[kIndexSize];
PyInterpreterState* const kRemoved = reinterpret_cast<PyInterpreterState*>(1);

size_t index_hash(PyInterpreterState* interp) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(interp) >> 4) * 0x9E3779B97F4A7C15ULL >> 52);
}

int index_find(PyInterpreterState* interp) {
  for (size_t i = index_hash(interp), n = 0; n < kIndexSize; ++n, i = (i + 1) % kIndexSize) {
    PyInterpreterState* at = g_index[i].interp.load(std::memory_order_acquire);
    if (at == nullptr) return -1;
    if (at == interp) return g_index[i].slot.load(std::memory_order_relaxed);
  }
  return -1;
}

void index_put_locked(PyInterpreterState* interp, int slot) {
  for (size_t i = index_hash(interp), n = 0; n < kIndexSize; ++n, i = (i + 1) % kIndexSize) {
    PyInterpreterState* at = g_index[i].interp.load(std::memory_order_relaxed);
    if (at == nullptr || at == kRemoved || at == interp) {
      g_index[i].slot.store(slot, std::memory_order_relaxed);
      g_index[i].interp.store(interp, std::memory_order_release);
      return;
    }
  }
}

void index_remove_locked(PyInterpreterState* interp) {
  for (size_t i = index_hash(interp), n = 0; n < kIndexSize; ++n, i = (i + 1) % kIndexSize) {
    PyInterpreterState* at = g_index[i].interp.load(std::memory_order_relaxed);
    if (at == nullptr) return;
    if (at == interp) {
      g_index[i].interp.store(kRemoved, std::memory_order_release);
      return;
    }
  }
}

void index_clear_locked() {
  for (IndexEntry& e : g_index) e.interp.store(nullptr, std::memory_order_release);
}

int insert_locked(PyInterpreterState* interp, int team) {
  int found = find_locked(interp);
  if (found >= 0 && g_table[found].team == team) return found;
  if (found >= 0) clear_locked(g_table[found]);
  if (found < 0) found = find_locked(nullptr);
  // Full: the interpreter stays the engine's (not reached: a match holds
  // at most 100 units, and the table is cleared at every match).
  if (found < 0) return -1;
  g_table[found].interp = interp;
  g_table[found].team = team;
  index_put_locked(interp, found);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return found;
}

int refresh(PyInterpreterState* interp) {
  const std::uint32_t generation = g_generation.load(std::memory_order_acquire);
  int slot = -1;
  // The engine's own interpreter is in no table.
  if (interp != g_home) {
    slot = index_find(interp);
    if (slot < 0 && t_cache.creating > 0) {
      std::lock_guard<std::mutex> lock(g_table_mutex);
      slot = insert_locked(interp, t_cache.creating - 1);
    }
  }
  t_cache.interp = interp;
  t_cache.generation = slot >= 0 && t_cache.creating > 0 ? g_generation.load(std::memory_order_acquire) : generation;
  t_cache.slot = slot;
  t_cache.team = slot >= 0 ? g_table[slot].team : -1;
  return t_cache.team;
}

// The team of the interpreter current on this thread (-1: the engine's);
// t_cache.slot is its slot afterwards.
inline int team_of_thread() {
  PyThreadState* ts = PyThreadState_GetUnchecked();
  if (ts == nullptr) return -1;
  PyInterpreterState* interp = ts->interp;
  if (interp == t_cache.interp && t_cache.generation == g_generation.load(std::memory_order_acquire)) [[likely]]
    return t_cache.team;
  return refresh(interp);
}

// --- Memory ------------------------------------------------------------------

std::atomic<std::int64_t> g_thread_bytes[2];
std::atomic<std::int64_t> g_quota{kDefaultMemoryQuota};
std::int64_t g_stack_size = 8 * kMiB;

inline bool refused(int team, std::int64_t more) {
  if (t_cache.exempt > 0) return false;
  return g_bytes[team].load(std::memory_order_relaxed) + g_thread_bytes[team].load(std::memory_order_relaxed) + more >
         g_quota.load(std::memory_order_relaxed);
}

// A thread whose interpreter is known is attached to it, so it holds the
// one lock every interpreter shares (a thread that lets it go has no current
// thread state): the counts change under that lock, with plain loads and
// stores. What is allocated without it is nobody's.
inline void add(std::atomic<std::int64_t>& count, std::int64_t bytes) {
  count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

inline void charge_slot(int slot, int team, std::int64_t bytes) {
  add(g_table[slot].bytes, bytes);
  add(g_bytes[team], bytes);
}

// Blocks allocated before the wrappers, or by the engine or another
// interpreter and freed in this one, are credited too: an interpreter's
// charge never goes below zero.
inline void credit_slot(int slot, int team, std::int64_t bytes) {
  std::atomic<std::int64_t>& own = g_table[slot].bytes;
  const std::int64_t before = own.load(std::memory_order_relaxed);
  const std::int64_t credited = before < bytes ? std::max<std::int64_t>(before, 0) : bytes;
  own.store(before - credited, std::memory_order_relaxed);
  add(g_bytes[team], -credited);
}

inline void charge(int team, std::int64_t bytes) { charge_slot(t_cache.slot, team, bytes); }
inline void credit(int team, std::int64_t bytes) { credit_slot(t_cache.slot, team, bytes); }

// The wrapped allocator of one domain; blocks come from malloc, whose usable
// size tells what a block holds when it is freed.
PyMemAllocatorEx g_previous[3];

inline PyMemAllocatorEx& previous(void* ctx) { return *static_cast<PyMemAllocatorEx*>(ctx); }

void* counted_malloc(void* ctx, size_t size) {
  PyMemAllocatorEx& inner = previous(ctx);
  const int team = team_of_thread();
  if (team < 0) return inner.malloc(inner.ctx, size);
  if (refused(team, static_cast<std::int64_t>(size))) [[unlikely]]
    return nullptr;
  void* p = inner.malloc(inner.ctx, size);
  if (p != nullptr) charge(team, static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

void* counted_calloc(void* ctx, size_t count, size_t size) {
  PyMemAllocatorEx& inner = previous(ctx);
  const int team = team_of_thread();
  if (team < 0) return inner.calloc(inner.ctx, count, size);
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (refused(team, static_cast<std::int64_t>(count * size))) [[unlikely]]
    return nullptr;
  void* p = inner.calloc(inner.ctx, count, size);
  if (p != nullptr) charge(team, static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

void* counted_realloc(void* ctx, void* ptr, size_t size) {
  PyMemAllocatorEx& inner = previous(ctx);
  const int team = team_of_thread();
  if (team < 0) return inner.realloc(inner.ctx, ptr, size);
  const std::int64_t before = ptr != nullptr ? static_cast<std::int64_t>(malloc_usable_size(ptr)) : 0;
  const std::int64_t growth = static_cast<std::int64_t>(size) - before;
  if (growth > 0 && refused(team, growth)) [[unlikely]]
    return nullptr;
  void* p = inner.realloc(inner.ctx, ptr, size);
  if (p != nullptr) {
    credit(team, before);
    charge(team, static_cast<std::int64_t>(malloc_usable_size(p)));
  }
  return p;
}

void counted_free(void* ctx, void* ptr) {
  PyMemAllocatorEx& inner = previous(ctx);
  if (ptr != nullptr) {
    const int team = team_of_thread();
    if (team >= 0) credit(team, static_cast<std::int64_t>(malloc_usable_size(ptr)));
  }
  inner.free(inner.ctx, ptr);
}

// Arenas: charged to the team current when one is made, credited to that
// same team when it is freed (an arena outlives the objects that made it
// and holds whoever's objects come later).
PyObjectArenaAllocator g_previous_arena{};
std::mutex g_arena_mutex;
constexpr size_t kArenaSlots = 1 << 16;  // 64 GiB of arenas
struct ArenaOwner {
  void* arena;
  int slot;
  std::uint32_t life;
};
ArenaOwner g_arenas[kArenaSlots];

size_t arena_hash(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 20) * 0x9E3779B97F4A7C15ULL >> 48; }

void note_arena(void* p, int slot) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  for (size_t i = arena_hash(p), n = 0; n < kArenaSlots; ++n, i = (i + 1) % kArenaSlots) {
    if (g_arenas[i].arena == nullptr || g_arenas[i].arena == reinterpret_cast<void*>(1)) {
      g_arenas[i] = {p, slot, g_table[slot].life.load()};
      return;
    }
  }
}

// The slot whose interpreter made the arena, if that interpreter still runs.
int forget_arena(void* p) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  for (size_t i = arena_hash(p), n = 0; n < kArenaSlots; ++n, i = (i + 1) % kArenaSlots) {
    if (g_arenas[i].arena == nullptr) return -1;
    if (g_arenas[i].arena == p) {
      const int slot = g_arenas[i].slot;
      const bool alive = g_table[slot].life == g_arenas[i].life && g_table[slot].interp != nullptr;
      g_arenas[i].arena = reinterpret_cast<void*>(1);  // a tombstone keeps later probes going
      return alive ? slot : -1;
    }
  }
  return -1;
}

void* counted_arena_alloc(void*, size_t size) {
  const int team = team_of_thread();
  if (team >= 0 && refused(team, static_cast<std::int64_t>(size))) return nullptr;
  void* p = g_previous_arena.alloc(g_previous_arena.ctx, size);
  if (p != nullptr && team >= 0) {
    charge(team, static_cast<std::int64_t>(size));
    note_arena(p, t_cache.slot);
  }
  return p;
}

void counted_arena_free(void*, void* ptr, size_t size) {
  const int slot = ptr != nullptr ? forget_arena(ptr) : -1;
  if (slot >= 0) credit_slot(slot, g_table[slot].team, static_cast<std::int64_t>(size));
  g_previous_arena.free(g_previous_arena.ctx, ptr, size);
}

// Only blocks that come from malloc can be measured; a debug allocator's
// blocks cannot, and then memory is not counted.
bool raw_is_malloc() {
#ifdef Py_DEBUG
  return false;
#else
  const char* chosen = std::getenv("PYTHONMALLOC");
  return chosen == nullptr || *chosen == '\0' || std::strcmp(chosen, "pymalloc") == 0 ||
         std::strcmp(chosen, "malloc") == 0;
#endif
}

bool objects_are_malloc() {
  const char* chosen = std::getenv("PYTHONMALLOC");
  return chosen != nullptr && std::strcmp(chosen, "malloc") == 0;
}

void wrap_domain(PyMemAllocatorDomain domain, int index) {
  PyMem_GetAllocator(domain, &g_previous[index]);
  PyMemAllocatorEx wrapped{&g_previous[index], counted_malloc, counted_calloc, counted_realloc, counted_free};
  PyMem_SetAllocator(domain, &wrapped);
}

void install_allocators() {
  if (!raw_is_malloc()) return;
  wrap_domain(PYMEM_DOMAIN_RAW, 0);
  if (objects_are_malloc()) {
    // Without the object allocator every object is a malloc block.
    wrap_domain(PYMEM_DOMAIN_MEM, 1);
    wrap_domain(PYMEM_DOMAIN_OBJ, 2);
  } else {
    PyObject_GetArenaAllocator(&g_previous_arena);
    PyObjectArenaAllocator wrapped{nullptr, counted_arena_alloc, counted_arena_free};
    PyObject_SetArenaAllocator(&wrapped);
  }
}

std::int64_t derive_memory_quota() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kDefaultMemoryQuota;
  const std::int64_t space = static_cast<std::int64_t>(limit.rlim_cur);
  const std::int64_t left = space - kEngineReserve - kMaxUnits * kPerUnitReserve;
  return std::max<std::int64_t>(left / 2, 32 * kMiB);
}

std::int64_t default_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size > 0 ? static_cast<std::int64_t>(size) : 8 * kMiB;
}

// Threads of the team's interpreters besides each one's own main thread. The
// GIL is held: no thread state comes or goes meanwhile.
std::int64_t team_threads(int team) {
  std::int64_t count = 0;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (const Slot& s : g_table) {
    if (s.interp == nullptr || s.team != team) continue;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(s.interp); t != nullptr; t = PyThreadState_Next(t)) ++count;
    --count;
  }
  return count > 0 ? count : 0;
}

int refuse_thread(int team) {
  const std::int64_t threads = team_threads(team);
  g_thread_bytes[team].store(threads * g_stack_size, std::memory_order_relaxed);
  if (!refused(team, g_stack_size)) return 0;
  const std::string text = "starting a thread would take team " + std::string(team_letter(team)) +
                           " past its memory quota of " + mib(g_quota.load()) + " (each thread's stack is " +
                           mib(g_stack_size) + ")";
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  return -1;
}

// --- Descriptors -------------------------------------------------------------

constexpr std::int8_t kFree = -2;
constexpr std::int8_t kEngine = -1;
constexpr int kMaxTable = 1 << 20;

struct Descriptors {
  int limit = 0;  // descriptor numbers the table covers
  int share = 0;
  int tripwire = -1;
  int held[2] = {0, 0};
  // Audited openings a team may still make before it is counted again: each
  // adds at most one descriptor, so none can pass the share unseen.
  int unseen[2] = {0, 0};
  std::vector<std::int8_t> owner;
  std::vector<std::uint8_t> open_now;
  std::vector<int> found;    // the descriptors the last scan attributed
  int source = -1;           // /dev/null, the reserve's source
  std::vector<int> reserve;  // duplicates of it
};

Descriptors& fds() {
  static Descriptors* d = new Descriptors();  // never destroyed: the audit hook outlives every match
  return *d;
}

bool tripped() {
  const Descriptors& d = fds();
  return d.tripwire >= 0 && ::fcntl(d.tripwire, F_GETFD) != -1;
}

// Reads which descriptors are open; new ones go to `attribute` (a team, or
// the engine), closed ones leave their holder's count.
void scan(int attribute) {
  Descriptors& d = fds();
  std::fill(d.open_now.begin(), d.open_now.end(), 0);
  d.found.clear();
  bool listed = false;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == own || fd < 0 || fd >= d.limit) continue;
      d.open_now[static_cast<size_t>(fd)] = 1;
    }
    ::closedir(dir);
    listed = true;
  }
  if (!listed) {
    for (int fd = 0; fd < d.limit; ++fd) d.open_now[static_cast<size_t>(fd)] = ::fcntl(fd, F_GETFD) != -1;
  }
  for (int fd = 0; fd < d.limit; ++fd) {
    std::int8_t& who = d.owner[static_cast<size_t>(fd)];
    const bool open = d.open_now[static_cast<size_t>(fd)] != 0;
    if (open && who == kFree) {
      who = static_cast<std::int8_t>(attribute);
      if (attribute >= 0) ++d.held[attribute];
      d.found.push_back(fd);
    } else if (!open && who != kFree) {
      if (who >= 0) --d.held[who];
      who = kFree;
    }
  }
}

void take_reserve() {
  Descriptors& d = fds();
  while (static_cast<int>(d.reserve.size()) < kDescriptorReserve - 1 && d.source >= 0) {
    const int fd = ::fcntl(d.source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    d.reserve.push_back(fd);
    if (fd < d.limit && d.owner[static_cast<size_t>(fd)] == kFree) d.owner[static_cast<size_t>(fd)] = kEngine;
  }
}

void release_reserve() {
  Descriptors& d = fds();
  for (int fd : d.reserve) {
    ::close(fd);
    if (fd < d.limit) {
      std::int8_t& who = d.owner[static_cast<size_t>(fd)];
      if (who >= 0) --d.held[who];
      who = kFree;
    }
  }
  d.reserve.clear();
}

void begin_descriptors() {
  Descriptors& d = fds();
  release_reserve();
  struct rlimit limit {};
  int cap = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    cap = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMaxTable ? kMaxTable : static_cast<int>(limit.rlim_cur);
  d.limit = cap;
  d.owner.assign(static_cast<size_t>(cap), kFree);
  d.open_now.assign(static_cast<size_t>(cap), 0);
  d.held[0] = d.held[1] = 0;
  d.unseen[0] = d.unseen[1] = 0;
  if (d.source < 0) d.source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  take_reserve();
  scan(kEngine);
  int base = 0;
  for (std::int8_t who : d.owner) base += who == kEngine;
  d.share = std::max(0, (cap - base - kDescriptorSlack) / 2);
  // Once this number is open the process holds at least base + share / 2
  // descriptors (the kernel hands out the lowest free number): from then
  // on the holders are counted.
  int wire = base + d.share / 2;
  while (wire < cap && d.owner[static_cast<size_t>(wire)] == kEngine) ++wire;
  d.tripwire = wire < cap ? wire : -1;
}

// `extra`: descriptors the opening may make beyond one.
int refuse_descriptor(int team, int extra = 0) {
  Descriptors& d = fds();
  if (d.unseen[team] > 0) {
    --d.unseen[team];
    return 0;
  }
  if (!tripped() && extra == 0) [[likely]]
    return 0;
  scan(team);
  if (d.held[team] + extra < d.share) {
    // Each opening makes at most two (a pipe): none passes the share unseen.
    d.unseen[team] = extra > 0 ? 0 : (d.share - d.held[team]) / 2;
    return 0;
  }
  const std::string text = "team " + std::string(team_letter(team)) + " holds " + std::to_string(d.held[team]) +
                           " descriptors, its share of the process (" + std::to_string(d.share) +
                           "): close some before opening more";
  PyRef args = PyRef::steal(Py_BuildValue("(is)", EMFILE, text.c_str()));
  if (args) PyErr_SetObject(PyExc_OSError, args.get());
  return -1;
}

// --- Descriptors no team may end or take over --------------------------------
//
// The engine's own descriptors, the standard three, the reserve and its
// source, serve both teams and the host for the whole match: bot code may
// not close them, put another descriptor in their place, change how they
// read and write, or wrap one in an object that closes it (a file opened by
// its number, a socket or an epoll made from it). Their numbers are what the
// guards refuse (the functions' guards below, the socket's class, the audit
// hook); every other descriptor is as free as before.

bool engine_held(long fd) {
  if (fd >= 0 && fd <= 2) return true;
  const Descriptors& d = fds();
  if (fd < 0 || d.limit == 0) return false;
  if (fd == d.source) return true;
  return std::find(d.reserve.begin(), d.reserve.end(), static_cast<int>(fd)) != d.reserve.end();
}

// Bot code only: the engine's own work (making an interpreter opens its
// standard streams by number) passes.
bool in_bot_code() { return t_cache.exempt == 0 && team_of_thread() >= 0; }

void refuse_engine_descriptor(const char* call, long fd) {
  PyErr_Format(PyExc_PermissionError,
               "%s on descriptor %ld is not allowed in bot code: it is the engine's, which both teams' units and the "
               "host use for the whole match",
               call, fd);
}

// The integer argument at `index` or named `keyword`; -1 when it is neither
// given nor an int.
long int_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t index, const char* keyword) {
  PyObject* value = index < nargs ? args[index] : nullptr;
  if (value == nullptr && kwnames != nullptr && keyword != nullptr) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), keyword) == 0) value = args[nargs + i];
    }
  }
  if (value == nullptr || !PyLong_Check(value)) return -1;
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) PyErr_Clear();
  return v;
}

// What a guarded function must not be given: the argument at `index` (or
// named `keyword`), or with `range` every number in [args[0], args[1]), may
// not be one of the engine's descriptors. No name: nothing checked.
struct EngineDescriptorRule {
  const char* name = nullptr;  // as bot code calls the function, for the refusal
  Py_ssize_t index = 0;
  const char* keyword = nullptr;
  bool range = false;
};

bool refused_engine_descriptor(const EngineDescriptorRule& rule, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  if (rule.name == nullptr || !in_bot_code()) return false;
  if (!rule.range) {
    const long fd = int_argument(args, nargs, kwnames, rule.index, rule.keyword);
    if (!engine_held(fd)) return false;
    refuse_engine_descriptor(rule.name, fd);
    return true;
  }
  const long low = std::max(int_argument(args, nargs, nullptr, 0, nullptr), 0L);
  const long high = int_argument(args, nargs, nullptr, 1, nullptr);
  const Descriptors& d = fds();
  for (long fd = low; fd < high && fd < std::max(d.limit, 3); ++fd) {
    if (engine_held(fd)) {
      refuse_engine_descriptor(rule.name, fd);
      return true;
    }
  }
  return false;
}

// --- Guarded functions ------------------------------------------------------------
//
// The functions that make descriptors without an audit event, and those
// that end or take over a descriptor by its number, are pointed, once per
// process, at a guard that first asks, for the calling thread's team (in a
// bot interpreter; elsewhere it only calls the original), refuse_descriptor
// and the rule on the engine's descriptors. Their method definitions are
// shared by every interpreter, so a bot that imports the module again still
// gets the guard.

struct GuardedCall {
  PyMethodDef* def = nullptr;
  PyCFunction original = nullptr;
  bool opens = false;  // the call makes descriptors: counted at the team's share
  int extra = 0;       // descriptors it may make beyond one (recvmsg: the ones it receives)
  EngineDescriptorRule engine;
};

constexpr size_t kGuardSlots = 24;
GuardedCall g_calls[kGuardSlots];
size_t g_call_count = 0;

bool refused_call(const GuardedCall& g, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refused_engine_descriptor(g.engine, args, nargs, kwnames)) return true;
  if (!g.opens) return false;
  const int team = team_of_thread();
  if (team < 0) return false;
  Descriptors& d = fds();
  if (g.extra > 0) d.unseen[team] = 0;  // counted now, with room for what it may receive
  if (refuse_descriptor(team, g.extra) < 0) return true;
  return false;
}

// A tuple's items as a call's positional arguments.
PyObject* const* items(PyObject* tuple) { return &PyTuple_GET_ITEM(tuple, 0); }

template <class F>
F original_as(const GuardedCall& g) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(g.original));
}

template <size_t N>
PyObject* guard_noargs(PyObject* self, PyObject* unused) {
  return refused_call(g_calls[N], nullptr, 0, nullptr) ? nullptr : g_calls[N].original(self, unused);
}
template <size_t N>
PyObject* guard_o(PyObject* self, PyObject* arg) {
  return refused_call(g_calls[N], &arg, 1, nullptr) ? nullptr : g_calls[N].original(self, arg);
}
template <size_t N>
PyObject* guard_varargs(PyObject* self, PyObject* args) {
  return refused_call(g_calls[N], items(args), PyTuple_GET_SIZE(args), nullptr) ? nullptr
                                                                                : g_calls[N].original(self, args);
}
template <size_t N>
PyObject* guard_varargs_keywords(PyObject* self, PyObject* args, PyObject* kwargs) {
  return refused_call(g_calls[N], items(args), PyTuple_GET_SIZE(args), nullptr)
             ? nullptr
             : original_as<PyCFunctionWithKeywords>(g_calls[N])(self, args, kwargs);
}
template <size_t N>
PyObject* guard_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return refused_call(g_calls[N], args, nargs, nullptr) ? nullptr
                                                        : original_as<PyCFunctionFast>(g_calls[N])(self, args, nargs);
}
template <size_t N>
PyObject* guard_fastcall_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return refused_call(g_calls[N], args, nargs, kwnames)
             ? nullptr
             : original_as<PyCFunctionFastWithKeywords>(g_calls[N])(self, args, nargs, kwnames);
}

template <class F>
PyCFunction as_meth(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <size_t N>
PyCFunction guard_for(int flags) {
  switch (flags & ~(METH_COEXIST | METH_CLASS | METH_STATIC)) {
    case METH_NOARGS:
      return as_meth(&guard_noargs<N>);
    case METH_O:
      return as_meth(&guard_o<N>);
    case METH_VARARGS:
      return as_meth(&guard_varargs<N>);
    case METH_VARARGS | METH_KEYWORDS:
      return as_meth(&guard_varargs_keywords<N>);
    case METH_FASTCALL:
      return as_meth(&guard_fastcall<N>);
    case METH_FASTCALL | METH_KEYWORDS:
      return as_meth(&guard_fastcall_keywords<N>);
    default:
      return nullptr;
  }
}

template <size_t... N>
PyCFunction guard_in_slot(size_t slot, int flags, std::index_sequence<N...>) {
  PyCFunction found = nullptr;
  ((slot == N ? (found = guard_for<N>(flags), 0) : 0), ...);
  return found;
}

// The guard of `def`, made on its first call; null when no guard slot or
// calling convention fits.
GuardedCall* guard_of(PyMethodDef* def) {
  if (def == nullptr) return nullptr;
  for (size_t i = 0; i < g_call_count; ++i) {
    if (g_calls[i].def == def) return &g_calls[i];
  }
  if (g_call_count >= kGuardSlots) return nullptr;
  PyCFunction guard = guard_in_slot(g_call_count, def->ml_flags, std::make_index_sequence<kGuardSlots>());
  if (guard == nullptr) return nullptr;
  GuardedCall& g = g_calls[g_call_count++];
  g.def = def;
  g.original = def->ml_meth;
  def->ml_meth = guard;
  return &g;
}

void guard_method_def(PyMethodDef* def, int extra) {
  if (GuardedCall* g = guard_of(def)) {
    g->opens = true;
    g->extra = extra;
  }
}

void guard_engine_descriptors_in(PyMethodDef* def, EngineDescriptorRule rule) {
  if (GuardedCall* g = guard_of(def)) g->engine = rule;
}

// select.epoll is a class that each interpreter makes again from the module's
// one static list of slots: its constructor in that list is pointed at a
// guard, so every epoll class made from now on has it.
newfunc g_epoll_new = nullptr;

PyObject* guarded_epoll_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const int team = team_of_thread();
  if (team >= 0 && refuse_descriptor(team) < 0) return nullptr;
  return g_epoll_new(type, args, kwargs);
}

struct SlotSearch {
  void* base;
  uintptr_t wanted;
  uintptr_t replacement;
  bool done;
  int slot = Py_tp_new;  // the PyType_Slot id the function is given under
};

int patch_slot(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<SlotSearch*>(data);
  if (reinterpret_cast<void*>(info->dlpi_addr) != search->base) return 0;
  // What is read-only after relocation is left alone.
  uintptr_t relro_start = 0;
  uintptr_t relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
      relro_start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      relro_end = relro_start + info->dlpi_phdr[i].p_memsz;
    }
  }
  for (int i = 0; i < info->dlpi_phnum && !search->done; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    auto* words = reinterpret_cast<uintptr_t*>(info->dlpi_addr + segment.p_vaddr);
    const size_t count = segment.p_memsz / sizeof(uintptr_t);
    for (size_t w = 1; w < count; ++w) {
      const auto at = reinterpret_cast<uintptr_t>(&words[w]);
      if (at >= relro_start && at < relro_end) continue;
      // A PyType_Slot: {int slot; void* pfunc;}, the int in the low half of the word before.
      if (words[w] == search->wanted && static_cast<int>(words[w - 1] & 0xFFFFFFFFu) == search->slot) {
        words[w] = search->replacement;
        search->done = true;
        break;
      }
    }
  }
  return search->done ? 1 : 0;
}

// Points the slot `slot` of the static slot list that holds `original` at
// `replacement`, in whichever loaded object holds that list; false when
// none was found.
bool replace_type_slot(uintptr_t original, uintptr_t replacement, int slot) {
  SlotSearch search{nullptr, original, replacement, false, slot};
  // dladdr names the object's load address as its base; dl_iterate_phdr its bias.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        auto* s = static_cast<SlotSearch*>(data);
        if (s->base == nullptr && info->dlpi_name != nullptr) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& seg = info->dlpi_phdr[i];
            const uintptr_t start = info->dlpi_addr + seg.p_vaddr;
            if (seg.p_type == PT_LOAD && s->wanted >= start && s->wanted < start + seg.p_memsz) {
              s->base = reinterpret_cast<void*>(info->dlpi_addr);
              return patch_slot(info, size, data);
            }
          }
        }
        return 0;
      },
      &search);
  return search.done;
}

void guard_epoll() {
  PyRef select = import_module("select");
  PyRef epoll = select ? PyRef::steal(PyObject_GetAttrString(select.get(), "epoll")) : PyRef();
  if (!epoll || !PyType_Check(epoll.get())) {
    PyErr_Clear();
    return;
  }
  const newfunc original = reinterpret_cast<PyTypeObject*>(epoll.get())->tp_new;
  Dl_info where{};
  if (original == nullptr || ::dladdr(reinterpret_cast<void*>(original), &where) == 0) return;
  g_epoll_new = original;
  replace_type_slot(reinterpret_cast<uintptr_t>(original), reinterpret_cast<uintptr_t>(&guarded_epoll_new), Py_tp_new);
}

// os.dup and the rest, and socket's recvmsg (SCM_RIGHTS hands it descriptors).
bool guard_openings() {
  guard_epoll();
  PyRef posix = import_module("posix");
  if (!posix) return false;
  for (const char* name : {"dup", "dup2", "pipe", "pipe2", "eventfd", "memfd_create", "openpty", "posix_openpt",
                           "timerfd_create", "pidfd_open"}) {
    PyRef f = PyRef::steal(PyObject_GetAttrString(posix.get(), name));
    if (!f) {
      PyErr_Clear();
      continue;
    }
    if (PyCFunction_Check(f.get())) guard_method_def(reinterpret_cast<PyCFunctionObject*>(f.get())->m_ml, 0);
  }
  PyRef socket = import_module("_socket");
  if (!socket) {
    PyErr_Clear();
    return true;
  }
  PyRef type = PyRef::steal(PyObject_GetAttrString(socket.get(), "socket"));
  PyRef recvmsg = type ? PyRef::steal(PyObject_GetAttrString(type.get(), "recvmsg")) : PyRef();
  if (recvmsg && Py_IS_TYPE(recvmsg.get(), &PyMethodDescr_Type))
    guard_method_def(reinterpret_cast<PyMethodDescrObject*>(recvmsg.get())->d_method, 253);
  if (PyErr_Occurred()) PyErr_Clear();
  return true;
}

// socket.socket(fileno=N) takes the descriptor over; its class is made again
// by each interpreter from one static list of slots, as epoll's is.
initproc g_socket_init = nullptr;

int guarded_socket_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (in_bot_code()) {
    PyObject* fileno = PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 4 ? PyTuple_GET_ITEM(args, 3) : nullptr;
    if (fileno == nullptr && kwargs != nullptr) fileno = PyDict_GetItemString(kwargs, "fileno");  // borrowed
    if (fileno != nullptr && PyLong_Check(fileno)) {
      const long fd = PyLong_AsLong(fileno);
      if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
      if (engine_held(fd)) {
        refuse_engine_descriptor("socket.socket(fileno=...)", fd);
        return -1;
      }
    }
  }
  return g_socket_init(self, args, kwargs);
}

void guard_engine_descriptors() {
  PyRef posix = import_module("posix");
  if (!posix) {
    PyErr_Clear();
    return;
  }
  const struct {
    const char* function;
    EngineDescriptorRule rule;
  } kCalls[] = {
      {"close", {"os.close", 0, "fd"}},
      {"closerange", {"os.closerange", 0, nullptr, true}},
      {"dup2", {"os.dup2", 1, "fd2"}},
      {"set_blocking", {"os.set_blocking"}},
      {"set_inheritable", {"os.set_inheritable"}},
      {"ftruncate", {"os.ftruncate"}},
      {"lseek", {"os.lseek"}},
      {"posix_fallocate", {"os.posix_fallocate"}},
      {"lockf", {"os.lockf"}},
  };
  for (const auto& c : kCalls) {
    PyRef f = PyRef::steal(PyObject_GetAttrString(posix.get(), c.function));
    if (f && PyCFunction_Check(f.get()))
      guard_engine_descriptors_in(reinterpret_cast<PyCFunctionObject*>(f.get())->m_ml, c.rule);
    PyErr_Clear();
  }
  PyRef select = import_module("select");
  PyRef epoll = select ? PyRef::steal(PyObject_GetAttrString(select.get(), "epoll")) : PyRef();
  PyRef fromfd = epoll ? PyRef::steal(PyObject_GetAttrString(epoll.get(), "fromfd")) : PyRef();
  // A class method reads as a method bound to the class.
  if (fromfd && PyCFunction_Check(fromfd.get()))
    guard_engine_descriptors_in(reinterpret_cast<PyCFunctionObject*>(fromfd.get())->m_ml, {"select.epoll.fromfd"});
  PyErr_Clear();
  PyRef socket = import_module("_socket");
  PyRef type = socket ? PyRef::steal(PyObject_GetAttrString(socket.get(), "socket")) : PyRef();
  if (type && PyType_Check(type.get())) {
    const initproc original = reinterpret_cast<PyTypeObject*>(type.get())->tp_init;
    if (original != nullptr && original != &guarded_socket_init) {
      g_socket_init = original;
      // Classes made from now on take the guard from the list; this
      // interpreter's own class has already taken the original.
      if (replace_type_slot(reinterpret_cast<uintptr_t>(original), reinterpret_cast<uintptr_t>(&guarded_socket_init),
                            Py_tp_init))
        reinterpret_cast<PyTypeObject*>(type.get())->tp_init = &guarded_socket_init;
    }
  }
  PyErr_Clear();
}

// --- The audit hook ------------------------------------------------------------

int on_audit_event(const char* event, PyObject* args, void*) {
  const char first = event[0];
  if (first != 'o' && first != 's' && first != '_') [[likely]]
    return 0;
  const bool opening = std::strcmp(event, "open") == 0 || std::strcmp(event, "socket.__new__") == 0 ||
                       std::strcmp(event, "os.scandir") == 0;
  const bool thread = !opening && (std::strcmp(event, "_thread.start_new_thread") == 0 ||
                                   std::strcmp(event, "_thread.start_joinable_thread") == 0);
  if (!opening && !thread) return 0;
  const int team = team_of_thread();
  if (team < 0) return 0;
  if (opening && first == 'o' && t_cache.exempt == 0 && PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1 &&
      PyLong_Check(PyTuple_GET_ITEM(args, 0))) {
    const long fd = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
    if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
    if (engine_held(fd)) {
      refuse_engine_descriptor("open", fd);
      return -1;
    }
  }
  return opening ? refuse_descriptor(team) : refuse_thread(team);
}

// --- Records -------------------------------------------------------------------

std::int64_t g_indicators[2];
std::int64_t g_output[2];

bool g_installed = false;

}  // namespace

bool begin_match() {
  if (!g_installed) {
    install_allocators();
    if (PySys_AddAuditHook(on_audit_event, nullptr) < 0) return false;
    bindings::set_indicator_gate(take_indicator);
    if (!guard_openings()) return false;
    guard_engine_descriptors();
    g_installed = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (Slot& s : g_table) clear_locked(s);
    index_clear_locked();
    g_used = 0;
    g_home = PyThreadState_GetInterpreter(PyThreadState_Get());
    g_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  for (int team = 0; team < 2; ++team) {
    g_bytes[team].store(0);
    g_thread_bytes[team].store(0);
    g_indicators[team] = 0;
    g_output[team] = 0;
  }
  g_quota.store(derive_memory_quota());
  g_stack_size = default_stack_size();
  begin_descriptors();
  return true;
}

CreatingFor::CreatingFor(int team) { t_cache.creating = team + 1; }
CreatingFor::~CreatingFor() { t_cache.creating = 0; }

void own_current_interpreter(int team) {
  PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
  std::lock_guard<std::mutex> lock(g_table_mutex);
  insert_locked(interp, team);
}

void forget_interpreter(PyInterpreterState* interp) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (Slot& s : g_table) {
    if (s.interp == interp) clear_locked(s);
  }
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

int current_team() { return team_of_thread(); }

EngineWork::EngineWork() { ++t_cache.exempt; }
EngineWork::~EngineWork() { --t_cache.exempt; }

std::int64_t memory_quota() { return g_quota.load(); }
std::int64_t memory_charged(int team) { return g_bytes[team].load() + g_thread_bytes[team].load(); }
int descriptor_share() { return fds().share; }

DescriptorReserve::DescriptorReserve() {
  if (!tripped()) [[likely]]
    return;
  release_reserve();
  released_ = true;
}

DescriptorReserve::~DescriptorReserve() {
  if (released_) take_reserve();
}

[[noreturn]] void end_for_descriptors(int team);

void check_descriptors_after_step(int team) {
  if (!tripped()) [[likely]]
    return;
  Descriptors& d = fds();
  scan(team);
  if (d.held[team] <= d.share) return;
  // The other team's threads may run during this step (whenever the lock
  // changes hands): when only that team has threads, what appeared is its.
  const int other = 1 - team;
  if (team_threads(other) > 0 && team_threads(team) == 0) {
    for (int fd : d.found) d.owner[static_cast<size_t>(fd)] = static_cast<std::int8_t>(other);
    d.held[team] -= static_cast<int>(d.found.size());
    d.held[other] += static_cast<int>(d.found.size());
    if (d.held[other] > d.share) end_for_descriptors(other);
    if (d.held[team] <= d.share) return;
  }
  end_for_descriptors(team);
}

void end_for_descriptors(int team) {
  Descriptors& d = fds();
  TeamCodeRunning running(team);
  write_stderr_line("[runner] team " + std::string(team_letter(team)) + " holds " + std::to_string(d.held[team]) +
                    " descriptors, past its share of " + std::to_string(d.share) + "; ending the host process");
  ::_exit(team_exit_code(team));
}

bool take_indicator(std::string& refusal) {
  const int team = team_of_thread();
  if (team < 0) return true;
  if (g_indicators[team] >= kIndicatorLimit) [[unlikely]] {
    refusal = "indicator limit reached: a team may draw " + std::to_string(kIndicatorLimit) + " indicators per match";
    return false;
  }
  ++g_indicators[team];
  return true;
}

void take_output(int team, std::string& text) {
  if (team < 0 || team > 1) return;
  const std::int64_t left = kOutputLimit - g_output[team];
  if (static_cast<std::int64_t>(text.size()) <= left) [[likely]] {
    g_output[team] += static_cast<std::int64_t>(text.size());
    return;
  }
  size_t cut = static_cast<size_t>(std::max<std::int64_t>(left, 0));
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  text.resize(cut);
  if (g_output[team] < kOutputLimit)
    text += "\n[velim] team " + std::string(team_letter(team)) + "'s printed output reached its limit of " +
            mib(kOutputLimit) + " per match; nothing more is recorded\n";
  g_output[team] = kOutputLimit;
}

bool output_spent(int team) { return team >= 0 && team <= 1 && g_output[team] >= kOutputLimit; }

PyObject* refusing_output_class(int team) {
  const std::string message = "team " + std::string(team_letter(team)) + "'s printed output reached its limit of " +
                              mib(kOutputLimit) + " per match; nothing more is recorded";
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef text = PyRef::steal(PyUnicode_FromString(message.c_str()));
  if (!globals || !text || PyDict_SetItemString(globals.get(), "MESSAGE", text.get()) < 0) return nullptr;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins == nullptr || PyDict_SetItemString(globals.get(), "__builtins__", builtins) < 0) return nullptr;
  static const char kSource[] =
      "import _io\n"
      "class RefusedOutput(_io.StringIO):\n"
      "    def write(self, text):\n"
      "        raise OSError(MESSAGE)\n"
      "    def writelines(self, lines):\n"
      "        raise OSError(MESSAGE)\n";
  if (!run_script(kSource, "<engine>", globals.get())) return nullptr;
  PyObject* cls = PyDict_GetItemString(globals.get(), "RefusedOutput");  // borrowed
  if (cls == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the refused output class is missing");
    return nullptr;
  }
  Py_INCREF(cls);
  return cls;
}

}  // namespace velim::runner::quota
