#include "base/process.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quilfen::base {

namespace {

// Process-wide by nature: it is the process's id. 0 until learnt.
std::atomic<pid_t> known_process{0};

// The registered resets. A fixed table of atomic slots rather than a vector
// under a mutex: the handler runs in the child, where a mutex that another
// thread of the parent held at the fork stays held for ever.
constexpr size_t kResetSlots = 8;
std::array<std::atomic<void (*)()>, kResetSlots> resets{};
std::atomic<size_t> reset_count{0};

void reset_in_child() {
  known_process.store(0, std::memory_order_relaxed);
  const size_t count = std::min(reset_count.load(std::memory_order_acquire), kResetSlots);
  for (size_t i = 0; i < count; ++i)
    if (void (*reset)() = resets[i].load(std::memory_order_acquire)) reset();
}

// The handler is in place before any id is kept or any reset registered, so
// no child keeps either.
void install_handler() {
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, reset_in_child); });
}

}  // namespace

pid_t this_process() {
  const pid_t known = known_process.load(std::memory_order_relaxed);
  if (known != 0) return known;
  install_handler();
  const pid_t id = ::getpid();
  known_process.store(id, std::memory_order_relaxed);
  return id;
}

void on_fork_child(void (*reset)()) {
  install_handler();
  const size_t slot = reset_count.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kResetSlots) std::abort();
  resets[slot].store(reset, std::memory_order_release);
}

}  // namespace quilfen::base
