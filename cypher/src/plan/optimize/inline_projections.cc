#include "plan/optimize/inline_projections.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "binding/expr_text.h"
#include "plan/optimize/projection_reads.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace projection_reads {

using L = LogicalPlan;
using logical::ProjectionItem;

// How far below a projection the pattern that bound a variable is looked
// for. A binder further down (a very long chain of clauses) leaves the
// projection as it is: the search stays linear in the plan.
constexpr size_t kBinderSearchSteps = 64;

// The name an item binds: its alias, or the text of its expression.
std::string item_name(const ProjectionItem& item) {
  return item.name ? *item.name : binding::expr_to_text(item.expr);
}

// The item that binds `name` (the last of that name is bound last).
const ProjectionItem* item_named(const std::vector<ProjectionItem>& items,
                                 const std::string& name) {
  const ProjectionItem* found = nullptr;
  for (const ProjectionItem& item : items) {
    if (item.name ? *item.name == name : is_bare_ref(item.expr, name)) found = &item;
  }
  return found;
}

bool binds_in(const LogicalPlan& plan, const std::string& name) {
  return string_set_get(plan_output_name_set(plan), name);
}

// The scan or hop that binds `name` on every row of `plan`, found through
// operators that pass the name on as it is; none when unsure (an optional
// side, a computed value, a binder too far down).
const LogicalPlan* pattern_binder(const LogicalPlan* plan, const std::string& name) {
  for (size_t step = 0; plan != nullptr && step < kBinderSearchSteps; ++step) {
    const LogicalPlan* below = nullptr;
    if (const auto* p = plan->as<L::Project>()) {
      const ProjectionItem* item = item_named(p->items, name);
      if (item ? !is_bare_ref(item->expr, name) : p->is_barrier) return nullptr;
      below = p->input.get();
    } else if (const auto* a = plan->as<L::Aggregate>()) {
      const ProjectionItem* item = item_named(a->group_by, name);
      if (!item || !is_bare_ref(item->expr, name)) return nullptr;
      below = a->input.get();
    } else if (const auto* e = plan->as<L::Expand>()) {
      if (e->dst_var == name || e->rel_var == name) return plan;
      if (e->needs_path && e->path_var == name) return plan;
      below = e->input.get();
    } else if (const auto* s = plan->as<L::LabelScan>()) {
      return s->variable == name ? plan : nullptr;
    } else if (const auto* j = plan->as<L::HashJoin>()) {
      if (j->left && binds_in(*j->left, name)) {
        below = j->left.get();
      } else {
        below = j->right.get();
      }
    } else if (const auto* f = plan->as<L::Filter>()) {
      below = f->input.get();
    } else if (const auto* s = plan->as<L::Sort>()) {
      below = s->input.get();
    } else if (const auto* l = plan->as<L::Limit>()) {
      below = l->input.get();
    } else if (const auto* d = plan->as<L::Distinct>()) {
      below = d->input.get();
    } else {
      return nullptr;
    }
    plan = below;
  }
  return nullptr;
}

// True when every row of `plan` holds under `name` a node or one
// relationship that a pattern bound: a property of it is a value whatever
// the store holds. False when unsure.
bool holds_entity(const LogicalPlan* plan, const std::string& name) {
  const LogicalPlan* binder = pattern_binder(plan, name);
  if (binder == nullptr) return false;
  const auto* e = binder->as<L::Expand>();
  if (!e || e->dst_var == name) return true;
  if (e->rel_var != name) return false;  // the path
  return e->min_hops == 1 && e->max_hops == 1 && !e->is_var_length;
}

bool read_through(parser::Box<Expr>& e, const Aliases& aliases) {
  return !e || read_through(*e, aliases);
}

bool read_through_prop(Expr& e, const Aliases& aliases) {
  auto& prop = e.get<Expr::Prop>();
  auto it = aliases.find(prop.variable);
  if (it == aliases.end()) return true;
  const Expr& bound = *it->second;
  if (prop.key.empty()) {
    e = bound;
    if (auto* p = e.as<Expr::Prop>()) p->slot = {};
    return true;
  }
  const std::string* variable = bare_ref_variable(bound);
  if (!variable) return false;  // a property of a computed value stays as written
  e = Expr::Prop{*variable, prop.key};
  return true;
}

