#include "base/stack_guard.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/interrupt.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QF_ASAN_FIBERS 1
#endif

namespace quilfen::base {

namespace {

// Lowest usable address of the stack the thread is running on now (the
// thread's own stack, or the innermost segment), 0 when unknown.
// Scratch, not statement state: facts about the running thread's stack.
thread_local uintptr_t tl_stack_low = 0;
thread_local bool tl_stack_known = false;

void init_thread_stack() {
  tl_stack_known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    tl_stack_low = reinterpret_cast<uintptr_t>(addr) + guard;
  }
  pthread_attr_destroy(&attr);
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct SegmentCall {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller;
  // The caller's stack, told to AddressSanitizer when switching back.
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
};

void segment_entry(unsigned int hi, unsigned int lo) {
  auto* call = reinterpret_cast<SegmentCall*>((static_cast<uintptr_t>(hi) << 32) |
                                              static_cast<uintptr_t>(lo));
#ifdef QF_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
#endif
  try {
    call->fn(call->arg);
  } catch (...) {
    call->error = std::current_exception();
  }
#ifdef QF_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
  // Returning resumes `caller` through uc_link.
}

// A mapped stack: `usable` read-write bytes from `low`, with an
// inaccessible page below and above. Empty (low null) when mapping failed.
struct Segment {
  char* low = nullptr;
  size_t usable = 0;
};

Segment map_stack(size_t size) {
  const size_t page = page_size();
  const size_t usable = (size + page - 1) / page * page;
  const size_t total = usable + 2 * page;
  void* base = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return {};
  char* low = static_cast<char*>(base) + page;
  if (mprotect(low, usable, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, total);
    return {};
  }
  return Segment{low, usable};
}

void unmap_segment(const Segment& s) { munmap(s.low - page_size(), s.usable + 2 * page_size()); }

Segment map_segment() {
  Segment s = map_stack(kStackSegmentSize);
  if (!s.low) throw std::bad_alloc();
  // A segment is taken when recursion goes deep, and it is then mostly used:
  // fault it in with one call rather than page by page (best effort).
  madvise(s.low, s.usable, MADV_POPULATE_WRITE);
  return s;
}

// Segments a thread has finished with, kept for its next guarded calls so
// that recursion hovering at a segment's edge, and repeated deep walks, do
// not map, fault in and unmap a fresh segment each time. Unmapped when the
// thread ends.
struct SegmentCache {
  std::vector<Segment> free;
  int open_scopes = 0;  // StackSegmentScope nesting on this thread
  ~SegmentCache() { trim(0); }
  void trim(size_t keep) {
    while (free.size() > keep) {
      unmap_segment(free.back());
      free.pop_back();
    }
  }
};
// Scratch, not statement state: spare stack segments of the thread.
thread_local SegmentCache tl_segments;

Segment take_segment() {
  if (tl_segments.free.empty()) return map_segment();
  Segment s = tl_segments.free.back();
  tl_segments.free.pop_back();
  return s;
}

void give_back_segment(const Segment& s) {
  if (tl_segments.open_scopes > 0 || tl_segments.free.size() < kCachedStackSegments) {
    tl_segments.free.push_back(s);
  } else {
    unmap_segment(s);
  }
}

}  // namespace

StackSegmentScope::StackSegmentScope() { ++tl_segments.open_scopes; }

StackSegmentScope::~StackSegmentScope() {
  if (--tl_segments.open_scopes == 0) tl_segments.trim(kCachedStackSegments);
}

size_t kept_stack_segments() { return tl_segments.free.size(); }

size_t stack_remaining() {
  if (!tl_stack_known) init_thread_stack();
  if (tl_stack_low == 0) return 0;
  char marker;
  auto here = reinterpret_cast<uintptr_t>(&marker);
  return here > tl_stack_low ? here - tl_stack_low : 0;
}

void run_on_new_segment(void (*fn)(void*), void* arg) {
  if (!tl_stack_known) init_thread_stack();
  Segment segment = take_segment();
  SegmentCall call{fn, arg, nullptr, {}};
  ucontext_t ctx;
  getcontext(&ctx);
  ctx.uc_stack.ss_sp = segment.low;
  ctx.uc_stack.ss_size = segment.usable;
  ctx.uc_link = &call.caller;
  auto bits = reinterpret_cast<uintptr_t>(&call);
  makecontext(&ctx, reinterpret_cast<void (*)()>(segment_entry), 2,
              static_cast<unsigned int>(bits >> 32), static_cast<unsigned int>(bits & 0xffffffffu));

  const uintptr_t saved_low = tl_stack_low;
  tl_stack_low = reinterpret_cast<uintptr_t>(segment.low);
#ifdef QF_ASAN_FIBERS
  // AddressSanitizer must know which stack runs, or unwinding an exception
  // on the segment looks like an overflow of the thread's own stack.
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, segment.low, segment.usable);
#endif
  swapcontext(&call.caller, &ctx);
#ifdef QF_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  tl_stack_low = saved_low;

