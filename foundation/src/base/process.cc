#include "base/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace quilfen::base {

namespace {

// Process-wide by nature: it is the process's id. 0 until learnt.
std::atomic<pid_t> known_process{0};

void forget_process_in_child() { known_process.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t this_process() {
  const pid_t known = known_process.load(std::memory_order_relaxed);
  if (known != 0) return known;
  // The handler is in place before any id is kept, so no child keeps one.
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, forget_process_in_child); });
  const pid_t id = ::getpid();
  known_process.store(id, std::memory_order_relaxed);
  return id;
}

}  // namespace quilfen::base
