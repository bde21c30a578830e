// Mode::Rows: where the hops' chain can stand under a chain of row
// operators that read its rows, handed over as the row pipeline binds them
// (handoff.h), and what those operators and the chain's conditions must
// be for both pipelines to read and fail alike.

#include <algorithm>

#include "base/ascii.h"

#include "binding/expr_text.h"
#include "binding/variables.h"
#include "exec/expr/never_fails.h"
#include "exec/vectorized/compile_internal.h"
#include "plan/plan_helpers.h"

namespace quilfen::vectorized::compile_detail {

namespace {

// The operators the row pipeline runs over the rows the hops hand over.
bool runs_over_rows(const LogicalPlan& p) {
  return p.is<LogicalPlan::Project>() || p.is<LogicalPlan::Filter>() || p.is<LogicalPlan::Sort>() ||
         p.is<LogicalPlan::Limit>() || p.is<LogicalPlan::Distinct>();
}

// The SKIP past which a Limit fails on its first pull (before it pulls).
constexpr uint64_t kLargestSkip = 1'000'000'000;

// Whether the operators above the hops (`above`, from the root down) read
// the handed rows as the row pipeline's own would be read. The hops' rows
// are all made before the first one is handed over, where the row pipeline
// makes them as they are pulled: so a Limit that would stop pulling early
// declines when the hops grow the rows (a Sort below it pulls every row
// anyway), and so does one that never pulls (LIMIT 0, or a SKIP it
// refuses), as the hops could fail where the row pipeline reads nothing.
bool rows_read_alike(const std::vector<const LogicalPlan*>& above, const ColumnPipelinePlan& out) {
  const bool grows = std::any_of(out.hops.begin(), out.hops.end(),
                                 [](const ColumnHop& h) { return !h.unmatched_only; });
  bool sorted = false;
  for (auto at = above.rbegin(); at != above.rend(); ++at) {
    if ((*at)->is<LogicalPlan::Sort>()) sorted = true;
    const auto* l = (*at)->as<LogicalPlan::Limit>();
    if (!l) continue;
    if (l->count == 0 || l->skip > kLargestSkip) return false;
    if (grows && !sorted) return false;
  }
  return true;
}

// The rows of the hops bind what the row pipeline's rows bind at the cut:
// node and relationship ids (a variable-length hop's list is not kept). A
// condition that fails on some value would fail here on the first such row
// of all, where the row pipeline may fail first in an operator above: only
// conditions that never fail on a value are tested below the cut.
bool check_rows_mode(ColumnPipelinePlan& out) {
  binding::VariableSet bound;
  read::collect_plan_output_names(*out.handoff, bound);
  for (const std::string& name : bound) {
    if (is_name(out.node_names, name)) continue;
    const size_t at = name_index(out.rel_names, name);
    if (at >= out.rel_names.size() || out.hops[at].var_length) return false;
    out.keep_rels = true;
  }
  // In the order the row pipeline binds them: the leaf's node, then each
  // hop's relationship and node.
  auto add = [&](const std::string& name) {
    if (bound.contains(name)) out.row_names.push_back(name);
  };
  add(out.node_names[0]);
  for (size_t h = 0; h < out.hops.size(); ++h) {
    add(out.rel_names[h]);
    add(out.node_names[h + 1]);
  }
  for (const Stage& stage : out.stages) {
    for (const StagePredicate& p : stage) {
      if (p.kind != StagePredicate::Kind::Condition) continue;
      std::vector<std::string> params;
      if (!expr::never_fails(*p.condition, false, params)) return false;
      if (p.condition_right && !expr::never_fails(*p.condition_right, false, params)) return false;
    }
  }
  return true;
}

// An item that may fail but reads only one property of one of `nodes`
// (and constants, through deterministic forms): the check that tries it on
// every row's value; none for any other item.
std::optional<SortKeyDescriptor> checked_item(const Expr& e, const std::vector<std::string>& nodes,
                                              const std::vector<std::string>& node_names) {
  if (!expr_uses_only(e, nodes, nullptr)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(e, refs);
  if (refs.size() != 1 || !is_name(node_names, refs[0].first)) return std::nullopt;
  SortKeyDescriptor check{refs[0].second, name_index(node_names, refs[0].first)};
  check.computed = &e;
  return check;
}

// labels(v) of one of the handed nodes: a list, whatever the node holds.
bool labels_of_node(const Expr& e, const std::vector<std::string>* node_names) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (!node_names || !call || call->args.size() != 1 ||
      !base::equals_ascii_nocase(call->name, "labels")) {
    return false;
  }
  const Expr::Prop* v = variable_alone(call->args[0]);
  return v && is_name(*node_names, v->variable);
}

// The handed names still bound to their entities above the projections
// between the cut and a Sort (`between`, from the Sort down); nothing when
// an item of theirs could fail: each is a bare name, or reads only those
// names through forms that cannot fail on a node, a relationship or null.
// Dropping a row before they run then skips no error. With `checks`, an
// item that may fail but reads one property of one handed node is taken
// too, its check appended (in the order rows meet the items).
std::optional<std::vector<std::string>> entities_through(
    const std::vector<const LogicalPlan*>& between, std::vector<std::string> entities,
    const std::vector<std::string>* node_names = nullptr,
    std::vector<SortKeyDescriptor>* checks = nullptr) {
  for (auto at = between.rbegin(); at != between.rend(); ++at) {
    const auto* project = (*at)->as<LogicalPlan::Project>();
    if (!project) return std::nullopt;
    std::vector<std::string> next;
    if (!project->is_barrier) next = entities;
    for (const ProjectionItem& item : project->items) {
      std::vector<std::string> params;
      if (!expr::never_fails(item.expr, false, params) && !labels_of_node(item.expr, node_names)) {
        std::optional<SortKeyDescriptor> check;
        if (checks && params.empty()) check = checked_item(item.expr, entities, *node_names);
        if (!check) return std::nullopt;
        checks->push_back(std::move(*check));
      } else if (!params.empty()) {
        return std::nullopt;
      }
      const Expr::Prop* ref = variable_alone(item.expr);
      binding::VariableSet read;
      if (!ref) binding::collect_variables(item.expr, read);  // a bare name is its value
      for (const std::string& name : read) {
        if (!is_name(entities, name)) return std::nullopt;
      }
      const std::string name = item.name ? *item.name : ref ? ref->variable : std::string();
      std::erase(next, name);
      if (ref && ref->variable == name) next.push_back(name);
    }
    entities = std::move(next);
  }
  return entities;
}

// The property access behind a sort key that names a projected value
// (`RETURN a.name ORDER BY a.name` sorts by the column "a.name"; `WITH
// a.age AS g ... ORDER BY g`), followed down the projections between the
// Sort and the cut through the items that rename it, when it reads an
// entity the projections below pass on; null otherwise.
const Expr::Prop* projected_property(const Expr& key,
                                     const std::vector<const LogicalPlan*>& between,
                                     const std::vector<std::string>& handed,
                                     const std::vector<std::string>& node_names) {
  const Expr::Prop* ref = variable_alone(key);
  if (!ref) return nullptr;
  std::string name = ref->variable;
  for (size_t k = 0; k < between.size(); ++k) {
    const auto* project = between[k]->as<LogicalPlan::Project>();
    if (!project) return nullptr;
    const ProjectionItem* found = nullptr;
    for (const ProjectionItem& item : project->items) {
      const std::string column = item.name ? *item.name : binding::expr_to_text(item.expr);
      if (column == name) found = &item;
    }
    if (!found) {
      if (project->is_barrier) return nullptr;
      continue;  // the name passes through
    }
    if (const Expr::Prop* renamed = variable_alone(found->expr)) {
      name = renamed->variable;
      continue;
    }
    const Expr::Prop* p = property_access(found->expr);
    if (!p) return nullptr;
    const std::vector<const LogicalPlan*> below(between.begin() + k + 1, between.end());
    // The checks of the items below are among those of the whole stretch.
    std::vector<SortKeyDescriptor> checked;
    const std::optional<std::vector<std::string>> entities =
        entities_through(below, handed, &node_names, &checked);
    return entities && is_name(*entities, p->variable) ? p : nullptr;
  }
  return nullptr;
}

// A Limit over a Sort above the cut whose keys are properties of nodes or
// single hops' relationships the rows bind, with only projections between the Sort and the cut: the
// hops hand over only the first skip + limit rows of that order (ties kept in row order, as the
// Sort's own stable order keeps them), and the Sort and Limit above then order and cut those alone.
void take_handed_top_k(const std::vector<const LogicalPlan*>& above, ColumnPipelinePlan& out) {
  for (size_t i = 0; i + 1 < above.size(); ++i) {
    const auto* limit = above[i]->as<LogicalPlan::Limit>();
    const auto* sort = above[i + 1]->as<LogicalPlan::Sort>();
    if (!limit || !sort) continue;
    const std::vector<const LogicalPlan*> between(above.begin() + i + 2, above.end());
    std::vector<SortKeyDescriptor> checks;
    const std::optional<std::vector<std::string>> entities =
        entities_through(between, out.row_names, &out.node_names, &checks);
    if (!entities) return;
    std::vector<SortKeyDescriptor> keys;
    for (const parser::SortItem& item : sort->items) {
      const Expr::Prop* p = property_access(item.expr);
      if (p && !is_name(*entities, p->variable)) return;
      if (!p) p = projected_property(item.expr, between, out.row_names, out.node_names);
      if (!p || is_name(out.null_vars, p->variable)) return;
      if (is_name(out.node_names, p->variable)) {
        keys.push_back({p->key, name_index(out.node_names, p->variable), item.ascending});
        continue;
      }
      // A single hop's relationship, read from its column.
      const size_t h = name_index(out.rel_names, p->variable);
      if (h >= out.rel_names.size() || out.hops[h].var_length || out.hops[h].optional) return;
      keys.push_back({p->key, h, item.ascending, true});
    }
    const uint64_t bound = limit->skip + limit->count;
    if (keys.empty() || bound < limit->skip) return;
    if (std::any_of(keys.begin(), keys.end(),
                    [](const SortKeyDescriptor& k) { return k.relationship; })) {
      out.keep_rels = true;
    }
    out.handed_sort_keys = std::move(keys);
    out.handed_bound = bound;
    out.handed_checks = std::move(checks);
    return;
  }
}

}  // namespace

// Mode::Rows: the highest operator under the chain of runs_over_rows
// operators from the root at which the hops' chain can start; the
// operators above it run on the row pipeline over its rows.
std::optional<ColumnPipelinePlan> compile_rows(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> path;  // from the root down, then the node below
  const LogicalPlan* node = &plan;
  while (runs_over_rows(*node)) {
    path.push_back(node);
    const std::vector<const LogicalPlan*> inputs = node->inputs();
    if (inputs.size() != 1) return std::nullopt;
    node = inputs.front();
  }
  path.push_back(node);
  for (size_t cut = 1; cut < path.size(); ++cut) {
    ColumnPipelinePlan out;
    out.mode = Mode::Rows;
    out.upper = &plan;
    out.handoff = path[cut];
    std::vector<const binding::NameList*> unique_lists;
    if (!take_chain(path[cut], out, unique_lists)) continue;
    if (!check_bindings(out, unique_lists)) return std::nullopt;
    const std::vector<const LogicalPlan*> above(path.begin(), path.begin() + cut);
    if (!rows_read_alike(above, out) || !check_rows_mode(out)) return std::nullopt;
    take_handed_top_k(above, out);
    defer_past_unmatched(out);
    return out;
  }
  return std::nullopt;
}

}  // namespace quilfen::vectorized::compile_detail
