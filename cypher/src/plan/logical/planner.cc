#include "plan/logical/planner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "binding/variables.h"
#include "parser/semantic_common.h"
#include "parser/semantic_equality.h"
#include "plan/logical/measured_lists.h"

namespace quilfen::logical {

using parser::Clause;
using parser::Expr;
using parser::Overloaded;
using parser::Pattern;
using parser::ReturnItem;
using parser::WherePredicate;

namespace {

// ------------------------------------------------------------ expression walks

// Calls f on every direct sub-expression a projection rewrite may enter
// (const or mutable). Pattern comprehensions are not entered; aggregate
// arguments only when asked.
template <class E, class F>
void for_each_child(E& e, bool into_aggregates, F&& f) {
  auto box = [&](auto& b) {
    if (b) f(*b);
  };
  std::visit(
      [&](auto& op) {
        using Op = std::remove_const_t<std::remove_reference_t<decltype(op)>>;
        if constexpr (std::is_same_v<Op, Expr::Agg>) {
          if (into_aggregates) box(op.arg);
        } else if constexpr (std::is_same_v<Op, Expr::Quantifier>) {
          box(op.list);
          box(op.predicate);
        } else if constexpr (std::is_same_v<Op, Expr::FunctionCall>) {
          for (auto& arg : op.args) f(arg);
        } else if constexpr (std::is_same_v<Op, Expr::BinaryOp>) {
          box(op.left);
          box(op.right);
        } else if constexpr (std::is_same_v<Op, Expr::IsNull> ||
                             std::is_same_v<Op, Expr::IsNotNull> || std::is_same_v<Op, Expr::Not>) {
          box(op.operand);
        } else if constexpr (std::is_same_v<Op, Expr::Case>) {
          box(op.subject);
          for (auto& arm : op.arms) {
            f(arm.when);
            f(arm.then);
          }
          box(op.else_expr);
        } else if constexpr (std::is_same_v<Op, Expr::Subscript>) {
          box(op.expr);
          box(op.index);
        } else if constexpr (std::is_same_v<Op, Expr::Slice>) {
          box(op.expr);
          box(op.start);
          box(op.end);
        } else if constexpr (std::is_same_v<Op, Expr::ListComprehension>) {
          box(op.list);
          box(op.predicate);
          box(op.transform);
        } else if constexpr (std::is_same_v<Op, Expr::Reduce>) {
          box(op.initial);
          box(op.list);
          box(op.expression);
        }
      },
      e.v);
}

// The column name of an aggregate: the first prefix + k, k >= counter, that
// the query does not use itself.
std::string next_aggregate_name(std::string_view prefix, uint64_t& counter,
                                const binding::VariableSet* reserved) {
  for (;; ++counter) {
    std::string name = std::string(prefix) + std::to_string(counter);
    if (!reserved || !reserved->contains(name)) {
      ++counter;
      return name;
    }
  }
}

bool same_function(const parser::AggFunc& a, const parser::AggFunc& b) {
  if (a.kind != b.kind || a.distinct != b.distinct) return false;
  if (!a.percentile || !b.percentile) return !a.percentile && !b.percentile;
  return parser::expr_eq(*a.percentile, *b.percentile);
}

bool is_count_star_item(const AggregationItem& item) {
  return item.func.kind == parser::AggFunc::Kind::Count && !item.func.distinct &&
         item.arg.is<Expr::CountStar>();
}

void extract(Expr& e, std::vector<AggregationItem>& aggregations, uint64_t& counter,
             std::string_view prefix, const binding::VariableSet* reserved) {
  base::with_stack_guard([&] {
    AggregationItem found;
    if (e.is<Expr::CountStar>()) {
      found.func.kind = parser::AggFunc::Kind::Count;
      found.arg = Expr::CountStar{};
    } else if (auto* agg = e.as<Expr::Agg>()) {
      found.func = agg->func;
      found.arg = *agg->arg;
    } else {
      for_each_child(e, false,
                     [&](Expr& child) { extract(child, aggregations, counter, prefix, reserved); });
      return;
    }
    auto same = std::find_if(aggregations.begin(), aggregations.end(), [&](const auto& item) {
      if (found.arg.is<Expr::CountStar>() && !found.func.distinct &&
          found.func.kind == parser::AggFunc::Kind::Count) {
        return is_count_star_item(item);
      }
      return same_function(item.func, found.func) && parser::expr_eq(item.arg, found.arg);
    });
    std::string name;
    if (same != aggregations.end()) {
      name = same->name;
    } else {
      name = next_aggregate_name(prefix, counter, reserved);
      found.name = name;
      aggregations.push_back(std::move(found));
    }
    e = Expr::variable(std::move(name));
  });
}

// ----------------------------------------------------------- names in use

// Every name the query binds or refers to: made-up names must avoid them.
class NamesInUse {
 public:
  binding::VariableSet names;