bool read_through(Expr& e, const Aliases& aliases) {
  return base::with_stack_guard([&]() -> bool {
    if (e.is<Expr::Prop>()) return read_through_prop(e, aliases);
    if (e.is<Expr::Literal>() || e.is<Expr::Param>() || e.is<Expr::CountStar>()) return true;
    if (auto* h = e.as<Expr::HasLabel>()) {
      auto it = aliases.find(h->variable);
      if (it == aliases.end()) return true;
      const std::string* variable = bare_ref_variable(*it->second);
      if (!variable) return false;
      e = Expr::HasLabel{*variable, h->label};
      return true;
    }
    if (auto* a = e.as<Expr::Agg>()) return read_through(a->arg, aliases);
    if (auto* c = e.as<Expr::FunctionCall>()) {
      for (Expr& arg : c->args) {
        if (!read_through(arg, aliases)) return false;
      }
      return true;
    }
    if (auto* b = e.as<Expr::BinaryOp>()) {
      return read_through(b->left, aliases) && read_through(b->right, aliases);
    }
    if (auto* n = e.as<Expr::IsNull>()) return read_through(n->operand, aliases);
    if (auto* n = e.as<Expr::IsNotNull>()) return read_through(n->operand, aliases);
    if (auto* n = e.as<Expr::Not>()) return read_through(n->operand, aliases);
    if (auto* c = e.as<Expr::Case>()) {
      if (!read_through(c->subject, aliases) || !read_through(c->else_expr, aliases)) return false;
      for (parser::CaseArm& arm : c->arms) {
        if (!read_through(arm.when, aliases) || !read_through(arm.then, aliases)) return false;
      }
      return true;
    }
    if (auto* s = e.as<Expr::Subscript>()) {
      return read_through(s->expr, aliases) && read_through(s->index, aliases);
    }
    if (auto* s = e.as<Expr::Slice>()) {
      return read_through(s->expr, aliases) && read_through(s->start, aliases) &&
             read_through(s->end, aliases);
    }
    // Forms that bind names of their own.
    return false;
  });
}

bool read_through(logical::FilterPredicate& predicate, const Aliases& aliases) {
  return std::visit(parser::Overloaded{
                        [&](FilterPredicate::HasLabel& h) {
                          auto it = aliases.find(h.variable);
                          if (it == aliases.end()) return true;
                          const std::string* variable = bare_ref_variable(*it->second);
                          if (!variable) return false;
                          h.variable = *variable;
                          return true;
                        },
                        [&](FilterPredicate::Expr& x) { return read_through(x.expr, aliases); },
                        [&](auto& cmp) {
                          return read_through(cmp.left, aliases) &&
                                 read_through(cmp.right, aliases);
                        },
                    },
                    predicate.v);
}

}  // namespace projection_reads

