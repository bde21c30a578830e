#include "plan/optimize/optional_expand.h"

#include <string>
#include <utility>
#include <vector>

#include "plan/optimize/cycles.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using LP = LogicalPlan;

// The scan at the bottom of a chain that walks_out_of accepted.
const LP::LabelScan& chain_scan(const LP& chain) {
  const LP* at = &chain;
  while (!at->is<LP::LabelScan>()) at = at->inputs().front();
  return at->get<LP::LabelScan>();
}

// A name neither side's rows carry, for the branch's origin.
std::string fresh_origin(const binding::VariableSet& outer, const binding::VariableSet& chain) {
  for (uint64_t k = 0;; ++k) {
    std::string name = "_origin_" + std::to_string(k);
    if (!outer.contains(name) && !chain.contains(name)) return name;
  }
}

// The join as an OptionalExpand over `outer`, or none when the optional
// side does not walk out from a node `outer` binds.
std::optional<LP> expand_from(LP& outer, LP& optional_side,
                              const binding::VariableSet& outer_names) {
  auto& opt = optional_side.get<LP::OptionalMatch>();
  if (!opt.input) return std::nullopt;
  const binding::VariableSet chain_names = plan_output_name_set(*opt.input);
  if (!walks_out_of(*opt.input, outer, chain_names, outer_names)) return std::nullopt;
  const LP::LabelScan& scan = chain_scan(*opt.input);
  const std::string start = scan.variable;
  const std::optional<std::string> label = scan.label;
  LP branch = graft_expand_chain(std::move(*opt.input), LP::SingleRow{}, start, label);
  if (opt.condition) branch = LP::Filter{std::move(branch), std::move(*opt.condition)};
  std::string origin = fresh_origin(outer_names, chain_names);
  return LP::OptionalExpand{std::move(outer), std::move(branch), std::move(opt.null_vars),
                            std::move(origin)};
}

LP expand_from_rows(LP plan, KnownNames& names) {
  names.reset();
  std::vector<KnownNames> inputs = rewrite_named_inputs(plan, expand_from_rows);
  auto* join = plan.as<LP::HashJoin>();
  if (!join || !join->left || !join->right || !join->unique_rels.empty() ||
      !join->value_keys.empty()) {
    names = names_above(plan, inputs);
    return plan;
  }
  const bool left_optional = join->left->is<LP::OptionalMatch>();
  const bool right_optional = join->right->is<LP::OptionalMatch>();
  std::optional<LP> rewritten;
  // With both sides optional, which one is the later clause is not known.
  if (left_optional && !right_optional) {
    rewritten = expand_from(*join->right, *join->left, names_of(*join->right, inputs[1]));
  } else if (right_optional && !left_optional) {
    rewritten = expand_from(*join->left, *join->right, names_of(*join->left, inputs[0]));
  }
  // Rewritten or not, the rows carry the names of both sides.
  names = names_above(LP::HashJoin{}, inputs);
  return rewritten ? std::move(*rewritten) : std::move(plan);
}

}  // namespace

LogicalPlan expand_optional_sides_from_rows(LogicalPlan plan) {
  KnownNames names;
  return expand_from_rows(std::move(plan), names);
}

}  // namespace quilfen::optimize