  void expr(const Expr& e) { binding::collect_variables(e, names); }
  void opt_expr(const std::optional<Expr>& e) {
    if (e) expr(*e);
  }
  void where(const std::optional<WherePredicate>& w) {
    if (!w) return;
    std::visit(Overloaded{
                   [&](const WherePredicate::Expr& x) { expr(x.expr); },
                   [&](const auto& cmp) {
                     expr(cmp.left);
                     expr(cmp.right);
                   },
               },
               w->v);
  }
  void props(const std::optional<parser::PropertyMap>& map) {
    if (!map) return;
    for (const auto& [key, value] : *map) expr(value);
  }
  void name(const std::optional<std::string>& n) {
    if (n) names.insert(*n);
  }
  void pattern(const Pattern& p) {
    name(p.path_variable);
    name(p.node.variable);
    props(p.node.properties);
    for (const parser::PatternStep& step : p.rels) {
      name(step.rel.variable);
      props(step.rel.properties);
      name(step.node.variable);
      props(step.node.properties);
    }
  }
  void projection(const std::vector<ReturnItem>& items, const std::optional<parser::OrderBy>& order,
                  const std::optional<Expr>& skip, const std::optional<Expr>& limit) {
    for (const ReturnItem& item : items) {
      expr(item.expr);
      name(item.alias);
    }
    if (order) {
      for (const parser::SortItem& s : order->items) expr(s.expr);
    }
    opt_expr(skip);
    opt_expr(limit);
  }
  void set_items(const std::vector<parser::SetItem>& items) {
    for (const parser::SetItem& item : items) {
      std::visit(Overloaded{
                     [&](const parser::SetItem::Labels& l) { names.insert(l.variable); },
                     [&](const parser::SetItem::Property& p) {
                       names.insert(p.variable);
                       expr(p.expr);
                     },
                 },
                 item.v);
    }
  }
  void clause(const Clause& c) {
    std::visit(Overloaded{
                   [&](const Clause::Match& m) {
                     for (const parser::MatchClause& mc : m.match_clauses) pattern(mc.pattern);
                     where(m.where_clause);
                   },
                   [&](const Clause::OptionalMatch& m) {
                     for (const parser::MatchClause& mc : m.match_clauses) pattern(mc.pattern);
                     where(m.where_clause);
                   },
                   [&](const Clause::With& w) {
                     projection(w.items, w.order_by, w.skip, w.limit);
                     where(w.where_clause);
                     where(w.where_after);
                   },
                   [&](const Clause::Unwind& u) {
                     expr(u.expr);
                     names.insert(u.variable);
                   },
                   [&](const Clause::Create& c) {
                     for (const Pattern& p : c.patterns) pattern(p);
                   },
                   [&](const Clause::Merge& m) {
                     for (const parser::MergeStatement& ms : m.merges) {
                       pattern(ms.pattern);
                       set_items(ms.on_create_set);
                       set_items(ms.on_match_set);
                     }
                   },
                   [&](const Clause::Set& s) { set_items(s.items); },
                   [&](const Clause::Delete& d) {
                     for (const Expr& t : d.targets) expr(t);
                   },
                   [&](const Clause::Remove& r) {
                     for (const parser::RemoveItem& item : r.items) {
                       std::visit([&](const auto& x) { names.insert(x.variable); }, item.v);
                     }
                   },
                   [&](const Clause::Call& c) {
                     for (const Expr& a : c.args) expr(a);
                     if (c.yields) {
                       for (const parser::YieldItem& y : *c.yields) {
                         names.insert(y.name);
                         name(y.alias);
                       }
                     }
                     if (c.resolved) {
                       names.insert(c.resolved->output_vars.begin(), c.resolved->output_vars.end());
                     }
                   },
               },
               c.v);
  }
  void query(const parser::Statement::Query& q) {
    for (const Pattern& p : q.patterns) pattern(p);
    where(q.where_clause);
    for (const Clause& c : q.clauses) clause(c);
    projection(q.return_items, q.order_by, q.skip, q.limit);
  }
};

// Only names that look like made-up ones can collide with them.
binding::VariableSet reserved_names(const parser::Statement::Query& q) {
  NamesInUse in_use;
  in_use.query(q);
  binding::VariableSet reserved;
  for (const std::string& n : in_use.names) {
    if (n.starts_with('_')) reserved.insert(n);
  }
  return reserved;
}

// ------------------------------------------------------------------ planner

PlanTree filter(PlanTree input, FilterPredicate predicate) {
  return PlanTree::Filter{std::move(input), std::move(predicate)};
}

// What a RETURN tail or a WITH projects, with the WITH-only parts.
struct ProjectionClause {
  const std::vector<ReturnItem>& items;
  bool distinct;
  const std::optional<parser::OrderBy>& order_by;
  const std::optional<Expr>& skip;
  const std::optional<Expr>& limit;
  bool is_with;
  const std::optional<WherePredicate>* where_clause;  // WITH only
  const std::optional<WherePredicate>* where_after;   // WITH only
};

// References to the columns that the items produce, under the same names.
// An unnamed item that is not a bare variable produces no column and is kept.
std::vector<ProjectionItem> column_refs(const std::vector<ProjectionItem>& items) {
  std::vector<ProjectionItem> refs;
  refs.reserve(items.size());
  for (const ProjectionItem& item : items) {
    if (item.name) {
      refs.push_back({Expr::variable(*item.name), item.name});
    } else {
      refs.push_back(item);
    }
  }
  return refs;
}

bool has_aggregate_input(const PlanTree& input) { return input.is<PlanTree::Aggregate>(); }

// Whether a sort item reads a name that none of the items produces, that is
// one from before the projection.
bool reads_earlier_names(const std::vector<parser::SortItem>& sort_items,
                         const std::vector<ProjectionItem>& items) {
  binding::VariableSet used;
  for (const parser::SortItem& s : sort_items) binding::collect_variables(s.expr, used);
  for (const ProjectionItem& item : items) {
    if (item.name) {
      used.erase(*item.name);
    } else if (const auto* p = item.expr.as<Expr::Prop>(); p && p->key.empty()) {
      used.erase(p->variable);
    }
  }
  return !used.empty();
}

// The names a projection binds to another value than the one they had before
// it: every alias but that of the bare variable of the same name (x AS x).
// A sort key reads the projection's output, where such a name holds the
// item's value.
binding::VariableSet rebound_names(const std::vector<ReturnItem>& items) {
  binding::VariableSet rebound;
  for (const ReturnItem& item : items) {
    if (!item.alias) continue;
    const auto* p = item.expr.as<Expr::Prop>();
    if (p && p->key.empty() && p->variable == *item.alias) continue;
    rebound.insert(*item.alias);
  }
  return rebound;
}

bool is_star_form(const std::vector<ReturnItem>& items) {
  return items.size() == 1 && items.front().expr.is_call("__star__");
}

// The count of a validated SKIP or LIMIT: an integer literal's value, else
// `fallback`.
uint64_t literal_count(const std::optional<Expr>& e, uint64_t absent, uint64_t not_literal) {
  if (!e) return absent;
  const auto* lit = e->as<Expr::Literal>();
  const auto* i = lit ? lit->value.as<parser::Literal::Int>() : nullptr;
  if (!i || i->value < 0) return not_literal;
  return static_cast<uint64_t>(i->value);
}

// Whether the condition reads a name that is not among `bound`.
bool reads_other_names(const WherePredicate& where, const std::vector<std::string>& bound) {
  NamesInUse read;
  read.where(where);
  return std::any_of(read.names.begin(), read.names.end(), [&](const std::string& n) {
    return std::find(bound.begin(), bound.end(), n) == bound.end();
  });
}

class Planner {
 public:
  explicit Planner(binding::VariableSet reserved) : reserved_(std::move(reserved)) {}

