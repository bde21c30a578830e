/*
 * Turns literals of the syntax tree into runtime values and runs the tree's comparison operators
 * on values. eval_comparison first translates its operator through comparison_op, then hands both
 * values to the overload that takes a ComparisonOp. An operator with no translation comes back as
 * an error, so callers need not filter operators first.
 */
#include "exec/expr/literal.h"

#include <type_traits>
#include <variant>

#include "exec/expr/value_model.h"

namespace quilfen::expr {

Value literal_to_value(const parser::Literal& literal) {
  return std::visit(
      [](const auto& alt) -> Value {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, parser::Literal::Str>) {
          return Value::string(alt.value);
        } else if constexpr (std::is_same_v<T, parser::Literal::Int>) {
          return Value::integer(alt.value);
        } else if constexpr (std::is_same_v<T, parser::Literal::Float>) {
          return float_to_value(alt.value);
        } else if constexpr (std::is_same_v<T, parser::Literal::Bool>) {
          return Value::boolean(alt.value);
        } else if constexpr (std::is_same_v<T, parser::Literal::Null>) {
          return Value::null();
        } else {
          // Whatever is not matched above is taken to be a list, so a new alternative without
          // `items` would not compile here. Nested lists recurse: [1, [2]] gives a list whose
          // second item is a list.
          ValueList items;
          items.reserve(alt.items.size());
          for (const auto& item : alt.items) items.push_back(literal_to_value(item));
          return Value::list(std::move(items));
        }
      },
      literal.v);
}

std::optional<ComparisonOp> comparison_op(parser::BinOp op) {
  using parser::BinOp;
  switch (op) {
    case BinOp::Eq: return ComparisonOp::Eq;
    case BinOp::Ne: return ComparisonOp::Ne;
    case BinOp::Lt: return ComparisonOp::Lt;
    case BinOp::Gt: return ComparisonOp::Gt;
    case BinOp::Le: return ComparisonOp::Le;
    case BinOp::Ge: return ComparisonOp::Ge;
    default: return std::nullopt;
  }
}

std::expected<Value, std::string> eval_comparison(const Value& a, const Value& b,
                                                  parser::BinOp op) {
  // Indexed by the numeric value of the operator, so the order has to follow the enumerators of
  // BinOp.
  static constexpr const char* kNames[] = {"Eq",  "Ne",  "Lt",  "Gt",  "Le",  "Ge",  "And", "Or",
                                           "Xor", "Add", "Sub", "Mul", "Div", "Mod", "Pow"};
  if (const std::optional<ComparisonOp> c = comparison_op(op)) return eval_comparison(a, b, *c);
  const auto code = static_cast<size_t>(op);
  // A value past the table gives "?" and no read beyond its end.
  const char* name = code < std::size(kNames) ? kNames[code] : "?";
  return std::unexpected(std::string("not a comparison operator: ") + name);
}

}  // namespace quilfen::expr
