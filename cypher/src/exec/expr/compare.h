// Comparison, equality and the sort order of query values.
//
// Three relations over Value:
// - compare_values: the ordering of <, >, <=, >=, min/max and CASE; values
//   of different kinds, nulls and most maps are Incomparable.
// - values_equal: the three-valued equality of =, <>, IN and of list and map
//   comparisons (null when a null decides).
// - order_values: the total order of ORDER BY, which ranks every value
//   against every other: maps, lists, strings, booleans, numbers (the
//   infinity markers at the ends, the NaN marker after them), nulls.
//
// Numbers compare exactly: two integers as integers whatever their
// representation (2^64 - 1 and 2^64 - 2 differ), an integer and a double by
// their exact values; doubles are involved only when one operand is a double.
// Temporal values (maps with a string "__type__" and a string
// "__sort_key__") compare within one type by their sort keys, dates decoded
// so that years outside 0..9999 order chronologically, and durations by
// their signed components (temporal/values.h).
//
// None of these allocate, fail or read the graph.
#pragma once

#include <cstdint>

#include "base/order.h"
#include "json/value.h"

namespace quilfen::expr {

using base::Order;

// The six comparison operators, coded as the first six binary operators of
// the syntax tree.
enum class ComparisonOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

Order compare_values(const Value& a, const Value& b);

// Null, true or false.
Value values_equal(const Value& a, const Value& b);

// Null, true or false by the null and NaN rules of the query language.
Value eval_comparison(const Value& a, const Value& b, ComparisonOp op);

// The ORDER BY order; never Incomparable. Maps other than temporal values of
// one type compare Equal, so this is not a strict weak ordering over maps:
// sort with sort_order (or the helpers of sort.h), never with this alone.
Order order_values(const Value& a, const Value& b);

// A total preorder for sorting: identical to order_values except among maps,
// where plain maps come first (all Equal), then the temporal values ordered
// by their "__type__" bytes and then by their sort keys (and, through that,
// lists holding such maps). Two values that hold no maps other than the NaN
// and infinity markers are ordered exactly as order_values orders them.
// (order_values over lists of maps can even be cyclic: [d2] < [m, 0] <
// [d1, 5] < [d2] for dates d1 < d2 and a plain map m, so no preorder can
// agree with it on every pair.)
Order sort_order(const Value& a, const Value& b);

// Exact comparison of two numbers (Less, Equal or Greater); both must be
// numbers.
Order compare_numbers(const Value& a, const Value& b);

}  // namespace quilfen::expr
