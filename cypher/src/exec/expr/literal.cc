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
          ValueList items;
          items.reserve(alt.items.size());
          for (const auto& item : alt.items) items.push_back(literal_to_value(item));
          return Value::list(std::move(items));
        }
      },
      literal.v);
}

std::expected<Value, std::string> eval_comparison(const Value& a, const Value& b,
                                                  parser::BinOp op) {
  static constexpr const char* kNames[] = {"Eq",  "Ne",  "Lt",  "Gt",  "Le",  "Ge",  "And", "Or",
                                           "Xor", "Add", "Sub", "Mul", "Div", "Mod", "Pow"};
  auto code = static_cast<size_t>(op);
  if (code <= static_cast<size_t>(parser::BinOp::Ge)) {
    return eval_comparison(a, b, static_cast<ComparisonOp>(code));
  }
  const char* name = code < std::size(kNames) ? kNames[code] : "?";
  return std::unexpected(std::string("not a comparison operator: ") + name);
}

}  // namespace quilfen::expr
