#include "plan/optimize/push_down.h"

#include <utility>

#include "base/stack_guard.h"
#include "plan/optimize/optimize.h"
#include "plan/plan_helpers.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;
using logical::FilterPredicate;
using parser::Box;
using Names = binding::VariableSet;

Names bound_names(const LogicalPlan& plan) {
  Names names;
  read::collect_plan_output_names(plan, names);
  return names;
}

// The names of items that bind something other than the variable of the
// same name (`a AS a` rebinds nothing).
void add_item_names(const std::vector<logical::ProjectionItem>& items, Names& names) {
  for (const logical::ProjectionItem& item : items) {
    if (!item.name) continue;
    const auto* ref = item.expr.as<parser::Expr::Prop>();
    if (ref && ref->key.empty() && ref->variable == *item.name) continue;
    names.insert(*item.name);
  }
}

// The names an operator binds anew over its input. A predicate mentioning
// one of them reads the new binding, so it stays above the operator even
// when its input happens to bind a variable of the same name.
Names rebound_names(const LogicalPlan& plan) {
  Names names;
  if (const auto* p = plan.as<L::Project>()) add_item_names(p->items, names);
  if (const auto* a = plan.as<L::Aggregate>()) {
    add_item_names(a->group_by, names);
    for (const logical::AggregationItem& agg : a->aggregations) names.insert(agg.name);
  }
  if (const auto* u = plan.as<L::Unwind>()) names.insert(u->variable);
  return names;
}

bool covered(const ExtractedPredicate& p, const Names& names) {
  for (const std::string& v : predicate_variables(p.predicate)) {
    if (!names.contains(v)) return false;
  }
  return true;
}

bool mentions_any(const ExtractedPredicate& p, const Names& names) {
  if (names.empty()) return false;
  for (const std::string& v : predicate_variables(p.predicate)) {
    if (names.contains(v)) return true;
  }
  return false;
}

// Wraps `node` in a Filter for every predicate its names cover, in list
// order (the first innermost); the rest stay in the list.
LogicalPlan place(LogicalPlan node, PredicateList& list) {
  if (list.empty()) return node;
  const Names names = bound_names(node);
  PredicateList rest;
  for (ExtractedPredicate& p : list) {
    if (covered(p, names)) {
      node = L::Filter{std::move(node), std::move(p.predicate)};
    } else {
      rest.push_back(std::move(p));
    }
  }
  list = std::move(rest);
  return node;
}

LogicalPlan push(LogicalPlan plan, PredicateList& list);

void push_into(Box<L>& slot, PredicateList& list) {
  if (slot) *slot = push(std::move(*slot), list);
}

// Predicates written below a scope-opening operator go back below it, one
// scope fewer on their way, pinned: whatever of them the input cannot place
// sits directly over the input, where it was written. Those written above
// it go down only when the input binds every name they read and the
// operator rebinds none of them.
struct ScopeSplit {
  PredicateList down, stay;
};

ScopeSplit split_at(const LogicalPlan& plan, const Names& below, PredicateList& list) {
  const bool scope = opens_name_scope(plan);
  const Names rebound = rebound_names(plan);
  const bool has_input = plan.inputs().size() == 1;
  ScopeSplit split;
  for (ExtractedPredicate& p : list) {
    if (scope && p.scope_depth > 0) {
      --p.scope_depth;
      p.pinned = true;
      split.down.push_back(std::move(p));
    } else if (has_input && covered(p, below) && !mentions_any(p, rebound)) {
      split.down.push_back(std::move(p));
    } else {
      split.stay.push_back(std::move(p));
    }
  }
  list.clear();
  return split;
}

// Sends the split's predicates into the operator's input once; returns the
// ones that go on upwards. A pinned predicate that comes back is placed
// over the input: either it was written there, or (pinned by an operator
// further up) it reads no name this operator binds anew, so below or above
// it the rows it keeps are the same.
PredicateList send_down(Box<L>& input, ScopeSplit& split) {
  push_into(input, split.down);
  PredicateList back = std::move(split.stay);
  for (ExtractedPredicate& p : split.down) {
    if (p.pinned && input) {
      *input = L::Filter{std::move(*input), std::move(p.predicate)};
    } else {
      back.push_back(std::move(p));
    }
  }
  return back;
}

// Hands the predicates the input covers to the input, then places what
// comes back and what stayed at the rebuilt operator.
LogicalPlan through_input(LogicalPlan plan, PredicateList& list) {
  Box<L>& input = *plan.input_slots().front();
  // Nothing to place: only walk on, without computing names.
  if (list.empty()) {
    push_into(input, list);
    return plan;
  }
  ScopeSplit split = split_at(plan, input ? bound_names(*input) : Names{}, list);
  list = send_down(input, split);
  return place(std::move(plan), list);
}

