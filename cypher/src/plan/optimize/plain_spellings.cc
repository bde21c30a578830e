#include "plan/optimize/plain_spellings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "binding/expr_text.h"
#include "binding/variables.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/projection_reads.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;
using logical::ProjectionItem;
using projection_reads::Aliases;
using projection_reads::holds_entity;
using projection_reads::item_name;
using projection_reads::pattern_binder;
using projection_reads::read_through;

// The names a join's sides share are bound on both sides: no literal item
// of one is read through them, and each side is told what the other reads
// (drop_unread). Asking for them would walk both sides at every join of a
// chain, so these rewrites leave them out.
constexpr bool kSharedNames = false;

// name -> the literal or parameter it holds on every row of a subtree.
using Constants = std::unordered_map<std::string, Expr>;

// A literal, a parameter, or a written list of them: a value that cannot
// fail and is the same on every row.
bool is_constant_value(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>()) return true;
  if (!e.is_call("__list__")) return false;
  const auto& items = e.get<Expr::FunctionCall>().args;
  return std::all_of(items.begin(), items.end(), [](const Expr& item) {
    return base::with_stack_guard([&] { return is_constant_value(item); });
  });
}

// A constant value that holds no parameter: dropping it skips no error.
bool holds_no_parameter(const Expr& e) {
  if (e.is<Expr::Literal>()) return true;
  if (!e.is_call("__list__")) return false;
  const auto& items = e.get<Expr::FunctionCall>().args;
  return std::all_of(items.begin(), items.end(), [](const Expr& item) {
    return base::with_stack_guard([&] { return holds_no_parameter(item); });
  });
}

// The string of a string literal, or nullptr.
const std::string* string_literal(const Expr& e) {
  const auto* l = e.as<Expr::Literal>();
  const auto* s = l ? l->value.as<parser::Literal::Str>() : nullptr;
  return s ? &s->value : nullptr;
}

// `v` of a bare reference `v` or of properties(v), when `v` holds a pattern's
// node or relationship on every row of `input`; else nullptr.
const std::string* keyed_entity(const Expr& e, const LogicalPlan* input) {
  const Expr* of = &e;
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    if (!base::equals_ascii_nocase(c->name, "properties") || c->args.size() != 1) return nullptr;
    of = &c->args[0];
  }
  const std::string* v = bare_ref_variable(*of);
  return v && holds_entity(input, *v) ? v : nullptr;
}

// The label L of 'L' IN labels(v) where `v` holds a pattern's node on
// every row of `input` (v:L, the same test), with v; none for any other
// expression.
std::optional<std::pair<std::string, std::string>> label_membership(const Expr& e,
                                                                    const LogicalPlan* input) {
  if (!e.is_call("__in__")) return std::nullopt;
  const auto& args = e.get<Expr::FunctionCall>().args;
  const std::string* label = args.size() == 2 ? string_literal(args[0]) : nullptr;
  const auto* call = label ? args[1].as<Expr::FunctionCall>() : nullptr;
  if (!call || call->args.size() != 1 || !base::equals_ascii_nocase(call->name, "labels")) {
    return std::nullopt;
  }
  const std::string* v = bare_ref_variable(call->args[0]);
  const LogicalPlan* binder = v ? pattern_binder(input, *v) : nullptr;
  if (!binder) return std::nullopt;
  const auto* hop = binder->as<L::Expand>();
  if (hop && hop->dst_var != *v) return std::nullopt;  // a relationship or a path
  return std::pair{*v, *label};
}

// v['k'] and properties(v).k of a pattern's node or relationship `v` are
// v.k: the same value, read where the pipelines read properties; and
// 'L' IN labels(v) of a pattern's node is v:L. Only the operands of an
// expression are looked at; a form that binds names of its own is left as
// it is, since `v` may be another value inside it.
void read_entity_keys(Expr& e, const LogicalPlan* input) {
  base::with_stack_guard([&] {
    if (auto test = label_membership(e, input)) {
      e = Expr::HasLabel{std::move(test->first), std::move(test->second)};
      return;
    }
    if (auto* s = e.as<Expr::Subscript>(); s && s->expr && s->index) {
      const std::string* key = string_literal(*s->index);
      const std::string* v = key ? keyed_entity(*s->expr, input) : nullptr;
      if (v) {
        e = Expr::Prop{*v, *key};
        return;
      }
    }
    auto each = [&](parser::Box<Expr>& b) {
      if (b) read_entity_keys(*b, input);
    };
    if (auto* c = e.as<Expr::FunctionCall>()) {
      for (Expr& arg : c->args) read_entity_keys(arg, input);
    } else if (auto* a = e.as<Expr::Agg>()) {
      each(a->arg);
    } else if (auto* b = e.as<Expr::BinaryOp>()) {
      each(b->left);
      each(b->right);
    } else if (auto* s = e.as<Expr::Subscript>()) {
      each(s->expr);
      each(s->index);
    } else if (auto* s = e.as<Expr::Slice>()) {
      each(s->expr);
      each(s->start);
      each(s->end);
    } else if (auto* n = e.as<Expr::IsNull>()) {
      each(n->operand);
    } else if (auto* n = e.as<Expr::IsNotNull>()) {
      each(n->operand);
    } else if (auto* n = e.as<Expr::Not>()) {
      each(n->operand);
    } else if (auto* c = e.as<Expr::Case>()) {
      each(c->subject);
      each(c->else_expr);
      for (parser::CaseArm& arm : c->arms) {
        read_entity_keys(arm.when, input);
        read_entity_keys(arm.then, input);
      }
    }
  });
}

