#include "plan/optimize/cycles.h"

#include <variant>

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

bool is_single_hop(const L::Expand& e) {
  return e.min_hops == 1 && e.max_hops == 1 && !e.needs_path;
}

// A hop that may walk from rows of another side: a single hop that extends
// no path, or a variable-length step, whose path starts at its own source
// whatever the rows below it carry.
bool walks_from_rows(const L::Expand& e) { return e.is_var_length || is_single_hop(e); }

// Whether the chain is Filters, such hops and projections that keep their
// input's names down to a LabelScan; sets
// `scan` to that scan and `hops` to the number of hops.
bool is_expand_chain(const L& chain, const L::LabelScan*& scan, size_t& hops) {
  scan = expand_chain_bottom(chain, hops).as<L::LabelScan>();
  return scan != nullptr;
}

// Whether the base binds `variable` from a list or a procedure row: such a
// value may be a node held as a value, which the hash join matches but an
// expansion grafted on it would not walk from.
bool binds_as_value(const L& base, const std::string& variable) {
  if (const auto* u = base.as<L::Unwind>(); u && u->variable == variable) return true;
  if (const auto* c = base.as<L::ProcedureCall>()) {
    for (const std::string& v : c->output_vars) {
      if (v == variable) return true;
    }
  }
  for (const L* child : base.inputs()) {
    if (base::with_stack_guard([&] { return binds_as_value(*child, variable); })) return true;
  }
  return false;
}

// Whether the base deletes anything: a node it deleted is still bound in
// its rows, and only a scan of the graph's nodes tells that it is gone.
bool deletes(const L& base) {
  if (const auto* w = base.as<L::WritePart>(); w && w->part.is<parser::Clause::Delete>()) {
    return true;
  }
  for (const L* child : base.inputs()) {
    if (base::with_stack_guard([&] { return deletes(*child); })) return true;
  }
  return false;
}

}  // namespace

const L& expand_chain_bottom(const L& chain, size_t& hops) {
  const L* node = &chain;
  hops = 0;
  for (;;) {
    if (const auto* f = node->as<L::Filter>(); f && f->input) {
      node = f->input.get();
    } else if (const auto* p = node->as<L::Project>(); p && !p->is_barrier && p->input) {
      node = p->input.get();  // a named path's value
    } else if (const auto* e = node->as<L::Expand>(); e && e->input && walks_from_rows(*e)) {
      node = e->input.get();
      ++hops;
    } else {
      return *node;
    }
  }
}

void keep_apart_from_base(L& chain, const std::vector<binding::NameList>& unique_rels,
                          const binding::VariableSet& base_names) {
  if (unique_rels.empty()) return;
  for (L* node = &chain; node && !node->is<L::LabelScan>();) {
    auto* e = node->as<L::Expand>();
    if (!e) {
      // A Filter or a named path's projection (is_expand_chain).
      if (auto* f = node->as<L::Filter>()) {
        node = f->input.get();
      } else {
        node = node->get<L::Project>().input.get();
      }
      continue;
    }
    std::vector<std::string> names = e->unique_rels.to_vector();
    const size_t own = names.size();
    for (const binding::NameList& list : unique_rels) {
      if (!list.contains(e->rel_var)) continue;
      for (const std::string& name : list) {
        if (base_names.contains(name) && !e->unique_rels.contains(name)) names.push_back(name);
      }
    }
    if (names.size() > own) e->unique_rels = binding::NameList(std::move(names));
    node = e->input.get();
  }
}

// The chain rebuilt over `base` in place of its scan of `variable`.
LogicalPlan graft_expand_chain(LogicalPlan chain, LogicalPlan base, const std::string& variable,
                               const std::optional<std::string>& label) {
  if (chain.is<L::LabelScan>()) {
    if (!label) return base;
    return L::Filter{std::move(base), logical::FilterPredicate::HasLabel{variable, *label}};
  }
  rewrite_inputs(chain, [&](L child) {
    return graft_expand_chain(std::move(child), std::move(base), variable, label);
  });
  return chain;
}

