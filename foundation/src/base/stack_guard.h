// Stack guard and deep-stack threads for recursive code.
//
// Recursive rules and tree walks call `with_stack_guard(f)` at each level. It
// runs f directly while at least 64 KiB of stack remain (512 KiB in a
// sanitized build); below that (or when the thread's stack bounds are
// unknown) it runs f on a 1 MiB segment with an inaccessible guard page at
// each end, handed back when f returns. Each
// thread keeps up to 8 handed-back segments for reuse and maps new ones
// beyond that; while a `StackSegmentScope` is open on the thread it keeps
// every one, and trims back to 8 when the outermost scope closes. Recursion
// depth is therefore bounded by memory, never by the thread's stack.
//
// `run_on_deep_stack(f)` runs f to completion on a new thread with a 256 MiB
// stack and joins it; it is what the parse entry uses for deeply nested texts
// and what the executor can use for the same texts. The process keeps the
// stacks of two finished threads for the next ones, each holding at most its
// top 8 MiB of touched pages. While it waits, the caller may run a function
// of its own every 50 ms (to notice a Ctrl-C meant for the work, say).
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/try.h"

namespace quilfen::base {

// AddressSanitizer pads every frame with red zones, several times its plain
// size, so a sanitized build keeps a wider margin between two checks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackGuardMinimum = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackGuardMinimum = 512 * 1024;
#else
inline constexpr size_t kStackGuardMinimum = 64 * 1024;
#endif
#else
inline constexpr size_t kStackGuardMinimum = 64 * 1024;
#endif
inline constexpr size_t kStackSegmentSize = 1024 * 1024;
inline constexpr size_t kCachedStackSegments = 8;
inline constexpr size_t kDeepStackSize = 256 * 1024 * 1024;

// Bytes of stack left below the caller's frame on the running thread (or
// stack segment); 0 when the bounds cannot be determined.
size_t stack_remaining();

// Keeps every stack segment the thread hands back until the outermost scope
// on the thread closes. A statement opens one: its passes each walk a long
// chain as deep as the last, and without it every walk past the eighth
// segment would map, fault in and unmap the same stack again, a cost that
// grows with both the chain and the number of walks. Kept segments never
// outnumber those a single walk held at once, so the scope adds no peak
// memory; what it keeps is released when it closes.
class StackSegmentScope {
 public:
  StackSegmentScope();
  ~StackSegmentScope();
  StackSegmentScope(const StackSegmentScope&) = delete;
  StackSegmentScope& operator=(const StackSegmentScope&) = delete;
};

// Segments the running thread keeps for reuse now (for tests).
size_t kept_stack_segments();

// Runs fn(arg) on a stack segment of its own and returns when it is done. An
// exception thrown by fn is carried back and rethrown on the caller's stack.
void run_on_new_segment(void (*fn)(void*), void* arg);

template <class F>
decltype(auto) with_stack_guard(F&& f) {
  if (stack_remaining() >= kStackGuardMinimum) return std::forward<F>(f)();
  using R = std::invoke_result_t<F&>;
  struct Call {
    F* f;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result;
  } call{&f, {}};
  run_on_new_segment(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        if constexpr (std::is_void_v<R>) {
          (*c->f)();
        } else {
          c->result.emplace((*c->f)());
        }
      },
      &call);
  if constexpr (!std::is_void_v<R>) return R(std::move(*call.result));
}

// Runs fn(arg) on a new thread with a stack of `stack_size` bytes and joins
// it, calling on_wait(wait_arg) (when given) on the calling thread every 50
// ms until fn returns. Fails with "failed to spawn parse thread: <os
// error>"-style text (the prefix is the caller's) when the thread cannot
// start, and with "thread panicked" when fn throws.
struct DeepStackFailure {
  enum class Kind { SpawnFailed, Panicked } kind;
  std::string os_error;  // for SpawnFailed
};
std::expected<void, DeepStackFailure> run_on_thread(void (*fn)(void*), void* arg,
                                                    size_t stack_size = kDeepStackSize,
                                                    void (*on_wait)(void*) = nullptr,
                                                    void* wait_arg = nullptr);

template <class F>
auto run_on_deep_stack(F&& f, size_t stack_size = kDeepStackSize, void (*on_wait)(void*) = nullptr,
                       void* wait_arg = nullptr)
    -> std::expected<std::invoke_result_t<F&>, DeepStackFailure> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value from the deep-stack function");
  struct Call {
    F* f;
    std::optional<R> result;
  } call{&f, {}};
  QF_TRY(run_on_thread(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result.emplace((*c->f)());
      },
      &call, stack_size, on_wait, wait_arg));
  return std::move(*call.result);
}

}  // namespace quilfen::base