  std::expected<PlanTree, std::string> plan(const parser::Statement::Query& q) {
    ProjectionClause tail{q.return_items, q.distinct, q.order_by, q.skip,
                          q.limit,        false,      nullptr,    nullptr};
    if (!q.clauses.empty()) {
      for (const Clause& c : q.clauses) QF_TRY(plan_clause(c));
      return projection(take_current(), tail);
    }
    if (!q.patterns.empty()) {
      std::vector<const Pattern*> parts;
      for (const Pattern& p : q.patterns) parts.push_back(&p);
      std::optional<PlanTree> joined = plan_clause_parts(parts);
      if (!joined) return std::unexpected("failed to generate MATCH plan");
      if (q.where_clause) {
        joined = filter(std::move(*joined), FilterPredicate::from_where(*q.where_clause));
      }
      return projection(std::move(*joined), tail);
    }
    if (needs_full_tail(q)) return projection(PlanTree::SingleRow{}, tail);
    std::vector<ProjectionItem> items;
    for (const ReturnItem& item : q.return_items) items.push_back({item.expr, item.alias});
    return PlanTree::Project{PlanTree(PlanTree::SingleRow{}), std::move(items), true};
  }

  // `rel_names`, when given, receives the pattern's relationship names.
  PlanTree plan_pattern(const Pattern& pattern, uint64_t number,
                        std::vector<std::string>* rel_names = nullptr) {
    const std::string num = std::to_string(number);
    std::string var = pattern.node.variable ? *pattern.node.variable : generated("_seed_", number);
    std::optional<std::string> first_label;
    if (!pattern.node.labels.empty()) first_label = pattern.node.labels.front();
    PlanTree plan = PlanTree::LabelScan{var, first_label};
    for (size_t i = 1; i < pattern.node.labels.size(); ++i) {
      plan = filter(std::move(plan), FilterPredicate::HasLabel{var, pattern.node.labels[i]});
    }
    plan = property_filters(std::move(plan), var, pattern.node.properties);

    std::string src = var;
    const std::string path_var =
        pattern.path_variable && !pattern.rels.empty() ? generated("_path_", number) : "";
    // The relationship names of the pattern so far; each hop lists those
    // before it, all sharing this one store.
    auto rels = std::make_shared<std::vector<std::string>>();
    rels->reserve(pattern.rels.size());
    for (size_t i = 0; i < pattern.rels.size(); ++i) {
      const parser::PatternStep& step = pattern.rels[i];
      std::string rel = step.rel.variable ? *step.rel.variable : generated("_rel_" + num + "_", i);
      std::string dst =
          step.node.variable ? *step.node.variable : generated("_target_" + num + "_", i);
      uint64_t min_hops = 1, max_hops = 1;
      if (step.rel.range) {
        min_hops = step.rel.range->min.value_or(1);
        max_hops = step.rel.range->max ? *step.rel.range->max : kUnboundedHops;
      }
      // An unnamed step of exactly one relationship (-[*1]->, -[*1..1]->)
      // binds no list anyone can read: it is the single hop.
      const bool ranged = step.rel.range && !(min_hops == 1 && max_hops == 1 && !step.rel.variable);
      ops::Hop hop{src,
                   rel,
                   dst,
                   step.rel.rel_type,
                   step.rel.is_incoming,
                   step.rel.is_undirected,
                   min_hops,
                   max_hops,
                   binding::NameList::prefix(rels, i),
                   pattern.path_variable.has_value(),
                   ranged,
                   {},
                   path_var,
                   i == 0};
      // A ranged step binds a list: its map holds for each relationship.
      std::optional<Expr> each_rel;
      if (ranged && step.rel.properties && !step.rel.properties->empty()) {
        if (reads_variables(*step.rel.properties)) {
          each_rel = every_relationship(rel, *step.rel.properties);
        } else {
          hop.rel_props = sorted_entries(*step.rel.properties);
        }
      }
      plan = PlanTree::Expand{std::move(hop), std::move(plan)};
      rels->push_back(rel);
      if (each_rel) {
        plan = filter(std::move(plan), FilterPredicate::Expr{std::move(*each_rel)});
      } else if (!ranged) {
        plan = property_filters(std::move(plan), rel, step.rel.properties);
      }
      for (const std::string& label : step.node.labels) {
        plan = filter(std::move(plan), FilterPredicate::HasLabel{dst, label});
      }
      plan = property_filters(std::move(plan), dst, step.node.properties);
      src = std::move(dst);
    }

    if (rel_names) rel_names->insert(rel_names->end(), rels->begin(), rels->end());
    if (pattern.path_variable) {
      Expr path = pattern.rels.empty() ? Expr::call("__path__", {Expr::variable(var)})
                                       : Expr::variable(path_var);
      std::vector<ProjectionItem> items;
      items.push_back({std::move(path), *pattern.path_variable});
      plan = PlanTree::Project{std::move(plan), std::move(items), false};
    }
    return plan;
  }

