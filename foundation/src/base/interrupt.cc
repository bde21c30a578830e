#include "base/interrupt.h"

#include <utility>

namespace quilfen::base {
namespace {

// Often enough that Ctrl-C answers at once to a person, rarely enough that
// taking the interpreter lock to ask costs nothing measurable.
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

Interrupt::Interrupt(Poll poll)
    : poll_(std::move(poll)),
      owner_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now() + kPollInterval) {}

bool Interrupt::check() {
  if (committing()) return false;
  if (requested()) return true;
  if (!poll_ || std::this_thread::get_id() != owner_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  next_poll_ = now + kPollInterval;
  if (poll_()) request();
  return requested();
}

bool Interrupt::close_for_commit() {
  if (!requested() && poll_ && std::this_thread::get_id() == owner_) {
    next_poll_ = std::chrono::steady_clock::now() + kPollInterval;
    if (poll_()) request();
  }
  if (requested()) return true;
  committing_.store(true, std::memory_order_relaxed);
  return false;
}

}  // namespace quilfen::base