  give_back_segment(segment);
  if (call.error) std::rethrow_exception(call.error);
}

namespace {

struct ThreadCall {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool panicked = false;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;  // under mu
};

void* thread_entry(void* p) {
  auto* call = static_cast<ThreadCall*>(p);
  try {
    call->fn(call->arg);
  } catch (...) {
    call->panicked = true;
  }
  std::lock_guard<std::mutex> lock(call->mu);
  call->done = true;
  call->finished.notify_one();
  return nullptr;
}

// Calls on_wait(wait_arg) between the steps of the wait until the thread
// has said it is done (on_wait only asks; the wait never gives up).
void wait_for(ThreadCall& call, void (*on_wait)(void*), void* wait_arg) {
  std::unique_lock<std::mutex> lock(call.mu);
  wait_in_steps(
      [&](auto step) { return call.finished.wait_for(lock, step, [&] { return call.done; }); },
      [&] {
        lock.unlock();
        on_wait(wait_arg);
        lock.lock();
        return false;
      });
}

// Stacks of finished deep-stack threads, kept process-wide for the next
// ones: mapping, faulting in and unmapping a large stack for every deeply
// nested text costs more than parsing it. A kept stack holds on to the pages
// it touched up to kWarmThreadStack below its top; the rest is released.
constexpr size_t kCachedThreadStacks = 2;
constexpr size_t kWarmThreadStack = 8 * 1024 * 1024;

struct ThreadStackCache {
  std::mutex mu;
  std::vector<Segment> free;
};

ThreadStackCache& thread_stacks() {
  static auto* cache = new ThreadStackCache;  // never destroyed: threads may outlive exit
  return *cache;
}

Segment take_thread_stack(size_t size) {
  const size_t page = page_size();
  const size_t usable = (size + page - 1) / page * page;
  {
    ThreadStackCache& cache = thread_stacks();
    std::lock_guard<std::mutex> lock(cache.mu);
    for (size_t i = 0; i < cache.free.size(); ++i) {
      if (cache.free[i].usable != usable) continue;
      Segment s = cache.free[i];
      cache.free.erase(cache.free.begin() + static_cast<std::ptrdiff_t>(i));
      return s;
    }
  }
  return map_stack(size);
}

void give_back_thread_stack(const Segment& s) {
  if (s.usable > kWarmThreadStack) {
    madvise(s.low, s.usable - kWarmThreadStack, MADV_DONTNEED);
  }
  {
    ThreadStackCache& cache = thread_stacks();
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.free.size() < kCachedThreadStacks) {
      cache.free.push_back(s);
      return;
    }
  }
  unmap_segment(s);
}

}  // namespace

std::expected<void, DeepStackFailure> run_on_thread(void (*fn)(void*), void* arg, size_t stack_size,
                                                    void (*on_wait)(void*), void* wait_arg) {
  const Segment stack = take_thread_stack(stack_size);
  if (!stack.low) {
    return std::unexpected(
        DeepStackFailure{DeepStackFailure::Kind::SpawnFailed, std::strerror(ENOMEM)});
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstack(&attr, stack.low, stack.usable);
  ThreadCall call;
  call.fn = fn;
  call.arg = arg;
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    give_back_thread_stack(stack);
    return std::unexpected(
        DeepStackFailure{DeepStackFailure::Kind::SpawnFailed, std::strerror(rc)});
  }
  if (on_wait) wait_for(call, on_wait, wait_arg);
  pthread_join(thread, nullptr);
  give_back_thread_stack(stack);
  if (call.panicked) return std::unexpected(DeepStackFailure{DeepStackFailure::Kind::Panicked, {}});
  return {};
}

}  // namespace quilfen::base
