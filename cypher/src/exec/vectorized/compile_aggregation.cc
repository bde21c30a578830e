// The aggregation modes: a simple aggregation over node keys, collapsed
// into per-source counts of the last hop where it counts that hop's rows;
// else a general aggregation over the hops' rows. Either walks the last
// hop for its distinct terminals per group where only they are read.

#include <algorithm>
#include <memory>
#include <optional>

#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized::compile_detail {

namespace {

// The single count of the last hop's relationship, count(r).
bool counts_last_relationship(const ColumnPipelinePlan& out) {
  const auto& aggs = *out.aggregation->aggregations;
  if (aggs.size() != 1 || out.hops.empty() || out.hops.back().var_length) return false;
  const AggregationItem& a = aggs[0];
  const Expr::Prop* v = variable_alone(a.arg);
  return a.func.kind == parser::AggFunc::Kind::Count && !a.func.distinct && v &&
         v->variable == out.hops.back().rel;
}

// An optional last hop is counted too: a row it leaves unextended keeps its
// group, adding 1 to count(*) and 0 to a count of the hop's names.
void check_collapse(ColumnPipelinePlan& out) {
  const auto& aggs = *out.aggregation->aggregations;
  if (aggs.size() != 1 || out.hops.empty() || out.hops.back().unmatched_only) return;
  const AggregationItem& a = aggs[0];
  if (a.func.kind != parser::AggFunc::Kind::Count || a.func.distinct) return;
  // The collapse counts a chain of single hops, each from the node before.
  for (size_t h = 0; h < out.hops.size(); ++h) {
    if (out.hops[h].var_length || out.hops[h].src_column != h) return;
  }
  const std::string& terminal = out.node_names.back();
  std::optional<std::string> counted;
  if (!is_count_star(a) && !counts_last_relationship(out)) {
    const auto* p = a.arg.as<Expr::Prop>();
    if (!p || p->variable != terminal) return;
    if (!p->key.empty()) counted = p->key;
  }
  if (key_on_column(*out.aggregation->group_by, out.node_names, out.node_names.size() - 1)) {
    return;
  }
  // Besides tests of the terminal, the last stage may tell the terminal
  // apart from earlier nodes of a row (c <> a): each row then counts its
  // own matches.
  for (const StagePredicate& p : out.stages.back()) {
    const std::vector<std::string> vars = predicate_variables(p);
    if (std::all_of(vars.begin(), vars.end(), [&](const auto& v) { return v == terminal; })) {
      continue;
    }
    if (out.hops.back().optional || !excluded_column(p, out.node_names)) return;
  }
  out.collapse = true;
  out.counted_property = std::move(counted);
}

// An expression of the names alone (their properties, the nodes and their
// ids, deterministic calls over those).
bool reads_only(const Expr& e, const std::vector<std::string>& names) {
  return expr_uses_only(e, names, &names);
}

// The last hop need only find its distinct terminals per group when every
// aggregate is a DISTINCT one of an expression of the terminal t alone
// (a WITH DISTINCT has none) and every group key reads t alone or the
// nodes before the last hop alone: the answer is then the same over the
// distinct (group, t) pairs as over all rows. The hop is a single one that
// leaves no row unextended, and its stage tests the terminal alone.
void check_distinct_terminals(ColumnPipelinePlan& out) {
  if (out.collapse || out.hops.empty()) return;
  const ColumnHop& last = out.hops.back();
  if (last.var_length || last.unmatched_only) return;
  if (last.undirected && !last.unique_with.empty()) return;
  // The rows an optional hop leaves unextended hold a null terminal, which
  // DISTINCT aggregates skip: without keys they change no answer; with keys
  // their groups must still show.
  if (last.optional && (!out.aggregation->group_by->empty() || out.distinct_grouping)) return;
  const std::string& terminal = out.node_names.back();
  const std::vector<std::string> earlier(out.node_names.begin(), out.node_names.end() - 1);
  if (is_name(earlier, terminal)) return;
  const std::vector<std::string> at_terminal{terminal};
  const Stage& stage = out.stages.back();
  if (!stage.empty() && !stage_names_only(stage, terminal)) return;
  const AggregationStep& agg = *out.aggregation;
  const std::string& source = out.node_names[last.src_column];
  for (const ProjectionItem& k : *agg.group_by) {
    if (!reads_only(k.expr, at_terminal) && !reads_only(k.expr, earlier)) return;
    // Grouped by the hop's source itself, each group walks one source:
    // the walk would share nothing, and the hop is expanded.
    const std::optional<NodeKey> key = node_key(k.expr);
    if (key && key->kind != KeyKind::Property && *key->variable == source) return;
  }
  if (agg.aggregations->empty() && !out.distinct_grouping) return;
  for (const AggregationItem& a : *agg.aggregations) {
    if (!a.func.distinct || is_count_star(a) || !reads_only(a.arg, at_terminal)) return;
  }
  out.distinct_terminals = true;
}

// Replaces the argument v (a node of the hops) of a count by id(v): only
// v's identity matters there. The answers are the same: v and id(v) are
// null together, and DISTINCT tells entities apart by their ids. The
// simple mode counts v's rows itself and does not come here. (A collect
// whose list is only measured was made a count when the query was
// planned.)
void count_identities(ColumnPipelinePlan& out) {
  const std::vector<AggregationItem>& aggs = *out.aggregation->aggregations;
  std::optional<std::vector<AggregationItem>> own;
  for (size_t a = 0; a < aggs.size(); ++a) {
    const Expr::Prop* v = variable_alone(aggs[a].arg);
    if (!v || !is_name(out.node_names, v->variable)) continue;
    if (aggs[a].func.kind != parser::AggFunc::Kind::Count) continue;
    if (!own) own = aggs;
    (*own)[a].arg = Expr::call("id", {Expr::variable(v->variable)});
  }
  if (!own) return;
  out.own_aggregations = std::make_shared<const std::vector<AggregationItem>>(std::move(*own));
  out.aggregation->aggregations = out.own_aggregations.get();
}

}  // namespace

