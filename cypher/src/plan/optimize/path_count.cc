// The vertex-filter runs and the PathCount rewrite built on them.
#include "plan/optimize/counting.h"
#include "plan/optimize/vertex_filters.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;
using logical::VertexCmp;

namespace {

// Only these five operators translate; any other, Ne included, gives none.
std::optional<VertexCmp> vertex_cmp(BinOp op) {
  switch (op) {
    case BinOp::Eq: return VertexCmp::Eq;
    case BinOp::Lt: return VertexCmp::Lt;
    case BinOp::Le: return VertexCmp::Le;
    case BinOp::Gt: return VertexCmp::Gt;
    case BinOp::Ge: return VertexCmp::Ge;
    default: return std::nullopt;
  }
}

// Equality takes a number, a string or a boolean, while the ordering operators take a number only:
// `x.age > 30` and `x.name = 'a'` fit, `x.name < 'b'` does not. A null literal fits neither way.
bool literal_fits(const parser::Literal& lit, BinOp op) {
  bool number = lit.is<parser::Literal::Int>() || lit.is<parser::Literal::Float>();
  if (op != BinOp::Eq) return number;
  return number || lit.is<parser::Literal::Str>() || lit.is<parser::Literal::Bool>();
}

// The item one Filter gives, if it is a vertex filter.
std::optional<VertexFilterItem> vertex_item(const logical::FilterPredicate& predicate) {
  if (const auto* has = predicate.as<logical::FilterPredicate::HasLabel>()) {
    return VertexFilterItem{has->variable, has->label, std::nullopt};
  }
  std::optional<ComparisonView> cmp = comparison_of(predicate);
  if (!cmp) return std::nullopt;
  BinOp op = cmp->op;
  const Expr* prop_side = cmp->left;
  const Expr* value_side = cmp->right;
  // The property may stand on either side, so the operands are swapped and the operator mirrored
  // with them: `5 < n.x` is read as `n.x > 5`. If neither side is a property, the cast to Prop
  // after the swap gives null and the filter is refused below.
  if (!prop_side->is<Expr::Prop>()) {
    std::swap(prop_side, value_side);
    op = mirrored(op);
  }
  const auto* prop = prop_side->as<Expr::Prop>();
  const auto* lit = value_side->as<Expr::Literal>();
  if (!prop || prop->key.empty() || !lit || !literal_fits(lit->value, op)) return std::nullopt;
  return VertexFilterItem{prop->variable, std::nullopt,
                          logical::VertexPred{prop->key, *vertex_cmp(op), *value_side}};
}

// The two variables of a filter `x <> y` over two bare variables.
std::optional<std::pair<std::string, std::string>> apart_variables(
    const logical::FilterPredicate& predicate) {
  const std::optional<ComparisonView> ne = sides_of(predicate, BinOp::Ne);
  if (!ne) return std::nullopt;
  const std::string* x = bare_ref_variable(*ne->left);
  const std::string* y = bare_ref_variable(*ne->right);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

}  // namespace

// Walks down from `top` and stops at the first operator that is not a vertex filter, which may be
// `top` itself, leaving the run empty. Items come out topmost first. `below` points into the
// caller's plan, so it is valid only while that plan is alive and unmoved.
VertexFilterRun peel_vertex_filters(const LogicalPlan& top) {
  VertexFilterRun run;
  const L* node = &top;
  while (const auto* f = node->as<L::Filter>()) {
    std::optional<VertexFilterItem> item = vertex_item(f->expression);
    if (!item) break;
    run.items.push_back(std::move(*item));
    node = f->input.get();
  }
  run.below = node;
  return run;
}

std::optional<VertexFilters> vertex_filters_for(const std::vector<VertexFilterItem>& items,
                                                const std::string& variable) {
  VertexFilters out;
  for (const VertexFilterItem& item : items) {
    // One filter on another variable refuses the whole run: dropping it would count rows the plan
    // rejects.
    if (item.variable != variable) return std::nullopt;
    if (item.label) {
      // There is room for one label per vertex, so repeating the same label is harmless but two
      // different ones give up.
      if (out.label && *out.label != *item.label) return std::nullopt;
      out.label = item.label;
    }
    if (item.pred) out.preds.push_back(*item.pred);
  }
  return out;
}

// The outer optional tells whether the labels agree, the inner one is the label. Person with none
// gives Person, none with none gives a present but empty label, and Person with City gives no
// result at all.
std::optional<std::optional<std::string>> merge_label(const std::optional<std::string>& a,
                                                      const std::optional<std::string>& b) {
  if (a && b && *a != *b) return std::nullopt;
  return a ? a : b;
}

// Matches from the Aggregate down: the last vertex's filters, a hop, more filters, then either a
// scan (one hop) or a second hop with its filters and scan. The plan is only read, so returning
// none at any point leaves it intact for the caller.
std::optional<LogicalPlan> build_path_count(const LogicalPlan& plan) {
  const auto* agg = plan.as<L::Aggregate>();
  if (!agg || !agg->group_by.empty()) return std::nullopt;
  std::optional<CountAggregation> count = count_aggregation(*agg);
  if (!count) return std::nullopt;

  VertexFilterRun r2 = peel_vertex_filters(*agg->input);
  // A test that the path's ends differ, among the last vertex's filters.
  std::optional<std::pair<std::string, std::string>> apart;
  if (const auto* f = r2.below->as<L::Filter>()) {
    apart = apart_variables(f->expression);
    if (apart) {
      // Vertex filters may lie on both sides of the `<>` test, so peeling resumes beneath it and
      // both runs join. A second `<>` test stays in `below`, where the hop cast then fails.
      VertexFilterRun under = peel_vertex_filters(*f->input);
      r2.items.insert(r2.items.end(), under.items.begin(), under.items.end());
      r2.below = under.below;
    }
  }
  const auto* h1 = r2.below->as<L::Expand>();
  if (!h1 || !single_outgoing_hop(*h1)) return std::nullopt;
  VertexFilterRun r1 = peel_vertex_filters(*h1->input);

  // Vertices from the start: (variable, run, scan label).
  std::vector<std::pair<std::string, const VertexFilterRun*>> vertices;
  std::vector<std::optional<std::string>> rel_types;
  const L::LabelScan* scan = nullptr;
  VertexFilterRun r0;
  // What lies under r1 decides its role: with another hop there it holds the middle vertex's
  // filters, with a scan the start's.
  if (const auto* h0 = r1.below->as<L::Expand>()) {
    if (!single_outgoing_hop(*h0)) return std::nullopt;
    r0 = peel_vertex_filters(*h0->input);
    scan = r0.below->as<L::LabelScan>();
    if (!scan) return std::nullopt;
    const std::string& a = scan->variable;
    const std::string& b = h0->dst_var;
    const std::string& c = h1->dst_var;
    // The hops must join end to end over three distinct variables, so a pattern that returns to
    // its start, such as a to b to a, is refused.
    if (h0->src_var != a || h1->src_var != b || a == b || b == c || a == c) return std::nullopt;
    // The upper hop must exclude exactly the lower hop's relationship; a missing or additional
    // exclusion would mean a different set of rows.
    if (!h0->unique_rels.empty() || h1->unique_rels.size() != 1 ||
        h1->unique_rels[0] != h0->rel_var) {
      return std::nullopt;
    }
    if (!count_argument_allowed(*count, {&a, &b, &c, &h0->rel_var, &h1->rel_var})) {
      return std::nullopt;
    }
    vertices = {{a, &r0}, {b, &r1}, {c, &r2}};
    rel_types = {h0->rel_type, h1->rel_type};
  } else {
    scan = r1.below->as<L::LabelScan>();
    if (!scan) return std::nullopt;
    const std::string& a = scan->variable;
    const std::string& b = h1->dst_var;
    if (h1->src_var != a || a == b || !h1->unique_rels.empty()) return std::nullopt;
    if (!count_argument_allowed(*count, {&a, &b, &h1->rel_var})) return std::nullopt;
    vertices = {{a, &r1}, {b, &r2}};
    rel_types = {h1->rel_type};
  }

  L::PathCount out;
  if (apart) {
    const std::string& first = vertices.front().first;
    const std::string& last = vertices.back().first;
    // Inequality is symmetric, so either order of the ends matches. A test that involves the
    // middle vertex, such as `b <> c` on a path a, b, c, is refused.
    if (!(apart->first == first && apart->second == last) &&
        !(apart->first == last && apart->second == first)) {
      return std::nullopt;
    }
    out.ends_apart = true;
  }
  out.rel_types = std::move(rel_types);
  // labels and vertex_filters are filled in step, start vertex first, so index i means the same
  // vertex in both.
  for (size_t i = 0; i < vertices.size(); ++i) {
    std::optional<VertexFilters> filters =
        vertex_filters_for(vertices[i].second->items, vertices[i].first);
    if (!filters) return std::nullopt;
    std::optional<std::string> label = filters->label;
    // Only the start vertex has a scan, whose label must agree with that of its filters.
    if (i == 0) {
      auto merged = merge_label(scan->label, filters->label);
      if (!merged) return std::nullopt;
      label = *merged;
    }
    // Property tests need a label on their vertex: `b.age > 30` with no label on b refuses the
    // rewrite, while an unlabelled vertex without tests is accepted.
    if (!filters->preds.empty() && !label) return std::nullopt;
    out.labels.push_back(std::move(label));
    out.vertex_filters.push_back(std::move(filters->preds));
  }
  out.output = count->output;
  return L(std::move(out));
}

}  // namespace quilfen::optimize
