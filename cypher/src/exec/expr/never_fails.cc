#include "exec/expr/never_fails.h"

#include "base/ascii.h"

namespace quilfen::expr {

using parser::BinOp;
using parser::Expr;

namespace {

// What a binary operator asks of its operands for it to never fail: values
// (a comparison of any two values is a boolean or null), tests (the
// logical operators raise on a non-boolean), or nothing will do (arithmetic
// raises on overflow, a zero divisor or mixed types).
enum class OperandsAre : uint8_t { Values, Tests, Refused };

OperandsAre operands_of(BinOp op) {
  if (parser::is_comparison(op)) return OperandsAre::Values;
  if (op == BinOp::And || op == BinOp::Or || op == BinOp::Xor) return OperandsAre::Tests;
  return OperandsAre::Refused;
}

// id, properties and keys of a node, a relationship or null: a value, as a
// property of one is.
bool reads_entity(const Expr::FunctionCall& call) {
  if (call.args.size() != 1) return false;
  const auto* ref = call.args[0].as<Expr::Prop>();
  if (!ref || !ref->key.empty()) return false;
  return base::equals_ascii_nocase(call.name, "id") ||
         base::equals_ascii_nocase(call.name, "properties") ||
         base::equals_ascii_nocase(call.name, "keys");
}

// size() of a comprehension of one step from a variable, with no WHERE,
// no property maps and no range, whose transform is such a value: it
// counts matches, which raises nothing (a start that is no node has none).
bool counts_one_step(const Expr::FunctionCall& call, std::vector<std::string>& params) {
  const Expr::PatternComprehension* pc = parser::sized_comprehension(call);
  if (!pc || !pc->pattern || pc->predicate || !pc->transform) return false;
  const parser::Pattern& pattern = *pc->pattern;
  if (pattern.rels.size() != 1 || !pattern.node.variable || pattern.node.properties) return false;
  const parser::PatternStep& step = pattern.rels[0];
  if (step.rel.range || step.rel.properties || step.node.properties) return false;
  return never_fails(*pc->transform, false, params);
}

bool call_never_fails(const Expr::FunctionCall& call, bool test, std::vector<std::string>& params) {
  if (base::equals_ascii_nocase(call.name, "__grouped__") && call.args.size() == 1) {
    return never_fails(call.args[0], test, params);
  }
  if (reads_entity(call) || counts_one_step(call, params)) return !test;
  const bool string_test = base::equals_ascii_nocase(call.name, "__contains__") ||
                           base::equals_ascii_nocase(call.name, "__starts_with__") ||
                           base::equals_ascii_nocase(call.name, "__ends_with__");
  if (!string_test || call.args.size() != 2) return false;
  return never_fails(call.args[0], false, params) && never_fails(call.args[1], false, params);
}

}  // namespace

bool never_fails(const Expr& e, bool test, std::vector<std::string>& params) {
  if (const auto* p = e.as<Expr::Param>()) {
    params.push_back(p->name);
    return !test;
  }
  // A value, not a test: a property may hold anything, a literal too.
  if (e.is<Expr::Literal>() || e.is<Expr::Prop>()) return !test;
  if (e.is<Expr::CountStar>()) return !test;
  if (const auto* a = e.as<Expr::Agg>())
    return !test && (!a->arg || never_fails(*a->arg, false, params));
  if (const auto* n = e.as<Expr::IsNull>()) return never_fails(*n->operand, false, params);
  if (const auto* n = e.as<Expr::IsNotNull>()) return never_fails(*n->operand, false, params);
  if (const auto* n = e.as<Expr::Not>()) return never_fails(*n->operand, true, params);
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    const OperandsAre operands = operands_of(b->op);
    if (operands == OperandsAre::Refused) return false;
    const bool tests = operands == OperandsAre::Tests;
    return never_fails(*b->left, tests, params) && never_fails(*b->right, tests, params);
  }
  const auto* call = e.as<Expr::FunctionCall>();
  return call && call_never_fails(*call, test, params);
}

}  // namespace quilfen::expr
