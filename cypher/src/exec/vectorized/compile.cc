#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "binding/expr_text.h"
#include "binding/variables.h"
#include "exec/expr/never_fails.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/plan.h"
#include "plan/plan_helpers.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::FilterPredicate;
using logical::ProjectionItem;

// The Prop of a bare variable (one with an empty key), or nullptr.
const Expr::Prop* variable_alone(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && p->key.empty() ? p : nullptr;
}

bool is_constant(const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Param>(); }

std::optional<StageOperand> compile_operand(const Expr& e) {
  if (is_constant(e)) return StageOperand{&e, {}};
  if (const Expr::Prop* p = property_access(e)) {
    return StageOperand{nullptr, {p->variable, p->key}};
  }
  return std::nullopt;
}

std::optional<StagePredicate> compile_compare(uint8_t op, uint8_t hint, const Expr& left,
                                              const Expr& right) {
  auto l = compile_operand(left);
  auto r = compile_operand(right);
  if (!l || !r) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Compare;
  p.op = op;
  p.hint = hint;
  p.left = std::move(*l);
  p.right = std::move(*r);
  return p;
}

// Any other condition that reads the properties of exactly one variable
// (and constants) through the forms expr_uses_only allows: a whole boolean
// expression, or the two sides of a comparison when `right` is set.
std::optional<StagePredicate> compile_condition(const Expr& left, const Expr* right = nullptr,
                                                uint8_t op = 0) {
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(left, refs);
  if (right) collect_property_refs(*right, refs);
  if (refs.empty()) return std::nullopt;
  const std::string& variable = refs[0].first;
  if (!expr_uses_only(left, {variable})) return std::nullopt;
  if (right && !expr_uses_only(*right, {variable})) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Condition;
  p.variable = variable;
  p.condition = &left;
  p.condition_right = right;
  p.op = op;
  return p;
}

// size([(a)-[:T]->(x) | x]): a pattern comprehension of one hop from the
// variable a, whose end node may carry labels only, whose relationship and
// end node are new names and whose transform cannot fail (a name, a
// property or a constant): its size is the degree of a. The degree hop
// and a's name, or none.
std::optional<std::pair<DegreeHop, std::string>> degree_of(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || base::ascii_lower(call->name) != "size" || call->args.size() != 1) {
    return std::nullopt;
  }
  const auto* pc = call->args[0].as<Expr::PatternComprehension>();
  if (!pc || !pc->pattern || pc->predicate || !pc->outer_names.empty()) return std::nullopt;
  const parser::Pattern& pattern = *pc->pattern;
  if (pattern.path_variable || pattern.rels.size() != 1 || !pattern.node.variable ||
      !pattern.node.labels.empty() || pattern.node.properties) {
    return std::nullopt;
  }
  const parser::PatternStep& step = pattern.rels[0];
  const parser::RelationshipPattern& rel = step.rel;
  if (rel.range || (rel.properties && !rel.properties->empty()) || step.node.properties) {
    return std::nullopt;
  }
  if (rel.rel_type && rel.rel_type->find('|') != std::string::npos) return std::nullopt;
  const std::string& start = *pattern.node.variable;
  // A repeated name would constrain the match (a self-loop, or the same
  // relationship twice).
  if ((rel.variable && *rel.variable == start) ||
      (step.node.variable &&
       (*step.node.variable == start || step.node.variable == rel.variable))) {
    return std::nullopt;
  }
  const Expr& t = *pc->transform;
  if (!is_constant(t) && !t.is<Expr::Prop>()) return std::nullopt;
  DegreeHop hop{rel.rel_type, rel.is_incoming, rel.is_undirected, step.node.labels, {}};
  if (rel.variable) hop.new_names.push_back(*rel.variable);
  if (step.node.variable) hop.new_names.push_back(*step.node.variable);
  return std::pair{std::move(hop), start};
}

std::optional<StagePredicate> compile_degree(uint8_t op, uint8_t hint, const Expr& left,
                                             const Expr& right) {
  const bool on_right = is_constant(left);
  const Expr& sized = on_right ? right : left;
  const Expr& constant = on_right ? left : right;
  if (!is_constant(constant)) return std::nullopt;
  auto degree = degree_of(sized);
  if (!degree) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Degree;
  p.variable = std::move(degree->second);
  p.degree = std::move(degree->first);
  p.degree_on_right = on_right;
  p.op = op;
  p.hint = hint;
  p.right = StageOperand{&constant, {}};
  return p;
}

