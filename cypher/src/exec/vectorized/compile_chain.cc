// The chain of hops and stages under the top, down to its leaf: which
// hops are taken (single, bounded variable-length, an optional last hop,
// optional hops under null tests of their names), the WITHs passing names
// on between them, the names the chain binds and the relationships it must
// not reuse, and what optional and undirected hops allow above them.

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
// property map (an undirected one both directions, a self-loop once).
bool accepted_hop(const LogicalPlan::Expand& e) {
  if (e.needs_path || !e.rel_props.empty()) return false;
  if (!e.is_var_length) return e.min_hops == 1 && e.max_hops == 1;
  if (e.is_undirected) return false;
  return e.min_hops >= 1 && e.min_hops <= e.max_hops && e.max_hops <= kMaxVarLengthHops;
}

// The hop of an OptionalExpand whose branch is one accepted hop from the
// input row, or null. Tests of the hop's new node alone may stand over the
// hop in the branch; they are added to `end_filters` in the order they run:
// they decide which relationships extend a row, before a row extended by
// none stays. Label tests and comparisons never fail; a condition may, so
// it is taken only `with_conditions` (where the expansion tests the new
// nodes in the order the row pipeline meets them).
const LogicalPlan::Expand* optional_hop(const LogicalPlan& node, Stage& end_filters,
                                        bool with_conditions) {
  const auto* o = node.as<LogicalPlan::OptionalExpand>();
  const LogicalPlan* branch = o && o->branch ? &*o->branch : nullptr;
  Stage tests;
  while (const auto* f = branch ? branch->as<LogicalPlan::Filter>() : nullptr) {
    std::optional<StagePredicate> p = compile_filter(f->expression);
    if (!p) return nullptr;
    if (p->kind == StagePredicate::Kind::Degree) return nullptr;
    if (p->kind == StagePredicate::Kind::Condition && !with_conditions) return nullptr;
    p->line = branch;
    tests.push_back(std::move(*p));
    branch = &*f->input;
  }
  const auto* e = branch ? branch->as<LogicalPlan::Expand>() : nullptr;
  if (!e || !e->input || !e->input->is<LogicalPlan::SingleRow>()) return nullptr;
  if (!accepted_hop(*e)) return nullptr;
  for (const StagePredicate& p : tests) {
    const std::vector<std::string> vars = predicate_variables(p);
    if (vars.empty() || std::any_of(vars.begin(), vars.end(),
                                    [&](const std::string& v) { return v != e->dst_var; })) {
      return nullptr;
    }
  }
  end_filters.insert(end_filters.end(), tests.rbegin(), tests.rend());
  return e;
}

// The hop of an accepted Expand; false for a hop onto its own start.
bool take_hop(const LogicalPlan::Expand& e, bool optional, std::vector<ColumnHop>& hops,
              std::vector<const binding::NameList*>& unique_lists) {
  if (e.src_var == e.dst_var) return false;
  const logical::ops::Hop* range = e.is_var_length ? &e : nullptr;
  ColumnHop hop;
  hop.src = e.src_var;
  hop.rel = e.rel_var;
  hop.dst = e.dst_var;
  hop.rel_type = e.rel_type;
  hop.is_incoming = e.is_incoming;
  hop.undirected = e.is_undirected;
  hop.var_length = range;
  hop.optional = optional;
  hops.push_back(std::move(hop));
  unique_lists.push_back(&e.unique_rels);
  return true;
}

// The bare variable a Filter `v IS NULL` (unmatched) or `v IS NOT NULL`
// tests, or null.
const Expr::Prop* null_test(const LogicalPlan& node, bool& unmatched) {
  const auto* f = node.as<LogicalPlan::Filter>();
  const auto* e = f ? f->expression.as<FilterPredicate::Expr>() : nullptr;
  if (!e) return nullptr;
  if (const auto* n = e->expr.as<Expr::IsNull>()) {
    unmatched = true;
    return variable_alone(*n->operand);
  }
  if (const auto* n = e->expr.as<Expr::IsNotNull>()) {
    unmatched = false;
    return variable_alone(*n->operand);
  }
  return nullptr;
}

// The optional parts a chain's null tests decide. A part is an
// OptionalExpand of one single hop (optional_hop) whose relationship or
// new node some Filter above it tests `IS NULL` or `IS NOT NULL`: the
// test holds exactly on the rows the hop leaves unextended (or extends),
// and every operator between passes those names on unchanged, so the part
// keeps only those rows and the test itself is decided.
class NullTestedParts {
 public:
  // The Filters and OptionalExpands from `top` down its single inputs.
  explicit NullTestedParts(const LogicalPlan* top) {
    std::vector<std::pair<const LogicalPlan*, const Expr::Prop*>> tests;
    std::vector<bool> kinds;
    for (const LogicalPlan* at = top; at;) {
      bool unmatched = false;
      if (const Expr::Prop* v = null_test(*at, unmatched)) {
        tests.emplace_back(at, v);
        kinds.push_back(unmatched);
      } else if (at->is<LogicalPlan::OptionalExpand>()) {
        resolve(*at, tests, kinds);
      }
      const std::vector<const LogicalPlan*> in = at->inputs();
      const auto* p = at->as<LogicalPlan::Project>();
      const bool linear = at->is<LogicalPlan::Filter>() || (p && passes_names_on(*p)) ||
                          at->is<LogicalPlan::Expand>() || at->is<LogicalPlan::OptionalExpand>();
      at = linear && !in.empty() ? in.front() : nullptr;
    }
  }

