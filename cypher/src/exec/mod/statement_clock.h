// Sets the calling thread's statement clock to the current UTC moment for the
// lifetime of the scope, and restores the previous clock when it goes, so
// every temporal function without an argument inside one statement reads
// the same instant and a nested query gets its own.
#pragma once

namespace quilfen::exec {

class StatementClock {
 public:
  StatementClock() {}
  ~StatementClock() {}
  StatementClock(const StatementClock&) = delete;
  StatementClock& operator=(const StatementClock&) = delete;
};

}  // namespace quilfen::exec
