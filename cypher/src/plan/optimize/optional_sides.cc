#include "plan/optimize/optional_sides.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plan/optimize/join_order.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using LP = LogicalPlan;
using logical::Box;

bool is_plain_hop(const LP::Expand& e) {
  return e.min_hops == 1 && e.max_hops == 1 && !e.is_var_length && !e.needs_path && e.input;
}

// An optional side read as filters over a chain of single hops (top first)
// over a scan.
struct SideChain {
  std::vector<const LP::Filter*> filters;
  std::vector<const LP::Expand*> hops;
  const LP::LabelScan* scan = nullptr;
};

std::optional<SideChain> read_side(const LP& side) {
  SideChain c;
  const LP* at = &side;
  for (;;) {
    if (const auto* f = at->as<LP::Filter>(); f && f->input) {
      c.filters.push_back(f);
      at = f->input.get();
    } else if (const auto* e = at->as<LP::Expand>(); e && is_plain_hop(*e)) {
      c.hops.push_back(e);
      at = e->input.get();
    } else {
      break;
    }
  }
  c.scan = at->as<LP::LabelScan>();
  if (!c.scan || c.hops.empty()) return std::nullopt;
  // One path from the scan up, every node variable distinct.
  std::unordered_set<std::string_view> vars{c.scan->variable};
  for (size_t i = 0; i < c.hops.size(); ++i) {
    const std::string& below = i + 1 < c.hops.size() ? c.hops[i + 1]->dst_var : c.scan->variable;
    if (c.hops[i]->src_var != below || !vars.insert(c.hops[i]->dst_var).second) {
      return std::nullopt;
    }
  }
  return c;
}

LP reversed(const SideChain& c) {
  LP plan = reverse_hops(LP::LabelScan{c.hops.front()->dst_var, std::nullopt}, c.hops);
  if (c.scan->label) {
    plan = LP::Filter{std::move(plan), FilterPredicate::HasLabel{c.scan->variable, *c.scan->label}};
  }
  // The lowest Filter first, as in the side as written.
  for (auto it = c.filters.rbegin(); it != c.filters.rend(); ++it) {
    plan = LP::Filter{std::move(plan), (*it)->expression};
  }
  return plan;
}

// The optional side, turned around when its far end is bound by the other
// side, whose rows carry `bound`.
void turn(Box<LP>& optional_side, const binding::VariableSet& bound) {
  auto& opt = optional_side->get<LP::OptionalMatch>();
  if (!opt.input) return;
  std::optional<SideChain> c = read_side(*opt.input);
  if (!c) return;
  if (bound.contains(c->scan->variable) || !bound.contains(c->hops.front()->dst_var)) return;
  LP turned = reversed(*c);  // reads the old side, replaced only now
  *opt.input = std::move(turned);
}

// The pass over `plan`; `names` receives the names its rows carry (a turned
// side carries the names it carried before), so that a chain of optional
// joins reads the other side's names from below instead of walking it again.
LP start_at_bound(LP plan, KnownNames& names) {
  names.reset();
  std::vector<KnownNames> inputs = rewrite_named_inputs(plan, start_at_bound);
  auto* join = plan.as<LP::HashJoin>();
  if (join && join->left && join->right) {
    if (join->left->is<LP::OptionalMatch>()) turn(join->left, names_of(*join->right, inputs[1]));
    if (join->right->is<LP::OptionalMatch>()) turn(join->right, names_of(*join->left, inputs[0]));
  }
  names = names_above(plan, inputs);
  return plan;
}

}  // namespace

LogicalPlan start_optional_sides_at_bound_nodes(LogicalPlan plan) {
  KnownNames names;
  return start_at_bound(std::move(plan), names);
}

}  // namespace quilfen::optimize
