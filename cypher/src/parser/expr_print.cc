/*
 * Renders expressions and patterns as one fixed text form, with operators and constructs written
 * as parenthesised prefix lists, so 1 + 2 * 3 becomes (+ 1 (* 2 3)). Child expressions are
 * rendered through expr, which puts a stack guard around expr_node, the function that picks the
 * text by variant. Patterns and expressions call each other: a pattern comprehension prints its
 * pattern, and property values inside a pattern go back through expr. Property keys are sorted, so
 * the text does not depend on the map's iteration order. The functions share no state and only
 * read the tree.
 */
#include "parser/expr_print.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/stack_guard.h"

namespace quilfen::parser {

namespace {

// A name stays bare only if it is non-empty, does not start with a digit and has just ASCII
// letters, digits and underscores. Others, such as 2x, a name with a space or the empty name, are
// wrapped in backticks.
std::string name(const std::string& s) {
  bool plain = !s.empty() && !(s[0] >= '0' && s[0] <= '9');
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) plain = false;
  }
  return plain ? s : "`" + s + "`";
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Quotes and backslashes get a backslash in front, so a quote inside the text can't be read as
    // its end; other characters pass through unchanged.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string number(double v) {
  std::string s = fmt::format("{}", v);
  // Keeps a float distinct from an integer: 3.0 may format as "3" and then gains ".0". The letters
  // searched for leave exponents, "inf" and "nan" as they are.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

std::string literal(const Literal& l) {
  if (auto* s = l.as<Literal::Str>()) return quoted(s->value);
  if (auto* i = l.as<Literal::Int>()) return fmt::format("{}", i->value);
  if (auto* f = l.as<Literal::Float>()) return number(f->value);
  if (auto* b = l.as<Literal::Bool>()) return b->value ? "true" : "false";
  if (l.is<Literal::Null>()) return "null";
  std::string out = "[";
  // The remaining variant is taken to be a list, so a new literal kind needs its own branch above
  // this line.
  const auto& items = l.get<Literal::List>().items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += literal(items[i]);
  }
  return out + "]";
}

std::string_view op_text(BinOp op) {
  switch (op) {
    case BinOp::Eq: return "=";
    case BinOp::Ne: return "<>";
    case BinOp::Lt: return "<";
    case BinOp::Gt: return ">";
    case BinOp::Le: return "<=";
    case BinOp::Ge: return ">=";
    case BinOp::And: return "and";
    case BinOp::Or: return "or";
    case BinOp::Xor: return "xor";
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::Mod: return "%";
    case BinOp::Pow: return "^";
  }
  return "?";
}

std::string_view agg_name(AggFunc::Kind k) {
  switch (k) {
    case AggFunc::Kind::Count: return "count";
    case AggFunc::Kind::Sum: return "sum";
    case AggFunc::Kind::Avg: return "avg";
    case AggFunc::Kind::Min: return "min";
    case AggFunc::Kind::Max: return "max";
    case AggFunc::Kind::Collect: return "collect";
    case AggFunc::Kind::StDev: return "stdev";
    case AggFunc::Kind::StDevP: return "stdevp";
    case AggFunc::Kind::PercentileDisc: return "percentileDisc";
    case AggFunc::Kind::PercentileCont: return "percentileCont";
  }
  return "?";
}

std::string_view quantifier_name(QuantifierKind k) {
  switch (k) {
    case QuantifierKind::All: return "all";
    case QuantifierKind::Any: return "any";
    case QuantifierKind::None: return "none";
    case QuantifierKind::Single: return "single";
  }
  return "?";
}

// Declared early because the helpers below recurse into child expressions. They should call this
// and not expr_node, or the nested level would skip the stack guard.
std::string expr(const Expr& e);

// The placeholder for an absent child keeps the others in their places: xs[..3] prints as (slice
// xs _ 3).
std::string opt(const Box<Expr>& b) { return b ? expr(*b) : "_"; }

std::string properties(const std::optional<PropertyMap>& m) {
  // No map prints nothing, while an empty map prints "{}", so the two stay distinguishable.
  if (!m) return "";
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : *m) keys.push_back(&k);
  // Compares the strings behind the pointers, not the addresses, which would make the order vary
  // between runs.
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += name(*keys[i]) + ": " + expr(m->at(*keys[i]));
  }
  return out + "}";
}

