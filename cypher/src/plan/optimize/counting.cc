/*
 * Rewrites aggregates that only count, so that the number comes from a statistics counter or a
 * dedicated operator instead of from rows built one by one. Each pass takes a plan by value, walks
 * down through filters, projections, sorts, limits and distincts, and tests the node it reaches
 * against one exact shape. Matchers return an empty optional at the first detail they can't
 * account for, and the plan then stays as it was. Two passes annotate rather than replace: one
 * marks joins whose pairs can be counted, the other puts a window on a GroupedDegree, so it has to
 * come after the pass that builds that node.
 */
#include "plan/optimize/counting.h"

#include <limits>
#include <unordered_set>

#include "plan/optimize/estimate.h"
#include "plan/optimize/vertex_filters.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

// The counter is kept per relationship type, so a type is required. A directed hop in either
// direction meets an edge from one end, while an undirected one could match the same edge from
// both.
bool is_count_single_hop(const L::Expand& e) {
  return e.rel_type && !e.is_undirected && e.min_hops == 1 && e.max_hops == 1 &&
         e.rel_props.empty();
}

// The count a statistics counter answers for the Aggregate's input, if any.
std::optional<uint64_t> counter_for(const L& input, Stats stats) {
  if (const auto* scan = input.as<L::LabelScan>()) {
    if (scan->label) return label_count(stats, *scan->label);
    return std::nullopt;
  }
  const auto* e = input.as<L::Expand>();
  if (!e || !is_count_single_hop(*e)) return std::nullopt;
  const auto* scan = e->input->as<L::LabelScan>();
  // A label on the start node would keep only some of the type's edges, and a total per type can't
  // tell how many.
  if (!scan || scan->label) return std::nullopt;
  return type_edge_count(stats, *e->rel_type);
}

// Compares position by position, so the order counts: a list holding r1, r2 matches {r1, r2} but
// not {r2, r1}.
bool same_names(const binding::NameList& a, std::initializer_list<const std::string*> b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (const std::string* name : b) {
    if (a[i++] != *name) return false;
  }
  return true;
}

// Rebuilds the node around its rewritten input when it is one of the kinds a
// counting pass looks through.
template <class F>
bool descend(L& plan, F&& f) {
  // A true result tells the caller that this node is dealt with. Aggregates and joins aren't in
  // the list, so the walk ends at the first of them and the caller tests that node itself.
  if (!is_kind<L::Filter, L::Project, L::Sort, L::Limit, L::Distinct>(plan)) return false;
  rewrite_inputs(plan, f);
  return true;
}

// ---------------------------------------------------------------- triangles

