// The chain of hops and stages under the top, down to its leaf: which
// hops are taken (single, bounded variable-length, an optional last hop,
// one under a null test of its names), the WITHs passing names on between
// them, the names the chain binds and the relationships it must not reuse,
// and what an optional or undirected last hop allows above it.

#include <algorithm>

#include "binding/variables.h"
#include "exec/expr/never_fails.h"
#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized::compile_detail {

namespace {

bool is_leaf(const LogicalPlan& p) {
  return p.is<LogicalPlan::LabelScan>() || p.is<LogicalPlan::NodeByIdSeek>() ||
         p.is<LogicalPlan::NodeIndexScan>() || p.is<LogicalPlan::NodeRangeScan>();
}

std::string leaf_variable(const LogicalPlan& p) {
  if (const auto* s = p.as<LogicalPlan::LabelScan>()) return s->variable;
  if (const auto* s = p.as<LogicalPlan::NodeByIdSeek>()) return s->variable;
  if (const auto* s = p.as<LogicalPlan::NodeIndexScan>()) return s->variable;
  return p.as<LogicalPlan::NodeRangeScan>()->variable;
}

// A projection that passes variables on unchanged (a WITH of bare names):
// every item a bare name kept under its own name. The rows and their order
// are those of its input, and a name it drops cannot be read above it, only
// bound anew, which check_bindings declines; so the chain runs through it.
bool passes_names_on(const LogicalPlan::Project& p) {
  return std::all_of(p.items.begin(), p.items.end(), [](const ProjectionItem& i) {
    const Expr::Prop* v = variable_alone(i.expr);
    return v && (!i.name || *i.name == v->variable);
  });
}

}  // namespace

// The first node at or below `node` that is not a Project passing names on.
const LogicalPlan* names_passed_on(const LogicalPlan& node) {
  const LogicalPlan* at = &node;
  while (const auto* p = at->as<LogicalPlan::Project>()) {
    if (!passes_names_on(*p)) break;
    at = &*p->input;
  }
  return at;
}

namespace {

// A hop of one relationship, or a directed hop of a bounded range of them,
// whose path is not recorded and whose relationships need not hold a
// property map. An undirected hop is taken here and kept only where it is
// counted (check_undirected_hops).
bool accepted_hop(const LogicalPlan::Expand& e) {
  if (e.needs_path || !e.rel_props.empty()) return false;
  if (!e.is_var_length) return e.min_hops == 1 && e.max_hops == 1;
  if (e.is_undirected) return false;
  return e.min_hops >= 1 && e.min_hops <= e.max_hops && e.max_hops <= kMaxVarLengthHops;
}

// The hop of an OptionalExpand whose branch is one accepted hop from the
// input row, or null. With `end_labels`, label tests of the hop's new node
// may stand over the hop in the branch, and are added to it: a null test
// of the hop's names asks only whether some relationship reaches such a
// node, which a filter after the hop answers the same.
const LogicalPlan::Expand* optional_hop(const LogicalPlan& node, Stage* end_labels = nullptr) {
  const auto* o = node.as<LogicalPlan::OptionalExpand>();
  const LogicalPlan* branch = o && o->branch ? &*o->branch : nullptr;
  Stage labels;
  while (const auto* f = branch && end_labels ? branch->as<LogicalPlan::Filter>() : nullptr) {
    std::optional<StagePredicate> p = compile_filter(f->expression);
    if (!p || p->kind != StagePredicate::Kind::HasLabel) return nullptr;
    labels.push_back(std::move(*p));
    branch = &*f->input;
  }
  const auto* e = branch ? branch->as<LogicalPlan::Expand>() : nullptr;
  if (!e || !e->input || !e->input->is<LogicalPlan::SingleRow>()) return nullptr;
  if (!accepted_hop(*e)) return nullptr;
  for (const StagePredicate& p : labels) {
    if (p.variable != e->dst_var) return nullptr;
  }
  if (end_labels) end_labels->insert(end_labels->end(), labels.rbegin(), labels.rend());
  return e;
}

// The hop of an accepted Expand; false for a hop onto its own start.
bool take_hop(const LogicalPlan::Expand& e, bool optional, std::vector<ColumnHop>& hops,
              std::vector<const binding::NameList*>& unique_lists) {
  if (e.src_var == e.dst_var) return false;
  const logical::ops::Hop* range = e.is_var_length ? &e : nullptr;
  hops.push_back({e.src_var,
                  0,
                  e.rel_var,
                  e.dst_var,
                  e.rel_type,
                  e.is_incoming,
                  e.is_undirected,
                  {},
                  range,
                  optional});
  unique_lists.push_back(&e.unique_rels);
  return true;
}

// A Filter `v IS NULL` or `v IS NOT NULL` (under WITHs passing names on)
// over an optional single hop that binds v anew, as its relationship or its
// new node: v is null exactly on the rows the hop leaves unextended. The
// OptionalExpand, or null for any other shape; `unmatched` tells IS NULL.
const LogicalPlan* null_tested_optional(const LogicalPlan* node, bool& unmatched) {
  while (const auto* p = node->as<LogicalPlan::Project>()) {
    if (!passes_names_on(*p)) return nullptr;
    node = &*p->input;
  }
  const auto* f = node->as<LogicalPlan::Filter>();
  const auto* e = f ? f->expression.as<FilterPredicate::Expr>() : nullptr;
  if (!e) return nullptr;
  const Expr* operand = nullptr;
  if (const auto* n = e->expr.as<Expr::IsNull>()) {
    operand = &*n->operand;
    unmatched = true;
  } else if (const auto* n = e->expr.as<Expr::IsNotNull>()) {
    operand = &*n->operand;
    unmatched = false;
  } else {
    return nullptr;
  }
  const Expr::Prop* v = variable_alone(*operand);
  const LogicalPlan* below = &*f->input;
  Stage end_labels;
  const LogicalPlan::Expand* hop = optional_hop(*below, &end_labels);
  if (!v || !hop || hop->is_var_length || !hop->unique_rels.empty()) return nullptr;
  if (v->variable != hop->rel_var && v->variable != hop->dst_var) return nullptr;
  return below;
}

}  // namespace