std::optional<StagePredicate> compile_filter(const FilterPredicate& f) {
  if (const auto* h = f.as<FilterPredicate::HasLabel>()) {
    StagePredicate p;
    p.kind = StagePredicate::Kind::HasLabel;
    p.variable = h->variable;
    p.label = h->label;
    return p;
  }
  if (const auto* e = f.as<FilterPredicate::Expr>()) {
    if (const auto* h = e->expr.as<Expr::HasLabel>()) {
      StagePredicate p;
      p.kind = StagePredicate::Kind::HasLabel;
      p.variable = h->variable;
      p.label = h->label;
      return p;
    }
    const auto* b = e->expr.as<Expr::BinaryOp>();
    if (b && static_cast<uint8_t>(b->op) <= 5) {
      if (auto p = compile_compare(static_cast<uint8_t>(b->op), 0, *b->left, *b->right)) return p;
      if (auto p = compile_degree(static_cast<uint8_t>(b->op), 0, *b->left, *b->right)) return p;
    }
    return compile_condition(e->expr);
  }
  return std::visit(
      [](const auto& c) -> std::optional<StagePredicate> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires {
                        T::op;
                        c.left;
                        c.right;
                      }) {
          auto p = compile_compare(static_cast<uint8_t>(T::op), 1, c.left, c.right);
          if (p) return p;
          p = compile_degree(static_cast<uint8_t>(T::op), 1, c.left, c.right);
          if (p) return p;
          return compile_condition(c.left, &c.right, static_cast<uint8_t>(T::op));
        } else {
          return std::nullopt;
        }
      },
      f.v);
}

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

bool is_count_star(const AggregationItem& a) { return a.arg.is<Expr::CountStar>(); }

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

// The first node at or below `node` that is not a Project passing names on.
const LogicalPlan* names_passed_on(const LogicalPlan& node) {
  const LogicalPlan* at = &node;
  while (const auto* p = at->as<LogicalPlan::Project>()) {
    if (!passes_names_on(*p)) break;
    at = &*p->input;
  }
  return at;
}

// Root, Distinct and the Projects; returns the node below the lowest Project.
const LogicalPlan* take_top(const LogicalPlan& plan, ColumnPipelinePlan& out) {
  const LogicalPlan* node = &plan;
  if (const auto* s = node->as<LogicalPlan::Sort>()) {
    out.sort = &s->items;
    out.sort_line = node;
    node = &*s->input;
  } else if (const auto* l = node->as<LogicalPlan::Limit>()) {
    const auto* s = l->input->as<LogicalPlan::Sort>();
    if (!s) return nullptr;
    out.sort = &s->items;
    out.sort_line = &*l->input;
    out.bound = std::pair{l->skip, l->count};
    node = &*s->input;
  }
  if (const auto* d = node->as<LogicalPlan::Distinct>()) {
    out.distinct_keys = d->keys;
    out.distinct_under_limit = out.bound.has_value();
    node = &*d->input;
  }
  // A RETURN over WITHs that only pass names on, with no Aggregate below
  // them: the chain runs through those, so the RETURN is the one projection.
  if (const auto* top = node->as<LogicalPlan::Project>()) {
    const LogicalPlan* rest = names_passed_on(*top->input);
    if (rest != &*top->input && !rest->is<LogicalPlan::Project>() &&
        !rest->is<LogicalPlan::Aggregate>()) {
      out.projections.push_back({&top->items, top->is_barrier});
      out.mode = Mode::Projection;
      if (out.sort && top->is_barrier) return nullptr;
      return &*top->input;
    }
  }
  std::vector<ProjectionStep> top_down;
  while (const auto* p = node->as<LogicalPlan::Project>()) {
    top_down.push_back({&p->items, p->is_barrier});
    node = &*p->input;
  }
  if (top_down.empty()) return nullptr;
  out.projections.assign(top_down.rbegin(), top_down.rend());
  const auto* agg = node->as<LogicalPlan::Aggregate>();
  if (out.projections.size() > 1 && !agg) return nullptr;
  if (agg) {
    out.mode = out.projections.size() > 1 ? Mode::GeneralAggregation : Mode::SimpleAggregation;
    out.aggregation = AggregationStep{&agg->group_by, &agg->aggregations};
    return &*agg->input;
  }
  out.mode = Mode::Projection;
  if (out.sort && out.projections[0].is_barrier) return nullptr;
  return node;
}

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

