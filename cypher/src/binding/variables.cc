/*
 * Walks an expression tree and gathers the names it leaves free. collect_variables enters collect,
 * which runs collect_inner under a stack guard; collect_inner picks a case by node kind and comes
 * back to collect for the children. Constructs that bind names gather their inner expressions into
 * a separate set first, so dropping a bound name cannot drop the same name already found outside.
 * The caller's set only grows: names present before the call stay in it.
 */
#include "binding/variables.h"

#include "base/stack_guard.h"

namespace quilfen::binding {

using parser::Expr;

namespace {

void collect(const Expr& e, VariableSet& out);

// An empty box stands for a part the query left out, such as a missing predicate, and adds
// nothing.
void collect_box(const parser::Box<Expr>& e, VariableSet& out) {
  if (e) collect(*e, out);
}

// Moves the names of `scoped` that are not bound by the construct into `out`.
void close_scope(VariableSet& scoped, std::initializer_list<const std::string*> bound,
                 VariableSet& out) {
  // Erasing has to come before the merge, or the bound names would leak into `out`. Names `out`
  // already holds stay behind in `scoped`, which the callers then discard.
  for (const std::string* name : bound) scoped.erase(*name);
  out.merge(scoped);
}

void collect_property_map(const std::optional<parser::PropertyMap>& props, VariableSet& out) {
  if (!props) return;
  // Only the values are expressions; the key is a property name and must not be reported as a
  // variable.
  for (const auto& [key, value] : *props) collect(value, out);
}

// For `[(a)-[r]->(b) WHERE b.x > c.y | r.w]`, bound is {r, b} and used is {b, c, r}, so c passes
// the filter and a is added as the first node.
void collect_pattern_comprehension(const Expr::PatternComprehension& c, VariableSet& out) {
  const parser::Pattern& pattern = *c.pattern;
  VariableSet bound;
  if (pattern.path_variable) bound.insert(*pattern.path_variable);
  for (const parser::PatternStep& step : pattern.rels) {
    if (step.rel.variable) bound.insert(*step.rel.variable);
    if (step.node.variable) bound.insert(*step.node.variable);
  }
  VariableSet used;
  collect_box(c.predicate, used);
  collect_box(c.transform, used);
  // Property maps inside the pattern read variables too; a filter that
  // feeds them must not be pushed below the operator binding them.
  collect_property_map(pattern.node.properties, used);
  for (const parser::PatternStep& step : pattern.rels) {
    collect_property_map(step.rel.properties, used);
    collect_property_map(step.node.properties, used);
  }
  for (const std::string& name : used) {
    if (!bound.contains(name)) out.insert(name);
  }
  // Added without consulting `bound`, so in `(a)-->(a)` the name still counts although the step
  // put it there.
  if (pattern.node.variable) out.insert(*pattern.node.variable);
  for (const std::string& name : c.outer_names) out.insert(name);
}

void collect_inner(const Expr& e, VariableSet& out) {
  std::visit(
      parser::Overloaded{
          [&](const Expr::Prop& p) { out.insert(p.variable); },
          [&](const Expr::Literal&) {},
          [&](const Expr::Param&) {},
          [&](const Expr::CountStar&) {},
          [&](const Expr::Agg& a) { collect_box(a.arg, out); },
          [&](const Expr::Quantifier& q) {
            // The list is read outside the scope. In `any(x IN x.items WHERE x.v > y.v)` the list
            // puts x into `out`, the predicate gives {x, y}, and only that inner x is erased,
            // leaving {x, y}.
            collect_box(q.list, out);
            VariableSet scoped;
            collect_box(q.predicate, scoped);
            close_scope(scoped, {&q.variable}, out);
          },
          [&](const Expr::ListComprehension& c) {
            collect_box(c.list, out);
            VariableSet scoped;
            collect_box(c.predicate, scoped);
            collect_box(c.transform, scoped);
            close_scope(scoped, {&c.variable}, out);
          },
          [&](const Expr::Reduce& r) {
            collect_box(r.initial, out);
            collect_box(r.list, out);
            VariableSet scoped;
            collect_box(r.expression, scoped);
            // Both names exist only inside the expression; the initial value and the list were
            // collected straight into `out` above.
            close_scope(scoped, {&r.accumulator, &r.variable}, out);
          },
          [&](const Expr::PatternComprehension& c) { collect_pattern_comprehension(c, out); },
          [&](const Expr::Slice& s) {
            collect_box(s.expr, out);
            collect_box(s.start, out);
            collect_box(s.end, out);
          },
          [&](const Expr::HasLabel& h) { out.insert(h.variable); },
          // Calls, operators, IS [NOT] NULL, NOT, CASE and subscripts:
          // every operand.
          [&](const auto&) {
            // A node kind without its own case above lands here, so one that binds names needs a
            // case of its own or its bound names would be reported as free.
            parser::for_each_operand(e, [&](const Expr& x) { collect(x, out); });
          },
      },
      e.v);
}

void collect(const Expr& e, VariableSet& out) {
  // Nested expressions come back through this function, so the guard applies at each level of the
  // recursion and not just at the root.
  base::with_stack_guard([&] { collect_inner(e, out); });
}

}  // namespace

void collect_variables(const Expr& e, VariableSet& out) { collect(e, out); }

}  // namespace quilfen::binding
