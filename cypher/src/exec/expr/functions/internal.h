// Shared pieces of the built-in function bodies (functions_*.cc): the call
// being served, argument helpers and the bodies the dispatch table names.
//
// A body receives the call after the table has checked its argument count
// (except where the table says "any"); it evaluates arguments through
// Call::arg, in order, only as far as it needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/try.h"
#include "exec/expr/functions/functions.h"
#include "exec/expr/value_model.h"

namespace quilfen::expr::fn {

struct Call {
  std::string_view name;  // lower-cased
  CallArgs& args;

  size_t count() const { return args.count(); }
  EvalResult arg(size_t i) { return args.eval(i); }
  // Argument i where it lies, else evaluated into `held`; the error of its
  // evaluation otherwise.
  std::expected<const Value*, std::string> arg_ref(size_t i, Value& held) {
    if (const Value* v = args.peek(i)) return v;
    QF_ASSIGN_OR_RETURN(held, args.eval(i));
    return &held;
  }
  base::Interrupt* interrupt() const { return args.interrupt(); }
};

using Body = EvalResult (*)(Call&);

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// SipHash-1-3 with both keys zero (the hash CPython gives bytes when its
// hash seed is 0).
uint64_t siphash13(std::string_view bytes);

// ---- Bodies ----------------------------------------------------------------
// Strings and string operators.
EvalResult left(Call& c);
EvalResult right(Call& c);
EvalResult substring(Call& c);
EvalResult trim(Call& c);
EvalResult ltrim(Call& c);
EvalResult rtrim(Call& c);
EvalResult to_upper(Call& c);
EvalResult to_lower(Call& c);
EvalResult replace(Call& c);
EvalResult split(Call& c);
EvalResult reverse(Call& c);
EvalResult contains(Call& c);
EvalResult starts_with(Call& c);
EvalResult ends_with(Call& c);
EvalResult regex_match(Call& c);

// Lists, maps, literals and null tests.
EvalResult size(Call& c);
EvalResult head(Call& c);
EvalResult last(Call& c);
EvalResult tail(Call& c);
EvalResult range(Call& c);
EvalResult max(Call& c);
EvalResult min(Call& c);
EvalResult in(Call& c);
EvalResult list_literal(Call& c);
EvalResult map_literal(Call& c);
EvalResult grouped(Call& c);
EvalResult coalesce(Call& c);
EvalResult is_null(Call& c);
EvalResult is_not_null(Call& c);

// Numbers.
EvalResult e(Call& c);
EvalResult pi(Call& c);
EvalResult rand(Call& c);
EvalResult abs(Call& c);
EvalResult sign(Call& c);
EvalResult ceil(Call& c);
EvalResult floor(Call& c);
EvalResult round(Call& c);
EvalResult sqrt(Call& c);
EvalResult exp(Call& c);
EvalResult log(Call& c);
EvalResult log10(Call& c);
EvalResult trig(Call& c);  // sin, cos, tan, asin, acos, atan by name
EvalResult atan2(Call& c);
EvalResult degrees(Call& c);
EvalResult radians(Call& c);
EvalResult haversin(Call& c);

// Conversions.
EvalResult to_string(Call& c);
EvalResult to_integer(Call& c);
EvalResult to_float(Call& c);
EvalResult to_boolean(Call& c);

// Graph entities and paths.
EvalResult id(Call& c);
EvalResult labels(Call& c);
EvalResult type(Call& c);
EvalResult properties(Call& c);
EvalResult keys(Call& c);
EvalResult end_point(Call& c);  // startnode, endnode by name
EvalResult nodes(Call& c);
EvalResult relationships(Call& c);
EvalResult length(Call& c);
EvalResult path(Call& c);

// Vector distances and set similarity.
EvalResult vector_dist(Call& c);
EvalResult cosine_distance(Call& c);
EvalResult euclidean_distance(Call& c);
EvalResult jaccard(Call& c);
EvalResult overlap(Call& c);

// Temporal entry points.
EvalResult temporal_constructor(Call& c);  // date, time, ..., duration
EvalResult temporal_clock(Call& c);        // the fifteen clock names
EvalResult temporal_truncate(Call& c);
EvalResult from_epoch(Call& c);
EvalResult from_epoch_millis(Call& c);
EvalResult duration_between(Call& c);
EvalResult timestamp(Call& c);

}  // namespace quilfen::expr::fn
