/*
 * Rewrites a copy of a syntax tree so that reads of one variable become reads of a parameter. The
 * public functions copy their input and visit the copy; the rw_ helpers work in place on parts of
 * it and call the public functions for nested nodes, so the recursion ends at leaves and at scopes
 * that hide the name. The actual replacement happens in one place, the Prop case of
 * foreach_rewrite_expr. Node kinds without a handler fall to an empty generic one and stay plain
 * copies.
 */
#include "exec/write/foreach_rewrite.h"

#include <optional>
#include <utility>

namespace quilfen::write {

namespace {

using parser::Expr;

Expr rw(const Expr& e, const std::string& var) { return foreach_rewrite_expr(e, var); }

// An empty box stays empty, so optional parts such as a missing ELSE or slice bound remain absent.
parser::Box<Expr> rw_box(const parser::Box<Expr>& b, const std::string& var) {
  if (!b) return {};
  return parser::Box<Expr>(rw(*b, var));
}

// Keys stay as they are even when one is spelled like the variable: {x: x} becomes {x: $x}.
void rw_props(std::optional<parser::PropertyMap>& props, const std::string& var) {
  if (!props) return;
  for (auto& [key, value] : *props) value = rw(value, var);
}

void rw_where(std::optional<parser::WherePredicate>& w, const std::string& var) {
  if (w) w = foreach_rewrite_where(*w, var);
}

void rw_patterns(std::vector<parser::Pattern>& ps, const std::string& var) {
  for (auto& p : ps) p = foreach_rewrite_pattern(p, var);
}

void rw_items(std::vector<parser::SetItem>& items, const std::string& var) {
  for (auto& i : items) i = foreach_rewrite_set_item(i, var);
}

// Both SET lists are rewritten, since which of them runs is known only when the pattern has been
// searched for.
void rw_merge(parser::MergeStatement& m, const std::string& var) {
  m.pattern = foreach_rewrite_pattern(m.pattern, var);
  rw_items(m.on_create_set, var);
  rw_items(m.on_match_set, var);
}

void rw_exprs(std::vector<Expr>& es, const std::string& var) {
  for (auto& e : es) e = rw(e, var);
}

// Changes one clause of an already copied query in place. The generic handler at the end also
// accepts clause kinds added later, so a new kind that holds expressions compiles without a
// handler but is not rewritten.
void rw_clause(parser::Clause& c, const std::string& var) {
  using parser::Clause;
  std::visit(parser::Overloaded{
                 [&](Clause::Match& m) {
                   for (auto& mc : m.match_clauses)
                     mc.pattern = foreach_rewrite_pattern(mc.pattern, var);
                   rw_where(m.where_clause, var);
                 },
                 [&](Clause::OptionalMatch& m) {
                   for (auto& mc : m.match_clauses)
                     mc.pattern = foreach_rewrite_pattern(mc.pattern, var);
                   rw_where(m.where_clause, var);
                 },
                 [&](Clause::Unwind& u) {
                   if (u.variable != var) u.expr = rw(u.expr, var);
                 },
                 [&](Clause::Create& cr) { rw_patterns(cr.patterns, var); },
                 [&](Clause::Merge& m) {
                   for (auto& ms : m.merges) rw_merge(ms, var);
                 },
                 [&](Clause::Set& s) { rw_items(s.items, var); },
                 [&](Clause::Delete& d) { rw_exprs(d.targets, var); },
                 [](auto&) {},
             },
             c.v);
}

}  // namespace

// Handlers edit the copy through references into out.v, while the Prop case replaces `out` as a
// whole. With var x, x becomes $x, x.age becomes $x['age'], and y.age stays.
Expr foreach_rewrite_expr(const Expr& e, const std::string& var) {
  Expr out = e;
  std::visit(parser::Overloaded{
                 [&](Expr::Prop& p) {
                   if (p.variable != var) return;
                   Expr param(Expr::Param{var});
                   if (p.key.empty()) {
                     out = std::move(param);
                   } else {
                     // `p` lives inside `out`, so the key is copied into the new expression before
                     // the assignment destroys it. Nothing may read `p` after this point.
                     out = Expr(Expr::Subscript{
                         std::move(param),
                         Expr(Expr::Literal{parser::Literal(parser::Literal::Str{p.key})})});
                   }
                 },
                 [&](Expr::Agg& a) { a.arg = rw_box(a.arg, var); },
                 [&](Expr::Quantifier& q) {
                   // The list is evaluated outside the scope of the quantifier's variable, the
                   // predicate inside it. With var x, any(x IN x WHERE x > 1) gets $x as its list
                   // and keeps its predicate.
                   q.list = rw_box(q.list, var);
                   if (q.variable != var) q.predicate = rw_box(q.predicate, var);
                 },
                 [&](Expr::FunctionCall& f) { rw_exprs(f.args, var); },
                 [&](Expr::BinaryOp& b) {
                   b.left = rw_box(b.left, var);
                   b.right = rw_box(b.right, var);
                 },
                 [&](Expr::IsNull& n) { n.operand = rw_box(n.operand, var); },
                 [&](Expr::IsNotNull& n) { n.operand = rw_box(n.operand, var); },
                 [&](Expr::Not& n) { n.operand = rw_box(n.operand, var); },
                 [&](Expr::Case& c) {
                   c.subject = rw_box(c.subject, var);
                   // `when` and `then` are plain expressions and not boxes, so they are rewritten
                   // directly; the subject and ELSE may be absent and go through rw_box.
                   for (auto& arm : c.arms) {
                     arm.when = rw(arm.when, var);
                     arm.then = rw(arm.then, var);
                   }
                   c.else_expr = rw_box(c.else_expr, var);
                 },
                 [&](Expr::Subscript& s) {
                   s.expr = rw_box(s.expr, var);
                   s.index = rw_box(s.index, var);
                 },
                 [&](Expr::Slice& s) {
                   s.expr = rw_box(s.expr, var);
                   s.start = rw_box(s.start, var);
                   s.end = rw_box(s.end, var);
                 },
                 [&](Expr::ListComprehension& l) {
                   // Must come before the name test: the list still sees the outer variable when
                   // the comprehension declares the same name, as in [x IN x | x + 1].
                   l.list = rw_box(l.list, var);
                   if (l.variable == var) return;
                   l.predicate = rw_box(l.predicate, var);
                   l.transform = rw_box(l.transform, var);
                 },
                 [&](Expr::PatternComprehension& p) {
                   // Only the property values inside the pattern can change; the box is rebuilt
                   // around the rewritten copy.
                   if (p.pattern)
                     p.pattern =
                         parser::Box<parser::Pattern>(foreach_rewrite_pattern(*p.pattern, var));
                   p.predicate = rw_box(p.predicate, var);
                   p.transform = rw_box(p.transform, var);
                 },
                 [&](Expr::Reduce& r) {
                   // The start value and the list lie outside both declared names, and the body
                   // lies inside both, so either one equal to var leaves it alone. With var x,
                   // reduce(x = x, y IN [1] | x + y) changes only the start value.
                   r.initial = rw_box(r.initial, var);
                   r.list = rw_box(r.list, var);
                   if (r.accumulator != var && r.variable != var)
                     r.expression = rw_box(r.expression, var);
                 },
                 [](auto&) {},
             },
             out.v);
  return out;
}

// Expressions occur here in the property maps of the start node and of each step, so (x {k: x.v})
// becomes (x {k: $x['v']}) with its own variable kept.
parser::Pattern foreach_rewrite_pattern(const parser::Pattern& p, const std::string& var) {
  parser::Pattern out = p;
  rw_props(out.node.properties, var);
  for (auto& step : out.rels) {
    rw_props(step.rel.properties, var);
    rw_props(step.node.properties, var);
  }
  return out;
}

parser::SetItem foreach_rewrite_set_item(const parser::SetItem& item, const std::string& var) {
  parser::SetItem out = item;
  // Only the assigned value is rewritten: SET n.k = x.v becomes n.k = $x['v'], while the target
  // n.k stays.
  if (auto* p = out.as<parser::SetItem::Property>()) p->expr = rw(p->expr, var);
  return out;
}

parser::WherePredicate foreach_rewrite_where(const parser::WherePredicate& w,
                                             const std::string& var) {
  parser::WherePredicate out = w;
  // The second handler takes each alternative other than Expr, so those must all have `left` and
  // `right` expressions; one without them does not compile.
  std::visit(parser::Overloaded{
                 [&](parser::WherePredicate::Expr& e) { e.expr = rw(e.expr, var); },
                 [&](auto& cmp) {
                   cmp.left = rw(cmp.left, var);
                   cmp.right = rw(cmp.right, var);
                 },
             },
             out.v);
  return out;
}

// Spreads the rewrite over the patterns, conditions, items and targets of a whole statement. As in
// rw_clause, a statement kind without a handler is returned as an unchanged copy.
parser::Statement foreach_rewrite_statement(const parser::Statement& s, const std::string& var) {
  using S = parser::Statement;
  S out = s;
  std::visit(parser::Overloaded{
                 [&](S::Query& q) {
                   rw_patterns(q.patterns, var);
                   rw_where(q.where_clause, var);
                   for (auto& c : q.clauses) rw_clause(c, var);
                 },
                 [&](S::CreatePattern& c) { rw_patterns(c.patterns, var); },
                 [&](S::MatchThenSet& m) {
                   rw_patterns(m.patterns, var);
                   rw_where(m.where_clause, var);
                   rw_items(m.set_items, var);
                 },
                 [&](S::MatchThenDelete& m) {
                   rw_patterns(m.patterns, var);
                   rw_where(m.where_clause, var);
                   rw_exprs(m.targets, var);
                 },
                 [&](S::Merge& m) { rw_merge(m.merge, var); },
                 [&](S::Remove& r) {
                   rw_patterns(r.patterns, var);
                   rw_where(r.where_clause, var);
                 },
                 [](auto&) {},
             },
             out.v);
  return out;
}

}  // namespace quilfen::write
