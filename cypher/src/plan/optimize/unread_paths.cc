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
  if (!names_read_by_plan(plan, read)) return plan;
  const L* answer = answer_projection(plan);
  if (answer == nullptr) return plan;
  drop_path_items(plan, paths, read, answer);
  read.clear();
  if (!names_read_by_plan(plan, read)) return plan;
  stop_recording(plan, read);
  return plan;
}

}  // namespace quilfen::optimize