void read_entity_keys(logical::FilterPredicate& predicate, const LogicalPlan* input) {
  std::visit(parser::Overloaded{
                 [](FilterPredicate::HasLabel&) {},
                 [&](FilterPredicate::Expr& x) { read_entity_keys(x.expr, input); },
                 [&](auto& cmp) {
                   read_entity_keys(cmp.left, input);
                   read_entity_keys(cmp.right, input);
                 },
             },
             predicate.v);
}

// Reads `e` with the constants in place of their names; as written where
// some name cannot be read through.
template <class T>
void read_constants(T& e, const Constants& constants) {
  if (constants.empty()) return;
  Aliases view;
  for (const auto& [name, value] : constants) view[name] = &value;
  T copy = e;
  if (read_through(copy, view)) e = std::move(copy);
}

// An item's expression read with the constants and entity keys, keeping the
// name the operators above read it by.
void read_item(ProjectionItem& item, const Constants& constants, const LogicalPlan* input) {
  const std::string name = item_name(item);
  read_constants(item.expr, constants);
  read_entity_keys(item.expr, input);
  if (!item.name && binding::expr_to_text(item.expr) != name) item.name = name;
}

// The constants of both sides of a join; a name both sides bind is left out.
Constants merged(std::vector<Constants> inputs) {
  if (inputs.empty()) return {};
  Constants out = std::move(inputs.front());
  for (size_t i = 1; i < inputs.size(); ++i) {
    for (auto& [name, value] : inputs[i]) {
      if (!out.emplace(name, std::move(value)).second) out.erase(name);
    }
  }
  return out;
}

// How many operators of a join's side the rewrites below look at; a larger
// side is left as it is, so that a long chain of joins costs linear time.
constexpr size_t kJoinSideSteps = 256;

// A WHERE written over several pattern parts may stand on one side of their
// join while it reads a name the other side binds. Rewrites the Filters of
// the pattern operators of `plan` (filters, hops, scans, joins of them) to
// read `constants` in place of their names.
void read_constants_in_side(LogicalPlan& plan, const Constants& constants, size_t& steps) {
  if (constants.empty() || steps == 0) return;
  --steps;
  if (auto* f = plan.as<L::Filter>()) read_constants(f->expression, constants);
  if (!plan.is<L::Filter>() && !plan.is<L::Expand>() && !plan.is<L::HashJoin>()) return;
  for (parser::Box<LogicalPlan>* slot : plan.input_slots()) {
    if (!*slot) continue;
    base::with_stack_guard([&] { read_constants_in_side(**slot, constants, steps); });
  }
}

