// Expand-chain reseeding: see join_order.h.
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/stack_guard.h"
#include "plan/optimize/estimate.h"
#include "plan/optimize/join_order.h"

namespace quilfen::optimize {

namespace {

using LP = LogicalPlan;
using logical::Box;
using logical::FilterPredicate;

// A chain's hops (pointers into the plan examined, top first) over its
// root scan (of every node when it has no label).
struct Chain {
  std::vector<const LP::Expand*> hops;
  std::string root_var;
  std::optional<std::string> root_label;
};

// The chain of single hops under `top`, when it has the shape reseeding
// needs: plain hops forming one path down to a scan, every node variable
// distinct.
std::optional<Chain> read_chain(const LP& top) {
  Chain chain;
  const LP* node = &top;
  while (const auto* e = node->as<LP::Expand>()) {
    if (e->min_hops != 1 || e->max_hops != 1 || e->is_var_length || e->needs_path || !e->input) {
      return std::nullopt;
    }
    chain.hops.push_back(e);
    node = e->input.get();
  }
  const auto* scan = node->as<LP::LabelScan>();
  if (!scan) return std::nullopt;
  chain.root_var = scan->variable;
  chain.root_label = scan->label;

  std::unordered_set<std::string_view> vars{chain.root_var};
  for (size_t i = 0; i < chain.hops.size(); ++i) {
    const std::string& below =
        i + 1 < chain.hops.size() ? chain.hops[i + 1]->dst_var : chain.root_var;
    if (chain.hops[i]->src_var != below) return std::nullopt;
    if (!vars.insert(chain.hops[i]->dst_var).second) return std::nullopt;
  }
  return chain;
}

// Whether the far end (label far_label) is the cheaper place to start.
bool far_end_is_cheaper(const Chain& chain, const std::string& far_var,
                        const std::string& far_label, const PredicateList& predicates,
                        Stats stats) {
  const bool start_indexed =
      chain.root_label &&
      has_indexed_equality(chain.root_var, *chain.root_label, predicates, stats);
  const bool far_indexed = has_indexed_equality(far_var, far_label, predicates, stats);
  if (start_indexed != far_indexed) return far_indexed;
  if (!stats) return false;
  auto far_count = label_count(stats, far_label);
  // A scan of every node reads at least as many as any label holds. Started
  // there, the walk tests the far end's label on every row it reaches; from
  // the far end it tests none, so that end wins a tie.
  auto start_count = chain.root_label ? label_count(stats, *chain.root_label) : node_count(stats);
  if (!far_count || !start_count) return false;
  return *far_count < *start_count || (!chain.root_label && *far_count <= *start_count);
}

// The chain walked from the far end: a scan of the far variable, then the
// hops from the top down, each reversed.
LP reversed_chain(const Chain& chain, const std::string& far_var, const std::string& far_label) {
  return reverse_hops(LP::LabelScan{far_var, far_label}, chain.hops);
}

class Reseeder {
 public:
  Reseeder(PredicateList& predicates, Stats stats) : predicates_(predicates), stats_(stats) {}

  LP walk(LP plan, uint64_t depth) {
    if (plan.is<LP::Expand>()) {
      return reseed_chain(std::move(plan), predicates_, stats_, depth, scope_);
    }
    base::with_stack_guard([&] { std::visit([&](auto& op) { on(op, depth); }, plan.v); });
    return plan;
  }

 private:
  void walk_slot(Box<LP>& slot, uint64_t depth) {
    if (slot) *slot = walk(std::move(*slot), depth);
  }

  void on(LP::Project& p, uint64_t depth) {
    if (!p.is_barrier) walk_in_scope(p.input, depth);
  }
  void on(LP::Aggregate& op, uint64_t depth) { walk_in_scope(op.input, depth); }
  void on(LP::Sort& op, uint64_t depth) { walk_slot(op.input, depth); }
  void on(LP::Distinct& op, uint64_t depth) { walk_slot(op.input, depth); }
  void on(LP::HashJoin& j, uint64_t depth) {
    walk_slot(j.left, depth);
    walk_slot(j.right, depth);
  }
  // Predicates from below a Limit carry one more level of depth.
  void on(LP::Limit& op, uint64_t depth) { walk_slot(op.input, depth + 1); }
  // Unwind, Filter, barriers, optional sides, writes, calls and leaves.
  template <typename Op>
  void on(Op&, uint64_t) {}