bool same_name_sets(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

bool check_projection_mode(ColumnPipelinePlan& out) {
  const auto& items = *out.projections[0].items;
  if (!keys_are_node_properties(items, out.node_names)) return false;
  if (out.sort) {
    auto keys = sort_keys_for_projection(*out.sort, items, out.node_names, out.rel_names);
    if (!keys) return false;
    out.sort_keys = std::move(*keys);
  }
  if (out.distinct_under_limit) {
    if (!out.distinct_keys) return false;
    if (!same_name_sets(*out.distinct_keys, projection_item_names(items))) return false;
  }
  return true;
}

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
  const Stage& last = out.stages.back();
  if (!last.empty() && !stage_names_only(last, terminal)) return;
  out.collapse = true;
  out.counted_property = std::move(counted);
}

// A DISTINCT aggregate of a key of the terminal t (t, id(t) or t.k), which
// gives the same over the distinct terminals as over all rows.
bool distinct_of_terminal(const AggregationItem& a, const std::string& terminal) {
  if (!a.func.distinct || is_count_star(a)) return false;
  const std::optional<NodeKey> key = node_key(a.arg);
  return key && *key->variable == terminal;
}

// The last hop need only find its distinct terminals when every key is one
// of the terminal's and every aggregate a DISTINCT one of the terminal's
// keys (a WITH DISTINCT has none). The hop is a single one that leaves no
// row unextended, and its stage tests the terminal alone.
void check_distinct_terminals(ColumnPipelinePlan& out) {
  if (out.collapse || out.hops.empty()) return;
  const ColumnHop& last = out.hops.back();
  if (last.var_length || last.optional || last.unmatched_only) return;
  const std::string& terminal = out.node_names.back();
  const Stage& stage = out.stages.back();
  if (!stage.empty() && !stage_names_only(stage, terminal)) return;
  const AggregationStep& agg = *out.aggregation;
  for (const ProjectionItem& k : *agg.group_by) {
    const std::optional<NodeKey> key = node_key(k.expr);
    if (!key || *key->variable != terminal) return;
  }
  if (agg.aggregations->empty() && !out.distinct_grouping) return;
  for (const AggregationItem& a : *agg.aggregations) {
    if (!distinct_of_terminal(a, terminal)) return;
  }
  out.distinct_terminals = true;
}

bool check_aggregation_mode(ColumnPipelinePlan& out) {
  if (out.distinct_under_limit) return false;
  const AggregationStep& agg = *out.aggregation;
  const bool node_keys = keys_are_node_keys(*agg.group_by, out.node_names);
  // A WITH DISTINCT is grouped by node keys of the hops' nodes only.
  if (out.distinct_grouping && !node_keys) return false;
  if (out.mode == Mode::SimpleAggregation && node_keys) {
    if (aggregations_are_simple(*agg.aggregations, out.node_names)) {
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
  }
  // A variable-length hop's relationships are not in its column.
  std::vector<std::string> names = out.node_names;
  for (size_t h = 0; h < out.hops.size(); ++h) {
    if (!out.hops[h].var_length) names.push_back(out.rel_names[h]);
  }
  for (const ProjectionItem& k : *agg.group_by) {
    if (!expr_uses_only(k.expr, names)) return false;
  }
  for (const AggregationItem& a : *agg.aggregations) {
    if (is_count_star(a)) {
      if (a.func.kind != parser::AggFunc::Kind::Count) return false;
    } else if (!expr_uses_only(a.arg, names)) {
      return false;
    }
  }
  out.mode = Mode::GeneralAggregation;
  out.keep_rels = true;
  return true;
}

}  // namespace

const Expr::Prop* property_access(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && !p->key.empty() ? p : nullptr;
}

size_t name_index(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

bool is_name(const std::vector<std::string>& names, const std::string& name) {
  return name_index(names, name) < names.size();
}

bool keys_are_node_properties(const std::vector<ProjectionItem>& items,
                              const std::vector<std::string>& node_names) {
  return std::all_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
    const Expr::Prop* p = property_access(item.expr);
    return p && is_name(node_names, p->variable);
  });
}

