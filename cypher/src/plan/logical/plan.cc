/*
 * Turns the planner's PlanTree into a LogicalPlan by moving its parts across, and gives both trees
 * their copying, assignment and destruction. An operator's children are found by field name in
 * push_inputs, which feeds the LogicalPlan input walks and, together with the owned boxes that are
 * not inputs, the release of a tree. Conversion, copying and has_write_part recurse under a stack
 * guard, while release uses a work list. bound_names tells what one operator adds to its rows and
 * passes_input_names whether the names from below survive it, so a caller needs both to know what
 * a row carries.
 */
#include "plan/logical/plan.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/stack_guard.h"
#include "binding/expr_text.h"
#include "parser/semantic_common.h"

namespace quilfen::logical {

using parser::Overloaded;

// Consumes the condition. The general expression is rewrapped because FilterPredicate has its own
// Expr struct; the comparisons are types both variants share, so they move across unchanged.
FilterPredicate FilterPredicate::from_where(parser::WherePredicate where) {
  return std::visit(
      Overloaded{
          [](parser::WherePredicate::Expr&& e) { return FilterPredicate(Expr{std::move(e.expr)}); },
          [](auto&& cmp) { return FilterPredicate(std::move(cmp)); },
      },
      std::move(where.v));
}

// HasLabel and Expr need handlers of their own because the generic one reads `op`, which only the
// comparisons have.
std::optional<parser::BinOp> FilterPredicate::comparison_op() const {
  return std::visit(Overloaded{
                        [](const HasLabel&) -> std::optional<parser::BinOp> { return {}; },
                        [](const Expr&) -> std::optional<parser::BinOp> { return {}; },
                        [](const auto& cmp) -> std::optional<parser::BinOp> { return cmp.op; },
                    },
                    v);
}

namespace {

// Indexed by the variant's discriminant, so the order must be that of LogicalPlan::Variant: index
// 2 is LabelScan there and here.
constexpr std::string_view kKindNames[] = {
    "SingleRow",      "Unwind",          "LabelScan",
    "NodeByIdSeek",   "NodeIndexScan",   "CorrelatedIndexSeek",
    "NodeRangeScan",  "Expand",          "Filter",
    "Project",        "HashJoin",        "Aggregate",
    "Sort",           "Limit",           "OptionalMatch",
    "Distinct",       "WritePart",       "ProcedureCall",
    "MultiwayJoin",   "ExpandIntersect", "TriangleCount",
    "PathCount",      "GroupedDegree",   "VectorTopK",
    "OptionalExpand",
};
// Catches a missing or surplus name when an operator is added, but not two names in the wrong
// order.
static_assert(std::size(kKindNames) == std::variant_size_v<LogicalPlan::Variant>);

// The boxes of an operator's inputs, whatever the tree type.
template <class Op>
void push_inputs(Op& op, auto& out) {
  // Detection is by field name: a new operator whose child is called anything but `input`, `left`
  // or `right` is passed over by each walk over inputs. An operator with none of these adds
  // nothing.
  if constexpr (requires { op.input; }) out.push_back(&op.input);
  if constexpr (requires { op.left; }) {
    out.push_back(&op.left);
    out.push_back(&op.right);
  }
}

// An empty box stays empty. Recursion alternates between this function and to_logical_plan, so
// guarding the call here covers each level of the tree.
Box<LogicalPlan> convert_child(Box<PlanTree>&& child) {
  if (!child) return {};
  Box<LogicalPlan> out;
  base::with_stack_guard([&] { out = Box<LogicalPlan>(to_logical_plan(std::move(*child))); });
  return out;
}

// Every child box of a node, inputs and a GroupedDegree's counted leaf.
template <class Tree>
std::vector<Box<Tree>*> child_boxes(Tree& tree) {
  std::vector<Box<Tree>*> out;
  std::visit(
      [&](auto& op) {
        push_inputs(op, out);
        // These two boxes are owned but are not inputs. They must be listed here so that
        // release_children detaches them too; otherwise a deep branch would be destroyed
        // recursively.
        if constexpr (requires { op.counted_leaf; }) out.push_back(&op.counted_leaf);
        if constexpr (requires { op.branch; }) out.push_back(&op.branch);
      },
      tree.v);
  return out;
}

// Releases the subtrees below `root` without recursion: children are
// detached onto a work list first, so a plan as deep as its text is long
// never exhausts the stack.
template <class Tree>
void release_children(Tree& root) {
  std::vector<std::unique_ptr<Tree>> pending;
  auto detach = [&](Tree& node) {
    for (Box<Tree>* box : child_boxes(node)) {
      if (*box) pending.push_back(box->release_unique());
    }
  };
  detach(root);
  // A node's own children are detached before it dies at the end of the iteration, so its
  // destructor finds only empty boxes and the nesting stays constant however deep the plan is.
  while (!pending.empty()) {
    std::unique_ptr<Tree> node = std::move(pending.back());
    pending.pop_back();
    detach(*node);
  }
}

}  // namespace

// Copies recurse once per level, each level through the stack guard.
PlanTree::PlanTree(const PlanTree& o) : v(base::with_stack_guard([&] { return o.v; })) {}
PlanTree::PlanTree(PlanTree&& o) noexcept = default;
PlanTree& PlanTree::operator=(const PlanTree& o) {
  // The copy is finished before the old tree is touched, so a copy that throws leaves this one
  // unchanged, and the source may even be a node below this one.
  if (this != &o) *this = PlanTree(o);
  return *this;
}
PlanTree& PlanTree::operator=(PlanTree&& o) noexcept {
  if (this != &o) {
    // Must come before the assignment, which would otherwise destroy the old children recursively.
    // It also means `o` must not be a node below this one: it would be gone before it is read.
    // Detach such a node first.
    release_children(*this);
    v = std::move(o.v);
  }
  return *this;
}
// Runs before `v` is destroyed, so by then the boxes in `v` are empty.
PlanTree::~PlanTree() { release_children(*this); }

LogicalPlan::LogicalPlan(const LogicalPlan& o) : v(base::with_stack_guard([&] { return o.v; })) {}
LogicalPlan::LogicalPlan(LogicalPlan&& o) noexcept = default;
LogicalPlan& LogicalPlan::operator=(const LogicalPlan& o) {
  if (this != &o) *this = LogicalPlan(o);
  return *this;
}
LogicalPlan& LogicalPlan::operator=(LogicalPlan&& o) noexcept {
  if (this != &o) {
    release_children(*this);
    v = std::move(o.v);
  }
  return *this;
}
LogicalPlan::~LogicalPlan() { release_children(*this); }

std::string_view LogicalPlan::kind_name() const { return kKindNames[v.index()]; }

// Empty boxes are included here, unlike in inputs(). The pointers lead into this node's variant
// and are invalid once the node is assigned another operator.
std::vector<Box<LogicalPlan>*> LogicalPlan::input_slots() {
  std::vector<Box<LogicalPlan>*> out;
  std::visit([&](auto& op) { push_inputs(op, out); }, v);
  return out;
}

std::vector<LogicalPlan*> LogicalPlan::inputs() {
  std::vector<LogicalPlan*> out;
  for (Box<LogicalPlan>* slot : input_slots()) {
    // Empty boxes are skipped, so positions can shift: a join with an empty left side would list
    // its right side first.
    if (*slot) out.push_back(slot->get());
  }
  return out;
}

std::vector<const LogicalPlan*> LogicalPlan::inputs() const {
  std::vector<const LogicalPlan*> out;
  // The cast only reuses the walk above; nothing is modified, and the pointers are handed out as
  // const.
  for (LogicalPlan* p : const_cast<LogicalPlan*>(this)->inputs()) out.push_back(p);
  return out;
}

// There is one handler per PlanTree kind and no generic fallback, so a kind added to PlanTree
// fails to compile until it is converted here.
LogicalPlan to_logical_plan(PlanTree tree) {
  using L = LogicalPlan;
  return std::visit(
      Overloaded{
          [](PlanTree::SingleRow&&) -> L { return L::SingleRow{}; },
          [](PlanTree::LabelScan&& op) -> L { return std::move(op); },
          [](PlanTree::Unwind&& op) -> L {
            return L::Unwind{convert_child(std::move(op.input)), std::move(op.expr),
                             std::move(op.variable)};
          },
          [](PlanTree::Expand&& op) -> L {
            Box<L> input = convert_child(std::move(op.input));
            // The cast picks out the Hop base, which is the same type in both trees and moves as a
            // whole; only `input` differs in type and needs converting. A field added to Hop is
            // therefore carried over without a change here.
            return L::Expand{std::move(static_cast<ops::Hop&>(op)), std::move(input)};
          },
          [](PlanTree::Filter&& op) -> L {
            return L::Filter{convert_child(std::move(op.input)), std::move(op.expression)};
          },
          [](PlanTree::Project&& op) -> L {
            return L::Project{convert_child(std::move(op.input)), std::move(op.items),
                              op.is_barrier};
          },
          [](PlanTree::HashJoin&& op) -> L {
            // value_keys and pairs_counted are not passed on, so the new join starts with their
            // defaults, no keys and false.
            return L::HashJoin{convert_child(std::move(op.left)),
                               convert_child(std::move(op.right)), std::move(op.unique_rels)};
          },
          [](PlanTree::Aggregate&& op) -> L {
            return L::Aggregate{convert_child(std::move(op.input)), std::move(op.group_by),
                                std::move(op.aggregations)};
          },
          [](PlanTree::Sort&& op) -> L {
            return L::Sort{convert_child(std::move(op.input)), std::move(op.items)};
          },
          [](PlanTree::Distinct&& op) -> L {
            return L::Distinct{convert_child(std::move(op.input)), std::move(op.keys)};
          },
          [](PlanTree::Limit&& op) -> L {
            return L::Limit{convert_child(std::move(op.input)), op.skip, op.count};
          },
          [](PlanTree::OptionalMatch&& op) -> L {
            return L::OptionalMatch{convert_child(std::move(op.input)), std::move(op.null_vars),
                                    std::move(op.condition)};
          },
          [](PlanTree::WritePart&& op) -> L {
            return L::WritePart{convert_child(std::move(op.input)), std::move(op.part)};
          },
          [](PlanTree::ProcedureCall&& op) -> L {
            return L::ProcedureCall{convert_child(std::move(op.input)), std::move(op.output_vars),
                                    std::move(op.rows)};
          },
      },
      std::move(tree.v));
}

// Stops at the first write found. The walk follows inputs() only, so an OptionalExpand's branch is
// not searched.
bool has_write_part(const LogicalPlan& plan) {
  if (plan.is<LogicalPlan::WritePart>()) return true;
  return base::with_stack_guard([&] {
    for (const LogicalPlan* child : plan.inputs()) {
      if (has_write_part(*child)) return true;
    }
    return false;
  });
}

namespace {

void add_item_names(const std::vector<ProjectionItem>& items, std::vector<std::string>& out) {
  for (const ProjectionItem& item : items) {
    out.push_back(item.name ? *item.name : binding::expr_to_text(item.expr));
  }
}

// The names the operators of an OptionalExpand's branch bind, lowest first
// (a branch is a chain: one input per operator).
std::vector<std::string> branch_names(const Box<LogicalPlan>& branch) {
  std::vector<const LogicalPlan*> chain;
  // Goes from the top down, so the loop below reads the chain in reverse. For a Filter over an
  // Expand over a SingleRow, only the Expand adds names: its relationship, then its target node.
  for (const LogicalPlan* at = branch.get(); at;) {
    chain.push_back(at);
    std::vector<const LogicalPlan*> below = at->inputs();
    at = below.empty() ? nullptr : below.front();
  }
  std::vector<std::string> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (std::string& name : (*it)->bound_names()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

bool is_star_projection(const std::vector<ProjectionItem>& items) {
  // A star beside other items does not count: the list must hold exactly one item.
  return items.size() == 1 && items.front().expr.is_call("__star__");
}

std::vector<std::string> LogicalPlan::bound_names() const {
  using L = LogicalPlan;
  std::vector<std::string> out;
  std::visit(base::Overloaded{
                 [&](const L::LabelScan& op) { out.push_back(op.variable); },
                 [&](const L::NodeByIdSeek& op) { out.push_back(op.variable); },
                 [&](const L::NodeIndexScan& op) { out.push_back(op.variable); },
                 [&](const L::NodeRangeScan& op) { out.push_back(op.variable); },
                 [&](const L::VectorTopK& op) { out.push_back(op.variable); },
                 [&](const L::Unwind& op) { out.push_back(op.variable); },
                 [&](const L::CorrelatedIndexSeek& op) { out.push_back(op.variable); },
                 [&](const L::Expand& op) {
                   // The source node is left out because the input already binds it.
                   out = {op.rel_var, op.dst_var};
                 },
                 [&](const L::Project& op) {
                   if (!is_star_projection(op.items)) add_item_names(op.items, out);
                 },
                 [&](const L::Aggregate& op) {
                   // Grouping keys come before aggregations, and this order is part of the result.
                   add_item_names(op.group_by, out);
                   for (const AggregationItem& a : op.aggregations) out.push_back(a.name);
                 },
                 [&](const L::OptionalMatch& op) { out = op.null_vars; },
                 // What the branch binds, then the names only its null rows
                 // bind; never the origin, which no row leaving it carries.
                 [&](const L::OptionalExpand& op) {
                   out = branch_names(op.branch);
                   for (const std::string& name : op.null_vars) {
                     // A name the branch already binds is not repeated: a branch binding r, b with
                     // null_vars b, p gives r, b, p.
                     if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
                   }
                 },
                 [&](const L::ProcedureCall& op) { out = op.output_vars; },
                 // The elements of created and merged patterns; SET, DELETE
                 // and REMOVE bind nothing.
                 [&](const L::WritePart& op) {
                   parser::for_each_clause_variable(
                       op.part, [&](const std::string& name) { out.push_back(name); });
                 },
                 [&](const L::MultiwayJoin& op) { out.push_back(op.closing_rel_var); },
                 [&](const L::ExpandIntersect& op) {
                   // closing_dst_var is absent because the closing check tests a node that is
                   // already bound.
                   out = {op.rel_var, op.dst_var, op.closing_rel_var};
                 },
                 [&](const L::TriangleCount& op) { out.push_back(op.output); },
                 [&](const L::PathCount& op) { out.push_back(op.output); },
                 [&](const L::GroupedDegree& op) {
                   add_item_names(op.group_by, out);
                   out.push_back(op.output);
                 },
                 // SingleRow, Filter, Sort, Limit, Distinct and HashJoin.
                 [&](const auto&) {},
             },
             v);
  return out;
}

bool LogicalPlan::passes_input_names() const {
  // A lone `WITH *` is a barrier that keeps every name in scope.
  if (const auto* p = as<Project>()) return !p->is_barrier || is_star_projection(p->items);
  // These three have no input whose names could be passed on; GroupedDegree's counted_leaf does
  // not count as one.
  return !is<TriangleCount>() && !is<PathCount>() && !is<GroupedDegree>();
}

}  // namespace quilfen::logical