std::optional<L> build_triangle_count(const L::Aggregate& agg) {
  // The shape is matched from the top down, against the order of execution: the join closing c to
  // a, the hop b to c, the hop a to b, then the scan of a. Label filters may sit above either hop.
  std::optional<CountAggregation> count = count_aggregation(agg);
  if (!count || !agg.group_by.empty()) return std::nullopt;
  const auto* m = agg.input->as<L::MultiwayJoin>();
  if (!m || m->closing_is_incoming || m->closing_is_undirected ||
      !is_single_type(m->closing_rel_type)) {
    return std::nullopt;
  }
  const L* node = m->input.get();
  std::optional<std::string> labels[3];
  // Steps over at most one filter by moving `at` to its input, and records the label and the
  // variable tested. No filter is fine too. Any other predicate fails the match, because
  // TriangleCount has no field here to carry it.
  auto optional_label = [&](const L*& at, const std::string*& var, int slot) {
    if (const auto* f = at->as<L::Filter>()) {
      const auto* has = f->expression.as<logical::FilterPredicate::HasLabel>();
      if (!has) return false;
      var = &has->variable;
      labels[slot] = has->label;
      at = f->input.get();
    }
    return true;
  };
  const std::string* c_label_var = nullptr;
  if (!optional_label(node, c_label_var, 2)) return std::nullopt;
  const auto* e2 = node->as<L::Expand>();
  if (!e2 || !single_outgoing_hop(*e2)) return std::nullopt;
  node = e2->input.get();
  const std::string* b_label_var = nullptr;
  if (!optional_label(node, b_label_var, 1)) return std::nullopt;
  const auto* e1 = node->as<L::Expand>();
  if (!e1 || !single_outgoing_hop(*e1)) return std::nullopt;
  const auto* scan = e1->input->as<L::LabelScan>();
  if (!scan) return std::nullopt;
  labels[0] = scan->label;

  const std::string& a = scan->variable;
  const std::string& b = e1->dst_var;
  const std::string& c = e2->dst_var;
  // The three hops must chain through the same variables, a to b, b to c, c back to a. Otherwise
  // the operators form some other pattern.
  if (e1->src_var != a || e2->src_var != b || m->closing_src_var != c || m->closing_dst_var != a) {
    return std::nullopt;
  }
  // A repeated variable would force two corners to be the same node, a condition the built
  // operator isn't told about.
  if (a == b || b == c || a == c) return std::nullopt;
  // The label was stored by the filter's position, so it must test the node bound just below it. A
  // filter above the second hop that tests a instead of c would put its label in the wrong slot.
  if (c_label_var && *c_label_var != c) return std::nullopt;
  if (b_label_var && *b_label_var != b) return std::nullopt;
  // Relationship uniqueness must be exactly what a triangle in one pattern gives: the second edge
  // differs from the first, and the closing edge from both. With fewer or more exclusions the
  // count would be a different number.
  if (!e1->unique_rels.empty() || !same_names(e2->unique_rels, {&e1->rel_var}) ||
      !same_names(m->closing_unique_rels, {&e1->rel_var, &e2->rel_var})) {
    return std::nullopt;
  }
  if (!count_argument_allowed(*count,
                              {&a, &b, &c, &e1->rel_var, &e2->rel_var, &m->closing_rel_var})) {
    return std::nullopt;
  }
  // Types are stored in hop order (a to b, b to c, c to a) and labels in node order a, b, c.
  L::TriangleCount out;
  out.rel_types[0] = e1->rel_type;
  out.rel_types[1] = e2->rel_type;
  out.rel_types[2] = m->closing_rel_type;
  for (int i = 0; i < 3; ++i) out.labels[i] = labels[i];
  out.output = count->output;
  return L(std::move(out));
}

// -------------------------------------------------------------- grouped degree

std::optional<L> build_grouped_degree(const L::Aggregate& agg) {
  if (agg.group_by.empty() || agg.aggregations.size() != 1) return std::nullopt;
  const logical::AggregationItem& item = agg.aggregations[0];
  if (item.func.kind != parser::AggFunc::Kind::Count || item.func.distinct) return std::nullopt;

  // The filters above the hop are read as conditions on the grouping node, those below it as
  // conditions on the counted node. vertex_filters_for later gets each run with the variable it
  // must be about.
  VertexFilterRun group_run = peel_vertex_filters(*agg.input);
  const auto* e = group_run.below->as<L::Expand>();
  if (!e || e->is_undirected || e->min_hops != 1 || e->max_hops != 1 || e->needs_path ||
      e->is_var_length || !e->unique_rels.empty() || e->src_var == e->dst_var ||
      !is_single_type(e->rel_type)) {
    return std::nullopt;
  }
  VertexFilterRun counted_run = peel_vertex_filters(*e->input);
  const L& leaf = *counted_run.below;
  std::optional<std::string> leaf_label;
  const std::string* leaf_var = nullptr;
  if (const auto* s = leaf.as<L::LabelScan>()) {
    leaf_var = &s->variable;
    leaf_label = s->label;
  } else if (const auto* s = leaf.as<L::NodeIndexScan>()) {
    leaf_var = &s->variable;
    leaf_label = s->label;
  } else if (const auto* s = leaf.as<L::NodeRangeScan>()) {
    leaf_var = &s->variable;
    leaf_label = s->label;
  }
  // The hop must start at the scanned node, which makes the source the counted side and the target
  // the grouping side.
  if (!leaf_var || *leaf_var != e->src_var) return std::nullopt;
  const std::string& counted = e->src_var;
  const std::string& group = e->dst_var;

  // Keys are the grouping node itself, its id or its properties.
  for (const logical::ProjectionItem& key : agg.group_by) {
    if (const std::string* v = id_call_variable(key.expr)) {
      if (*v != group) return std::nullopt;
      continue;
    }
    const auto* prop = key.expr.as<Expr::Prop>();
    if (!prop || prop->variable != group) return std::nullopt;
    // An empty property key stands for the node itself. Such a key is accepted only under the
    // variable's own name, so grouping by b as x is left to the general plan.
    if (prop->key.empty() && key.name && *key.name != group) return std::nullopt;
  }
  std::optional<std::string> nonnull_prop;
  if (!item.arg.is<Expr::CountStar>()) {
    const auto* prop = item.arg.as<Expr::Prop>();
    if (!prop || prop->variable != counted) return std::nullopt;
    // count(a.p) skips rows where p is null, so the property is passed on. For count(a) the node
    // is present in every matched row and nothing more is needed.
    if (!prop->key.empty()) nonnull_prop = prop->key;
  }

  std::optional<VertexFilters> group_filters = vertex_filters_for(group_run.items, group);
  // Only a label is carried over for the grouping node. A property predicate on it has no place in
  // the node built below, so the rewrite gives up.
  if (!group_filters || !group_filters->preds.empty()) return std::nullopt;
  std::optional<VertexFilters> counted_filters = vertex_filters_for(counted_run.items, counted);
  if (!counted_filters) return std::nullopt;
  std::optional<std::optional<std::string>> counted_label =
      merge_label(leaf_label, counted_filters->label);
  if (!counted_label) return std::nullopt;
  // Predicates on the counted node are taken only when a label is known for it, from the scan or
  // from a filter.
  if (!counted_filters->preds.empty() && !*counted_label) return std::nullopt;

  L::GroupedDegree out;
  out.rel_type = e->rel_type;
  // The hop runs from the counted node to the group. Outgoing, the edge is counted->group and the
  // group is its destination; incoming, the edge is group->counted and the group is its source.
  out.group_is_dst = !e->is_incoming;
  out.group_label = group_filters->label;
  out.counted_label = *counted_label;
  out.counted_nonnull_prop = nonnull_prop;
  out.counted_filters = std::move(counted_filters->preds);
  // An index or range scan selects by more than its label, so it is copied whole. A plain label
  // scan is fully described by counted_label.
  if (!leaf.is<L::LabelScan>()) out.counted_leaf = L(leaf);
  out.group_var = group;
  out.group_by = agg.group_by;
  out.output = item.name;
  return L(std::move(out));
}