// Rewrites, children first, every expression of `plan` to read the
// constants its input holds in place of their names, and v['k'] of an
// entity as v.k. Gives back the constants of `plan`'s rows.
Constants fold_constants(LogicalPlan& plan) {
  std::vector<Constants> inputs;
  for (parser::Box<LogicalPlan>* slot : plan.input_slots()) {
    inputs.push_back(*slot ? base::with_stack_guard([&] { return fold_constants(**slot); })
                           : Constants{});
  }
  const std::vector<parser::Box<LogicalPlan>*> slots = plan.input_slots();
  const LogicalPlan* input = slots.size() == 1 && *slots[0] ? slots[0]->get() : nullptr;
  if (auto* j = plan.as<L::HashJoin>(); j && j->left && j->right && inputs.size() == 2) {
    size_t steps = kJoinSideSteps;
    read_constants_in_side(*j->left, inputs[1], steps);
    steps = kJoinSideSteps;
    read_constants_in_side(*j->right, inputs[0], steps);
  }
  Constants in = merged(std::move(inputs));
  if (auto* f = plan.as<L::Filter>()) {
    read_constants(f->expression, in);
    read_entity_keys(f->expression, input);
    return in;
  }
  if (auto* s = plan.as<L::Sort>()) {
    for (parser::SortItem& item : s->items) {
      read_constants(item.expr, in);
      read_entity_keys(item.expr, input);
    }
    return in;
  }
  if (auto* u = plan.as<L::Unwind>()) {
    read_constants(u->expr, in);
    in.erase(u->variable);
    return in;
  }
  if (auto* e = plan.as<L::Expand>()) {
    for (const std::string* name : {&e->rel_var, &e->dst_var, &e->path_var}) in.erase(*name);
    return in;
  }
  if (auto* p = plan.as<L::Project>()) {
    if (logical::is_star_projection(p->items)) return {};
    for (ProjectionItem& item : p->items) read_item(item, in, input);
    Constants out = p->is_barrier ? Constants{} : std::move(in);
    for (const ProjectionItem& item : p->items) {
      if (is_constant_value(item.expr)) {
        out.insert_or_assign(item_name(item), item.expr);
      } else {
        out.erase(item_name(item));
      }
    }
    return out;
  }
  if (auto* a = plan.as<L::Aggregate>()) {
    for (ProjectionItem& key : a->group_by) read_item(key, in, input);
    for (logical::AggregationItem& agg : a->aggregations) {
      read_constants(agg.arg, in);
      read_entity_keys(agg.arg, input);
    }
    Constants out;
    for (const ProjectionItem& key : a->group_by) {
      if (is_constant_value(key.expr)) out.insert_or_assign(item_name(key), key.expr);
    }
    return out;
  }
  if (plan.is<L::Limit>() || plan.is<L::Distinct>() || plan.is<L::HashJoin>()) return in;
  // Scans bind names of their own; an optional part may bind nulls; writes
  // and calls are left as they are.
  return {};
}

// A scan of `from` under Filters that read nothing else, as the same scan
// of `to`; none for any other subtree (or a Filter that cannot be read so).
std::optional<LogicalPlan> renamed_scan(const LogicalPlan& plan, const std::string& from,
                                        const std::string& to) {
  std::vector<logical::FilterPredicate> filters;
  const LogicalPlan* at = &plan;
  const Expr renamed = Expr::variable(to);
  const Aliases aliases{{from, &renamed}};
  while (const auto* f = at->as<L::Filter>()) {
    binding::VariableSet reads;
    if (!names_read_by_operator(*at, reads, kSharedNames) || reads.size() != 1 ||
        !reads.contains(from))
      return std::nullopt;
    logical::FilterPredicate predicate = f->expression;
    if (!read_through(predicate, aliases)) return std::nullopt;
    filters.push_back(std::move(predicate));
    at = f->input.get();
  }
  const auto* scan = at->as<L::LabelScan>();
  if (!scan || scan->variable != from) return std::nullopt;
  LogicalPlan out = L::LabelScan{to, scan->label};
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    out = L::Filter{std::move(out), std::move(*it)};
  }
  return out;
}

// A list that collect(v) made of every row (no grouping key, v a pattern's
// node or relationship, never null), bound under `list` by a WITH of it
// alone: `WITH collect(a) AS xs`.
struct CollectedRows {
  std::string entity;  // v
  bool distinct = false;
  parser::Box<LogicalPlan>* rows = nullptr;  // the aggregation's input
};

std::optional<CollectedRows> collected_rows(LogicalPlan* plan, const std::string& list) {
  auto* project = plan ? plan->as<L::Project>() : nullptr;
  if (!project || !project->is_barrier || project->items.size() != 1 ||
      item_name(project->items[0]) != list) {
    return std::nullopt;
  }
  const std::string* made = bare_ref_variable(project->items[0].expr);
  auto* aggregate = project->input ? project->input->as<L::Aggregate>() : nullptr;
  if (!made || !aggregate || !aggregate->group_by.empty() || aggregate->aggregations.size() != 1 ||
      !aggregate->input) {
    return std::nullopt;
  }
  const logical::AggregationItem& collect = aggregate->aggregations[0];
  const std::string* v = bare_ref_variable(collect.arg);
  if (collect.name != *made || collect.func.kind != parser::AggFunc::Kind::Collect || !v ||
      !holds_entity(aggregate->input.get(), *v)) {
    return std::nullopt;
  }
  return CollectedRows{*v, collect.func.distinct, &aggregate->input};
}

