#include "interchange/arena_ahead.hpp"

#include <Python.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace varnu::pyinterchange {

namespace {

// Arenas kept ready: a few megabytes, enough for the thread to stay ahead of the fastest reading.
constexpr std::size_t kReady = 4;

struct State {
  // With the GIL.
  int users = 0;
  unsigned long generation = 0;
  PyObjectArenaAllocator host{};  // the allocator this one stands in front of
  // Shared with the thread that makes arenas ready, and with the host's allocations.
  std::array<std::atomic<void*>, kReady> ready{};
  std::atomic<std::size_t> size{0};  // the size the host asks an arena of, once it asked
  std::atomic<unsigned long long> taken{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;  // with `mutex`
  bool stop = false;    // with `mutex`
  std::thread maker;    // started at the first arena asked for
};

// Never destroyed: the host may ask for an arena as late as the process's end. A fork's child
// leaves its parent's state behind (its lock may be held by a thread the child does not have).
State* g_state = new State();

// Maps and touches arenas into the free places of `ready` whenever one was taken.
void make_ready(State* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [s] { return s->stop || s->wanted; });
    if (s->stop) return;
    s->wanted = false;
    lock.unlock();
    const std::size_t size = s->size.load(std::memory_order_relaxed);
    for (auto& place : s->ready) {
      if (size == 0 || place.load(std::memory_order_acquire) != nullptr) continue;
      void* arena = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (arena == MAP_FAILED) break;
      void* empty = nullptr;
      if (!place.compare_exchange_strong(empty, arena, std::memory_order_release)) munmap(arena, size);
    }
    lock.lock();
  }
}

// Asks for the free places to be filled, starting the thread the first time.
void want(State& s) noexcept {
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stop) return;
    s.wanted = true;
    if (!s.maker.joinable()) {
      try {
        s.maker = std::thread(make_ready, &s);
      } catch (...) {
        return;  // no thread: every arena is mapped as the host maps it
      }
    }
  }
  s.wake.notify_one();
}

void* arena_alloc(void*, std::size_t size) {
  State& s = *g_state;
  std::size_t known = s.size.load(std::memory_order_relaxed);
  if (known == 0) s.size.compare_exchange_strong(known, size, std::memory_order_relaxed);
  if (size == s.size.load(std::memory_order_relaxed)) {
    for (auto& place : s.ready) {
      if (void* arena = place.exchange(nullptr, std::memory_order_acquire)) {
        s.taken.fetch_add(1, std::memory_order_relaxed);
        want(s);
        return arena;
      }
    }
  }
  want(s);
  return s.host.alloc(s.host.ctx, size);
}

void arena_free(void*, void* ptr, std::size_t size) {
  const State& s = *g_state;
  s.host.free(s.host.ctx, ptr, size);
}

// Whether `allocator` is the host's own: its functions lie in the same image as the host's
// allocator functions, which map and unmap arenas as this module does.
bool host_own(const PyObjectArenaAllocator& allocator) {
  Dl_info theirs{}, host{};
  if (allocator.alloc == nullptr || allocator.free == nullptr) return false;
  if (dladdr(reinterpret_cast<void*>(allocator.alloc), &theirs) == 0) return false;
  if (dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &host) == 0) return false;
  return theirs.dli_fbase == host.dli_fbase;
}

// A fork's child has none of the parent's threads: the host's allocator comes back at once.
void after_fork_in_child() {
  State* parent = g_state;
  auto* fresh = new State();
  fresh->generation = parent->generation + 1;
  if (parent->users > 0) PyObject_SetArenaAllocator(&parent->host);
  fresh->size.store(parent->size.load());
  g_state = fresh;
}

}  // namespace

ArenaAhead::ArenaAhead() {
  State& s = *g_state;
  generation_ = s.generation;
  if (s.users == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    if (!registered) return;
    PyObjectArenaAllocator current{};
    PyObject_GetArenaAllocator(&current);
    if (!host_own(current)) return;
    s.host = current;
    PyObjectArenaAllocator mine{nullptr, arena_alloc, arena_free};
    PyObject_SetArenaAllocator(&mine);
  }
  ++s.users;
  installed_ = true;
}

ArenaAhead::~ArenaAhead() {
  State& s = *g_state;
  if (!installed_ || generation_ != s.generation || --s.users > 0) return;
  PyObjectArenaAllocator current{};
  PyObject_GetArenaAllocator(&current);
  // Left as it is where another module installed its own meanwhile.
  if (current.alloc == arena_alloc) PyObject_SetArenaAllocator(&s.host);
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  s.wake.notify_one();
  // The thread is at most one arena from seeing the stop; it never needs the GIL.
  if (s.maker.joinable()) s.maker.join();
  const std::size_t size = s.size.load();
  for (auto& place : s.ready)
    if (void* arena = place.exchange(nullptr)) munmap(arena, size);
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.stop = false;
  s.wanted = false;
}

bool ArenaAhead::active() { return g_state->users > 0; }

unsigned long long ArenaAhead::taken() { return g_state->taken.load(); }

}  // namespace varnu::pyinterchange