// Stages and hops, bottom-up; the leaf. False declines.
bool take_chain(const LogicalPlan* node, ColumnPipelinePlan& out,
                std::vector<const binding::NameList*>& unique_lists) {
  std::vector<Stage> stages;
  std::vector<ColumnHop> hops;
  // A null test of an optional hop's names keeps the rows it leaves
  // unextended, or (IS NOT NULL) those of a plain hop.
  bool tested = false;
  bool unmatched = false;
  if (const LogicalPlan* optional = null_tested_optional(node, unmatched)) {
    node = optional;
    tested = true;
  }
  // An optional hop is the last, with nothing filtering its rows; under a
  // null test, label tests of its new node filter its relationships.
  Stage end_labels;
  if (const LogicalPlan::Expand* e = optional_hop(*node, tested ? &end_labels : nullptr)) {
    if (!take_hop(*e, !tested || unmatched, hops, unique_lists)) return false;
    hops.back().unmatched_only = tested && unmatched;
    hops.back().line = node;
    stages.push_back(std::move(end_labels));
    out.null_vars = &node->get<LogicalPlan::OptionalExpand>().null_vars;
    node = &*node->get<LogicalPlan::OptionalExpand>().input;
  }
  for (;;) {
    Stage stage;
    for (;;) {
      if (const auto* f = node->as<LogicalPlan::Filter>()) {
        auto p = compile_filter(f->expression);
        if (!p) return false;
        p->line = node;
        stage.push_back(std::move(*p));
        node = &*f->input;
      } else if (const auto* p = node->as<LogicalPlan::Project>(); p && passes_names_on(*p)) {
        node = &*p->input;
      } else {
        break;
      }
    }
    std::reverse(stage.begin(), stage.end());
    stages.push_back(std::move(stage));
    if (hops.size() == kMaxHops) break;
    const auto* e = node->as<LogicalPlan::Expand>();
    if (!e || !accepted_hop(*e)) break;
    if (!take_hop(*e, false, hops, unique_lists)) return false;
    hops.back().line = node;
    node = &*e->input;
  }
  if (!is_leaf(*node)) return false;
  out.leaf = node;
  out.stages.assign(stages.rbegin(), stages.rend());
  out.hops.assign(hops.rbegin(), hops.rend());
  std::reverse(unique_lists.begin(), unique_lists.end());
  return true;
}