// The collected rows again, their entity bound under `name`, in the same
// order; each entity once when `distinct` (the rows of a label scan are).
LogicalPlan rows_as(CollectedRows collected, const std::string& name, bool distinct) {
  LogicalPlan& input = **collected.rows;
  if (std::optional<LogicalPlan> scan = renamed_scan(input, collected.entity, name)) {
    return std::move(*scan);
  }
  std::vector<ProjectionItem> items;
  items.push_back({Expr::variable(collected.entity), name});
  LogicalPlan rows = L::Project{std::move(input), std::move(items), true};
  if (distinct) rows = L::Distinct{std::move(rows), std::nullopt};
  return rows;
}

// UNWIND of a collected list (collected_rows) is those rows again, v bound
// under the unwound name: `WITH collect(a) AS xs UNWIND xs AS x` plans as
// `WITH a AS x` (`WITH DISTINCT a AS x` for collect(DISTINCT a)), in the
// same order, when nothing above reads the list. True when rewritten.
bool unwind_collected_rows(LogicalPlan& plan, const binding::VariableSet& above) {
  auto& unwind = plan.get<L::Unwind>();
  const std::string* list = bare_ref_variable(unwind.expr);
  if (!list || above.contains(*list) || !unwind.input) return false;
  std::optional<CollectedRows> collected = collected_rows(unwind.input.get(), *list);
  if (!collected) return false;
  plan = rows_as(*collected, unwind.variable, collected->distinct);
  return true;
}

// Whether the node is what every row of `plan` holds under `name`.
bool holds_node(const LogicalPlan* plan, const std::string& name) {
  if (!holds_entity(plan, name)) return false;
  const LogicalPlan* binder = pattern_binder(plan, name);
  const auto* e = binder ? binder->as<L::Expand>() : nullptr;
  return binder && (!e || e->dst_var == name);
}

// `x IN list`, x and the list bare names.
bool is_membership(const logical::FilterPredicate& predicate, const std::string& x,
                   const std::string& list) {
  const auto* e = predicate.as<logical::FilterPredicate::Expr>();
  const auto* call = e ? e->expr.as<Expr::FunctionCall>() : nullptr;
  if (!call || call->name != "__in__" || call->args.size() != 2) return false;
  const std::string* member = bare_ref_variable(call->args[0]);
  const std::string* of = bare_ref_variable(call->args[1]);
  return member && of && *member == x && *of == list;
}

// A join of a collected list of nodes (collected_rows) with a pattern
// scanned from x and kept where `x IN list`: the nodes x can be are those
// of the collected rows, each once. The scan of x becomes them (under its
// label as a Filter) and the list goes, when nothing else reads it:
// `WITH collect(a) AS xs MATCH (x)-->(b) WHERE x IN xs` plans as
// `WITH DISTINCT a AS x MATCH (x)-->(b)`. True when rewritten.
bool member_of_collected_rows(LogicalPlan& plan, const binding::VariableSet& above) {
  auto* j = plan.as<L::HashJoin>();
  if (!j || !j->left || !j->right || !j->value_keys.empty() || !j->unique_rels.empty()) {
    return false;
  }
  for (const bool list_left : {true, false}) {
    LogicalPlan* list_side = list_left ? j->left.get() : j->right.get();
    LogicalPlan& chain = list_left ? *j->right : *j->left;
    const auto* project = list_side->as<L::Project>();
    if (!project || project->items.size() != 1) continue;
    const std::string list = item_name(project->items[0]);
    std::optional<CollectedRows> collected = collected_rows(list_side, list);
    if (above.contains(list) || !collected ||
        !holds_node(collected->rows->get(), collected->entity)) {
      continue;
    }
    size_t hops = 0;
    const auto* scan = expand_chain_bottom(chain, hops).as<L::LabelScan>();
    if (!scan) continue;
    const std::string x = scan->variable;
    const std::optional<std::string> label = scan->label;
    std::vector<logical::FilterPredicate> filters = take_filter_stack(chain);
    const auto in = std::find_if(filters.begin(), filters.end(),
                                 [&](const auto& f) { return is_membership(f, x, list); });
    if (in == filters.end()) {
      chain = rewrap_filters(std::move(filters), std::move(chain));
      continue;
    }
    const auto at = in - filters.begin();
    logical::FilterPredicate membership = std::move(*in);
    filters.erase(in);
    chain = rewrap_filters(std::move(filters), std::move(chain));
    binding::VariableSet reads;
    if (!names_read_by_plan(chain, reads, nullptr, kSharedNames) || reads.contains(list)) {
      // Not the shape: the chain as it was, the test at its place.
      filters = take_filter_stack(chain);
      filters.insert(filters.begin() + at, std::move(membership));
      chain = rewrap_filters(std::move(filters), std::move(chain));
      continue;
    }
    LogicalPlan rows = rows_as(*collected, x, true);
    plan = graft_expand_chain(std::move(chain), std::move(rows), x, label);
    return true;
  }
  return false;
}