bool aggregations_are_simple(const std::vector<AggregationItem>& aggregations,
                             const std::vector<std::string>& node_names) {
  return std::all_of(aggregations.begin(), aggregations.end(), [&](const AggregationItem& a) {
    const bool count = a.func.kind == parser::AggFunc::Kind::Count;
    if (is_count_star(a)) return count;
    const std::optional<NodeKey> key = node_key(a.arg);
    return key && is_name(node_names, *key->variable);
  });
}

void collect_property_refs(const Expr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (const Expr::Prop* p = property_access(e)) {
    std::pair<std::string, std::string> ref{p->variable, p->key};
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    return;
  }
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    for (const Expr& a : c->args) collect_property_refs(a, out);
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    collect_property_refs(*b->left, out);
    collect_property_refs(*b->right, out);
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::IsNotNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::Not>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* c = e.as<Expr::Case>()) {
    if (c->subject) collect_property_refs(*c->subject, out);
    for (const parser::CaseArm& arm : c->arms) {
      collect_property_refs(arm.when, out);
      collect_property_refs(arm.then, out);
    }
    if (c->else_expr) collect_property_refs(*c->else_expr, out);
  }
}

bool expr_uses_only(const Expr& e, const std::vector<std::string>& names) {
  if (is_constant(e)) return true;
  if (const auto* p = e.as<Expr::Prop>()) return !p->key.empty() && is_name(names, p->variable);
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    return std::all_of(c->args.begin(), c->args.end(),
                       [&](const Expr& a) { return expr_uses_only(a, names); });
  }
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    return expr_uses_only(*b->left, names) && expr_uses_only(*b->right, names);
  }
  if (const auto* n = e.as<Expr::IsNull>()) return expr_uses_only(*n->operand, names);
  if (const auto* n = e.as<Expr::IsNotNull>()) return expr_uses_only(*n->operand, names);
  if (const auto* n = e.as<Expr::Not>()) return expr_uses_only(*n->operand, names);
  if (const auto* c = e.as<Expr::Case>()) {
    if (c->subject && !expr_uses_only(*c->subject, names)) return false;
    for (const parser::CaseArm& arm : c->arms) {
      if (!expr_uses_only(arm.when, names) || !expr_uses_only(arm.then, names)) return false;
    }
    return !c->else_expr || expr_uses_only(*c->else_expr, names);
  }
  return false;
}

std::optional<NodeKey> node_key(const Expr& e) {
  if (const auto* p = e.as<Expr::Prop>()) {
    return NodeKey{&p->variable, p->key.empty() ? KeyKind::Node : KeyKind::Property};
  }
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || call->name != "id" || call->args.size() != 1) return std::nullopt;
  const Expr::Prop* v = variable_alone(call->args[0]);
  if (!v) return std::nullopt;
  return NodeKey{&v->variable, KeyKind::NodeId};
}

bool keys_are_node_keys(const std::vector<ProjectionItem>& items,
                        const std::vector<std::string>& node_names) {
  return std::all_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
    const std::optional<NodeKey> k = node_key(item.expr);
    return k && is_name(node_names, *k->variable);
  });
}

bool key_on_column(const std::vector<ProjectionItem>& group_by,
                   const std::vector<std::string>& node_names, size_t position) {
  return std::any_of(group_by.begin(), group_by.end(), [&](const ProjectionItem& k) {
    const std::optional<NodeKey> key = node_key(k.expr);
    return key && position < node_names.size() && *key->variable == node_names[position];
  });
}

std::vector<std::string> predicate_variables(const StagePredicate& p) {
  if (p.kind != StagePredicate::Kind::Compare) return {p.variable};
  std::vector<std::string> out;
  if (p.left.is_property()) out.push_back(p.left.property.variable);
  if (p.right.is_property()) out.push_back(p.right.property.variable);
  return out;
}

bool stage_names_only(const Stage& stage, const std::string& variable) {
  return std::all_of(stage.begin(), stage.end(), [&](const StagePredicate& p) {
    auto vars = predicate_variables(p);
    return std::all_of(vars.begin(), vars.end(),
                       [&](const std::string& v) { return v == variable; });
  });
}

std::vector<std::string> projection_item_names(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ProjectionItem& item : items) out.push_back(read::column_name(item));
  return out;
}

