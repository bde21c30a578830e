#include "plan/optimize/unread_paths.h"

#include <string>
#include <utility>
#include <vector>

#include "base/stack_guard.h"
#include "binding/variables.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;
using binding::VariableSet;

void read_expr(const Expr& e, VariableSet& out) { binding::collect_variables(e, out); }

void read_predicate(const FilterPredicate& predicate, VariableSet& out) {
  std::visit(parser::Overloaded{
                 [&](const FilterPredicate::HasLabel& h) { out.insert(h.variable); },
                 [&](const FilterPredicate::Expr& x) { read_expr(x.expr, out); },
                 [&](const auto& cmp) {
                   read_expr(cmp.left, out);
                   read_expr(cmp.right, out);
                 },
             },
             predicate.v);
}

// Adds the names the operator's own expressions read; false for an operator
// that may read names its expressions do not show, or that this pass does
// not know (it runs before the rewrites that make the other kinds).
bool read_by_operator(const L& plan, VariableSet& out) {
  if (plan.is<L::SingleRow>() || plan.is<L::LabelScan>() || plan.is<L::Limit>()) return true;
  if (const auto* u = plan.as<L::Unwind>()) {
    read_expr(u->expr, out);
    return true;
  }
  if (const auto* e = plan.as<L::Expand>()) {
    out.insert(e->src_var);
    for (const auto& [key, value] : e->rel_props) read_expr(value, out);
    return true;
  }
  if (const auto* f = plan.as<L::Filter>()) {
    read_predicate(f->expression, out);
    return true;
  }
  if (const auto* p = plan.as<L::Project>()) {
    if (logical::is_star_projection(p->items)) return false;
    for (const logical::ProjectionItem& item : p->items) read_expr(item.expr, out);
    return true;
  }
  if (const auto* j = plan.as<L::HashJoin>()) {
    // The join reads the names both sides bind: it pairs rows on them.
    if (j->left && j->right) {
      const VariableSet right = plan_output_name_set(*j->right);
      for (const std::string& name : plan_output_name_set(*j->left)) {
        if (right.contains(name)) out.insert(name);
      }
    }
    for (const auto& [left, right] : j->value_keys) {
      read_expr(left, out);
      read_expr(right, out);
    }
    return true;
  }
  if (const auto* a = plan.as<L::Aggregate>()) {
    for (const logical::ProjectionItem& key : a->group_by) read_expr(key.expr, out);
    for (const logical::AggregationItem& agg : a->aggregations) read_expr(agg.arg, out);
    return true;
  }
  if (const auto* s = plan.as<L::Sort>()) {
    for (const parser::SortItem& item : s->items) read_expr(item.expr, out);
    return true;
  }
  if (const auto* o = plan.as<L::OptionalMatch>()) {
    if (o->condition) read_predicate(*o->condition, out);
    return true;
  }
  if (const auto* d = plan.as<L::Distinct>()) {
    if (!d->keys) return false;
    out.insert(d->keys->begin(), d->keys->end());
    return true;
  }
  return false;
}

// Every name the plan's expressions read, or none when some operator may
// read names unseen.
bool read_by_plan(const L& plan, VariableSet& out) {
  if (!read_by_operator(plan, out)) return false;
  for (const parser::Box<L>* slot : const_cast<L&>(plan).input_slots()) {
    if (!*slot) continue;
    if (!base::with_stack_guard([&] { return read_by_plan(**slot, out); })) return false;
  }
  return true;
}

// The made-up names under which hops record a path.
void recorded_paths(const L& plan, VariableSet& out) {
  if (const auto* e = plan.as<L::Expand>(); e && e->needs_path) out.insert(e->path_var);
  for (const parser::Box<L>* slot : const_cast<L&>(plan).input_slots()) {
    if (*slot) base::with_stack_guard([&] { recorded_paths(**slot, out); });
  }
}

// The projection whose items are the statement's answer: the first below
// the operators that only order, cut or deduplicate its rows.
const L* answer_projection(const L& root) {
  const L* at = &root;
  for (;;) {
    if (at->is<L::Project>()) return at;
    const L* below = nullptr;
    if (const auto* s = at->as<L::Sort>()) below = s->input.get();
    if (const auto* l = at->as<L::Limit>()) below = l->input.get();
    if (const auto* d = at->as<L::Distinct>()) below = d->input.get();
    if (below == nullptr) return nullptr;
    at = below;
  }
}

// Drops the projection items that bind an unread name to a recorded path,
// and a projection left without items; the answer's items stay.
void drop_path_items(L& plan, const VariableSet& paths, const VariableSet& read, const L* answer) {
  for (parser::Box<L>* slot : plan.input_slots()) {
    if (*slot) base::with_stack_guard([&] { drop_path_items(**slot, paths, read, answer); });
  }
  auto* p = plan.as<L::Project>();
  if (!p || p->is_barrier || !p->input || &plan == answer) return;
  std::erase_if(p->items, [&](const logical::ProjectionItem& item) {
    const std::string* path = bare_ref_variable(item.expr);
    return path && item.name && paths.contains(*path) && !read.contains(*item.name);
  });
  if (!p->items.empty()) return;
  L below = std::move(*p->input);
  plan = std::move(below);
}

void stop_recording(L& plan, const VariableSet& read) {
  if (auto* e = plan.as<L::Expand>(); e && e->needs_path && !read.contains(e->path_var)) {
    e->needs_path = false;
  }
  for (parser::Box<L>* slot : plan.input_slots()) {
    if (*slot) base::with_stack_guard([&] { stop_recording(**slot, read); });
  }
}

}  // namespace

LogicalPlan drop_unread_paths(LogicalPlan plan) {
  VariableSet paths;
  recorded_paths(plan, paths);
  if (paths.empty()) return plan;
  VariableSet read;
  if (!read_by_plan(plan, read)) return plan;
  const L* answer = answer_projection(plan);
  if (answer == nullptr) return plan;
  drop_path_items(plan, paths, read, answer);
  read.clear();
  if (!read_by_plan(plan, read)) return plan;
  stop_recording(plan, read);
  return plan;
}

}  // namespace quilfen::optimize
