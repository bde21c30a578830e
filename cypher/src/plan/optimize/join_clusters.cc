#include "plan/optimize/join_clusters.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/stack_guard.h"
#include "plan/optimize/push_down.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using LP = LogicalPlan;
using logical::Box;

// A join that belongs to a cluster: an inner join of two read-only sides.
bool is_cluster_join(const LP& plan) {
  const auto* j = plan.as<LP::HashJoin>();
  if (!j || !j->left || !j->right) return false;
  return !j->left->is<LP::OptionalMatch>() && !j->right->is<LP::OptionalMatch>();
}

// The property side of an equality read as a seek of `variable`: v.key or
// id(v).
bool seeks(const Expr& side, const std::string& variable) {
  if (const auto* p = side.as<Expr::Prop>()) return !p->key.empty() && p->variable == variable;
  const std::string* v = id_call_variable(side);
  return v && *v == variable;
}

// Per variable, the key sides of the equalities that could seek it.
using SeekKeys = std::unordered_map<std::string, std::vector<const Expr*>>;

SeekKeys seek_keys(const PredicateList& predicates) {
  SeekKeys out;
  for (const ExtractedPredicate& p : predicates) {
    std::optional<ComparisonView> cmp = comparison_of(p.predicate);
    if (!cmp || cmp->op != BinOp::Eq) continue;
    for (auto [seek_side, key_side] : {std::pair{cmp->left, cmp->right}, {cmp->right, cmp->left}}) {
      const std::string* v = nullptr;
      if (const auto* prop = seek_side->as<Expr::Prop>(); prop && !prop->key.empty()) {
        v = &prop->variable;
      } else {
        v = id_call_variable(*seek_side);
      }
      if (v && seeks(*seek_side, *v)) out[*v].push_back(key_side);
    }
  }
  return out;
}

class Regrouper {
 public:
  explicit Regrouper(const PredicateList& predicates) : keys_(seek_keys(predicates)) {}

  LP walk(LP plan) {
    if (keys_.empty()) return plan;
    return base::with_stack_guard([&] {
      if (is_cluster_join(plan)) return regroup(std::move(plan));
      // An optional side holds no cluster of this region (nor does what lies
      // below the region's end, which rewrite_inputs leaves alone).
      if (is_optional_side(plan)) return plan;
      rewrite_inputs(plan, [&](LP child) { return walk(std::move(child)); });
      return plan;
    });
  }

 private:
  // The inputs of the cluster rooted at `plan`, left to right.
  static void collect(const LP& plan, std::vector<const LP*>& inputs) {
    if (!is_cluster_join(plan)) {
      inputs.push_back(&plan);
      return;
    }
    const auto& j = plan.get<LP::HashJoin>();
    base::with_stack_guard([&] {
      collect(*j.left, inputs);
      collect(*j.right, inputs);
    });
  }
  // The inputs, and the relationship-uniqueness lists of the joins, each
  // once.
  static void take(LP plan, std::vector<LP>& inputs, std::vector<binding::NameList>& unique_rels) {
    if (!is_cluster_join(plan)) {
      inputs.push_back(std::move(plan));
      return;
    }
    auto& j = plan.get<LP::HashJoin>();
    for (binding::NameList& list : j.unique_rels) {
      // The joins of one clause share their list's storage.
      const bool known = std::any_of(unique_rels.begin(), unique_rels.end(), [&](const auto& l) {
        return l.begin() == list.begin() && l.size() == list.size();
      });
      if (!known) unique_rels.push_back(std::move(list));
    }
    base::with_stack_guard([&] {
      take(std::move(*j.left), inputs, unique_rels);
      take(std::move(*j.right), inputs, unique_rels);
    });
  }

  // Walks the inputs of a cluster that keeps its shape.
  void walk_inputs(LP& plan) {
    if (!is_cluster_join(plan)) {
      plan = walk(std::move(plan));
      return;
    }
    auto& j = plan.get<LP::HashJoin>();
    base::with_stack_guard([&] {
      walk_inputs(*j.left);
      walk_inputs(*j.right);
    });
  }