 private:
  // A made-up name: prefix + the first k >= n that is neither the query's
  // own nor made up before.
  std::string generated(const std::string& prefix, uint64_t n) {
    for (;; ++n) {
      std::string name = prefix + std::to_string(n);
      if (!reserved_.contains(name) && issued_.insert(name).second) return name;
    }
  }

  // One equality filter per map entry, in key order.
  static PlanTree property_filters(PlanTree plan, const std::string& var,
                                   const std::optional<parser::PropertyMap>& props) {
    if (!props) return plan;
    for (auto& [key, value] : sorted_entries(*props)) {
      plan = filter(std::move(plan), FilterPredicate::Eq{Expr(Expr::Prop{var, key}), value});
    }
    return plan;
  }

  static std::vector<std::pair<std::string, Expr>> sorted_entries(
      const parser::PropertyMap& props) {
    std::vector<std::pair<std::string, Expr>> entries(props.begin(), props.end());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
  }

  static bool reads_variables(const parser::PropertyMap& props) {
    binding::VariableSet vars;
    for (const auto& [key, value] : props) binding::collect_variables(value, vars);
    return !vars.empty();
  }

  // all(x IN rel WHERE x.k1 = v1 AND x.k2 = v2 ...), for a ranged step
  // whose map reads variables: they may be bound only above the step, so
  // the map is a condition on the finished list.
  Expr every_relationship(const std::string& rel, const parser::PropertyMap& props) {
    const std::string x = generated("_each_rel_", 0);
    std::vector<Expr> eqs;
    for (auto& [key, value] : sorted_entries(props)) {
      eqs.push_back(Expr::BinaryOp{parser::BinOp::Eq, Expr(Expr::Prop{x, key}), std::move(value)});
    }
    return Expr::Quantifier{parser::QuantifierKind::All, x, Expr::variable(rel),
                            conjunction(eqs, 0, eqs.size())};
  }