namespace {

// Whether a hop of the chain ends at `name` and could close on it once the
// base binds it: a single hop with no path or range (close_cycles then
// checks the relationship between the two bound nodes), and no other part
// of the chain binds the name.
bool closes_on(const L& chain, const std::string& name) {
  bool closes = false;
  for (const L* node = &chain; node;) {
    if (const auto* f = node->as<L::Filter>()) {
      node = f->input.get();
    } else if (const auto* p = node->as<L::Project>(); p && !p->is_barrier) {
      node = p->input.get();
    } else if (const auto* e = node->as<L::Expand>()) {
      if (e->rel_var == name) return false;
      if (e->dst_var == name) closes = is_single_hop(*e) && !e->is_var_length;
      node = e->input.get();
    } else {
      return closes;
    }
  }
  return closes;
}

// The scan of `chain` that the base's rows can stand in for, or null: the
// chain walks out from a scan of a node the base binds, and binds nothing
// else the base binds but nodes its single hops can close on.
const L::LabelScan* graft_point(const L& base, const L& chain,
                                const binding::VariableSet& base_names,
                                const binding::VariableSet& chain_names, size_t min_hops) {
  const L::LabelScan* scan = nullptr;
  size_t hops = 0;
  if (!is_expand_chain(chain, scan, hops) || hops < min_hops) return nullptr;
  const std::string& x = scan->variable;
  if (!base_names.contains(x) || !chain_names.contains(x) || binds_as_value(base, x)) {
    return nullptr;
  }
  for (const std::string& name : chain_names) {
    if (name != x && base_names.contains(name) && !closes_on(chain, name)) return nullptr;
  }
  return scan;
}

// The grafted plan, or both sides back unchanged; the names each side's rows
// carry are given.
std::variant<LogicalPlan, std::pair<LogicalPlan, LogicalPlan>> join_as_expand_chain_named(
    LogicalPlan base, LogicalPlan chain, const binding::VariableSet& base_names,
    const binding::VariableSet& chain_names, const std::vector<binding::NameList>& unique_rels) {
  const L::LabelScan* scan = graft_point(base, chain, base_names, chain_names, 0);
  if (!scan) return std::pair{std::move(base), std::move(chain)};
  const std::string x = scan->variable;
  std::optional<std::string> label = scan->label;
  size_t hops = 0;
  expand_chain_bottom(chain, hops);
  // A bare node pattern grafted on the base would keep a node the base
  // deleted; the join's scan (narrowed to the base's ids) drops it.
  if (hops == 0 && !label && deletes(base)) return std::pair{std::move(base), std::move(chain)};
  keep_apart_from_base(chain, unique_rels, base_names);
  LogicalPlan grafted = graft_expand_chain(std::move(chain), std::move(base), x, label);
  // The scan matched nodes only: a base row may hold null there (an OPTIONAL
  // MATCH found nothing), which a hop or a label test rejects but a bare
  // node pattern must reject too.
  if (hops == 0 && !label) {
    grafted = L::Filter{std::move(grafted),
                        logical::FilterPredicate::Expr{Expr::IsNotNull{Expr::variable(x)}}};
  }
  return grafted;
}

LogicalPlan graft_joins(LogicalPlan plan, KnownNames& names) {
  names.reset();
  std::vector<KnownNames> inputs = rewrite_named_inputs(plan, graft_joins);
  auto* join = plan.as<L::HashJoin>();
  if (!join || join->left->is<L::OptionalMatch>() || join->right->is<L::OptionalMatch>()) {
    names = names_above(plan, inputs);
    return plan;
  }
  // Grafted or not, the rows carry the names of both sides.
  const binding::VariableSet& left_names = names_of(*join->left, inputs[0]);
  const binding::VariableSet& right_names = names_of(*join->right, inputs[1]);
  std::vector<binding::NameList> unique_rels = std::move(join->unique_rels);
  auto first = join_as_expand_chain_named(std::move(*join->left), std::move(*join->right),
                                          left_names, right_names, unique_rels);
  LogicalPlan out;
  if (auto* grafted = std::get_if<LogicalPlan>(&first)) {
    out = std::move(*grafted);
  } else {
    auto [left, right] = std::move(std::get<1>(first));
    auto second = join_as_expand_chain_named(std::move(right), std::move(left), right_names,
                                             left_names, unique_rels);
    if (auto* grafted = std::get_if<LogicalPlan>(&second)) {
      out = std::move(*grafted);
    } else {
      auto [right_back, left_back] = std::move(std::get<1>(second));
      out = L::HashJoin{std::move(left_back), std::move(right_back), std::move(unique_rels)};
    }
  }
  names = names_above(L::HashJoin{}, inputs);
  return out;
}

LogicalPlan close_in(LogicalPlan plan, KnownNames& names) {
  names.reset();
  std::vector<KnownNames> inputs = rewrite_named_inputs(plan, close_in);
  auto* e = plan.as<L::Expand>();
  // A closing MultiwayJoin binds the relationship; its far end was bound
  // already, so the names stay those of the hop.
  if (e && is_single_hop(*e) && !e->is_var_length &&
      names_of(*e->input, inputs[0]).contains(e->dst_var)) {
    logical::ops::Closing closing{std::move(e->src_var),    std::move(e->dst_var),
                                  std::move(e->rel_type),   std::move(e->rel_var),
                                  e->is_incoming,           e->is_undirected,
                                  std::move(e->unique_rels)};
    plan = L::MultiwayJoin{std::move(closing), std::move(e->input)};
  }
  names = names_above(plan, inputs);
  return plan;
}

}  // namespace

