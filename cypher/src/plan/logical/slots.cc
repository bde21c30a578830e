#include "plan/logical/slots.h"

#include "base/stack_guard.h"

namespace quilfen::logical {

using parser::Overloaded;

namespace {

// An item's name; an unnamed bare variable keeps its own; otherwise none.
void add_items(binding::SlotLayout& layout, const std::vector<ProjectionItem>& items) {
  for (const ProjectionItem& item : items) {
    if (item.name) {
      layout.add(*item.name);
    } else if (const auto* p = item.expr.as<parser::Expr::Prop>(); p && p->key.empty()) {
      layout.add(p->variable);
    }
  }
}

void add_names(binding::SlotLayout& layout, const std::vector<std::string>& names) {
  for (const std::string& name : names) layout.add(name);
}

void add_write_part(binding::SlotLayout& layout, const parser::Clause& clause) {
  if (const auto* create = clause.as<parser::Clause::Create>()) {
    for (const parser::Pattern& p : create->patterns) assign_path_slots(layout, p);
  } else if (const auto* merge = clause.as<parser::Clause::Merge>()) {
    for (const parser::MergeStatement& m : merge->merges) assign_path_slots(layout, m.pattern);
  }
}

}  // namespace

void assign_slots(binding::SlotLayout& layout, const LogicalPlan& plan) {
  base::with_stack_guard([&] {
    for (const LogicalPlan* child : plan.inputs()) assign_slots(layout, *child);
  });
  using L = LogicalPlan;
  std::visit(Overloaded{
                 [&](const L::Unwind& op) { layout.add(op.variable); },
                 [&](const L::LabelScan& op) { layout.add(op.variable); },
                 [&](const L::NodeByIdSeek& op) { layout.add(op.variable); },
                 [&](const L::NodeIndexScan& op) { layout.add(op.variable); },
                 [&](const L::NodeRangeScan& op) { layout.add(op.variable); },
                 [&](const L::VectorTopK& op) { layout.add(op.variable); },
                 [&](const L::CorrelatedIndexSeek& op) { layout.add(op.variable); },
                 [&](const L::Expand& op) {
                   layout.add(op.src_var);
                   layout.add(op.rel_var);
                   layout.add(op.dst_var);
                   if (op.needs_path) {
                     layout.add("_path_" + op.src_var);
                     layout.add("_path_" + op.dst_var);
                   }
                 },
                 [&](const L::Project& op) { add_items(layout, op.items); },
                 [&](const L::Aggregate& op) {
                   add_items(layout, op.group_by);
                   for (const AggregationItem& a : op.aggregations) layout.add(a.name);
                 },
                 [&](const L::OptionalMatch& op) { add_names(layout, op.null_vars); },
                 [&](const L::WritePart& op) { add_write_part(layout, op.part); },
                 [&](const L::ProcedureCall& op) { add_names(layout, op.output_vars); },
                 [&](const L::MultiwayJoin& op) { layout.add(op.closing_rel_var); },
                 [&](const L::ExpandIntersect& op) {
                   layout.add(op.src_var);
                   layout.add(op.rel_var);
                   layout.add(op.dst_var);
                   layout.add(op.closing_rel_var);
                 },
                 [&](const L::TriangleCount& op) { layout.add(op.output); },
                 [&](const L::PathCount& op) { layout.add(op.output); },
                 [&](const L::GroupedDegree& op) {
                   add_items(layout, op.group_by);
                   layout.add(op.output);
                 },
                 // SingleRow, Filter, Sort, Distinct, Limit, HashJoin.
                 [&](const auto&) {},
             },
             plan.v);
}

void assign_path_slots(binding::SlotLayout& layout, const parser::Pattern& pattern) {
  if (pattern.node.variable) layout.add(*pattern.node.variable);
  for (const parser::PatternStep& step : pattern.rels) {
    if (step.rel.variable) layout.add(*step.rel.variable);
    if (step.node.variable) layout.add(*step.node.variable);
  }
  if (!pattern.path_variable) return;
  const parser::NodePattern& last = pattern.rels.empty() ? pattern.node : pattern.rels.back().node;
  if (last.variable) layout.add("_path_" + *last.variable);
}

}  // namespace quilfen::logical