  // The conjunction of parts [lo, hi) as a balanced tree, so that a long
  // map does not make a deep expression.
  static Expr conjunction(std::vector<Expr>& parts, size_t lo, size_t hi) {
    if (hi - lo == 1) return std::move(parts[lo]);
    const size_t mid = lo + (hi - lo) / 2;
    return Expr::BinaryOp{parser::BinOp::And, conjunction(parts, lo, mid),
                          conjunction(parts, mid, hi)};
  }

  static void join_into(std::optional<PlanTree>& joined, PlanTree next) {
    if (!joined) {
      joined = std::move(next);
    } else {
      joined = PlanTree::HashJoin{std::move(*joined), std::move(next)};
    }
  }

  // Takes out of an optional side the Filters that read a name the side has
  // not bound below them (an earlier clause's, or one bound further up the
  // pattern), their predicates going to `lifted`, the lowest first; `bound`
  // receives the names the side binds.
  static void lift_outer_filters(PlanTree& side, binding::VariableSet& bound,
                                 std::vector<FilterPredicate>& lifted) {
    base::with_stack_guard([&] {
      if (auto* f = side.as<PlanTree::Filter>()) {
        lift_outer_filters(*f->input, bound, lifted);
        if (reads_unbound(f->expression, bound)) {
          lifted.push_back(std::move(f->expression));
          PlanTree below = std::move(*f->input);
          side = std::move(below);
        }
      } else if (auto* e = side.as<PlanTree::Expand>()) {
        lift_outer_filters(*e->input, bound, lifted);
        bound.insert(e->rel_var);
        bound.insert(e->dst_var);
      } else if (auto* p = side.as<PlanTree::Project>()) {
        lift_outer_filters(*p->input, bound, lifted);
        for (const ProjectionItem& item : p->items) {
          if (item.name) bound.insert(*item.name);
        }
      } else if (auto* j = side.as<PlanTree::HashJoin>()) {
        // A part's Filters see only its own names and those of the parts
        // before it in the tree, not the part joined beside it.
        lift_outer_filters(*j->left, bound, lifted);
        binding::VariableSet right;
        lift_outer_filters(*j->right, right, lifted);
        bound.insert(right.begin(), right.end());
      } else if (auto* scan = side.as<PlanTree::LabelScan>()) {
        bound.insert(scan->variable);
      }
    });
  }

  static bool reads_unbound(const FilterPredicate& p, const binding::VariableSet& bound) {
    binding::VariableSet read;
    std::visit(
        Overloaded{
            [&](const FilterPredicate::HasLabel& l) { read.insert(l.variable); },
            [&](const FilterPredicate::Expr& e) { binding::collect_variables(e.expr, read); },
            [&](const auto& cmp) {
              binding::collect_variables(cmp.left, read);
              binding::collect_variables(cmp.right, read);
            },
        },
        p.v);
    return std::any_of(read.begin(), read.end(),
                       [&](const std::string& n) { return !bound.contains(n); });
  }

  // The predicate as the boolean expression it tests.
  static Expr predicate_expr(FilterPredicate p) {
    return std::visit(Overloaded{
                          [](FilterPredicate::HasLabel& l) -> Expr {
                            return Expr::HasLabel{std::move(l.variable), std::move(l.label)};
                          },
                          [](FilterPredicate::Expr& e) -> Expr { return std::move(e.expr); },
                          [](auto& cmp) -> Expr {
                            return Expr::BinaryOp{std::decay_t<decltype(cmp)>::op,
                                                  std::move(cmp.left), std::move(cmp.right)};
                          },
                      },
                      p.v);
  }

  // Joins a clause's plan to the rows of the clauses before it. A join with
  // an OptionalMatch child is the optional join of its other child, so an
  // OPTIONAL MATCH that began the part is first made the optional side of
  // the one row the part starts from: the later clause then joins its rows
  // (one of nulls when it found nothing), on every name they share, and
  // cannot take the place of that row.
  void attach(PlanTree next) {
    if (current_ && current_->is<PlanTree::OptionalMatch>()) {
      current_ = PlanTree::HashJoin{PlanTree(PlanTree::SingleRow{}), std::move(*current_)};
    }
    join_into(current_, std::move(next));
  }

  PlanTree take_current() {
    if (!current_) return PlanTree::SingleRow{};
    PlanTree plan = std::move(*current_);
    current_.reset();
    return plan;
  }

  // A RETURN-only query runs the whole tail when it has anything beyond
  // its items to apply.
  static bool needs_full_tail(const parser::Statement::Query& q) {
    if (q.distinct || q.order_by || q.skip || q.limit) return true;
    return std::any_of(q.return_items.begin(), q.return_items.end(),
                       [](const ReturnItem& item) { return contains_aggregate(item.expr); });
  }

