/*
 * Reduces a SKIP or LIMIT expression to a literal count, so that a successful call leaves either
 * no expression or a literal. A parameter passes through two checks: one on its raw value, whose
 * errors can name it, then the general conversion that every evaluated result goes through. The
 * first failure returns an error text and leaves the expression and the flag as they were.
 */
#include "exec/read/skip_limit.h"

#include <cmath>
#include <cstdint>

#include "base/try.h"
#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "json/writer.h"

namespace quilfen::read {

using parser::Expr;

namespace {

// Joins without a separator, so `rest` must bring its own leading space.
std::string syntax(std::string_view clause, std::string_view rest) {
  return "SyntaxError: " + std::string(clause) + std::string(rest);
}

std::string negative(std::string_view clause, int64_t n) {
  return syntax(clause, " value must not be negative (got " + std::to_string(n) + ")");
}

std::expected<void, std::string> check_parameter(const Expr::Param& p, std::string_view clause,
                                                 const ValueMap& params) {
  const Value* v = params.find(p.name);
  if (!v) return std::unexpected("ParameterMissing: parameter $" + p.name + " is not set");
  if (!v->is_number()) return std::unexpected(syntax(clause, " requires an integer, got " + json::to_string(*v)));
  if (v->is_double()) {
    double d = v->as_double();
    // NaN differs from itself and is refused here too; 2.0 passes and 2.5 does not.
    if (d != std::trunc(d)) {
      return std::unexpected(
          syntax(clause, " requires an integer but got a float ($" + p.name + ")"));
    }
    if (d < 0) return std::unexpected(syntax(clause, " value must not be negative"));
  }
  if (v->is_negative_int()) return std::unexpected(negative(clause, v->as_negative_int()));
  return {};
}

std::expected<int64_t, std::string> to_count(const Value& v, std::string_view clause) {
  if (!v.is_number()) {
    return std::unexpected(syntax(clause, " requires an integer, got " + json::to_string(v)));
  }
  if (v.is_uint()) {
    // Clamped before the cast, which would otherwise turn 2^63 into a negative count.
    return v.as_uint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                          : static_cast<int64_t>(v.as_uint());
  }
  if (v.is_negative_int()) return std::unexpected(negative(clause, v.as_negative_int()));
  double d = v.as_double();
  if (d != std::trunc(d)) {
    return std::unexpected(syntax(clause, " value must be an integer, not a float"));
  }
  // Casting a double outside the int64_t range is undefined, so both ends are cut off first. The
  // upper constant rounds to 2^63 as a double: 1e19 and infinity give INT64_MAX.
  int64_t n = d >= 9223372036854775807.0 ? INT64_MAX
              : d <= -9223372036854775808.0 ? INT64_MIN
                                            : static_cast<int64_t>(d);
  if (n < 0) return std::unexpected(negative(clause, n));
  return n;
}

}  // namespace

std::expected<void, std::string> resolve_skip_limit(const graph::Graph& graph,
                                                    std::optional<Expr>& e,
                                                    std::string_view clause,
                                                    const ValueMap& params, bool& replaced) {
  if (!e || e->is<Expr::Literal>()) return {};
  if (const auto* p = e->as<Expr::Param>()) QF_TRY(check_parameter(*p, clause, params));
  expr::VarMap none;
  QF_ASSIGN_OR_RETURN(Value v, expr::eval(expr::EvalContext{&graph, &params, nullptr}, none, *e));
  QF_ASSIGN_OR_RETURN(int64_t n, to_count(v, clause));
  // Written only once the count is valid; a repeated call then sees a literal and returns at once.
  e = Expr(Expr::Literal{parser::Literal(parser::Literal::Int{n})});
  replaced = true;
  return {};
}

}  // namespace quilfen::read