  // Below an operator that opens a name scope; see ExtractedPredicate.
  void walk_in_scope(Box<LP>& slot, uint64_t depth) {
    ++scope_;
    walk_slot(slot, depth);
    --scope_;
  }

  PredicateList& predicates_;
  Stats stats_;
  uint64_t scope_ = 0;
};

// The variable of an Expr::Prop with a non-empty key compared, by `eq`, with
// a literal or a parameter; Prop on the left first.
const parser::Expr::Prop* equality_property(const FilterPredicate::Eq& eq) {
  auto constant = [](const parser::Expr& e) {
    return e.is<parser::Expr::Literal>() || e.is<parser::Expr::Param>();
  };
  const auto* left = eq.left.as<parser::Expr::Prop>();
  if (left && !left->key.empty() && constant(eq.right)) return left;
  const auto* right = eq.right.as<parser::Expr::Prop>();
  if (right && !right->key.empty() && constant(eq.left)) return right;
  return nullptr;
}

}  // namespace

LogicalPlan reverse_hops(LogicalPlan far_scan,
                         const std::vector<const LogicalPlan::Expand*>& hops) {
  LP plan = std::move(far_scan);
  auto built_rels = std::make_shared<std::vector<std::string>>();
  built_rels->reserve(hops.size());
  for (const LP::Expand* hop : hops) {
    LP::Expand e;
    e.input = std::move(plan);
    e.src_var = hop->dst_var;
    e.rel_var = hop->rel_var;
    e.dst_var = hop->src_var;
    e.rel_type = hop->rel_type;
    e.is_undirected = hop->is_undirected;
    e.is_incoming = hop->is_undirected ? hop->is_incoming : !hop->is_incoming;
    e.unique_rels = binding::NameList::prefix(built_rels, built_rels->size());
    built_rels->push_back(hop->rel_var);
    plan = std::move(e);
  }
  return plan;
}

LogicalPlan reseed_expand_chains(LogicalPlan plan, PredicateList& predicates, Stats stats,
                                 uint64_t limit_depth) {
  return Reseeder(predicates, stats).walk(std::move(plan), limit_depth);
}

LogicalPlan reseed_chain(LogicalPlan plan, PredicateList& predicates, Stats stats,
                         uint64_t limit_depth, uint64_t scope_depth) {
  std::optional<Chain> chain = read_chain(plan);
  if (!chain) return plan;
  std::string far_var = chain->hops.front()->dst_var;
  std::optional<std::string> far_label = find_label_predicate(predicates, far_var);
  if (!far_label) return plan;
  if (!far_end_is_cheaper(*chain, far_var, *far_label, predicates, stats)) return plan;

  // The chain's pointers are into `plan`, which is dropped only on return.
  LP reseeded = reversed_chain(*chain, far_var, *far_label);
  remove_label_predicates(predicates, far_var, *far_label);
  if (chain->root_label) {
    predicates.push_back(ExtractedPredicate{
        FilterPredicate::HasLabel{chain->root_var, *chain->root_label}, limit_depth, scope_depth});
  }
  return reseeded;
}

std::optional<std::string> find_label_predicate(const PredicateList& predicates,
                                                std::string_view variable) {
  for (const ExtractedPredicate& p : predicates) {
    const auto* has = p.predicate.as<FilterPredicate::HasLabel>();
    if (has && has->variable == variable) return has->label;
  }
  return std::nullopt;
}

bool has_indexed_equality(std::string_view variable, std::string_view label,
                          const PredicateList& predicates, Stats stats) {
  if (!stats) return false;
  for (const ExtractedPredicate& p : predicates) {
    const auto* eq = p.predicate.as<FilterPredicate::Eq>();
    if (!eq) continue;
    const parser::Expr::Prop* prop = equality_property(*eq);
    if (prop && prop->variable == variable && has_property_index(stats, label, prop->key)) {
      return true;
    }
  }
  return false;
}

void remove_label_predicates(PredicateList& predicates, std::string_view variable,
                             std::string_view label) {
  std::erase_if(predicates, [&](const ExtractedPredicate& p) {
    const auto* has = p.predicate.as<FilterPredicate::HasLabel>();
    return has && has->variable == variable && has->label == label;
  });
}

}  // namespace quilfen::optimize