std::optional<std::pair<size_t, std::string>> output_column_index(
    const ProjectionItem& item, const std::vector<std::string>& node_names) {
  const Expr::Prop* p = property_access(item.expr);
  if (!p || !is_name(node_names, p->variable)) return std::nullopt;
  return std::pair{name_index(node_names, p->variable), p->key};
}

std::optional<std::vector<SortKeyDescriptor>> sort_keys_for_projection(
    const std::vector<parser::SortItem>& sort, const std::vector<ProjectionItem>& items,
    const std::vector<std::string>& node_names, const std::vector<std::string>& rel_names) {
  const std::vector<std::string> names = projection_item_names(items);
  std::vector<SortKeyDescriptor> out;
  for (const parser::SortItem& s : sort) {
    if (const Expr::Prop* p = property_access(s.expr)) {
      if (!is_name(node_names, p->variable)) return std::nullopt;
      const size_t column = name_index(node_names, p->variable);
      const std::string text = p->variable + "." + p->key;
      for (size_t i = 0; i < items.size(); ++i) {
        // The key reads the projection's output: an item that rebinds the
        // node's name (RETURN a.u AS a ORDER BY a.u) is what it reads.
        if (names[i] == p->variable) return std::nullopt;
        if (names[i] != p->key && names[i] != text) continue;
        auto at = output_column_index(items[i], node_names);
        if (!at || at->first != column || at->second != p->key) return std::nullopt;
      }
      out.push_back({p->key, column, s.ascending});
    } else if (const Expr::Prop* v = variable_alone(s.expr)) {
      if (is_name(node_names, v->variable) || is_name(rel_names, v->variable)) return std::nullopt;
      size_t i = name_index(names, v->variable);
      if (i >= items.size()) return std::nullopt;
      auto at = output_column_index(items[i], node_names);
      if (!at) return std::nullopt;
      out.push_back({at->second, at->first, s.ascending});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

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

}  // namespace

namespace {

// The operators the row pipeline runs over group rows in the upper form.
bool runs_over_groups(const LogicalPlan& p) {
  return p.is<LogicalPlan::Project>() || p.is<LogicalPlan::Filter>() ||
         p.is<LogicalPlan::Aggregate>() || p.is<LogicalPlan::Sort>() ||
         p.is<LogicalPlan::Limit>() || p.is<LogicalPlan::Distinct>();
}

// The comparison of a bare name of `names` with a constant, or none.
std::optional<CountFilter> count_comparison(uint8_t op, const Expr& left, const Expr& right,
                                            const std::set<std::string>& names) {
  const Expr::Prop* l = variable_alone(left);
  const Expr::Prop* r = variable_alone(right);
  if (l && names.contains(l->variable) && is_constant(right)) return CountFilter{op, &right, false};
  if (r && names.contains(r->variable) && is_constant(left)) return CountFilter{op, &left, true};
  return std::nullopt;
}

std::optional<CountFilter> count_filter(const FilterPredicate& f,
                                        const std::set<std::string>& names) {
  if (const auto* e = f.as<FilterPredicate::Expr>()) {
    const auto* b = e->expr.as<Expr::BinaryOp>();
    if (!b || static_cast<uint8_t>(b->op) > 5) return std::nullopt;
    return count_comparison(static_cast<uint8_t>(b->op), *b->left, *b->right, names);
  }
  return std::visit(
      [&](const auto& c) -> std::optional<CountFilter> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires {
                        T::op;
                        c.left;
                        c.right;
                      }) {
          return count_comparison(static_cast<uint8_t>(T::op), c.left, c.right, names);
        } else {
          return std::nullopt;
        }
      },
      f.v);
}

// The comparisons of the grouping's single count with constants in the
// Filters above it, following the count's names through the Projects
// (`path`: the operators above the grouping, from the root down); the walk
// stops at the first operator that is neither, since a Limit, a Distinct
// or another aggregation above would see the rows a comparison drops.
void take_count_filters(const std::vector<const LogicalPlan*>& path,
                        const LogicalPlan::Aggregate& grouping, std::vector<CountFilter>& out) {
  if (grouping.aggregations.size() != 1) return;
  std::set<std::string> names{grouping.aggregations[0].name};
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    if (const auto* f = (*at)->as<LogicalPlan::Filter>()) {
      if (auto c = count_filter(f->expression, names)) out.push_back(*c);
      continue;
    }
    const auto* p = (*at)->as<LogicalPlan::Project>();
    if (!p) return;
    std::set<std::string> next;
    if (!p->is_barrier) next = names;
    for (const ProjectionItem& item : p->items) {
      const std::string name = read::column_name(item);
      const Expr::Prop* v = variable_alone(item.expr);
      if (v && names.contains(v->variable)) {
        next.insert(name);
      } else {
        next.erase(name);
      }
    }
    names = std::move(next);
  }
}