  // The comma-separated parts of one MATCH clause, joined left to right.
  // Within a clause no two relationship names bind the same relationship,
  // whichever parts they come from: every join of the clause carries the
  // clause's names (a part's own steps already keep apart through their
  // expansions).
  std::optional<PlanTree> plan_clause_parts(const std::vector<const Pattern*>& parts) {
    std::optional<PlanTree> joined;
    std::vector<std::string> rel_names;
    for (const Pattern* p : parts)
      join_into(joined, plan_pattern(*p, pattern_counter_++, &rel_names));
    if (parts.size() < 2 || rel_names.empty()) return joined;
    // A name written twice is one relationship (the parts join on it).
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (std::string& name : rel_names) {
      if (seen.insert(name).second) unique.push_back(std::move(name));
    }
    if (unique.size() < 2) return joined;
    const binding::NameList names(std::move(unique));
    PlanTree* node = &*joined;
    for (size_t k = 1; k < parts.size(); ++k) {
      auto& join = node->get<PlanTree::HashJoin>();
      join.unique_rels.push_back(names);
      node = &*join.left;
    }
    return joined;
  }

  std::expected<std::optional<PlanTree>, std::string> plan_patterns(
      const std::vector<parser::MatchClause>& clauses, const std::optional<WherePredicate>& where) {
    std::vector<const Pattern*> parts;
    for (const parser::MatchClause& mc : clauses) parts.push_back(&mc.pattern);
    std::optional<PlanTree> joined = plan_clause_parts(parts);
    if (joined && where) joined = filter(std::move(*joined), FilterPredicate::from_where(*where));
    return joined;
  }

  std::expected<void, std::string> plan_clause(const Clause& c) {
    if (const auto* m = c.as<Clause::Match>()) {
      if (m->match_clauses.empty()) {
        return std::unexpected("MATCH part must contain at least one MATCH clause");
      }
      QF_ASSIGN_OR_RETURN(auto plan, plan_patterns(m->match_clauses, m->where_clause));
      attach(std::move(*plan));
      return {};
    }
    if (const auto* m = c.as<Clause::OptionalMatch>()) {
      if (m->match_clauses.empty()) {
        return std::unexpected("OPTIONAL MATCH part must contain at least one clause");
      }
      std::vector<std::string> null_vars;
      parser::for_each_clause_variable(c,
                                       [&](const std::string& name) { null_vars.push_back(name); });
      // A WHERE that reads only what the patterns bind filters the optional
      // side; one that reads earlier names can only be decided on the
      // joined rows, so it becomes the join's condition.
      const bool on_join =
          current_ && m->where_clause && reads_other_names(*m->where_clause, null_vars);
      QF_ASSIGN_OR_RETURN(
          auto plan, plan_patterns(m->match_clauses, on_join ? std::nullopt : m->where_clause));
      // A property map that reads an earlier name ({k: x.k}) is such a
      // condition too: the optional side is matched on its own, without x.
      std::vector<FilterPredicate> conditions;
      binding::VariableSet side_names;
      if (current_) lift_outer_filters(*plan, side_names, conditions);
      if (on_join) conditions.push_back(FilterPredicate::from_where(*m->where_clause));
      PlanTree::OptionalMatch optional{std::move(*plan), std::move(null_vars), std::nullopt};
      if (conditions.size() == 1) {
        optional.condition = std::move(conditions.front());
      } else if (!conditions.empty()) {
        std::vector<Expr> parts;
        for (FilterPredicate& c : conditions) parts.push_back(predicate_expr(std::move(c)));
        optional.condition = FilterPredicate::Expr{conjunction(parts, 0, parts.size())};
      }
      attach(std::move(optional));
      return {};
    }
    if (const auto* w = c.as<Clause::With>()) {
      ProjectionClause proj{w->items, w->distinct, w->order_by,      w->skip,
                            w->limit, true,        &w->where_clause, &w->where_after};
      QF_ASSIGN_OR_RETURN(PlanTree plan, projection(take_current(), proj));
      current_ = std::move(plan);
      return {};
    }
    if (const auto* u = c.as<Clause::Unwind>()) {
      current_ = PlanTree::Unwind{take_current(), u->expr, u->variable};
      return {};
    }
    if (const auto* call = c.as<Clause::Call>()) {
      PlanTree::ProcedureCall op{take_current(), {}, {}};
      if (call->resolved) {
        op.output_vars = call->resolved->output_vars;
        op.rows = call->resolved->rows;
      } else {
        // Every input row passes once.
        op.rows = std::make_shared<const std::vector<std::vector<Value>>>(1);
      }
      current_ = std::move(op);
      return {};
    }
    // CREATE, MERGE, SET, DELETE, REMOVE.
    current_ = PlanTree::WritePart{take_current(), c};
    return {};
  }