// A predicate covered by both sides (a shared variable, or none at all)
// goes to the left. An optional side takes none: a predicate on a name it
// shares with the other side goes there, below the join.
LogicalPlan through_join(LogicalPlan plan, PredicateList& list) {
  auto& join = plan.get<L::HashJoin>();
  if (list.empty()) {
    push_into(join.left, list);
    push_into(join.right, list);
    return plan;
  }
  auto names_of = [](const Box<L>& side) {
    return side && !side->is<L::OptionalMatch>() ? bound_names(*side) : Names{};
  };
  const Names left = names_of(join.left);
  const Names right = names_of(join.right);
  PredicateList to_left, to_right, stay;
  for (ExtractedPredicate& p : list) {
    if (join.left && covered(p, left)) {
      to_left.push_back(std::move(p));
    } else if (join.right && covered(p, right)) {
      to_right.push_back(std::move(p));
    } else {
      stay.push_back(std::move(p));
    }
  }
  push_into(join.left, to_left);
  push_into(join.right, to_right);
  for (ExtractedPredicate& p : to_left) stay.push_back(std::move(p));
  for (ExtractedPredicate& p : to_right) stay.push_back(std::move(p));
  list = std::move(stay);
  return place(std::move(plan), list);
}

// Predicates written below the Limit go back below it (one Limit fewer on
// their way); those written above it stay above, unplaced here. One that
// the input hands back although its rows bind every name (an aggregate's
// output places nothing) is placed right under the Limit: above it, it
// would filter after the Limit has counted.
LogicalPlan through_limit(LogicalPlan plan, PredicateList& list) {
  PredicateList below, kept;
  for (ExtractedPredicate& p : list) {
    if (p.limit_depth > 0) {
      --p.limit_depth;
      below.push_back(std::move(p));
    } else {
      kept.push_back(std::move(p));
    }
  }
  Box<L>& input = plan.get<L::Limit>().input;
  push_into(input, below);
  if (input) *input = place(std::move(*input), below);
  for (ExtractedPredicate& p : below) {
    ++p.limit_depth;
    kept.push_back(std::move(p));
  }
  list = std::move(kept);
  return plan;
}

// Aggregate, Sort and Distinct place nothing themselves: the input gets the
// whole list and what it leaves over is theirs. An aggregate's own names
// never reach the input.
LogicalPlan through_unplacing(LogicalPlan plan, PredicateList& list) {
  Box<L>& input = *plan.input_slots().front();
  // Every name an unplacing operator's input binds counts as covered: the
  // input places what it can and hands back the rest.
  Names all;
  for (const ExtractedPredicate& p : list) {
    for (const std::string& v : predicate_variables(p.predicate)) all.insert(v);
  }
  ScopeSplit split = split_at(plan, all, list);
  list = send_down(input, split);
  return plan;
}

LogicalPlan push(LogicalPlan plan, PredicateList& list) {
  return base::with_stack_guard([&]() -> LogicalPlan {
    if (plan.is<L::Filter>()) {
      throw InternalError(
          "internal error: entered unreachable code: Filter operators must be extracted prior "
          "to pushdown optimization");
    }
    if (plan.input_slots().empty()) return place(std::move(plan), list);
    if (ends_region(plan)) {
      // A barrier's subtree was optimized on its own: only its items show.
      // Nothing enters a write part or a procedure call, and nothing is
      // placed over them.
      if (plan.is<L::Project>()) return place(std::move(plan), list);
      return std::move(plan);
    }
    // Nothing enters an optional side, and nothing is placed over it.
    if (is_optional_side(plan)) return std::move(plan);
    if (plan.is<L::HashJoin>()) return through_join(std::move(plan), list);
    if (plan.is<L::Limit>()) return through_limit(std::move(plan), list);
    if (plan.is<L::Aggregate>() || plan.is<L::Sort>() || plan.is<L::Distinct>()) {
      return through_unplacing(std::move(plan), list);
    }
    return through_input(std::move(plan), list);
  });
}

}  // namespace

binding::VariableSet predicate_variables(const FilterPredicate& predicate) {
  binding::VariableSet out;
  std::visit(parser::Overloaded{
                 [&](const FilterPredicate::HasLabel& h) { out.insert(h.variable); },
                 [&](const FilterPredicate::Expr& e) { binding::collect_variables(e.expr, out); },
                 [&](const auto& cmp) {
                   binding::collect_variables(cmp.left, out);
                   binding::collect_variables(cmp.right, out);
                 },
             },
             predicate.v);
  return out;
}

LogicalPlan push_down_filters(LogicalPlan plan, PredicateList& predicates) {
  return push(std::move(plan), predicates);
}

}  // namespace quilfen::optimize