bool check_bindings(ColumnPipelinePlan& out,
                    const std::vector<const binding::NameList*>& unique_lists) {
  out.node_names.push_back(leaf_variable(*out.leaf));
  for (ColumnHop& h : out.hops) {
    // A hop after a WITH may start from any earlier node.
    h.src_column = name_index(out.node_names, h.src);
    if (h.src_column >= out.node_names.size() || is_name(out.node_names, h.dst)) return false;
    if (is_name(out.rel_names, h.rel)) return false;
    out.node_names.push_back(h.dst);
    out.rel_names.push_back(h.rel);
  }
  for (size_t i = 0; i < out.hops.size(); ++i) {
    for (const std::string& name : *unique_lists[i]) {
      const size_t at = name_index(out.rel_names, name);
      if (at >= out.rel_names.size()) return false;
      if (at == i) continue;
      // A variable-length hop keeps no relationship column to compare with.
      if (out.hops[std::min(at, i)].var_length) return false;
      // The later of the two hops compares against the earlier one's column.
      if (at < i) {
        out.hops[i].unique_with.push_back(at);
      } else {
        out.hops[at].unique_with.push_back(i);
      }
      out.keep_rels = true;
    }
  }
  for (size_t k = 0; k < out.stages.size(); ++k) {
    std::vector<std::string> visible(out.node_names.begin(), out.node_names.begin() + k + 1);
    for (const StagePredicate& p : out.stages[k]) {
      for (const std::string& v : predicate_variables(p)) {
        if (!is_name(visible, v)) return false;
      }
      for (const std::string& v : p.degree.new_names) {
        if (is_name(out.node_names, v) || is_name(out.rel_names, v)) return false;
      }
    }
  }
  return true;
}

// Whether something above the hops reads a name an optional hop binds
// (count(*) reads none, and count(v) of a simple aggregation only asks
// whether v holds a node): its columns hold no entities for the rows it
// left unextended.
bool reads_optional_names(const ColumnPipelinePlan& out) {
  if (out.hops.empty() || !out.hops.back().optional) return false;
  binding::VariableSet read;
  for (const ProjectionStep& p : out.projections) {
    for (const ProjectionItem& item : *p.items) binding::collect_variables(item.expr, read);
  }
  if (out.aggregation) {
    for (const ProjectionItem& k : *out.aggregation->group_by) {
      binding::collect_variables(k.expr, read);
    }
    for (const AggregationItem& a : *out.aggregation->aggregations) {
      // count(v) counts the rows whose v holds a node.
      const Expr::Prop* v = variable_alone(a.arg);
      const bool counts_nodes = v && a.func.kind == parser::AggFunc::Kind::Count &&
                                !a.func.distinct && out.mode == Mode::SimpleAggregation;
      if (!counts_nodes) binding::collect_variables(a.arg, read);
    }
  }
  if (out.sort) {
    for (const parser::SortItem& s : *out.sort) binding::collect_variables(s.expr, read);
  }
  const ColumnHop& hop = out.hops.back();
  return read.contains(hop.dst) || read.contains(hop.rel);
}

// The conditions at the end of the stage before an unmatched-only last hop
// that never fail wait for the rows the hop keeps: a condition is evaluated
// once per distinct value, while the hop's test is one count per node.
void defer_past_unmatched(ColumnPipelinePlan& out) {
  if (out.hops.empty() || !out.hops.back().unmatched_only) return;
  Stage& before = out.stages[out.hops.size() - 1];
  size_t first = before.size();
  std::vector<std::string> params;
  while (first > 0) {
    const StagePredicate& p = before[first - 1];
    if (p.kind != StagePredicate::Kind::Condition) break;
    std::vector<std::string> read;
    if (!expr::never_fails(*p.condition, false, read)) break;
    if (p.condition_right && !expr::never_fails(*p.condition_right, false, read)) break;
    params.insert(params.end(), read.begin(), read.end());
    --first;
  }
  out.deferred.assign(std::make_move_iterator(before.begin() + first),
                      std::make_move_iterator(before.end()));
  before.erase(before.begin() + first, before.end());
  out.deferred_params = std::move(params);
}

// An undirected hop is counted over both directions' relationships, never
// expanded: it must be the last hop, collapsed into counts, kept as the
// rows it leaves unextended or walked for its distinct terminals, and reuse
// no relationship an earlier hop bound.
bool check_undirected_hops(const ColumnPipelinePlan& out) {
  for (size_t h = 0; h < out.hops.size(); ++h) {
    const ColumnHop& hop = out.hops[h];
    if (!hop.undirected) continue;
    if (h + 1 != out.hops.size() || !hop.unique_with.empty()) return false;
    if (!out.collapse && !hop.unmatched_only && !out.distinct_terminals) return false;
  }
  return true;
}

}  // namespace quilfen::vectorized::compile_detail