  // Whether the Filter is a null test a part below it decides.
  bool decided(const LogicalPlan* filter) const {
    return std::find(decided_.begin(), decided_.end(), filter) != decided_.end();
  }
  // How the tests above decide the OptionalExpand: none, unmatched only
  // (IS NULL), matched only (IS NOT NULL), or both (no row).
  struct Kind {
    bool unmatched = false;
    bool matched = false;
  };
  Kind kind(const LogicalPlan* optional) const {
    for (const auto& [at, k] : parts_) {
      if (at == optional) return k;
    }
    return {};
  }

 private:
  void resolve(const LogicalPlan& optional,
               std::vector<std::pair<const LogicalPlan*, const Expr::Prop*>>& tests,
               std::vector<bool>& kinds) {
    Stage end_tests;
    const LogicalPlan::Expand* hop = optional_hop(optional, end_tests, false);
    if (!hop || hop->is_var_length || !hop->unique_rels.empty()) return;
    Kind k;
    for (size_t i = 0; i < tests.size(); ++i) {
      const std::string& v = tests[i].second->variable;
      if (v != hop->rel_var && v != hop->dst_var) continue;
      (kinds[i] ? k.unmatched : k.matched) = true;
      decided_.push_back(tests[i].first);
    }
    if (k.unmatched || k.matched) parts_.emplace_back(&optional, k);
  }

  std::vector<const LogicalPlan*> decided_;
  std::vector<std::pair<const LogicalPlan*, Kind>> parts_;
};

}  // namespace

// Stages and hops, bottom-up; the leaf. False declines.
//
// Over the directed hops may stand optional parts, each one hop from a
// bound node: any number under null tests of their names (an IS NULL test
// keeps the rows a part leaves unextended, an IS NOT NULL test makes it a
// plain hop), or, with nothing filtering its rows, one untested part whose
// unextended rows stay once.
bool take_chain(const LogicalPlan* node, ColumnPipelinePlan& out,
                std::vector<const binding::NameList*>& unique_lists) {
  const NullTestedParts parts(node);
  std::vector<Stage> stages;
  std::vector<ColumnHop> hops;
  // Whether a hop other than an unmatched-only part was taken: the parts
  // stand over every hop that grows rows.
  bool grown = false;
  for (;;) {
    Stage stage;
    for (;;) {
      if (const auto* f = node->as<LogicalPlan::Filter>()) {
        if (!parts.decided(node)) {
          auto p = compile_filter(f->expression);
          if (!p) return false;
          p->line = node;
          stage.push_back(std::move(*p));
        }
        node = &*f->input;
      } else if (const auto* p = node->as<LogicalPlan::Project>(); p && passes_names_on(*p)) {
        node = &*p->input;
      } else {
        break;
      }
    }
    std::reverse(stage.begin(), stage.end());
    if (const auto* o = node->as<LogicalPlan::OptionalExpand>()) {
      const NullTestedParts::Kind kind = parts.kind(node);
      const bool tested = kind.unmatched || kind.matched;
      // An untested part is the last hop, with nothing filtering its rows.
      if (grown || (kind.unmatched && kind.matched)) return false;
      if (!tested && (!hops.empty() || !stage.empty())) return false;
      Stage end_filters;
      const LogicalPlan::Expand* e = optional_hop(*node, end_filters, !tested);
      if (!e || !take_hop(*e, !kind.matched, hops, unique_lists)) return false;
      ColumnHop& hop = hops.back();
      hop.unmatched_only = kind.unmatched;
      hop.line = node;
      grown = !kind.unmatched;
      if (kind.matched) {
        stage.insert(stage.begin(), end_filters.begin(), end_filters.end());
      } else {
        hop.end_filters = std::move(end_filters);
      }
      stages.push_back(std::move(stage));
      for (const std::string& v : o->null_vars) {
        if (!is_name(out.null_vars, v)) out.null_vars.push_back(v);
      }
      node = &*o->input;
      continue;
    }
    stages.push_back(std::move(stage));
    if (hops.size() == kMaxHops) break;
    const auto* e = node->as<LogicalPlan::Expand>();
    if (!e || !accepted_hop(*e)) break;
    if (!take_hop(*e, false, hops, unique_lists)) return false;
    hops.back().line = node;
    grown = true;
    node = &*e->input;
  }
  if (!is_leaf(*node)) return false;
  out.leaf = node;
  out.stages.assign(stages.rbegin(), stages.rend());
  out.hops.assign(hops.rbegin(), hops.rend());
  std::reverse(unique_lists.begin(), unique_lists.end());
  return true;
}