bool check_aggregation_mode(ColumnPipelinePlan& out) {
  if (out.distinct_under_limit) return false;
  const AggregationStep& agg = *out.aggregation;
  const bool node_keys = keys_are_node_keys(*agg.group_by, out.node_names);
  // A WITH DISTINCT is grouped by node keys of the hops' nodes only.
  if (out.distinct_grouping && !node_keys) return false;
  // A key computed from one property is grouped by that property's codes,
  // unless an aggregate is DISTINCT: the general aggregation's distinct
  // pairs of combinations cost less there than the simple one's of codes.
  const bool any_distinct = std::any_of(agg.aggregations->begin(), agg.aggregations->end(),
                                        [](const AggregationItem& a) { return a.func.distinct; });
  const bool column_keys =
      node_keys || (!any_distinct && keys_are_column_keys(*agg.group_by, out.node_names));
  if (out.mode == Mode::SimpleAggregation && column_keys) {
    // A single hop's relationship properties are read from its column.
    std::vector<std::string> rels;
    for (size_t h = 0; h < out.hops.size(); ++h) {
      if (!out.hops[h].var_length) rels.push_back(out.rel_names[h]);
    }
    if (aggregations_are_simple(*agg.aggregations, out.node_names, {})) {
      check_collapse(out);
      check_distinct_terminals(out);
      return true;
    }
    // count(r) of the last hop is the count of its rows, or of its
    // extended rows under an optional hop.
    if (counts_last_relationship(out)) {
      check_collapse(out);
      if (out.collapse) return true;
    }
    if (aggregations_are_simple(*agg.aggregations, out.node_names, rels)) {
      out.keep_rels = true;
      return true;
    }
  }
  // A variable-length hop's relationships are not in its column. The
  // others, and the hops' nodes, may be read bare too (a, id(a), type(r)):
  // they are bound by id.
  std::vector<std::string> names = out.node_names;
  for (size_t h = 0; h < out.hops.size(); ++h) {
    if (!out.hops[h].var_length) names.push_back(out.rel_names[h]);
  }
  for (const ProjectionItem& k : *agg.group_by) {
    if (!expr_uses_only(k.expr, names, &names)) return false;
  }
  for (const AggregationItem& a : *agg.aggregations) {
    if (is_count_star(a)) {
      if (a.func.kind != parser::AggFunc::Kind::Count) return false;
    } else if (!expr_uses_only(a.arg, names, &names)) {
      return false;
    }
  }
  count_identities(out);
  out.mode = Mode::GeneralAggregation;
  out.keep_rels = true;
  check_distinct_terminals(out);
  return true;
}

}  // namespace quilfen::vectorized::compile_detail
