/*
 * Rewrites a query so that lists collected only to be measured are counted instead.
 * count_measured_lists works on a copy: it first turns size(collect(x)) into count(x), then asks
 * only_measured, for each collect a WITH binds to an alias, whether the rest of the query reads it
 * just through size(alias). SizeReads and pass_through_with do that walk, following the names the
 * list goes by from one WITH to the next. The same walk runs first as a check and then with apply
 * set to edit, so a refusal halfway leaves no partial rewrite.
 */
#include "plan/logical/measured_lists.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "binding/expr_text.h"
#include "parser/aggregates.h"
#include "parser/semantic_common.h"

namespace quilfen::logical {
namespace {

using parser::Clause;
using parser::Expr;
using parser::NameSet;
using parser::ReturnItem;
using parser::WherePredicate;
using Query = parser::Statement::Query;
using Kind = parser::AggFunc::Kind;

// The operands of e that are evaluated in e's own scope (E is Expr or
// const Expr).
template <class E>
void push_operands(E& e, std::vector<E*>& work) {
  // Pushes an operand only when it is present, so a CASE without ELSE or a slice without a bound
  // adds nothing. The worklist holds raw pointers into the tree, so a node must not be replaced
  // while its operands are waiting in it.
  auto box = [&](auto& b) {
    if (b) work.push_back(&*b);
  };
  if (auto* f = e.template as<Expr::FunctionCall>()) {
    for (auto& a : f->args) work.push_back(&a);
  } else if (auto* b = e.template as<Expr::BinaryOp>()) {
    box(b->left);
    box(b->right);
  } else if (auto* n = e.template as<Expr::IsNull>()) {
    box(n->operand);
  } else if (auto* n = e.template as<Expr::IsNotNull>()) {
    box(n->operand);
  } else if (auto* n = e.template as<Expr::Not>()) {
    box(n->operand);
  } else if (auto* c = e.template as<Expr::Case>()) {
    box(c->subject);
    for (auto& arm : c->arms) {
      work.push_back(&arm.when);
      work.push_back(&arm.then);
    }
    box(c->else_expr);
  } else if (auto* s = e.template as<Expr::Subscript>()) {
    box(s->expr);
    box(s->index);
  } else if (auto* s = e.template as<Expr::Slice>()) {
    box(s->expr);
    box(s->start);
    box(s->end);
  } else if (auto* a = e.template as<Expr::Agg>()) {
    box(a->arg);
  }
}

// The parts of a comprehension, quantifier or REDUCE, where an aggregate
// may stand in the list it walks (a pattern comprehension holds none).
template <class E>
void push_scoped(E& e, std::vector<E*>& work) {
  // Used only in the searches for collect. SizeReads::expr leaves these kinds out of its walk,
  // because a name inside them may stand for something else.
  auto box = [&](auto& b) {
    if (b) work.push_back(&*b);
  };
  if (auto* l = e.template as<Expr::ListComprehension>()) {
    box(l->list);
    box(l->predicate);
    box(l->transform);
  } else if (auto* q = e.template as<Expr::Quantifier>()) {
    box(q->list);
    box(q->predicate);
  } else if (auto* r = e.template as<Expr::Reduce>()) {
    box(r->initial);
    box(r->list);
    box(r->expression);
  }
}

bool is_collect(const Expr& e) {
  const auto* a = e.as<Expr::Agg>();
  return a && a->func.kind == Kind::Collect;
}

// Walks with a worklist of its own instead of recursing, so a deeply nested expression costs no
// call stack.
bool holds_collect(const Expr& root) {
  std::vector<const Expr*> work{&root};
  while (!work.empty()) {
    const Expr& e = *work.back();
    work.pop_back();
    if (is_collect(e)) return true;
    push_operands(e, work);
    push_scoped(e, work);
  }
  return false;
}

// ORDER BY is searched too, since it can hold a collect that no item has.
bool items_hold_collect(const std::vector<ReturnItem>& items,
                        const std::optional<parser::OrderBy>& order) {
  for (const ReturnItem& item : items) {
    if (holds_collect(item.expr)) return true;
  }
  if (!order) return false;
  return std::any_of(order->items.begin(), order->items.end(),
                     [](const parser::SortItem& s) { return holds_collect(s.expr); });
}

// Whether any projection of the query collects: nothing else can change.
bool any_collect(const Query& q) {
  for (const Clause& c : q.clauses) {
    const auto* w = c.as<Clause::With>();
    if (w && items_hold_collect(w->items, w->order_by)) return true;
  }
  return items_hold_collect(q.return_items, q.order_by);
}

// The argument of size(arg), or null.
Expr* size_argument(Expr& e) {
  // The name is compared without regard to case, so SIZE(x) matches as well. The pointer returned
  // leads into e and is void once e is assigned.
  auto* f = e.as<Expr::FunctionCall>();
  if (!f || f->args.size() != 1 || !base::equals_ascii_nocase(f->name, "size")) return nullptr;
  return &f->args[0];
}

// size(collect(...)) becomes count(...) throughout `root`; true when any did.
bool count_collect_sizes(Expr& root) {
  bool changed = false;
  std::vector<Expr*> work{&root};
  while (!work.empty()) {
    Expr& e = *work.back();
    work.pop_back();
    Expr* arg = size_argument(e);
    if (arg && is_collect(*arg)) {
      auto& collect = arg->get<Expr::Agg>();
      // The count is built aside before e is assigned, because the argument being moved lives
      // inside e. Moving func keeps its distinct flag, so size(collect(DISTINCT x)) becomes
      // count(DISTINCT x). The number stays the same: collect and count both skip nulls, and over
      // no rows the size of the empty list and the count are both 0.
      Expr::Agg count{std::move(collect.func), std::move(collect.arg)};
      count.func.kind = Kind::Count;
      Expr counted(std::move(count));
      e = std::move(counted);
      changed = true;
      // The operands of the old e were not pushed yet, so no pointer in the worklist is left
      // dangling.
      continue;
    }
    push_operands(e, work);
    push_scoped(e, work);
  }
  return changed;
}

// A RETURN item whose expression changes keeps the column name it had.
void count_in_return_item(ReturnItem& item, bool& changed) {
  // The text has to be taken before the rewrite: RETURN size(collect(n)) would otherwise name its
  // column after the count. It becomes the alias only if something changed.
  std::string name = item.alias ? std::string() : binding::expr_to_text(item.expr);
  if (!count_collect_sizes(item.expr)) return;
  if (!item.alias) item.alias = std::move(name);
  changed = true;
}

void count_in_order(std::optional<parser::OrderBy>& order, bool& changed) {
  if (!order) return;
  // The call stands on the left of || so that it still runs once changed is true; the other way
  // round, later sort items would be skipped.
  for (parser::SortItem& s : order->items) changed = count_collect_sizes(s.expr) || changed;
}

// The reads of the lists held under the names of `held`: `only_sizes`
// answers whether each read is size(name); with `apply`, each becomes name
// (the count that the list's aggregate now makes).
class SizeReads {
 public:
  // Keeps a reference to held, which must outlive the object. With apply set the methods edit as
  // they go, so they should run only after the same walk without it has returned true.
  SizeReads(const NameSet& held, bool apply) : held_(held), apply_(apply) {}

