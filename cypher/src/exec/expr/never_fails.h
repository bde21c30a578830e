// Expressions whose evaluation cannot raise.
//
// never_fails answers whether evaluating an expression gives no error
// whatever values the node and relationship properties it reads hold (and,
// with `test`, gives a boolean or null, as an operand of NOT, AND, OR and
// XOR must). The forms it admits: literals, parameters, variables and
// property accesses, id, properties and keys of a variable, and size() of
// a one-step pattern comprehension without WHERE, property maps or range
// whose transform is such a value; comparisons,
// null tests and CONTAINS, STARTS WITH and ENDS WITH of such values; NOT,
// AND, OR and XOR of such tests; count(*) and an aggregate whose argument
// is such a value. Anything else, including
// arithmetic (overflow, division by zero, mixed types) and every other
// function, is taken to fail.
//
// A parameter raises when it is not set, so each one read is appended to
// `params`: the answer holds only once the caller has seen them all set.
// Both read pipelines ask this before they move or skip an evaluation that
// could otherwise have raised first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::expr {

bool never_fails(const parser::Expr& e, bool test, std::vector<std::string>& params);

// A set of value kinds: bit k stands for Value::Kind k.
using KindSet = uint16_t;
inline constexpr KindSet kind_bit(Value::Kind k) { return KindSet(1u << static_cast<unsigned>(k)); }
inline constexpr KindSet kAnyKind = 0xff;

// The kinds of the values an expression can give when every property
// access in it gives one of `read`, or none when its evaluation may raise.
// It knows, beside what never_fails admits (whose values may be of any
// kind): literals of their own kind; + of a string and a string, a number
// or null, and of a list and anything but null (concatenation raises on
// nothing); toUpper, toLower, trim, ltrim and rtrim of a string or null;
// toString of a value that is neither a list nor a map. A parameter is
// taken to fail. So an item over one property column that holds only
// strings, such as `a.name + '!'`, is known never to fail once the
// column's kinds are known.
std::optional<KindSet> kinds_never_failing(const parser::Expr& e, KindSet read);

}  // namespace quilfen::expr