std::string expr_node(const Expr& e) {
  if (auto* p = e.as<Expr::Prop>()) {
    // An empty key marks a plain variable: n prints as n, and n.age as n.age.
    return p->key.empty() ? name(p->variable) : name(p->variable) + "." + name(p->key);
  }
  if (auto* l = e.as<Expr::Literal>()) return literal(l->value);
  if (auto* p = e.as<Expr::Param>()) return "$" + name(p->name);
  if (e.is<Expr::CountStar>()) return "count(*)";
  if (auto* a = e.as<Expr::Agg>()) {
    std::string out = fmt::format("(agg {}", agg_name(a->func.kind));
    // Percentile aggregates have a second argument, printed after the first.
    if (a->func.is_percentile()) {
      return out + " " + opt(a->arg) + " " + opt(a->func.percentile) + ")";
    }
    if (a->func.distinct) out += " distinct";
    return out + " " + opt(a->arg) + ")";
  }
  if (auto* q = e.as<Expr::Quantifier>()) {
    return fmt::format("({} {} {} {})", quantifier_name(q->kind), name(q->variable), opt(q->list),
                       opt(q->predicate));
  }
  // Also covers the constructs that travel as calls with reserved names: x IN xs prints as (call
  // __in__ x xs), and x NOT IN xs has (not ...) around that.
  if (auto* c = e.as<Expr::FunctionCall>()) {
    std::string out = "(call " + name(c->name);
    for (const auto& a : c->args) out += " " + expr(a);
    return out + ")";
  }
  if (auto* b = e.as<Expr::BinaryOp>()) {
    // A unary minus on a non-literal arrives here as a subtraction from zero, so -x prints as (- 0
    // x).
    return fmt::format("({} {} {})", op_text(b->op), opt(b->left), opt(b->right));
  }
  if (auto* n = e.as<Expr::IsNull>()) return "(is-null " + opt(n->operand) + ")";
  if (auto* n = e.as<Expr::IsNotNull>()) return "(is-not-null " + opt(n->operand) + ")";
  if (auto* n = e.as<Expr::Not>()) return "(not " + opt(n->operand) + ")";
  if (auto* c = e.as<Expr::Case>()) {
    std::string out = "(case";
    // Absent parts of a CASE are left out instead of printed as "_"; the "when" and "else" tags
    // keep the rest unambiguous.
    if (c->subject) out += " " + expr(*c->subject);
    for (const auto& arm : c->arms) out += " (when " + expr(arm.when) + " " + expr(arm.then) + ")";
    if (c->else_expr) out += " (else " + expr(*c->else_expr) + ")";
    return out + ")";
  }
  if (auto* s = e.as<Expr::Subscript>())
    return "(index " + opt(s->expr) + " " + opt(s->index) + ")";
  if (auto* s = e.as<Expr::Slice>()) {
    return "(slice " + opt(s->expr) + " " + opt(s->start) + " " + opt(s->end) + ")";
  }
  if (auto* l = e.as<Expr::ListComprehension>()) {
    return fmt::format("(list-comp {} {} {} {})", name(l->variable), opt(l->list),
                       opt(l->predicate), opt(l->transform));
  }
  if (auto* p = e.as<Expr::PatternComprehension>()) {
    return fmt::format("(pattern-comp {} {} {})",
                       p->pattern ? canonical_string(*p->pattern) : std::string("_"),
                       opt(p->predicate), opt(p->transform));
  }
  if (auto* r = e.as<Expr::Reduce>()) {
    return fmt::format("(reduce {} {} {} {} {})", name(r->accumulator), opt(r->initial),
                       name(r->variable), opt(r->list), opt(r->expression));
  }
  // Whatever reaches this line must be a HasLabel, so a new expression variant needs a branch
  // before it. A chain n:A:B is an And of two of these: (and (label n A) (label n B)).
  const auto& h = e.get<Expr::HasLabel>();
  return "(label " + name(h.variable) + " " + name(h.label) + ")";
}

std::string expr(const Expr& e) {
  return base::with_stack_guard([&] { return expr_node(e); });
}

}  // namespace

std::string canonical_string(const Expr& e) { return expr(e); }

std::string canonical_string(const NodePattern& n) {
  std::string out = "(";
  if (n.variable) out += name(*n.variable);
  for (const auto& l : n.labels) out += ":" + name(l);
  if (n.properties) {
    // The size is above 1 once a variable or label follows the "(", so the space appears in (n {a:
    // 1}) but not in ({a: 1}).
    if (out.size() > 1) out += " ";
    out += properties(n.properties);
  }
  return out + ")";
}

std::string canonical_string(const RelationshipPattern& r) {
  std::string inner;
  if (r.variable) inner += name(*r.variable);
  if (r.rel_type) {
    inner += ":";
    // Splits the joined types again so that each name gets its own backticks if it needs them. On
    // the last name bar is npos, and substr cuts the oversized count at the end of the string.
    size_t from = 0;
    for (;;) {
      size_t bar = r.rel_type->find('|', from);
      inner += name(r.rel_type->substr(from, bar - from));
      if (bar == std::string::npos) break;
      inner += "|";
      from = bar + 1;
    }
  }
  if (r.range) {
    // The dots are always written, so "*3" prints as "*3..3", and a bare "*" prints as "*1..", the
    // same as its explicit spelling.
    inner += "*";
    if (r.range->min) inner += fmt::format("{}", *r.range->min);
    inner += "..";
    if (r.range->max) inner += fmt::format("{}", *r.range->max);
  }
  if (r.properties) {
    if (!inner.empty()) inner += " ";
    inner += properties(r.properties);
  }
  std::string left = r.is_incoming ? "<-" : "-";
  // Brackets are printed even when empty, so "-->" becomes "-[]->". Both undirected spellings come
  // out as "-[]-".
  std::string right = (r.is_incoming || r.is_undirected) ? "-" : "->";
  if (r.is_incoming && r.is_undirected) right = "?";  // never built
  return left + "[" + inner + "]" + right;
}

std::string canonical_string(const Pattern& p) {
  std::string out;
  if (p.path_variable) out += name(*p.path_variable) + " = ";
  out += canonical_string(p.node);
  for (const auto& step : p.rels) out += canonical_string(step.rel) + canonical_string(step.node);
  return out;
}

}  // namespace quilfen::parser