bool walks_out_of(const LogicalPlan& chain, const LogicalPlan& base,
                  const binding::VariableSet& chain_names, const binding::VariableSet& base_names) {
  return graft_point(base, chain, base_names, chain_names, 1) != nullptr;
}

std::variant<LogicalPlan, std::pair<LogicalPlan, LogicalPlan>> join_as_expand_chain(
    LogicalPlan base, LogicalPlan chain, const std::vector<binding::NameList>& unique_rels) {
  binding::VariableSet base_names = plan_output_name_set(base);
  binding::VariableSet chain_names = plan_output_name_set(chain);
  return join_as_expand_chain_named(std::move(base), std::move(chain), base_names, chain_names,
                                    unique_rels);
}

LogicalPlan hash_join_to_expand_chain(LogicalPlan plan) {
  KnownNames names;
  return graft_joins(std::move(plan), names);
}

LogicalPlan close_cycles(LogicalPlan plan) {
  KnownNames names;
  return close_in(std::move(plan), names);
}

std::vector<logical::FilterPredicate> take_filter_stack(LogicalPlan& plan) {
  std::vector<logical::FilterPredicate> stack;
  while (auto* f = plan.as<L::Filter>()) {
    if (!f->input) break;
    stack.push_back(std::move(f->expression));
    L below = std::move(*f->input);
    plan = std::move(below);
  }
  return stack;
}

LogicalPlan rewrap_filters(std::vector<logical::FilterPredicate> predicates, LogicalPlan plan) {
  for (auto it = predicates.rbegin(); it != predicates.rend(); ++it) {
    plan = L::Filter{std::move(plan), std::move(*it)};
  }
  return plan;
}

LogicalPlan fuse_expand_intersect(LogicalPlan plan) {
  rewrite_inputs(plan, [](L child) { return fuse_expand_intersect(std::move(child)); });
  auto* m = plan.as<L::MultiwayJoin>();
  if (!m || m->closing_is_undirected) return plan;

  std::vector<logical::FilterPredicate> lifted;
  L below = std::move(*m->input);
  while (auto* f = below.as<L::Filter>()) {
    lifted.push_back(std::move(f->expression));
    L next = std::move(*f->input);
    below = std::move(next);
  }
  auto* e = below.as<L::Expand>();
  if (!e || !is_single_hop(*e) || e->is_undirected || e->is_var_length ||
      e->dst_var != m->closing_src_var ||
      !string_set_get(plan_output_name_set(*e->input), m->closing_dst_var)) {
    *m->input = rewrap_filters(std::move(lifted), std::move(below));
    return plan;
  }
  logical::ops::Intersect fused_hop{std::move(e->src_var),
                                    std::move(e->rel_var),
                                    std::move(e->dst_var),
                                    std::move(e->rel_type),
                                    e->is_incoming,
                                    std::move(e->unique_rels),
                                    std::move(m->closing_dst_var),
                                    std::move(m->closing_rel_type),
                                    std::move(m->closing_rel_var),
                                    m->closing_is_incoming,
                                    std::move(m->closing_unique_rels)};
  L fused = L::ExpandIntersect{std::move(fused_hop), std::move(e->input)};
  return rewrap_filters(std::move(lifted), std::move(fused));
}

}  // namespace quilfen::optimize