// ------------------------------------------------------ cross product count

// What a walk of the joins a count may reach learns of a subtree: the names
// its rows carry and whether it writes.
struct SideFacts {
  binding::VariableSet names;
  bool writes = false;
};

// The sides a join runs as the row pipeline pairs them: an optional side
// runs its input (the join supplies the nulls).
std::vector<L*> run_sides(L::HashJoin& j) {
  std::vector<L*> sides;
  for (parser::Box<L>* side : {&j.left, &j.right}) {
    if (!*side) continue;
    auto* optional = (*side)->as<L::OptionalMatch>();
    if (!optional) {
      sides.push_back(side->get());
    } else if (optional->input) {
      sides.push_back(optional->input.get());
    }
  }
  return sides;
}

// Whether every pair of the join's sides, with these facts, is a row of its
// output: no name in common (a key), no value key, no relationship list with
// names on both sides, no optional condition, no write on either side.
bool pairs_all_rows(const L::HashJoin& j, const SideFacts& left, const SideFacts& right) {
  if (left.writes || right.writes) return false;
  const auto* left_opt = j.left ? j.left->as<L::OptionalMatch>() : nullptr;
  const auto* right_opt = j.right ? j.right->as<L::OptionalMatch>() : nullptr;
  if ((left_opt && left_opt->condition) || (right_opt && right_opt->condition)) return false;
  if (!left_opt && !right_opt && !j.value_keys.empty()) return false;
  const binding::VariableSet& small =
      left.names.size() <= right.names.size() ? left.names : right.names;
  const binding::VariableSet& large = &small == &left.names ? right.names : left.names;
  // Walks the smaller set and looks up in the larger: with 2 names against 50 that is 2 lookups.
  for (const std::string& name : small) {
    if (large.contains(name)) return false;
  }
  for (const binding::NameList& list : j.unique_rels) {
    bool on_left = false, on_right = false;
    for (const std::string& name : list) {
      on_left = on_left || left.names.contains(name);
      on_right = on_right || right.names.contains(name);
    }
    // With r1 on the left and r2 on the right of one list, pairs where both are the same edge must
    // be dropped, so the output is smaller than left times right. A list confined to one side
    // doesn't affect the pairing.
    if (on_left && on_right) return false;
  }
  return true;
}