  bool changed() const { return changed_; }

  bool expr(Expr& root) {
    if (held_.empty()) return true;
    std::vector<Expr*> work{&root};
    while (!work.empty()) {
      Expr& e = *work.back();
      work.pop_back();
      if (Expr* arg = size_argument(e)) {
        // With c held, size(c) > 2 passes and becomes c > 2 under apply. In c[0] or c IS NULL the
        // walk reaches the bare c as an operand and refuses it below.
        const std::string* v = parser::bare_variable(*arg);
        if (v && held_.contains(*v)) {
          if (apply_) {
            // Built before the assignment because v points into e.
            Expr name = Expr::variable(*v);
            e = std::move(name);
            changed_ = true;
          }
          continue;
        }
      }
      // Covers both the bare name and a property read of it, since a bare variable is a Prop too.
      if (const auto* p = e.as<Expr::Prop>()) {
        if (held_.contains(p->variable)) return false;
        continue;
      }
      if (const auto* h = e.as<Expr::HasLabel>()) {
        if (held_.contains(h->variable)) return false;
        continue;
      }
      if (e.is<Expr::ListComprehension>() || e.is<Expr::Quantifier>() || e.is<Expr::Reduce>() ||
          e.is<Expr::PatternComprehension>()) {
        // These bind names of their own: a list read inside them is left
        // as it is.
        NameSet refs;
        // Even size(c) inside one of these refuses, because the test looks only at the names
        // referred to and not at how they are used.
        parser::collect_variable_references(e, refs);
        if (reads_held(refs)) return false;
        continue;
      }
      push_operands(e, work);
    }
    return true;
  }

  // Under apply neither side refuses, so && does not cut the walk short and both operands are
  // rewritten.
  bool where(std::optional<WherePredicate>& w) {
    if (!w) return true;
    return std::visit(parser::Overloaded{
                          [&](WherePredicate::Expr& x) { return expr(x.expr); },
                          [&](auto& cmp) { return expr(cmp.left) && expr(cmp.right); },
                      },
                      w->v);
  }

  bool order(std::optional<parser::OrderBy>& order) {
    if (!order) return true;
    for (parser::SortItem& s : order->items) {
      if (!expr(s.expr)) return false;
    }
    return true;
  }

