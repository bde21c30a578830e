#include "graph/write_lock.h"

#include "base/interrupt.h"
#include "base/try.h"

#include <chrono>
#include <limits>

namespace quilfen::graph {

namespace {
// Not statement state: its address names the thread that owns the lock.
thread_local char thread_marker;
}  // namespace

uintptr_t WriteLock::current_thread_id() { return reinterpret_cast<uintptr_t>(&thread_marker); }

bool WriteLock::held_by_current_thread() const {
  return owner_.load(std::memory_order_relaxed) == current_thread_id();
}

std::expected<void, std::string> WriteLock::lock(const Stop& stop) {
  const uintptr_t me = current_thread_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    // Only the owner reads or writes the count while it owns the lock.
    uint64_t n = count_.load(std::memory_order_relaxed);
    if (n == std::numeric_limits<uint64_t>::max())
      return std::unexpected(std::string("write lock count overflow"));
    count_.store(n + 1, std::memory_order_relaxed);
    return {};
  }
  std::unique_lock<std::mutex> l(mu_);
  if (!stop) {
    cv_.wait(l, [this] { return !locked_; });
  } else {
    // The stop function is asked without the mutex.
    const bool free = base::wait_in_steps(
        [&](auto step) { return cv_.wait_for(l, step, [this] { return !locked_; }); },
        [&] {
          l.unlock();
          const bool stopped = stop();
          l.lock();
          return stopped;
        });
    if (!free) {
      // A wake-up meant for a waiter may have come to this one: pass it on.
      if (!locked_) cv_.notify_one();
      return std::unexpected(std::string(kStopped));
    }
  }
  locked_ = true;
  owner_.store(me, std::memory_order_relaxed);
  count_.store(1, std::memory_order_relaxed);
  return {};
}

void WriteLock::unlock() {
  uint64_t n = count_.load(std::memory_order_relaxed);
  if (n > 1) {
    count_.store(n - 1, std::memory_order_relaxed);
    return;
  }
  count_.store(0, std::memory_order_relaxed);
  owner_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(mu_);
    locked_ = false;
  }
  cv_.notify_one();
}

std::expected<WriteGuard, std::string> WriteGuard::acquire(WriteLock& lock,
                                                           const WriteLock::Stop& stop) {
  QF_TRY(lock.lock(stop));
  return WriteGuard(&lock);
}

}  // namespace quilfen::graph
