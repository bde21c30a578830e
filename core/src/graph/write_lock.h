// WriteLock: the database-wide re-entrant write lock.
//
// Every writer of one open database (direct methods, writing statements,
// index and constraint statements, imports) runs under this lock, taken
// before its LMDB write transaction begins and released after the change has
// been committed and published. The thread that holds it may take it again;
// the lock is free once the outermost holder has released it. It guards no
// data of its own.
//
// Use it through WriteGuard:
//   auto guard = WriteGuard::acquire(graph.write_lock());
//   if (!guard) return fail(guard.error());   // lock-count overflow
//   ... begin txn, write, commit, publish ...
//   // guard released at scope end
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quilfen::graph {

class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Asked now and then while a thread waits for the lock: true gives up.
  using Stop = std::function<bool()>;
  // The text of a lock() that gave up because stop() answered true.
  static constexpr std::string_view kStopped = "stopped while waiting for the write lock";

  // Takes the lock, waiting while another thread holds it. Fails when the
  // calling thread already holds it 2^64 - 1 times (an internal fault: the
  // text is "write lock count overflow"), or with kStopped when `stop`
  // answers true while it waits (it is asked every few milliseconds, on
  // the waiting thread, so it may poll what only that thread can).
  std::expected<void, std::string> lock(const Stop& stop = {});
  // Releases one level; the caller must hold the lock.
  void unlock();

  // True when the calling thread is the owner.
  bool held_by_current_thread() const;
  // Current recursion count (0 when free); for diagnostics and tests.
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

  // The identity of the calling thread: the address of a per-thread variable.
  static uintptr_t current_thread_id();

 private:
  std::atomic<uintptr_t> owner_{0};
  std::atomic<uint64_t> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

// Holds one level of a WriteLock for its lifetime.
class WriteGuard {
 public:
  static std::expected<WriteGuard, std::string> acquire(WriteLock& lock,
                                                        const WriteLock::Stop& stop = {});

  WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }

  // Releases early; later calls and the destructor do nothing.
  void release() {
    if (lock_ != nullptr) {
      lock_->unlock();
      lock_ = nullptr;
    }
  }

 private:
  explicit WriteGuard(WriteLock* lock) : lock_(lock) {}
  WriteLock* lock_;
};

}  // namespace quilfen::graph