  // Any clause but WITH.
  bool clause(Clause& c) {
    // A clause that uses a held name as one of its own variables, in a pattern or as a CALL
    // output, is refused before its expressions are looked at. After this check only the
    // expressions inside the clause can still read the list.
    NameSet bound;
    parser::collect_clause_variables(c, bound);
    if (const auto* call = c.as<Clause::Call>()) parser::add_call_names(*call, bound);
    if (reads_held(bound)) return false;
    return std::visit(
        parser::Overloaded{
            [&](Clause::Match& m) { return match(m.match_clauses, m.where_clause); },
            [&](Clause::OptionalMatch& m) { return match(m.match_clauses, m.where_clause); },
            [&](Clause::With&) { return false; },
            [&](Clause::Unwind& u) { return expr(u.expr); },
            [&](Clause::Create& cr) {
              return std::all_of(cr.patterns.begin(), cr.patterns.end(),
                                 [&](parser::Pattern& p) { return pattern(p); });
            },
            [&](Clause::Merge& m) {
              for (parser::MergeStatement& ms : m.merges) {
                if (!pattern(ms.pattern) || !set_items(ms.on_create_set) ||
                    !set_items(ms.on_match_set)) {
                  return false;
                }
              }
              return true;
            },
            [&](Clause::Set& s) { return set_items(s.items); },
            [&](Clause::Delete& d) {
              return std::all_of(d.targets.begin(), d.targets.end(),
                                 [&](Expr& t) { return expr(t); });
            },
            [&](Clause::Remove& r) {
              // A REMOVE target needs the value itself, so naming a held list there refuses.
              return std::none_of(r.items.begin(), r.items.end(), [&](const parser::RemoveItem& i) {
                return std::visit([&](const auto& x) { return held_.contains(x.variable); }, i.v);
              });
            },
            [&](Clause::Call& call) {
              return std::all_of(call.args.begin(), call.args.end(),
                                 [&](Expr& a) { return expr(a); });
            },
        },
        c.v);
  }

 private:
  bool reads_held(const NameSet& names) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const std::string& h) { return names.contains(h); });
  }

  bool properties(std::optional<parser::PropertyMap>& props) {
    if (!props) return true;
    for (auto& [key, value] : *props) {
      if (!expr(value)) return false;
    }
    return true;
  }

  // Only property values are looked at; the variables of the pattern were already compared with
  // the held names in clause().
  bool pattern(parser::Pattern& p) {
    if (!properties(p.node.properties)) return false;
    for (parser::PatternStep& step : p.rels) {
      if (!properties(step.rel.properties) || !properties(step.node.properties)) return false;
    }
    return true;
  }

  bool match(std::vector<parser::MatchClause>& clauses, std::optional<WherePredicate>& w) {
    for (parser::MatchClause& mc : clauses) {
      if (!pattern(mc.pattern)) return false;
    }
    return where(w);
  }

  bool set_items(std::vector<parser::SetItem>& items) {
    for (parser::SetItem& item : items) {
      if (auto* p = item.as<parser::SetItem::Property>()) {
        // The target of a SET must not be a held list, but the value assigned to it may read
        // size(c).
        if (held_.contains(p->variable) || !expr(p->expr)) return false;
      } else if (held_.contains(item.get<parser::SetItem::Labels>().variable)) {
        return false;
      }
    }
    return true;
  }

  const NameSet& held_;
  bool apply_;
  bool changed_ = false;
};

bool aggregates(const std::vector<ReturnItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ReturnItem& item) { return contains_aggregate(item.expr); });
}

bool is_lone_star(const std::vector<ReturnItem>& items) {
  return items.size() == 1 && parser::is_star_item(items[0]);
}

// The names a later WITH passes the held lists on under, or nullopt when
// it reads them otherwise. A DISTINCT or grouping WITH compares the rows
// it passes them in, and lists compare otherwise than their sizes.
std::optional<NameSet> pass_through_with(Clause::With& w, const NameSet& held, bool apply) {
  // An aggregate beside other items makes those items grouping keys, so passing the list along
  // would group by it.
  const bool compares = w.distinct || aggregates(w.items);
  NameSet next;
  NameSet bound;
  SizeReads reads(held, apply);
  for (ReturnItem& item : w.items) {
    if (parser::is_star_item(item)) {
      if (w.distinct) return std::nullopt;
      next.insert(held.begin(), held.end());
      continue;
    }
    const std::string* v = parser::bare_variable(item.expr);
    // The name the item is known by afterwards: WITH c AS d carries the list on as d, and WITH c,
    // c AS d under both names.
    const std::string name = item.alias ? *item.alias : (v ? *v : std::string());
    bound.insert(name);
    if (v && held.contains(*v)) {
      if (compares) return std::nullopt;
      next.insert(name);
      continue;
    }
    if (!reads.expr(item.expr)) return std::nullopt;
  }
  // Its WHERE and ORDER BY see what it projects and the earlier names it
  // does not bind again.
  NameSet visible = next;
  // For WITH 1 AS c, a later c in this clause means the 1 and is no longer watched. For WITH
  // size(c) AS n WHERE size(c) > 1, c is not bound again, so its reads still have to be checked
  // and rewritten.
  for (const std::string& h : held) {
    if (!bound.contains(h)) visible.insert(h);
  }
  SizeReads after(visible, apply);
  if (!after.where(w.where_clause) || !after.where(w.where_after) || !after.order(w.order_by)) {
    return std::nullopt;
  }
  // Returns next and not visible, since names that were not projected end with this WITH.
  return next;
}