// A WITH DISTINCT of node keys at the bottom of the upper chain: a Distinct
// of whole rows right over a barrier Project whose items are node keys
// (b, id(b), b.k), right over the hops. It groups the rows by the items as
// an Aggregate without aggregations would, its rows in order of first
// appearance. The Project, or null.
const LogicalPlan::Project* distinct_of_node_keys(const std::vector<const LogicalPlan*>& path) {
  if (path.size() < 2) return nullptr;
  const auto* d = path[path.size() - 2]->as<LogicalPlan::Distinct>();
  const auto* p = path.back()->as<LogicalPlan::Project>();
  if (!d || d->keys || !p || !p->is_barrier) return nullptr;
  const bool keys = std::all_of(p->items.begin(), p->items.end(), [](const ProjectionItem& i) {
    return node_key(i.expr).has_value();
  });
  return keys ? p : nullptr;
}

// The upper form: a chain of runs_over_groups operators from the root with
// at least one Aggregate, or ending in a WITH DISTINCT of node keys; the
// lowest of them groups the chain's rows and everything above it runs on
// its group rows. Returns the node below that grouping, or null.
const LogicalPlan* take_upper(const LogicalPlan& plan, ColumnPipelinePlan& out) {
  static const std::vector<AggregationItem> kNoAggregations;
  std::vector<const LogicalPlan*> path;  // from the root down
  const LogicalPlan* lowest = nullptr;
  const LogicalPlan* node = &plan;
  while (runs_over_groups(*node)) {
    path.push_back(node);
    if (node->is<LogicalPlan::Aggregate>()) lowest = node;
    const std::vector<const LogicalPlan*> inputs = node->inputs();
    if (inputs.size() != 1) return nullptr;
    node = inputs.front();
  }
  if (const LogicalPlan::Project* keys = distinct_of_node_keys(path)) {
    out.upper = &plan;
    out.grouping = path[path.size() - 2];
    out.distinct_grouping = true;
    out.mode = Mode::SimpleAggregation;
    out.aggregation = AggregationStep{&keys->items, &kNoAggregations};
    return &*keys->input;
  }
  if (!lowest) return nullptr;
  const auto& agg = lowest->get<LogicalPlan::Aggregate>();
  out.upper = &plan;
  out.grouping = lowest;
  out.mode = Mode::SimpleAggregation;
  out.aggregation = AggregationStep{&agg.group_by, &agg.aggregations};
  path.erase(std::find(path.begin(), path.end(), lowest), path.end());
  take_count_filters(path, agg, out.count_filters);
  return &*agg.input;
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

std::optional<ColumnPipelinePlan> compile_with_top(const LogicalPlan& plan, bool upper) {
  ColumnPipelinePlan out;
  const LogicalPlan* below = upper ? take_upper(plan, out) : take_top(plan, out);
  if (!below) return std::nullopt;
  std::vector<const binding::NameList*> unique_lists;
  if (!take_chain(below, out, unique_lists)) return std::nullopt;
  if (!check_bindings(out, unique_lists)) return std::nullopt;
  if (reads_optional_names(out)) return std::nullopt;
  const bool ok =
      out.mode == Mode::Projection ? check_projection_mode(out) : check_aggregation_mode(out);
  if (!ok || !check_undirected_hops(out)) return std::nullopt;
  defer_past_unmatched(out);
  return out;
}

// The operators the row pipeline runs over the rows the hops hand over.
bool runs_over_rows(const LogicalPlan& p) {
  return p.is<LogicalPlan::Project>() || p.is<LogicalPlan::Filter>() || p.is<LogicalPlan::Sort>() ||
         p.is<LogicalPlan::Limit>() || p.is<LogicalPlan::Distinct>();
}

// The SKIP past which a Limit fails on its first pull (before it pulls).
constexpr uint64_t kLargestSkip = 1'000'000'000;

// Whether the operators above the hops (`above`, from the root down) read
// the handed rows as the row pipeline's own would be read. The hops' rows
// are all made before the first one is handed over, where the row pipeline
// makes them as they are pulled: so a Limit that would stop pulling early
// declines when the hops grow the rows (a Sort below it pulls every row
// anyway), and so does one that never pulls (LIMIT 0, or a SKIP it
// refuses), as the hops could fail where the row pipeline reads nothing.
bool rows_read_alike(const std::vector<const LogicalPlan*>& above, const ColumnPipelinePlan& out) {
  const bool grows = std::any_of(out.hops.begin(), out.hops.end(),
                                 [](const ColumnHop& h) { return !h.unmatched_only; });
  bool sorted = false;
  for (auto at = above.rbegin(); at != above.rend(); ++at) {
    if ((*at)->is<LogicalPlan::Sort>()) sorted = true;
    const auto* l = (*at)->as<LogicalPlan::Limit>();
    if (!l) continue;
    if (l->count == 0 || l->skip > kLargestSkip) return false;
    if (grows && !sorted) return false;
  }
  return true;
}

// The rows of the hops bind what the row pipeline's rows bind at the cut:
// node and relationship ids (a variable-length hop's list is not kept). A
// condition that fails on some value would fail here on the first such row
// of all, where the row pipeline may fail first in an operator above: only
// conditions that never fail on a value are tested below the cut.
bool check_rows_mode(ColumnPipelinePlan& out) {
  binding::VariableSet bound;
  read::collect_plan_output_names(*out.handoff, bound);
  for (const std::string& name : bound) {
    if (is_name(out.node_names, name)) continue;
    const size_t at = name_index(out.rel_names, name);
    if (at >= out.rel_names.size() || out.hops[at].var_length) return false;
    out.keep_rels = true;
  }
  // In the order the row pipeline binds them: the leaf's node, then each
  // hop's relationship and node.
  auto add = [&](const std::string& name) {
    if (bound.contains(name)) out.row_names.push_back(name);
  };
  add(out.node_names[0]);
  for (size_t h = 0; h < out.hops.size(); ++h) {
    add(out.rel_names[h]);
    add(out.node_names[h + 1]);
  }
  for (const Stage& stage : out.stages) {
    for (const StagePredicate& p : stage) {
      if (p.kind != StagePredicate::Kind::Condition) continue;
      std::vector<std::string> params;
      if (!expr::never_fails(*p.condition, false, params)) return false;
      if (p.condition_right && !expr::never_fails(*p.condition_right, false, params)) return false;
    }
  }
  return check_undirected_hops(out);
}

// Mode::Rows: the highest operator under the chain of runs_over_rows
// operators from the root at which the hops' chain can start; the
// operators above it run on the row pipeline over its rows.
std::optional<ColumnPipelinePlan> compile_rows(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> path;  // from the root down, then the node below
  const LogicalPlan* node = &plan;
  while (runs_over_rows(*node)) {
    path.push_back(node);
    const std::vector<const LogicalPlan*> inputs = node->inputs();
    if (inputs.size() != 1) return std::nullopt;
    node = inputs.front();
  }
  path.push_back(node);
  for (size_t cut = 1; cut < path.size(); ++cut) {
    ColumnPipelinePlan out;
    out.mode = Mode::Rows;
    out.upper = &plan;
    out.handoff = path[cut];
    std::vector<const binding::NameList*> unique_lists;
    if (!take_chain(path[cut], out, unique_lists)) continue;
    if (!check_bindings(out, unique_lists)) return std::nullopt;
    const std::vector<const LogicalPlan*> above(path.begin(), path.begin() + cut);
    if (!rows_read_alike(above, out) || !check_rows_mode(out)) return std::nullopt;
    defer_past_unmatched(out);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ColumnPipelinePlan> compile_plan(const LogicalPlan& plan) {
  if (std::optional<ColumnPipelinePlan> out = compile_with_top(plan, false)) return out;
  if (std::optional<ColumnPipelinePlan> out = compile_with_top(plan, true)) return out;
  return compile_rows(plan);
}

}  // namespace quilfen::vectorized