  std::expected<PlanTree, std::string> projection(PlanTree input, const ProjectionClause& proj) {
    std::vector<ProjectionItem> group;
    std::vector<AggregationItem> aggregations;
    uint64_t ret_counter = 0;
    uint64_t ord_counter = 0;

    // 1. Items: plain ones group, aggregating ones get a name and columns.
    std::vector<ProjectionItem> out_items;
    for (const ReturnItem& item : proj.items) {
      ProjectionItem out{item.expr, item.alias};
      if (!contains_aggregate(out.expr)) {
        group.push_back({item.expr, item.alias});
      } else {
        if (!out.name) out.name = binding::expr_to_text(item.expr);
        extract(out.expr, aggregations, ret_counter, "_ret_agg_", &reserved_);
      }
      out_items.push_back(std::move(out));
    }

    // 2-3. ORDER BY reads projected columns where it repeats an item, and
    // aggregates of its own.
    std::vector<parser::SortItem> sort_items;
    if (proj.order_by) {
      std::vector<ProjectionItem> named;
      for (const ReturnItem& item : proj.items) {
        named.push_back({item.expr, item.alias ? *item.alias : binding::expr_to_text(item.expr)});
      }
      const binding::VariableSet rebound = rebound_names(proj.items);
      sort_items = proj.order_by->items;
      for (parser::SortItem& s : sort_items) {
        rewrite_projection_refs(s.expr, named, rebound);
        if (contains_aggregate(s.expr)) {
          extract(s.expr, aggregations, ord_counter, "_ord_agg_", &reserved_);
        }
      }
    }

    // 4. Aggregation below the projection. Its grouping items are computed
    // there once; the projection reads their columns, since evaluating an
    // item again would see its own alias where the input had another value
    // (WITH x.v AS x, count(*) AS c) and would draw rand() afresh.
    // An unnamed item (RETURN toUpper(b.name), count(*)) reads the column
    // its text names, which is what the aggregation binds it under.
    if (!aggregations.empty()) {
      input = PlanTree::Aggregate{std::move(input), std::move(group), std::move(aggregations)};
      for (size_t i = 0; i < out_items.size(); ++i) {
        ProjectionItem& item = out_items[i];
        if (contains_aggregate(proj.items[i].expr)) continue;
        if (!item.name) {
          if (item.expr.is<Expr::Prop>() && item.expr.get<Expr::Prop>().key.empty()) continue;
          item.name = binding::expr_to_text(item.expr);
        }
        item.expr = Expr::variable(*item.name);
      }
    }

    // 6. Hidden columns carrying aggregates only the sort reads.
    if (proj.order_by) {
      std::set<std::string> refs;
      for (const parser::SortItem& s : sort_items) collect_aggregate_refs(s.expr, refs);
      for (const std::string& name : refs) {
        bool shown = std::any_of(out_items.begin(), out_items.end(),
                                 [&](const ProjectionItem& item) { return item.name == name; });
        if (!shown) out_items.push_back({Expr::variable(name), name});
      }
    }

    // 7. The projection itself. When a WITH's ORDER BY reads a name from
    // before the projection (WITH x.w AS w ORDER BY x.v), the sort and its
    // SKIP/LIMIT run under the barrier, where both the items and the earlier
    // names are visible, an item's alias taking precedence.
    if (proj.skip) QF_TRY(check_skip_limit(*proj.skip, "SKIP"));
    if (proj.limit) QF_TRY(check_skip_limit(*proj.limit, "LIMIT"));
    const bool star = !proj.is_with && is_star_form(proj.items);
    const bool with_where = proj.is_with && proj.where_clause && *proj.where_clause;
    const bool sort_below = proj.is_with && proj.order_by && !proj.distinct &&
                            !has_aggregate_input(input) &&
                            reads_earlier_names(sort_items, out_items);
    PlanTree plan;
    if (with_where || sort_below) {
      // The barrier keeps the columns computed under it: the items are not
      // evaluated twice, so an item that rebinds a name it reads
      // (WITH x.v AS x WHERE x > 1) is not applied to its own result.
      std::vector<ProjectionItem> kept = column_refs(out_items);
      plan = PlanTree::Project{std::move(input), std::move(out_items), false};
      if (with_where)
        plan = filter(std::move(plan), FilterPredicate::from_where(**proj.where_clause));
      if (sort_below) {
        plan = PlanTree::Sort{std::move(plan), std::move(sort_items)};
        plan = limit(std::move(plan), proj);
      }
      plan = PlanTree::Project{std::move(plan), std::move(kept), true};
    } else {
      plan = PlanTree::Project{std::move(input), std::move(out_items), proj.is_with};
    }

    // 8. DISTINCT.
    if (proj.distinct) {
      if (proj.is_with) {
        plan = PlanTree::Distinct{std::move(plan), std::nullopt};
      } else if (!star) {
        std::vector<std::string> keys;
        for (const ReturnItem& item : proj.items) {
          keys.push_back(item.alias ? *item.alias : binding::expr_to_text(item.expr));
        }
        plan = PlanTree::Distinct{std::move(plan), std::move(keys)};
      }
    }

    // 9-10. ORDER BY, SKIP and LIMIT, unless they ran under the barrier.
    if (!sort_below) {
      if (proj.order_by) plan = PlanTree::Sort{std::move(plan), std::move(sort_items)};
      if (!(star && proj.distinct)) plan = limit(std::move(plan), proj);
    }

    // 11. WITH ... WHERE after ORDER BY, SKIP and LIMIT.
    if (proj.is_with && proj.where_after && *proj.where_after) {
      plan = filter(std::move(plan), FilterPredicate::from_where(**proj.where_after));
    }
    return plan;
  }