// Whether the list the WITH at clauses[at] binds to `name` is read only
// through size(name) by the rest of the query; with `apply`, each such
// read becomes `name`.
bool only_measured(Query& q, size_t at, const std::string& name, bool apply) {
  auto& defining = q.clauses[at].get<Clause::With>();
  // DISTINCT compares the lists themselves.
  if (defining.distinct) return false;
  NameSet held{name};
  // The WHERE and ORDER BY of the defining WITH can already read the alias, so they are checked
  // before any later clause.
  SizeReads own(held, apply);
  if (!own.where(defining.where_clause) || !own.where(defining.where_after) ||
      !own.order(defining.order_by)) {
    return false;
  }
  for (size_t k = at + 1; k < q.clauses.size(); ++k) {
    Clause& c = q.clauses[k];
    if (auto* w = c.as<Clause::With>()) {
      std::optional<NameSet> next = pass_through_with(*w, held, apply);
      if (!next) return false;
      held = std::move(*next);
      // No name carries the list any further, so the clauses after this one and RETURN cannot read
      // it.
      if (held.empty()) return true;
      continue;
    }
    if (!SizeReads(held, apply).clause(c)) return false;
  }
  // RETURN *, or RETURN c, shows the list.
  if (is_lone_star(q.return_items)) return false;
  NameSet bound;
  for (ReturnItem& item : q.return_items) {
    if (item.alias) bound.insert(*item.alias);
    // Taken before the rewrite so that RETURN size(c) keeps the column name size(c) when its
    // expression becomes c. The check run edits nothing and needs no text.
    std::string text = apply && !item.alias ? binding::expr_to_text(item.expr) : std::string();
    SizeReads reads(held, apply);
    if (!reads.expr(item.expr)) return false;
    if (reads.changed() && !item.alias) item.alias = std::move(text);
  }
  // An alias given in RETURN hides the list from ORDER BY: in RETURN size(c) AS c ORDER BY c, the
  // sort reads the new column and not the list.
  NameSet visible;
  for (const std::string& h : held) {
    if (!bound.contains(h)) visible.insert(h);
  }
  return SizeReads(visible, apply).order(q.order_by);
}

}  // namespace

std::optional<Query> count_measured_lists(const Query& q) {
  // Leaves before the copy is made when there is no collect to change.
  if (!any_collect(q)) return std::nullopt;
  Query out = q;
  bool changed = false;
  // This pass runs first, so a WITH item size(collect(x)) AS n is already a count when the loop
  // below looks for lists bound to an alias.
  for (Clause& c : out.clauses) {
    auto* w = c.as<Clause::With>();
    if (!w) continue;
    for (ReturnItem& item : w->items) changed = count_collect_sizes(item.expr) || changed;
    count_in_order(w->order_by, changed);
  }
  for (ReturnItem& item : out.return_items) count_in_return_item(item, changed);
  count_in_order(out.order_by, changed);

  for (size_t k = 0; k < out.clauses.size(); ++k) {
    auto* w = out.clauses[k].as<Clause::With>();
    if (!w) continue;
    for (size_t i = 0; i < w->items.size(); ++i) {
      ReturnItem& item = w->items[i];
      // The item must be the collect itself. In collect(x) + [1] AS c the alias names a longer
      // list, which a count cannot replace.
      if (!item.alias || !is_collect(item.expr)) continue;
      const std::string name = *item.alias;
      // The first call only checks and the second edits, so its result needs no test. The change
      // of kind belongs with it, since the rewritten reads expect a number under the name. WITH a,
      // collect(b) AS c WHERE size(c) > 2 RETURN a becomes WITH a, count(b) AS c WHERE c > 2
      // RETURN a.
      if (!only_measured(out, k, name, false)) continue;
      only_measured(out, k, name, true);
      out.clauses[k].get<Clause::With>().items[i].expr.get<Expr::Agg>().func.kind = Kind::Count;
      changed = true;
    }
  }
  // Returning nothing tells the caller that the query it passed in can be used as it is.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace quilfen::logical