namespace {

using L = LogicalPlan;
using logical::ProjectionItem;
using projection_reads::Aliases;
using projection_reads::holds_entity;
using projection_reads::item_name;
using projection_reads::item_named;
using projection_reads::pattern_binder;
using projection_reads::read_through;

// True when no row of `plan` holds null under `name`: a pattern's node,
// relationship or variable-length list of relationships, bound outside any
// optional part.
bool never_null(const LogicalPlan* plan, const std::string& name) {
  return pattern_binder(plan, name) != nullptr;
}

// The names the operators above read, up to the nearest one that binds
// only its own outputs (a barrier projection, an aggregate); none when
// unsure, where any name may be read.
using ReadAbove = std::optional<binding::VariableSet>;

void read_into(const Expr& e, binding::VariableSet& out) { binding::collect_variables(e, out); }

// The aliases of a projection all of whose items cannot fail on its input
// and that does not name an aggregate's outputs;
// nothing (empty) for any other projection.
Aliases aliases_of(const L::Project& p) {
  Aliases out;
  if (logical::is_star_projection(p.items)) return {};
  // The projection that names an aggregate's outputs stays with it: the
  // pipelines read the pair (and what stands over it) as one grouping.
  if (!p.input || p.input->is<L::Aggregate>()) return {};
  for (const ProjectionItem& item : p.items) {
    const Expr& e = item.expr;
    const auto* ref = e.as<Expr::Prop>();
    const bool plain = e.is<Expr::Literal>() ||
                       (ref && (ref->key.empty() || holds_entity(p.input.get(), ref->variable)));
    if (!plain) return {};
    out[item_name(item)] = &e;
  }
  return out;
}

// A Filter over a projection that is not a barrier goes below it.
bool filter_below_projection(LogicalPlan& plan) {
  auto& filter = plan.get<L::Filter>();
  auto* project = filter.input ? filter.input->as<L::Project>() : nullptr;
  if (!project || project->is_barrier || !project->input) return false;
  const Aliases aliases = aliases_of(*project);
  if (aliases.empty()) return false;
  logical::FilterPredicate predicate = filter.expression;
  if (!read_through(predicate, aliases)) return false;
  LogicalPlan moved = std::move(*filter.input);
  auto& p = moved.get<L::Project>();
  *p.input = L::Filter{std::move(*p.input), std::move(predicate)};
  plan = std::move(moved);
  return true;
}

// An Aggregate over a projection reads through it; the projection goes.
bool aggregate_through_projection(L::Aggregate& aggregate) {
  auto* project = aggregate.input ? aggregate.input->as<L::Project>() : nullptr;
  if (!project || !project->input) return false;
  const Aliases aliases = aliases_of(*project);
  if (aliases.empty()) return false;
  std::vector<ProjectionItem> keys = aggregate.group_by;
  for (ProjectionItem& key : keys) {
    const std::string name = item_name(key);
    if (!read_through(key.expr, aliases)) return false;
    // A key keeps the name the operators above read it by.
    if (!key.name && binding::expr_to_text(key.expr) != name) key.name = name;
  }
  std::vector<logical::AggregationItem> aggregations = aggregate.aggregations;
  for (logical::AggregationItem& a : aggregations) {
    if (!read_through(a.arg, aliases)) return false;
  }
  aggregate.group_by = std::move(keys);
  aggregate.aggregations = std::move(aggregations);
  LogicalPlan below = std::move(*project->input);
  *aggregate.input = std::move(below);
  return true;
}

// A projection over another reads through it, and the lower one goes,
// when every name the lower one binds is still bound above (the upper one
// is a barrier, or binds each of those names itself).
bool project_through_projection(L::Project& upper, const ReadAbove& above) {
  auto* lower = upper.input ? upper.input->as<L::Project>() : nullptr;
  if (!lower || !lower->input || logical::is_star_projection(upper.items)) return false;
  const Aliases aliases = aliases_of(*lower);
  if (aliases.empty()) return false;
  // A name the upper one does not bind again stops being bound: nothing
  // above may read it. Only a computed item is worth dropping so (a name
  // passed on as it is costs nothing to keep).
  bool drops_names = false;
  if (!upper.is_barrier) {
    for (const auto& [name, e] : aliases) {
      if (item_named(upper.items, name) != nullptr) continue;
      if (!above || above->contains(name) || is_bare_ref(*e, name)) return false;
      drops_names = true;
    }
  }
  std::vector<ProjectionItem> items = upper.items;
  for (ProjectionItem& item : items) {
    const std::string name = item_name(item);
    if (!read_through(item.expr, aliases)) return false;
    if (!item.name && binding::expr_to_text(item.expr) != name) item.name = name;
  }
  upper.items = std::move(items);
  // The names visible above stay the upper items (the lower ones are among
  // them). Where some went unread, the upper one stays as it was: the
  // operators above it (which bind no name) read only the upper items
  // anyway, and the pipelines see the statement's own last projection.
  if (!drops_names) upper.is_barrier = upper.is_barrier || lower->is_barrier;
  LogicalPlan below = std::move(*lower->input);
  *upper.input = std::move(below);
  return true;
}

// The Sort's or Limit's input slot.
parser::Box<LogicalPlan>& cut_input(LogicalPlan& cut) {
  if (auto* l = cut.as<L::Limit>()) return l->input;
  return cut.get<L::Sort>().input;
}

// A projection over a Sort or a Limit (a WITH ... ORDER BY ... LIMIT that a
// RETURN reads) goes below them when its items cannot fail and the sort
// keys read only names it passes on as they are: each row is projected as
// before, in the same order, and the pipelines see the projection's own
// ORDER BY ... LIMIT.
bool project_below_cut(LogicalPlan& plan) {
  auto& project = plan.get<L::Project>();
  if (!project.input || aliases_of(project).empty()) return false;
  LogicalPlan* low = project.input.get();
  if (!low->is<L::Limit>() && !low->is<L::Sort>()) return false;
  for (;;) {
    if (const auto* sort = low->as<L::Sort>()) {
      for (const parser::SortItem& item : sort->items) {
        binding::VariableSet reads;
        read_into(item.expr, reads);
        for (const std::string& name : reads) {
          const ProjectionItem* passed = item_named(project.items, name);
          if (!passed || !is_bare_ref(passed->expr, name)) return false;
        }
      }
    }
    parser::Box<LogicalPlan>& below = cut_input(*low);
    if (!below) return false;
    if (!below->is<L::Limit>() && !below->is<L::Sort>()) break;
    low = below.get();
  }
  LogicalPlan cut = std::move(*project.input);
  // `low` pointed into the chain just moved: find its end again.
  LogicalPlan* end = &cut;
  while (cut_input(*end)->is<L::Limit>() || cut_input(*end)->is<L::Sort>()) {
    end = cut_input(*end).get();
  }
  parser::Box<LogicalPlan>& slot = cut_input(*end);
  L::Project moved{std::move(*slot), std::move(project.items), project.is_barrier};
  *slot = std::move(moved);
  plan = std::move(cut);
  return true;
}

// count(r) of a variable-length step's list that no input row holds null
// is count(*): the rows are counted without the list being built. (A node
// or one relationship is counted by its id already, where it is bound.) So
// are the count of a named path bound so and the count of a literal other
// than null or of a written list.
void count_rows_for_never_null(L::Aggregate& aggregate) {
  for (logical::AggregationItem& a : aggregate.aggregations) {
    if (a.func.kind != parser::AggFunc::Kind::Count || a.func.distinct) continue;
    // count(1), count('x'): a value on every row.
    const auto* literal = a.arg.as<Expr::Literal>();
    if ((literal && !literal->value.is<parser::Literal::Null>()) || a.arg.is_call("__list__")) {
      a.arg = Expr(Expr::CountStar{});
      continue;
    }
    const std::string* v = bare_ref_variable(a.arg);
    const LogicalPlan* binder = v ? pattern_binder(aggregate.input.get(), *v) : nullptr;
    const auto* hop = binder ? binder->as<L::Expand>() : nullptr;
    if (!hop) continue;
    if ((hop->rel_var == *v && hop->is_var_length) || hop->path_var == *v) {
      a.arg = Expr(Expr::CountStar{});
    }
  }
}

// A Filter `v IS NOT NULL` of a name no input row holds null holds on every
// row: it goes.
bool drop_never_null_test(LogicalPlan& plan) {
  auto& filter = plan.get<L::Filter>();
  const auto* test = filter.expression.as<logical::FilterPredicate::Expr>();
  const auto* not_null = test ? test->expr.as<Expr::IsNotNull>() : nullptr;
  const std::string* v =
      not_null && not_null->operand ? bare_ref_variable(*not_null->operand) : nullptr;
  if (!v || !filter.input || !never_null(filter.input.get(), *v)) return false;
  LogicalPlan below = std::move(*filter.input);
  plan = std::move(below);
  return true;
}

// The names read above the input of `plan` (see ReadAbove), given those
// read above `plan`.
ReadAbove read_above_input(const LogicalPlan& plan, const ReadAbove& above) {
  binding::VariableSet own;
  if (const auto* p = plan.as<L::Project>()) {
    if (logical::is_star_projection(p->items)) return std::nullopt;
    for (const ProjectionItem& item : p->items) read_into(item.expr, own);
    if (p->is_barrier) return own;
  } else if (const auto* a = plan.as<L::Aggregate>()) {
    for (const ProjectionItem& key : a->group_by) read_into(key.expr, own);
    for (const logical::AggregationItem& agg : a->aggregations) read_into(agg.arg, own);
    return own;
  } else if (const auto* s = plan.as<L::Sort>()) {
    for (const parser::SortItem& item : s->items) read_into(item.expr, own);
  } else if (const auto* d = plan.as<L::Distinct>()) {
    if (!d->keys) return std::nullopt;
    own.insert(d->keys->begin(), d->keys->end());
  } else if (!plan.is<L::Limit>()) {
    return std::nullopt;
  }
  if (!above) return std::nullopt;
  own.insert(above->begin(), above->end());
  return own;
}

LogicalPlan inline_in(LogicalPlan plan, const ReadAbove& above) {
  const ReadAbove below = read_above_input(plan, above);
  for (parser::Box<LogicalPlan>* slot : plan.input_slots()) {
    if (!*slot) continue;
    LogicalPlan child = std::move(**slot);
    **slot = base::with_stack_guard([&] { return inline_in(std::move(child), below); });
  }
  if (plan.is<L::Filter>()) {
    if (!drop_never_null_test(plan)) filter_below_projection(plan);
  } else if (auto* a = plan.as<L::Aggregate>()) {
    while (aggregate_through_projection(*a)) {
    }
    count_rows_for_never_null(*a);
  } else if (auto* p = plan.as<L::Project>()) {
    while (project_through_projection(*p, above)) {
    }
    project_below_cut(plan);
  }
  return plan;
}

}  // namespace

LogicalPlan inline_projections(LogicalPlan plan) {
  // The statement's answer is its last projection's items, which stay.
  return inline_in(std::move(plan), binding::VariableSet{});
}

}  // namespace quilfen::optimize