  // Limit {skip, count} over the plan when SKIP or LIMIT is present.
  static PlanTree limit(PlanTree plan, const ProjectionClause& proj) {
    if (!proj.skip && !proj.limit) return plan;
    return PlanTree::Limit{std::move(plan), literal_count(proj.skip, 0, 0),
                           literal_count(proj.limit, kNoLimit, 0)};
  }

  binding::VariableSet reserved_;
  binding::VariableSet issued_;
  std::optional<PlanTree> current_;
  uint64_t pattern_counter_ = 0;
};

bool reads_any(const Expr& e, const binding::VariableSet& names) {
  if (names.empty()) return false;
  binding::VariableSet read;
  binding::collect_variables(e, read);
  return std::any_of(read.begin(), read.end(),
                     [&](const std::string& n) { return names.contains(n); });
}

void rewrite_refs(Expr& e, const std::vector<ProjectionItem>& named,
                  const binding::VariableSet& rebound) {
  base::with_stack_guard([&] {
    auto same = std::find_if(named.begin(), named.end(), [&](const ProjectionItem& item) {
      return parser::expr_eq(e, item.expr);
    });
    // Read after the projection, an expression over a rebound name is not
    // the item's: in WITH -x AS x ORDER BY -x the key is -(-x), not x.
    if (same != named.end() && !reads_any(e, rebound)) {
      e = Expr::variable(*same->name);
      return;
    }
    for_each_child(e, false, [&](Expr& child) { rewrite_refs(child, named, rebound); });
  });
}

bool is_aggregate_column(const std::string& name) {
  return name.size() >= 9 && (name.starts_with("_ret_agg_") || name.starts_with("_ord_agg_"));
}

void collect_refs(const Expr& e, std::set<std::string>& names) {
  base::with_stack_guard([&] {
    if (const auto* p = e.as<Expr::Prop>()) {
      if (p->key.empty() && is_aggregate_column(p->variable)) names.insert(p->variable);
      return;
    }
    for_each_child(e, true, [&](const Expr& child) { collect_refs(child, names); });
  });
}

}  // namespace

std::expected<PlanTree, std::string> plan_part(const parser::Statement::Query& query) {
  // A list only measured is counted instead, on every road the plan takes.
  if (std::optional<parser::Statement::Query> counted = count_measured_lists(query)) {
    Planner planner(reserved_names(*counted));
    return planner.plan(*counted);
  }
  Planner planner(reserved_names(query));
  return planner.plan(query);
}

PlanTree plan_match_pattern(const Pattern& pattern, uint64_t pattern_number) {
  NamesInUse in_use;
  in_use.pattern(pattern);
  Planner planner(std::move(in_use.names));
  return planner.plan_pattern(pattern, pattern_number);
}

void extract_aggregates(Expr& e, std::vector<AggregationItem>& aggregations, uint64_t& counter,
                        std::string_view prefix) {
  extract(e, aggregations, counter, prefix, nullptr);
}

void rewrite_projection_refs(Expr& e, const std::vector<ProjectionItem>& named,
                             const binding::VariableSet& rebound) {
  rewrite_refs(e, named, rebound);
}

void collect_aggregate_refs(const Expr& e, std::set<std::string>& names) { collect_refs(e, names); }

std::expected<void, std::string> check_skip_limit(const Expr& e, std::string_view word) {
  if (e.is<Expr::Param>()) return {};
  const std::string prefix = "SyntaxError: " + std::string(word);
  if (const auto* lit = e.as<Expr::Literal>()) {
    if (const auto* i = lit->value.as<parser::Literal::Int>()) {
      if (i->value >= 0) return {};
      return std::unexpected(prefix + " value must not be negative, got " +
                             std::to_string(i->value));
    }
    if (lit->value.is<parser::Literal::Float>()) {
      return std::unexpected(prefix + " value must be an integer, not a float");
    }
  }
  return std::unexpected(prefix + " value must be a constant integer expression");
}

}  // namespace quilfen::logical
