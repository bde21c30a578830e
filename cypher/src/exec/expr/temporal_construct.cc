/*
 * Reads the system clock and keeps a statement clock per thread, which a scope object sets and
 * puts back when it ends, so nested scopes must end in reverse order. The constructor functions
 * ignore their arguments and return an error, and current_temporal returns null.
 */
#include <chrono>

#include "exec/expr/temporal.h"

namespace quilfen::expr {

namespace {

// Empty outside any scope. A value set on one thread is not seen on another, so each thread needs
// its own scope.
thread_local std::optional<UtcInstant> t_statement_clock;

std::unexpected<std::string> not_yet(std::string_view name) {
  return std::unexpected(std::string(name) + "() is not available yet");
}

}  // namespace

UtcInstant utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = ns / 1'000'000'000;
  int64_t n = ns % 1'000'000'000;
  // Division rounds toward zero, so an instant before 1970 leaves a negative remainder: -1 ns
  // splits into s = 0, n = -1 and becomes s = -1, n = 999,999,999.
  if (n < 0) {
    n += 1'000'000'000;
    s -= 1;
  }
  return {s, n};
}

StatementClockScope::StatementClockScope() : StatementClockScope(utc_now()) {}

StatementClockScope::StatementClockScope(UtcInstant at) : previous_(t_statement_clock) {
  t_statement_clock = at;
}

StatementClockScope::~StatementClockScope() { t_statement_clock = previous_; }

std::optional<UtcInstant> statement_clock() { return t_statement_clock; }

Value current_temporal(std::string_view) { return Value::null(); }
TemporalResult date_fn(const Value&) { return not_yet("date"); }
TemporalResult time_fn(const Value&) { return not_yet("time"); }
TemporalResult localtime_fn(const Value&) { return not_yet("localtime"); }
TemporalResult datetime_fn(const Value&) { return not_yet("datetime"); }
TemporalResult localdatetime_fn(const Value&) { return not_yet("localdatetime"); }
TemporalResult datetime_fromepoch(const Value&, const Value&) {
  return not_yet("datetime.fromepoch");
}
TemporalResult datetime_fromepochmillis(const Value&) {
  return not_yet("datetime.fromepochmillis");
}
TemporalResult timestamp_fn() { return not_yet("timestamp"); }

}  // namespace quilfen::expr