// The facts of `plan`, bottom up; each join met on the way (through the
// sides it runs) whose pairs all count goes into `all_rows`. Nothing of a
// reading statement writes, so only a writing one looks for writes.
SideFacts join_side_facts(const L& plan, bool read_only, std::unordered_set<const L*>& all_rows) {
  return base::with_stack_guard([&] {
    SideFacts out;
    const auto* j = plan.as<L::HashJoin>();
    if (!j) {
      // An optional side's input may be a cross product of its own.
      if (const auto* o = plan.as<L::OptionalMatch>(); o && o->input) {
        // Called only for what it adds to `all_rows`. The facts are dropped because the names are
        // collected from the whole optional side just after.
        join_side_facts(*o->input, read_only, all_rows);
      }
      read::collect_plan_output_names(plan, out.names);
      out.writes = !read_only && logical::has_write_part(plan);
      return out;
    }
    SideFacts left = j->left ? join_side_facts(*j->left, read_only, all_rows) : SideFacts{};
    SideFacts right = j->right ? join_side_facts(*j->right, read_only, all_rows) : SideFacts{};
    if (pairs_all_rows(*j, left, right)) all_rows.insert(&plan);
    // The larger set is moved and the smaller inserted into it, so a deep chain of joins doesn't
    // copy its growing name set at each level.
    SideFacts& larger = left.names.size() >= right.names.size() ? left : right;
    SideFacts& smaller = &larger == &left ? right : left;
    out.names = std::move(larger.names);
    out.names.insert(smaller.names.begin(), smaller.names.end());
    out.writes = left.writes || right.writes;
    return out;
  });
}

}  // namespace

// ------------------------------------------------------------ shared matchers

std::optional<CountAggregation> count_aggregation(const L::Aggregate& agg) {
  // The variable stays empty for count(*) and holds x for count(x). DISTINCT, a second aggregate
  // or an argument such as x.p gives no result.
  if (agg.aggregations.size() != 1) return std::nullopt;
  const logical::AggregationItem& item = agg.aggregations[0];
  if (item.func.kind != parser::AggFunc::Kind::Count || item.func.distinct) return std::nullopt;
  CountAggregation out{item.name, std::nullopt};
  if (item.arg.is<Expr::CountStar>()) return out;
  const std::string* var = bare_ref_variable(item.arg);
  if (!var) return std::nullopt;
  out.variable = *var;
  return out;
}

// Callers list the names their pattern binds in every match. Those are never null, so counting one
// equals counting rows.
bool count_argument_allowed(const CountAggregation& count,
                            std::initializer_list<const std::string*> allowed) {
  if (!count.variable) return true;
  for (const std::string* name : allowed) {
    if (*name == *count.variable) return true;
  }
  return false;
}

bool single_outgoing_hop(const L::Expand& e) {
  return !e.is_incoming && !e.is_undirected && e.min_hops == 1 && e.max_hops == 1 &&
         !e.needs_path && !e.is_var_length && is_single_type(e.rel_type);
}

// An absent type passes as well: no type and "KNOWS" are accepted, "A|B" is not.
bool is_single_type(const std::optional<std::string>& rel_type) {
  return !rel_type || rel_type->find('|') == std::string::npos;
}

// ------------------------------------------------------------------- passes

LogicalPlan count_from_statistics(LogicalPlan plan, Stats stats) {
  // A barrier projection ends the walk, so aggregates beneath it keep their plans.
  if (auto* p = plan.as<L::Project>(); p && p->is_barrier) return plan;
  if (is_kind<L::Project, L::Sort, L::Limit, L::Distinct>(plan)) {
    rewrite_inputs(plan, [&](L child) { return count_from_statistics(std::move(child), stats); });
    return plan;
  }
  const auto* agg = plan.as<L::Aggregate>();
  if (!agg || !agg->group_by.empty() || !count_aggregation(*agg)) return plan;
  std::optional<uint64_t> n = counter_for(*agg->input, stats);
  // The result becomes a signed 64-bit literal, so a larger counter can't be used. A zero count
  // also leaves the plan to run.
  if (stats == nullptr || !n || *n == 0 ||
      *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return plan;
  }
  std::vector<logical::ProjectionItem> items;
  // The literal keeps the aggregate's column name, because the operators above refer to it by that
  // name.
  items.push_back({Expr(Expr::Literal{parser::Literal::Int{static_cast<int64_t>(*n)}}),
                   agg->aggregations[0].name});
  return L::Project{L(L::SingleRow{}), std::move(items), false};
}

