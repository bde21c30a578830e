// Interrupt: a request from outside a running statement to stop it.
//
// The caller that starts a statement hands its Interrupt to the statement's
// context, which everything working for the statement is passed; no thread
// slot carries it. Long loops of the engine call interrupted(interrupt) at
// safe points (every pulled batch of rows, every round of an algorithm) and,
// when it answers true, end with kInterruptedMessage through their ordinary
// error path, so a writing statement's transaction is aborted and nothing of
// it is written.
//
// The caller's poll (for the Python module: "is a Ctrl-C pending?") runs only
// on the thread that created the Interrupt, and at most every 50 ms, so a
// check costs a clock read. Any other thread working for the statement (the
// deep-stack execution thread, the workers of a kernel or of COPY) sees a
// request made by request() or by a poll on the owner's thread, which keeps
// checking while it waits for those threads.
//
// The commit. A write asks close_for_commit() as its last step before it
// commits: the caller is polled at once, whatever the interval, and when no
// stop was asked the interrupt closes: from then on check() answers false
// without polling, because a commit that has begun completes and the
// statement returns normally. The caller learns from committing() that a
// Ctrl-C coming now is too late for the statement. reopen() (the next write
// or statement of the same call) makes it heard again.
//
// Two ways of asking, used by every loop and every wait that hears a stop:
//   - a loop over many items (list elements, records, keys, nodes) asks at
//     its first item and then at every kItemsPerAsk-th (interrupted_at): a
//     thousand items take far below a millisecond, and millions take long
//     enough to have to hear a stop;
//   - a wait for something another thread or process does (a lock, a
//     thread's end, a file lock) waits in steps of kWaitStep and asks
//     between two steps (wait_in_steps), so a stop is heard within a step
//     (plus the caller's poll interval).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quilfen::base {

inline constexpr std::string_view kInterruptedMessage = "query interrupted";

class Interrupt {
 public:
  using Poll = std::function<bool()>;

  explicit Interrupt(Poll poll = {});
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Any thread: ask the statement to stop.
  void request() { stop_.store(true, std::memory_order_relaxed); }
  // Any thread: whether a stop was asked, polling the caller when due.
  bool check();
  // Any thread, without polling.
  bool requested() const { return stop_.load(std::memory_order_relaxed); }

  // The last look before a commit (see the top of the file): whether a
  // stop was asked; when none was, the interrupt is closed for the commit.
  bool close_for_commit();
  // Hears stops again after close_for_commit().
  void reopen() { committing_.store(false, std::memory_order_relaxed); }
  // Any thread: whether the statement's write began its commit.
  bool committing() const { return committing_.load(std::memory_order_relaxed); }

 private:
  Poll poll_;
  std::thread::id owner_;
  std::chrono::steady_clock::time_point next_poll_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> committing_{false};
};

// Whether a stop was asked of `interrupt` (none: never).
inline bool interrupted(Interrupt* interrupt) { return interrupt != nullptr && interrupt->check(); }

// The error text of a stopped computation, as an error value.
inline std::unexpected<std::string> interrupted_error() {
  return std::unexpected(std::string(kInterruptedMessage));
}

inline constexpr uint64_t kItemsPerAsk = 1024;

// Whether the loop at item `i` (counting from 0) was asked to stop: item 0
// and every `every`-th after it ask `interrupt`, the others answer false.
// A loop whose items cost far less than a list element's passes a larger
// `every`.
inline bool interrupted_at(Interrupt* interrupt, uint64_t i, uint64_t every = kItemsPerAsk) {
  return i % every == 0 && interrupted(interrupt);
}

inline constexpr std::chrono::milliseconds kWaitStep{10};

// Waits in steps: `step(kWaitStep)` waits at most one step and answers
// whether the wait is over (a condition variable's wait_for with its
// predicate, a try_lock_for, a try and a sleep); after every step that did
// not end it `stop()` is asked (a condition variable's lock is held unless
// stop releases it), and the wait gives up once it answers true. True when
// the wait ended, false when it gave up.
template <class Step, class Stop>
bool wait_in_steps(Step&& step, Stop&& stop) {
  while (!step(kWaitStep)) {
    if (stop()) return false;
  }
  return true;
}

}  // namespace quilfen::base