// A grouping by a literal beside a key that is not constant has the groups
// of the other keys (over no rows, none either way): a literal key nothing
// above reads goes. The operators above read its value in its place
// (fold_constants).
void drop_unread_constant_keys(L::Aggregate& aggregate, const binding::VariableSet& above) {
  const bool other_key =
      std::any_of(aggregate.group_by.begin(), aggregate.group_by.end(),
                  [](const ProjectionItem& key) { return !is_constant_value(key.expr); });
  if (!other_key) return;
  std::erase_if(aggregate.group_by, [&](const ProjectionItem& key) {
    return holds_no_parameter(key.expr) && !above.contains(item_name(key));
  });
}

// Drops what nothing above reads: the literal items of projections (a
// parameter's stays: it fails when the parameter is missing), a list
// collected only to be unwound (unwind_collected_rows), and WITH *. A projection
// over the one empty row that loses them all is that row, and goes from
// the join it was a side of. `above`: the names the operators above `plan`
// read. `answer`: `plan` is the statement's last projection or stands over
// it, whose items stay. True when `plan` became the empty row.
bool drop_unread(LogicalPlan& plan, binding::VariableSet& above, bool answer) {
  if (plan.is<L::Unwind>()) unwind_collected_rows(plan, above);
  if (plan.is<L::HashJoin>()) member_of_collected_rows(plan, above);
  // WITH * passes every row on as it is: the operators above read its input.
  // (Over an optional part it stays: a WHERE above it filters whole rows.)
  while (const auto* p = plan.as<L::Project>()) {
    if (answer || !logical::is_star_projection(p->items) || !p->input ||
        p->input->is<L::OptionalMatch>()) {
      break;
    }
    LogicalPlan input = std::move(*p->input);
    plan = std::move(input);
  }
  if (auto* p = plan.as<L::Project>(); p && !answer && !logical::is_star_projection(p->items)) {
    std::vector<ProjectionItem> kept;
    for (ProjectionItem& item : p->items) {
      if (holds_no_parameter(item.expr) && !above.contains(item_name(item))) continue;
      kept.push_back(std::move(item));
    }
    if (kept.empty() && p->is_barrier && p->input && p->input->is<L::SingleRow>()) {
      plan = L::SingleRow{};
      return true;
    }
    if (!kept.empty()) p->items = std::move(kept);
  }
  if (auto* a = plan.as<L::Aggregate>()) drop_unread_constant_keys(*a, above);
  if (!names_read_by_operator(plan, above, kSharedNames)) return false;
  const bool passes_answer =
      answer && (plan.is<L::Sort>() || plan.is<L::Limit>() || plan.is<L::Distinct>());
  const std::vector<parser::Box<LogicalPlan>*> slots = plan.input_slots();
  if (slots.size() == 1) {
    // One input reads on with what was read above it: no copy a level, so
    // a long chain costs linear time.
    if (*slots[0]) {
      base::with_stack_guard([&] { return drop_unread(**slots[0], above, passes_answer); });
    }
    return false;
  }
  std::vector<bool> emptied(slots.size(), false);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!*slots[i]) continue;
    // The sides of a join may read each other's names (see
    // read_constants_in_side).
    binding::VariableSet read = above;
    bool known = true;
    for (size_t other = 0; other < slots.size() && known; ++other) {
      size_t steps = kJoinSideSteps;
      if (other != i && *slots[other])
        known = names_read_by_plan(**slots[other], read, &steps, kSharedNames);
    }
    if (!known) continue;
    emptied[i] =
        base::with_stack_guard([&] { return drop_unread(**slots[i], read, passes_answer); });
  }
  auto* j = plan.as<L::HashJoin>();
  if (!j || !j->left || !j->right || !j->value_keys.empty() || !j->unique_rels.empty()) {
    return false;
  }
  if (emptied[1]) {
    LogicalPlan left = std::move(*j->left);
    plan = std::move(left);
  } else if (emptied[0]) {
    LogicalPlan right = std::move(*j->right);
    plan = std::move(right);
  }
  return false;
}

}  // namespace

LogicalPlan plain_spellings(LogicalPlan plan) {
  fold_constants(plan);
  // The statement's answer is its last projection's items, which stay.
  binding::VariableSet above;
  drop_unread(plan, above, true);
  return plan;
}

}  // namespace quilfen::optimize
