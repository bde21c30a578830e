// A small fork-join helper for data-parallel loops.
//
// run_workers(threads, work) calls work(worker) for worker = 0..k-1 at
// once, k <= threads: worker 0 on the calling thread, the others on threads
// started for the call and joined before it returns. A thread that cannot
// be started is left out, so callers hand out their work through a
// ChunkQueue rather than by worker number. work must not throw on a worker
// other than 0 (that would end the process); on worker 0 an exception
// propagates once the others have finished.
//
// worker_threads(setting) is the one rule for how many threads parallel
// work may use: the graph's worker-thread setting (Quilfen.set_thread_count)
// when it is above 0, else the environment, else the processors online.
// It sizes snapshot builds, COPY's readers, the counting leaf and each
// statement's thread budget.
//
// spinning_team(setting) sizes a team whose threads wait for one another
// by spinning (the matrix library's OpenMP team): the same rule, except
// that without a setting or an environment variable it takes only the
// processors that no other runnable thread of the machine holds now. Such
// a team on processors that other processes keep busy waits at each of its
// barriers for threads that are not running, and its spinning takes time
// from the threads that are.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace quilfen::base {

// The most threads worker_threads ever gives.
inline constexpr uint32_t kMaxWorkerThreads = 64;

// The worker-thread count for a setting: a setting above 0 (read as a
// signed 32-bit number) gives min(setting, 64); otherwise the first of
// QUILFEN_NUM_THREADS and OMP_NUM_THREADS that parses (surrounding white
// space removed, an optional '+', digits only) to a number above 0 gives
// min(number, 64); otherwise the processors online (1 when unknown), at
// most 64. The environment is read anew on every call.
uint32_t worker_threads(uint32_t setting);
// The same rule with the environment given by a lookup (tests).
uint32_t worker_threads(uint32_t setting, const char* (*getenv_fn)(const char*));

// The runnable threads of other processes now: the machine's runnable
// threads (the kernel's count in /proc/loadavg) less this process's own
// (/proc/self/task), so that a team still spinning after the last kernel
// does not count; 0 when a count cannot be read.
uint32_t runnable_elsewhere();

// worker_threads(setting) when the setting or the environment gives the
// count; otherwise the processors online less the runnable threads of
// other processes, at least 1, at most 64. The environment and the
// runnable threads are read anew on every call.
uint32_t spinning_team(uint32_t setting);
// The same rule with the environment and the runnable threads of other
// processes given (tests).
uint32_t spinning_team(uint32_t setting, const char* (*getenv_fn)(const char*), uint32_t elsewhere);

template <typename Work>
void run_workers(uint32_t threads, Work work) {
  std::vector<std::jthread> pool;
  if (threads > 1) pool.reserve(threads - 1);
  for (uint32_t w = 1; w < threads; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
}  // the pool joins here

// Chunks 0..count-1 handed out one at a time, so uneven chunks even out.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t count) : count_(count) {}
  // The next chunk, or false when none is left.
  bool take(size_t& chunk) {
    chunk = next_.fetch_add(1, std::memory_order_relaxed);
    return chunk < count_;
  }

 private:
  std::atomic<size_t> next_{0};
  size_t count_;
};

// Boundaries of `count` near-equal ranges of [0, n): range i is
// [b[i], b[i + 1]).
inline std::vector<uint64_t> even_ranges(uint64_t n, size_t count) {
  count = std::max<size_t>(count, 1);
  std::vector<uint64_t> b(count + 1);
  for (size_t i = 0; i <= count; ++i)
    b[i] = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * i) / count);
  return b;
}

}  // namespace quilfen::base