  LP regroup(LP plan) {
    std::vector<const LP*> views;
    collect(plan, views);
    std::unordered_map<std::string, size_t> bound_by;  // name -> first input binding it
    for (size_t i = 0; i < views.size(); ++i) {
      for (const std::string& n : plan_output_name_set(*views[i])) bound_by.emplace(n, i);
    }
    // Per input, the inputs its seek condition reads; none for the others.
    std::vector<std::optional<std::vector<size_t>>> needs(views.size());
    bool any = false;
    for (size_t i = 0; i < views.size(); ++i) {
      needs[i] = seek_needs(*views[i], i, bound_by);
      any = any || needs[i].has_value();
    }
    if (!any) {
      walk_inputs(plan);
      return plan;
    }
    std::vector<LP> inputs;
    std::vector<binding::NameList> unique_rels;
    take(std::move(plan), inputs, unique_rels);
    // An input that writes (the clauses before a MATCH that follows a write)
    // stays the leftmost, the side a join never builds: the scans after it
    // then seek per row of what it wrote, as after any other input.
    std::vector<size_t> order = seek_order(needs);
    auto writer = std::find_if(order.begin(), order.end(),
                               [&](size_t i) { return has_write_part(inputs[i]); });
    if (writer != order.end()) std::rotate(order.begin(), writer, writer + 1);
    for (LP& input : inputs) input = walk(std::move(input));
    return left_deep(std::move(inputs), order, unique_rels);
  }

  // The inputs a seek of this plain label scan would read, when one of its
  // equalities reads names of other inputs only.
  std::optional<std::vector<size_t>> seek_needs(
      const LP& input, size_t self, const std::unordered_map<std::string, size_t>& bound_by) const {
    const auto* scan = input.as<LP::LabelScan>();
    if (!scan) return std::nullopt;
    auto it = keys_.find(scan->variable);
    if (it == keys_.end()) return std::nullopt;
    for (const Expr* key : it->second) {
      binding::VariableSet read;
      binding::collect_variables(*key, read);
      if (read.empty()) continue;  // a constant: an index scan, not a seek
      std::vector<size_t> needed;
      bool ok = true;
      for (const std::string& n : read) {
        auto b = bound_by.find(n);
        if (b == bound_by.end() || b->second == self) {
          ok = false;
          break;
        }
        needed.push_back(b->second);
      }
      if (ok) return needed;
    }
    return std::nullopt;
  }

  // Inputs without a seek first, in their order; then the seeks, each once
  // every input it reads is placed, the lowest index first (a cycle of
  // seeks is broken at its lowest unplaced input).
  static std::vector<size_t> seek_order(
      const std::vector<std::optional<std::vector<size_t>>>& needs) {
    const size_t n = needs.size();
    std::vector<size_t> order;
    std::vector<bool> placed(n, false);
    std::vector<size_t> waiting(n, 0);
    std::vector<std::vector<size_t>> dependents(n);
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    auto place = [&](size_t i) {
      if (placed[i]) return;
      placed[i] = true;
      order.push_back(i);
      for (size_t d : dependents[i]) {
        if (--waiting[d] == 0 && !placed[d]) ready.push(d);
      }
    };
    for (size_t i = 0; i < n; ++i) {
      if (!needs[i]) continue;
      std::vector<size_t> reads = *needs[i];
      std::sort(reads.begin(), reads.end());
      reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
      for (size_t d : reads) {
        if (needs[d]) {
          dependents[d].push_back(i);
          ++waiting[i];
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!needs[i]) place(i);
    }
    for (size_t i = 0; i < n; ++i) {
      if (needs[i] && waiting[i] == 0) ready.push(i);
    }
    size_t next_unplaced = 0;
    while (order.size() < n) {
      if (ready.empty()) {
        while (placed[next_unplaced]) ++next_unplaced;
        place(next_unplaced);
        continue;
      }
      size_t i = ready.top();
      ready.pop();
      place(i);
    }
    return order;
  }

  // Every join of the new tree carries every list: a join checks the names
  // its rows bind, so each pair is checked once both are bound, wherever
  // the inputs went.
  static LP left_deep(std::vector<LP> inputs, const std::vector<size_t>& order,
                      const std::vector<binding::NameList>& unique_rels) {
    LP plan = std::move(inputs[order.front()]);
    for (size_t k = 1; k < order.size(); ++k) {
      plan =
          LP::HashJoin{Box<LP>(std::move(plan)), Box<LP>(std::move(inputs[order[k]])), unique_rels};
    }
    return plan;
  }

  SeekKeys keys_;
};

}  // namespace

LogicalPlan correlate_join_clusters(LogicalPlan plan, const PredicateList& predicates) {
  return Regrouper(predicates).walk(std::move(plan));
}

}  // namespace quilfen::optimize