namespace {

// A comparison in stage k may read a property of the relationship of a
// single hop below it, from that hop's relationship column: finds the
// column, and keeps the relationships. False when the operand names a
// relationship it cannot read so.
bool bind_relationship_operand(ColumnPipelinePlan& out, size_t k, StageOperand& operand) {
  if (!operand.is_property()) return true;
  const size_t at = name_index(out.rel_names, operand.property.variable);
  if (at >= out.rel_names.size()) return true;
  if (operand.property.identity) return false;
  const ColumnHop& hop = out.hops[at];
  if (at >= k || hop.var_length || hop.unmatched_only) return false;
  operand.property.rel_column = at;
  out.keep_rels = true;
  return true;
}

}  // namespace

bool check_bindings(ColumnPipelinePlan& out,
                    const std::vector<const binding::NameList*>& unique_lists) {
  out.node_names.push_back(leaf_variable(*out.leaf));
  // The new nodes of unmatched-only hops, null on every row kept: nothing
  // below the top reads them.
  std::vector<std::string> null_nodes;
  for (ColumnHop& h : out.hops) {
    // A hop after a WITH may start from any earlier node.
    h.src_column = name_index(out.node_names, h.src);
    if (h.src_column >= out.node_names.size() || is_name(out.node_names, h.dst)) return false;
    if (is_name(out.rel_names, h.rel) || is_name(null_nodes, h.src)) return false;
    out.node_names.push_back(h.dst);
    out.rel_names.push_back(h.rel);
    if (h.unmatched_only) null_nodes.push_back(h.dst);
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
    for (StagePredicate& p : out.stages[k]) {
      if (p.kind == StagePredicate::Kind::Compare) {
        if (!bind_relationship_operand(out, k, p.left) ||
            !bind_relationship_operand(out, k, p.right)) {
          return false;
        }
      }
      const bool compares = p.kind == StagePredicate::Kind::Compare;
      for (const std::string& v : predicate_variables(p)) {
        const bool relationship = compares && is_name(out.rel_names, v);
        if (!relationship && (!is_name(visible, v) || is_name(null_nodes, v))) return false;
      }
      for (const std::string& v : p.degree.new_names) {
        if (is_name(out.node_names, v) || is_name(out.rel_names, v)) return false;
      }
    }
  }
  return true;
}

// Whether something above the hops reads a name an optional hop binds
// (count(*) reads none, count(v) of a simple aggregation only asks whether
// v holds a node, and the distinct terminals' walk meets no unextended
// row): its columns hold no entities for the rows it left unextended.
bool reads_optional_names(const ColumnPipelinePlan& out) {
  if (std::none_of(out.hops.begin(), out.hops.end(),
                   [](const ColumnHop& h) { return h.optional; })) {
    return false;
  }
  binding::VariableSet read;
  for (const ProjectionStep& p : out.projections) {
    for (const ProjectionItem& item : *p.items) binding::collect_variables(item.expr, read);
  }
  if (out.aggregation) {
    for (const ProjectionItem& k : *out.aggregation->group_by) {
      binding::collect_variables(k.expr, read);
    }
    for (const AggregationItem& a : *out.aggregation->aggregations) {
      // The distinct terminals' walk gives only the pairs the hop matched.
      if (out.distinct_terminals) continue;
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
  return std::any_of(out.hops.begin(), out.hops.end(), [&](const ColumnHop& h) {
    return h.optional && (read.contains(h.dst) || read.contains(h.rel));
  });
}

// The conditions at the end of the stage before an unmatched-only hop that
// never fail wait for the rows the hop keeps (and the unmatched-only hops
// straight over it): a condition is evaluated once per distinct value,
// while a hop's test is one count per node.
void defer_past_unmatched(ColumnPipelinePlan& out) {
  std::vector<std::string> params;
  for (size_t h = 0; h < out.hops.size(); ++h) {
    if (!out.hops[h].unmatched_only) continue;
    Stage& before = out.stages[h];
    size_t first = before.size();
    while (first > 0) {
      const StagePredicate& p = before[first - 1];
      if (p.kind != StagePredicate::Kind::Condition) break;
      std::vector<std::string> read;
      if (!expr::never_fails(*p.condition, false, read)) break;
      if (p.condition_right && !expr::never_fails(*p.condition_right, false, read)) break;
      params.insert(params.end(), read.begin(), read.end());
      --first;
    }
    out.hops[h].deferred.assign(std::make_move_iterator(before.begin() + first),
                                std::make_move_iterator(before.end()));
    before.erase(before.begin() + first, before.end());
  }
  out.deferred_params = std::move(params);
}

}  // namespace quilfen::vectorized::compile_detail
