/*
 * Turns SKIP and LIMIT expressions into non-negative signed 64-bit literals, in place in the
 * syntax tree. A parameter is checked first, so that its error can name it; then every non-literal
 * is evaluated and converted by to_count. Failures travel back as std::expected, and the first one
 * ends the walk over the query.
 */
#include "exec/expr/skip_limit.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/try.h"
#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "json/writer.h"

namespace quilfen::exec {

using parser::Expr;

namespace {

// Nothing is put between the two parts, so `rest` must bring its own leading space.
std::string syntax_error(std::string_view clause, std::string_view rest) {
  return "SyntaxError: " + std::string(clause) + std::string(rest);
}

std::string negative(std::string_view clause, int64_t n) {
  return syntax_error(clause, " value must not be negative (got " + std::to_string(n) + ")");
}

std::string not_an_integer(std::string_view clause, const Value& v) {
  return syntax_error(clause, " requires an integer, got " + json::to_string(v));
}

// NaN counts as having a fraction, because it is unequal even to itself; an infinity does not,
// because trunc returns it unchanged.
bool has_fraction(double d) { return d != std::trunc(d); }

// The checks a parameter meets before it is evaluated.
std::expected<void, std::string> check_parameter(std::string_view name, std::string_view clause,
                                                 const ValueMap& params) {
  const Value* v = params.find(name);
  if (!v)
    return std::unexpected("ParameterMissing: parameter $" + std::string(name) + " is not set");
  if (!v->is_number()) return std::unexpected(not_an_integer(clause, *v));
  if (v->is_double() && has_fraction(v->as_double())) {
    return std::unexpected(
        syntax_error(clause, " requires an integer but got a float ($" + std::string(name) + ")"));
  }
  if (v->is_negative_int()) return std::unexpected(negative(clause, v->as_negative_int()));
  // Fractions were turned away above, so -2.5 gets the float message and -2.0 gets this one. -0.0
  // is not below 0 and passes.
  if (v->is_double() && v->as_double() < 0) {
    return std::unexpected(syntax_error(clause, " value must not be negative"));
  }
  return {};
}

// A double truncated towards zero, saturating at the signed 64-bit bounds.
int64_t truncate_saturating(double d) {
  // 2^63 is exact as a double while the largest int64_t, 2^63 - 1, is not, hence >= above and a
  // strict < below: -2^63 itself still fits. Casting a double outside the range would be undefined
  // behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::expected<int64_t, std::string> to_count(const Value& v, std::string_view clause) {
  if (!v.is_number()) return std::unexpected(not_an_integer(clause, v));
  if (v.is_uint()) {
    uint64_t u = v.as_uint();
    // Capped before the cast, which would otherwise turn 2^63 into a negative count.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_negative_int()) return std::unexpected(negative(clause, v.as_negative_int()));
  double d = v.as_double();
  if (has_fraction(d))
    return std::unexpected(syntax_error(clause, " value must be an integer, not a float"));
  // The value is whole by now, so only saturation can change it: 3.0 gives 3 and 1e300 gives the
  // largest int64_t.
  int64_t n = truncate_saturating(d);
  if (n < 0) return std::unexpected(negative(clause, n));
  return n;
}

}  // namespace

std::expected<void, std::string> resolve_skip_limit(const expr::EvalContext& ctx,
                                                    std::optional<Expr>& expr,
                                                    std::string_view clause, bool& replaced) {
  // Stands in for a null parameter map, so that a parameter then fails as not set instead of
  // dereferencing null.
  static const ValueMap kNoParams;
  if (!expr || expr->is<Expr::Literal>()) return {};
  if (const auto* p = expr->as<Expr::Param>()) {
    QF_TRY(check_parameter(p->name, clause, ctx.params ? *ctx.params : kNoParams));
  }
  // The variable map is empty, so a count cannot depend on any row.
  QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, expr::VarMap{}, *expr));
  QF_ASSIGN_OR_RETURN(int64_t count, to_count(v, clause));
  *expr = Expr::Literal{parser::Literal::Int{count}};
  // Only ever set to true, never cleared, so one flag can gather the outcome of several calls.
  replaced = true;
  return {};
}

std::expected<bool, std::string> resolve_query_skip_limit(const expr::EvalContext& ctx,
                                                          parser::Statement::Query& query) {
  bool replaced = false;
  QF_TRY(resolve_skip_limit(ctx, query.skip, "SKIP", replaced));
  QF_TRY(resolve_skip_limit(ctx, query.limit, "LIMIT", replaced));
  for (parser::Clause& clause : query.clauses) {
    auto* with = clause.as<parser::Clause::With>();
    if (!with) continue;
    QF_TRY(resolve_skip_limit(ctx, with->skip, "SKIP", replaced));
    QF_TRY(resolve_skip_limit(ctx, with->limit, "LIMIT", replaced));
  }
  return replaced;
}

}  // namespace quilfen::exec
