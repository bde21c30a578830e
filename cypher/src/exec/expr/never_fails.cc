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

namespace {

constexpr KindSet kNull = kind_bit(Value::Kind::Null);
constexpr KindSet kString = kind_bit(Value::Kind::String);
constexpr KindSet kList = kind_bit(Value::Kind::List);
constexpr KindSet kNumbers =
    kind_bit(Value::Kind::Int) | kind_bit(Value::Kind::UInt) | kind_bit(Value::Kind::Double);
constexpr KindSet kBool = kind_bit(Value::Kind::Bool);

bool within(KindSet kinds, KindSet allowed) { return (kinds & ~allowed) == 0; }

// + of operands of the given kinds (null gives null before anything else);
// none where some pair of kinds may raise.
std::optional<KindSet> concatenation(KindSet left, KindSet right) {
  KindSet out = (left | right) & kNull;
  const KindSet l = left & ~kNull, r = right & ~kNull;
  if (l == 0 || r == 0) return out;
  // A list on either side takes the other value in.
  if (l & kList || r & kList) {
    if (l != kList && r != kList) return std::nullopt;
    out |= kList;
    return out;
  }
  // Strings joined with strings or numbers; numbers alone may overflow.
  const bool strings = (within(l, kString) && within(r, kString | kNumbers)) ||
                       (within(r, kString) && within(l, kString | kNumbers));
  if (!strings) return std::nullopt;
  return out | kString;
}

std::optional<KindSet> call_kinds(const Expr::FunctionCall& call, KindSet read) {
  if (call.args.size() != 1) return std::nullopt;
  const std::optional<KindSet> arg = kinds_never_failing(call.args[0], read);
  if (!arg) return std::nullopt;
  const bool text = base::equals_ascii_nocase(call.name, "toupper") ||
                    base::equals_ascii_nocase(call.name, "tolower") ||
                    base::equals_ascii_nocase(call.name, "trim") ||
                    base::equals_ascii_nocase(call.name, "ltrim") ||
                    base::equals_ascii_nocase(call.name, "rtrim");
  if (text && within(*arg, kString | kNull)) return *arg;
  if (base::equals_ascii_nocase(call.name, "tostring") &&
      within(*arg, kNull | kBool | kNumbers | kString)) {
    return KindSet((*arg & kNull) | (*arg & ~kNull ? kString : 0));
  }
  return std::nullopt;
}

}  // namespace

std::optional<KindSet> kinds_never_failing(const Expr& e, KindSet read) {
  if (const auto* l = e.as<Expr::Literal>()) {
    const parser::Literal::Variant& v = l->value.v;
    if (std::holds_alternative<parser::Literal::Str>(v)) return kString;
    if (std::holds_alternative<parser::Literal::Int>(v))
      return kNumbers & ~kind_bit(Value::Kind::Double);
    if (std::holds_alternative<parser::Literal::Float>(v)) return kind_bit(Value::Kind::Double);
    if (std::holds_alternative<parser::Literal::Bool>(v)) return kBool;
    if (std::holds_alternative<parser::Literal::Null>(v)) return kNull;
    return kList;
  }
  if (const auto* p = e.as<Expr::Prop>(); p && !p->key.empty()) return read;
  if (const auto* b = e.as<Expr::BinaryOp>(); b && b->op == BinOp::Add && b->left && b->right) {
    const std::optional<KindSet> left = kinds_never_failing(*b->left, read);
    const std::optional<KindSet> right = left ? kinds_never_failing(*b->right, read) : left;
    if (!left || !right) return std::nullopt;
    return concatenation(*left, *right);
  }
  if (const auto* call = e.as<Expr::FunctionCall>()) {
    if (std::optional<KindSet> kinds = call_kinds(*call, read)) return kinds;
  }
  std::vector<std::string> params;
  if (never_fails(e, false, params) && params.empty()) return kAnyKind;
  return std::nullopt;
}

}  // namespace quilfen::expr
