// Values of syntax-tree literals and the comparison operators of the tree.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "exec/expr/compare.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::expr {

// The value of a literal: strings copied, integers stored by sign, floats
// through float_to_value, lists converted element by element. Never fails.
Value literal_to_value(const parser::Literal& literal);

// The comparison of the evaluator an operator of the syntax tree names, or
// nothing when it names none.
std::optional<ComparisonOp> comparison_op(parser::BinOp op);

// eval_comparison for an operator of the syntax tree; an operator that is not
// one of the six comparisons fails with "not a comparison operator: " and its
// name ("And", "Or", "Xor", "Add", "Sub", "Mul", "Div", "Mod", "Pow").
std::expected<Value, std::string> eval_comparison(const Value& a, const Value& b, parser::BinOp op);

}  // namespace quilfen::expr