LogicalPlan count_cross_pairs(LogicalPlan plan, bool read_only) {
  if (descend(plan, [&](L child) { return count_cross_pairs(std::move(child), read_only); })) {
    return plan;
  }
  auto* agg = plan.as<L::Aggregate>();
  if (!agg || !agg->group_by.empty() || !agg->input || !agg->input->is<L::HashJoin>()) return plan;
  for (const logical::AggregationItem& a : agg->aggregations) {
    // count(*) needs no column of the row, only how many rows there are. One aggregate that reads
    // a value means the pairs have to be built.
    if (a.func.kind != parser::AggFunc::Kind::Count || !a.arg.is<Expr::CountStar>()) return plan;
  }
  std::unordered_set<const L*> all_rows;
  join_side_facts(*agg->input, read_only, all_rows);
  // Down from the Aggregate's input, through the sides of each marked join:
  // a side's rows are counted only when its join's are.
  std::vector<L*> reached{agg->input.get()};
  // If the outer of two nested joins isn't marked, the inner one is never reached and stays
  // unmarked, even though it is in `all_rows` itself.
  while (!reached.empty()) {
    L* at = reached.back();
    reached.pop_back();
    auto* j = at->as<L::HashJoin>();
    if (!j || !all_rows.contains(at)) continue;
    j->pairs_counted = true;
    for (L* side : run_sides(*j)) reached.push_back(side);
  }
  return plan;
}

LogicalPlan rewrite_triangle_count(LogicalPlan plan) {
  if (descend(plan, [](L child) { return rewrite_triangle_count(std::move(child)); })) {
    return plan;
  }
  if (const auto* agg = plan.as<L::Aggregate>()) {
    if (std::optional<L> built = build_triangle_count(*agg)) return std::move(*built);
  }
  return plan;
}

LogicalPlan rewrite_path_count(LogicalPlan plan) {
  // Unlike the other passes this tries the builder before descending, so it is offered the plan
  // from the topmost node. Once it succeeds, nothing beneath is visited.
  if (std::optional<L> built = build_path_count(plan)) return std::move(*built);
  descend(plan, [](L child) { return rewrite_path_count(std::move(child)); });
  return plan;
}

LogicalPlan rewrite_grouped_degree(LogicalPlan plan) {
  if (descend(plan, [](L child) { return rewrite_grouped_degree(std::move(child)); })) {
    return plan;
  }
  if (const auto* agg = plan.as<L::Aggregate>()) {
    if (std::optional<L> built = build_grouped_degree(*agg)) return std::move(*built);
  }
  return plan;
}

LogicalPlan top_k_grouped_degree(LogicalPlan plan) {
  // The input is rewritten first, then this node is tested as the Limit of a Limit, Sort, Project,
  // GroupedDegree chain.
  if (!descend(plan, [](L child) { return top_k_grouped_degree(std::move(child)); })) {
    return plan;
  }
  auto* limit = plan.as<L::Limit>();
  if (!limit) return plan;
  auto* sort = limit->input->as<L::Sort>();
  auto* project = sort ? sort->input->as<L::Project>() : nullptr;
  auto* degree = project ? project->input->as<L::GroupedDegree>() : nullptr;
  if (!degree) return plan;
  std::optional<vectorized::SortDirection> direction =
      vectorized::sort_direction_on_var(sort->items, project->items, degree->output);
  if (!direction) return plan;
  // The window has to cover the skipped groups too: SKIP 10 LIMIT 5 needs the first 15. An
  // unsigned sum that wraps comes out below skip, and the bound is then set to the maximum. Sort
  // and Limit stay in the plan and still pick the final rows.
  uint64_t bound = limit->skip + limit->count;
  if (bound < limit->skip) bound = std::numeric_limits<uint64_t>::max();
  degree->count_window =
      logical::CountWindow{bound, *direction == vectorized::SortDirection::Descending};
  return plan;
}

}  // namespace quilfen::optimize
