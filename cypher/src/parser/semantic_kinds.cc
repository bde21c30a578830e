/*
 * Checks how names and functions are used in a statement: whether a value name stands where a
 * graph element must, whether calls are known and get fitting arguments, and whether a MATCH
 * variable keeps one role. check_variable_kinds and check_match_bindings walk a query's clauses in
 * order with sets that a WITH rewrites or clears, so the clause order matters.
 * check_all_expressions uses EntitySets that the caller supplies; the collect_ functions gather
 * such names over a whole statement without regard to scope. Each check stops at its first failure
 * and passes that message up.
 */
#include "parser/semantic_kinds.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "parser/aggregates.h"

namespace quilfen::parser {

namespace {

// ------------------------------------------------------------- step 6

CheckResult check_variable_kind(const std::optional<std::string>& name, const NameSet& values) {
  // An unnamed element passes, and so does a name bound to nothing yet, since the name is looked
  // up among the known values alone.
  if (name && values.contains(*name)) {
    return semantic_fail(
        "VariableTypeConflict",
        "variable '" + *name + "' is bound to a value and cannot be used as a graph element");
  }
  return check_ok();
}

bool mentions_parameter(const Expr& e) {
  if (e.is<Expr::Param>()) return true;
  // Any parameter among the nested operands is enough: 1 + $p answers true through its right side.
  return any_operand(e, [](const Expr& x) { return mentions_parameter(x); });
}

// Whether the elements of an UNWIND list may be nodes: a list that uses a
// variable (collect(n), [a, b], a pattern comprehension) or a parameter (node
// maps passed in) may, and its elements are matched as the nodes they are.
// Only a list built of constants alone is certainly no node.
bool may_hand_out_nodes(const Expr& list) {
  // UNWIND [1, 2] leaves `used` empty and has no parameter, so it answers false; UNWIND ns answers
  // true through `used`, and UNWIND $rows through the parameter test.
  NameSet used;
  collect_variable_references(list, used);
  return !used.empty() || mentions_parameter(list);
}

// Whether a WITH alias of this expression may still be a graph element.
// Besides the forms that pass one through (head, last, coalesce, null, a
// graph variable), an element taken from a list that may hold nodes
// (collect(a)[0]), the end of a relationship and a CASE with such a result
// may be one; whether it is a node is seen when the row is written or matched.
bool keeps_graph_kind(const Expr& e, const NameSet& graph) {
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    // These calls count by name alone, whatever their arguments: coalesce(1, 2) is let through
    // too. Any other call, such as size(n), makes its alias a value.
    const std::string name = base::ascii_lower(f->name);
    return name == "head" || name == "last" || name == "coalesce" || name == "startnode" ||
           name == "endnode";
  }
  if (const auto* l = e.as<Expr::Literal>()) return l->value.is<Literal::Null>();
  // A property read such as n.age is a Prop with a key, so it is not caught here and reaches the
  // final false.
  if (const std::string* v = bare_variable(e)) return graph.contains(*v);
  if (const auto* s = e.as<Expr::Subscript>()) {
    // n['key'] reads a property of an entity, never a node; a string key
    // reads a map entry, which a node never is either.
    if (!s->expr || !s->index) return false;
    const std::string* base = bare_variable(*s->expr);
    if (base && graph.contains(*base)) return false;
    const auto* lit = s->index->as<Expr::Literal>();
    if (lit && lit->value.is<Literal::Str>()) return false;
    // collect(a)[0] gets here with a among the names its list uses and answers true; [1, 2][0]
    // uses no name and no parameter and answers false.
    return may_hand_out_nodes(*s->expr);
  }
  if (const auto* c = e.as<Expr::Case>()) {
    // One graph-like result is enough: with n in `graph`, CASE WHEN c THEN n ELSE 0 END fails on
    // the 0 and succeeds on the arm.
    if (c->else_expr && keeps_graph_kind(*c->else_expr, graph)) return true;
    return std::any_of(c->arms.begin(), c->arms.end(),
                       [&](const CaseArm& arm) { return keeps_graph_kind(arm.then, graph); });
  }
  return false;
}

// The kinds after a WITH. An alias takes its item's kind; a bare variable
// keeps its own. A name the WITH does not project is out of scope after it
// and may be bound afresh, as a node too, so it leaves both sets; with a star
// left in the items every name stays.
void project_kinds(const std::vector<ReturnItem>& items, NameSet& graph, NameSet& values) {
  // From graph {n, m}, `WITH n, n.age AS age` gives graph {n} and values {age}; m is in neither
  // set and can be bound again.
  const std::optional<NameSet> kept = projected_names(items);
  // Fresh sets hold the result until every item is judged, so the items see the kinds from before
  // the WITH: `WITH a AS b, b AS a` swaps the two kinds.
  NameSet new_graph;
  NameSet new_values;
  if (!kept) {
    new_graph = graph;
    new_values = values;
  }
  for (const ReturnItem& item : items) {
    if (item.alias) {
      if (keeps_graph_kind(item.expr, graph)) {
        new_graph.insert(*item.alias);
      } else {
        new_values.insert(*item.alias);
      }
    } else if (const std::string* v = bare_variable(item.expr)) {
      // A bare variable in neither set stays in neither: nothing is known about its kind.
      if (graph.contains(*v)) new_graph.insert(*v);
      if (values.contains(*v)) new_values.insert(*v);
    }
  }
  graph = std::move(new_graph);
  values = std::move(new_values);
}

// ------------------------------------------------------------- step 7

// The names a call may use. The evaluator's function table (kTable in
// exec/expr/functions/functions.cc) has a row for each of them but kStarCall
// and kNegMinIntCall, and none besides: a name added to one is added to the
// other (tests/cpp/functions checks both ways).
// A call is non-deterministic when two calls with the same arguments may
// answer differently within one statement; whatever computes a value once to
// reuse it (a filter decided once per distinct value, a join or a grouping
// reading it once per entity) reads the flag.
struct KnownFunction {
  // Has to be lower case, because lookups lower the asked name and then compare byte for byte; a
  // row with a capital letter could not be found.
  std::string_view name;
  bool nondeterministic = false;
};

// The array takes its size from the rows. Their order carries no meaning for the lookups, as both
// searches scan from the front.
constexpr KnownFunction kKnownFunctions[] = {{"e"},
                                             {"id"},
                                             {"pi"},
                                             {"max"},
                                             {"min"},
                                             {"abs"},
                                             {"log"},
                                             {"exp"},
                                             {"sin"},
                                             {"cos"},
                                             {"tan"},
                                             {"size"},
                                             {"type"},
                                             {"trim"},
                                             {"left"},
                                             {"keys"},
                                             {"head"},
                                             {"last"},
                                             {"tail"},
                                             {"sqrt"},
                                             {"ceil"},
                                             {"sign"},
                                             {"asin"},
                                             {"acos"},
                                             {"atan"},
                                             {"rand", true},
                                             {"date"},
                                             {"time"},
                                             {"rels"},
                                             {"range"},
                                             {"ltrim"},
                                             {"rtrim"},
                                             {"right"},
                                             {"toint"},
                                             {"floor"},
                                             {"round"},
                                             {"log10"},
                                             {"atan2"},
                                             {"split"},
                                             {"nodes"},
                                             {"labels"},
                                             {"length"},
                                             {"isnull"},
                                             {"exists"},
                                             {"endnode"},
                                             {"tofloat"},
                                             {"ceiling"},
                                             {"degrees"},
                                             {"radians"},
                                             {"reverse"},
                                             {"replace"},
                                             {"toupper"},
                                             {"tolower"},
                                             {"coalesce"},
                                             {"tostring"},
                                             {"haversin"},
                                             {"datetime"},
                                             {"duration"},
                                             {"substring"},
                                             {"startnode"},
                                             {"isnotnull"},
                                             {"tointeger"},
                                             {"toboolean"},
                                             {"timestamp", true},
                                             {"localtime"},
                                             {"properties"},
                                             {"vector_dist"},
                                             {"localdatetime"},
                                             {"relationships"},
                                             {"date.truncate"},
                                             {"time.truncate"},
                                             {"date.realtime"},
                                             {"time.realtime"},
                                             {"date.statement"},
                                             {"time.statement"},
                                             {"duration.indays"},
                                             {"duration.between"},
                                             {"date.transaction"},
                                             {"time.transaction"},
                                             {"datetime.truncate"},
                                             {"duration.inmonths"},
                                             {"datetime.realtime"},
                                             {"datetime.fromepoch"},
                                             {"localtime.truncate"},
                                             {"duration.inseconds"},
                                             {"datetime.statement"},
                                             {"localtime.realtime"},
                                             {"localtime.statement"},
                                             {"datetime.transaction"},
                                             {"localtime.transaction"},
                                             {"localdatetime.truncate"},
                                             {"localdatetime.realtime"},
                                             {"localdatetime.statement"},
                                             {"datetime.fromepochmillis"},
                                             {"localdatetime.transaction"},
                                             {"quilfen.distance.cosine"},
                                             {"quilfen.distance.euclidean"},
                                             {"quilfen.similarity.jaccard"},
                                             {"quilfen.similarity.overlap"},
                                             {kInCall},
                                             {kMapCall},
                                             {kListCall},
                                             {kPathCall},
                                             {kStarCall},
                                             {kRegexCall},
                                             {kGroupedCall},
                                             {kContainsCall},
                                             {kEndsWithCall},
                                             {kStartsWithCall},
                                             {kNegMinIntCall}};
// The names are copied out at compile time so that known_function_names can return a span of plain
// names; the views point at the same text as the table.
constexpr auto kKnownNames = [] {
  std::array<std::string_view, std::size(kKnownFunctions)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kKnownFunctions[i].name;
  return names;
}();
// A row added or removed breaks the build here until the count is updated, which is the moment to
// change the evaluator's table too.
static_assert(std::size(kKnownFunctions) == 110);

CheckResult check_box(const Box<Expr>& e, const EntitySets& sets) {
  return e ? check_expression(*e, sets) : check_ok();
}

// `lowered` must already be in lower case. A name in none of the sets passes, as do functions
// without a rule here. With the sets filled from p = (a)-[r]->(b), size(p), type(a), length(r) and
// labels(p) fail, while type(r), length(p) and labels(a) pass.
CheckResult check_call_argument_kind(const std::string& lowered, const std::string& v,
                                     const EntitySets& sets) {
  if (lowered == "size" && sets.paths.contains(v)) {
    return check_fail("TypeError: size() cannot be applied to path variable '" + v + "'");
  }
  if (lowered == "type" && (sets.nodes.contains(v) || sets.paths.contains(v))) {
    return semantic_fail("InvalidArgumentType",
                         "type() requires a relationship, but '" + v + "' is not");
  }
  if (lowered == "length" && (sets.nodes.contains(v) || sets.relationships.contains(v))) {
    return semantic_fail("InvalidArgumentType",
                         "length() cannot be applied to node or relationship "
                         "variable '" +
                             v + "'");
  }
  if (lowered == "labels" && (sets.relationships.contains(v) || sets.paths.contains(v))) {
    return semantic_fail("InvalidArgumentType", "labels() requires a node, but '" + v + "' is not");
  }
  return check_ok();
}

CheckResult check_expression_impl(const Expr& e, const EntitySets& sets) {
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    // Has to come before the lookup below: the name has a row in kKnownFunctions, so
    // is_known_function would let it through.
    if (f->name == kNegMinIntCall) {
      return semantic_fail("IntegerOverflow", "integer literal out of range");
    }
    if (!is_known_function(f->name)) {
      return semantic_fail("UnknownFunction", "unknown function: " + f->name);
    }
    // The kind rules apply to a lone bare variable. For type(head(rs)) or type(a.b) the sets say
    // nothing about the argument's kind, and just the nested check below runs.
    if (f->args.size() == 1) {
      if (const std::string* v = bare_variable(f->args[0])) {
        if (auto r = check_call_argument_kind(base::ascii_lower(f->name), *v, sets); !r) return r;
      }
    }
    for (const Expr& arg : f->args) {
      if (auto r = check_expression(arg, sets); !r) return r;
    }
    return check_ok();
  }
  if (const auto* l = e.as<Expr::ListComprehension>()) {
    // Tested before the parts are entered, so this message wins over an unknown function inside
    // the comprehension. The list may aggregate, since it is evaluated outside the loop: [x IN
    // collect(n) | x.id] passes this test.
    if ((l->predicate && logical::contains_aggregate(*l->predicate)) ||
        (l->transform && logical::contains_aggregate(*l->transform))) {
      return check_fail("TypeError: list comprehension cannot contain aggregation functions");
    }
    if (auto r = check_box(l->list, sets); !r) return r;
    if (auto r = check_box(l->predicate, sets); !r) return r;
    return check_box(l->transform, sets);
  }
  if (const auto* r = e.as<Expr::Reduce>()) {
    // Here the list and the initial value are barred as well, unlike in a list comprehension:
    // reduce(s = 0, x IN collect(n.v) | s + x) fails.
    if ((r->initial && logical::contains_aggregate(*r->initial)) ||
        (r->list && logical::contains_aggregate(*r->list)) ||
        (r->expression && logical::contains_aggregate(*r->expression))) {
      return check_fail("TypeError: reduce() cannot contain aggregation functions");
    }
    if (auto res = check_box(r->initial, sets); !res) return res;
    if (auto res = check_box(r->list, sets); !res) return res;
    return check_box(r->expression, sets);
  }
  // The argument is checked with the same sets, so count(type(a)) fails for a node a.
  if (const auto* a = e.as<Expr::Agg>()) return check_box(a->arg, sets);
  if (auto r = check_operands(e, [&](const Expr& x) { return check_expression(x, sets); }); !r) {
    return r;
  }
  // check_operands does not cover the parts of a slice, so they are visited here in the order
  // list, start, end; x[..3] has no start, which check_box lets pass.
  if (const auto* s = e.as<Expr::Slice>()) {
    if (auto r = check_box(s->expr, sets); !r) return r;
    if (auto r = check_box(s->start, sets); !r) return r;
    return check_box(s->end, sets);
  }
  // Prop, Literal, Param, CountStar, HasLabel; quantifiers and pattern
  // comprehensions are not entered.
  return check_ok();
}

CheckResult check_optional(const std::optional<Expr>& e, const EntitySets& sets) {
  return e ? check_expression(*e, sets) : check_ok();
}

CheckResult check_where(const std::optional<WherePredicate>& where, const EntitySets& sets) {
  if (!where) return check_ok();
  if (const auto* w = where->as<WherePredicate::Expr>()) return check_expression(w->expr, sets);
  CheckResult result = check_ok();
  // Every remaining form of WherePredicate has a `left` and a `right`, and a new form compiles
  // here on that condition. Expr has to be excluded at compile time, although it was handled
  // above, because the visitor is instantiated for it too.
  std::visit(
      [&](const auto& c) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, WherePredicate::Expr>) {
          result = check_expression(c.left, sets);
          if (result) result = check_expression(c.right, sets);
        }
      },
      where->v);
  return result;
}

CheckResult check_items(const std::vector<ReturnItem>& items, const EntitySets& sets) {
  return check_each(items,
                    [&](const ReturnItem& item) { return check_expression(item.expr, sets); });
}

CheckResult check_order(const std::optional<OrderBy>& order_by, const EntitySets& sets) {
  if (!order_by) return check_ok();
  return check_each(order_by->items,
                    [&](const SortItem& s) { return check_expression(s.expr, sets); });
}

CheckResult check_property_values(const std::optional<PropertyMap>& props, const EntitySets& sets) {
  if (!props) return check_ok();
  for (const auto& [key, value] : *props) {
    if (auto r = check_expression(value, sets); !r) return r;
  }
  return check_ok();
}

CheckResult check_query_expressions(const Statement::Query& q, const EntitySets& sets) {
  // The query's own WHERE, RETURN, ORDER BY, SKIP and LIMIT go before its clauses, so an unknown
  // function in RETURN is reported ahead of one in an earlier WITH.
  if (auto r = check_where(q.where_clause, sets); !r) return r;
  if (auto r = check_items(q.return_items, sets); !r) return r;
  if (auto r = check_order(q.order_by, sets); !r) return r;
  if (auto r = check_optional(q.skip, sets); !r) return r;
  if (auto r = check_optional(q.limit, sets); !r) return r;
  for (const Clause& clause : q.clauses) {
    // Each branch leaves its first failure in `r`, and the `if (r)` guards keep a later part from
    // overwriting it; the test after the branches returns it.
    CheckResult r = check_ok();
    if (auto m = match_part(clause)) {
      r = check_where(m->where_clause, sets);
    } else if (const auto* w = clause.as<Clause::With>()) {
      r = check_items(w->items, sets);
      if (r) r = check_where(w->where_clause, sets);
      if (r) r = check_order(w->order_by, sets);
      if (r) r = check_optional(w->skip, sets);
      if (r) r = check_optional(w->limit, sets);
    } else if (const auto* u = clause.as<Clause::Unwind>()) {
      r = check_expression(u->expr, sets);
    } else if (const auto* s = clause.as<Clause::Set>()) {
      for (const SetItem& item : s->items) {
        if (const auto* p = item.as<SetItem::Property>()) {
          r = check_expression(p->expr, sets);
          // Leaves the item loop with the failure still in `r`; without the break the next
          // property would overwrite it.
          if (!r) break;
        }
      }
    }
    if (!r) return r;
  }
  return check_ok();
}

// ------------------------------------------------------------- name sets

void pattern_paths(const Pattern& p, NameSet& paths) { add_optional(p.path_variable, paths); }

void pattern_entities(const Pattern& p, NameSet& nodes, NameSet& rels) {
  add_optional(p.node.variable, nodes);
  for (const PatternStep& step : p.rels) {
    add_optional(step.rel.variable, rels);
    add_optional(step.node.variable, nodes);
  }
}

// Calls fn on every pattern of MATCH, OPTIONAL MATCH, CREATE and MERGE in the
// statement and everything below it.
template <class F>
void for_each_statement_pattern(const Statement& s, F&& fn) {
  if (const auto* q = s.as<Statement::Query>()) {
    for (const Pattern& p : q->patterns) fn(p);
    for (const Clause& clause : q->clauses) {
      if (auto m = match_part(clause)) {
        for (const MatchClause& mc : m->match_clauses) fn(mc.pattern);
      } else if (const auto* c = clause.as<Clause::Create>()) {
        for (const Pattern& p : c->patterns) fn(p);
      } else if (const auto* mg = clause.as<Clause::Merge>()) {
        for (const MergeStatement& ms : mg->merges) fn(ms.pattern);
      }
    }
    // Query also has a `patterns` member, so without this return the visit at the end would call
    // fn on those patterns a second time.
    return;
  }
  if (const auto* u = s.as<Statement::Union>()) {
    if (u->left) for_each_statement_pattern(*u->left, fn);
    if (u->right) for_each_statement_pattern(*u->right, fn);
    return;
  }
  if (const auto* f = s.as<Statement::Foreach>()) {
    for (const Statement& body : f->body) for_each_statement_pattern(body, fn);
    return;
  }
  if (const auto* pl = s.as<Statement::Pipeline>()) {
    for (const Statement& part : pl->statements) for_each_statement_pattern(part, fn);
    return;
  }
  if (const auto* m = s.as<Statement::Merge>()) {
    fn(m->merge.pattern);
    return;
  }
  if (const auto* m = s.as<Statement::MergeReturn>()) {
    for (const MergeStatement& ms : m->merges) fn(ms.pattern);
    return;
  }
  // Covers the other statement types by shape: one with a `patterns` member has them visited, and
  // one without contributes nothing. A new type that keeps its patterns under another name needs
  // its own branch above, as the two merge forms have.
  std::visit(
      [&](const auto& st) {
        if constexpr (requires { st.patterns; }) {
          for (const Pattern& p : st.patterns) fn(p);
        }
      },
      s.v);
}

// ------------------------------------------------------------- step 8

struct BindingSets {
  // The three sets stay disjoint: bind_node and bind_pattern look a name up in the other two
  // before they insert it.
  NameSet nodes;
  NameSet relationships;
  NameSet paths;
};

std::string bound_as_path_message(const std::string& name) {
  return syntax_error("VariableAlreadyBound", "variable '" + name + "' is already bound as a path");
}

std::string node_and_relationship_message(const std::string& name) {
  return syntax_error("VariableTypeConflict",
                      "variable '" + name + "' is used as both a node and a relationship");
}

CheckResult bind_node(const std::optional<std::string>& v, BindingSets& sets) {
  if (!v) return check_ok();
  // Repeating a name as a node is fine, as in (a)-->(b)-->(a); a change of role is what fails.
  if (sets.relationships.contains(*v)) return check_fail(node_and_relationship_message(*v));
  if (sets.paths.contains(*v)) return check_fail(bound_as_path_message(*v));
  sets.nodes.insert(*v);
  return check_ok();
}

// One pattern of a MATCH; `within_clause` adds the rule against repeating a
// relationship variable inside one clause.
CheckResult bind_pattern(const Pattern& p, BindingSets& sets, bool within_clause) {
  // The path name goes in before the elements, so a = (a)-->(b) fails at its own start node: a is
  // already in `paths` when bind_node sees it.
  if (p.path_variable) {
    const std::string& v = *p.path_variable;
    if (sets.nodes.contains(v) || sets.relationships.contains(v)) {
      return check_fail(already_bound_message(v));
    }
    sets.paths.insert(v);
  }
  if (auto r = bind_node(p.node.variable, sets); !r) return r;
  for (const PatternStep& step : p.rels) {
    if (step.rel.variable) {
      const std::string& v = *step.rel.variable;
      if (sets.nodes.contains(v)) return check_fail(node_and_relationship_message(v));
      if (sets.paths.contains(v)) return check_fail(bound_as_path_message(v));
      // The insert comes first in the condition, so the name is recorded whatever `within_clause`
      // says. With (a)-[r]->(b)-[r]->(c) the second insert reports a duplicate, which fails if
      // `within_clause` is set and passes otherwise.
      if (!sets.relationships.insert(v).second && within_clause) {
        return semantic_fail("VariableAlreadyBound", "relationship variable '" + v +
                                                         "' is already bound in this MATCH clause");
      }
    }
    if (auto r = bind_node(step.node.variable, sets); !r) return r;
  }
  return check_ok();
}

}  // namespace

// kKnownNames has static storage, so the span stays valid for the whole run.
std::span<const std::string_view> known_function_names() { return kKnownNames; }

bool is_known_function(std::string_view name) {
  // Lowering makes the lookup ignore ASCII case: toUpper becomes toupper, which has a row.
  const std::string lowered = base::ascii_lower(name);
  return std::find(kKnownNames.begin(), kKnownNames.end(), lowered) != kKnownNames.end();
}

bool is_nondeterministic_function(std::string_view name) {
  const std::string lowered = base::ascii_lower(name);
  // An unknown name answers false, the same as a deterministic one, so a false does not prove that
  // the function exists.
  return std::any_of(
      std::begin(kKnownFunctions), std::end(kKnownFunctions),
      [&](const KnownFunction& f) { return f.nondeterministic && f.name == lowered; });
}

CheckResult check_pattern_kinds(const Pattern& pattern, const NameSet& value_set) {
  if (auto r = check_variable_kind(pattern.path_variable, value_set); !r) return r;
  if (auto r = check_variable_kind(pattern.node.variable, value_set); !r) return r;
  for (const PatternStep& step : pattern.rels) {
    // A relationship with a range stands for a list of relationships, so its variable may already
    // be bound to a value: (a)-[rs*]->(b) passes with rs in `value_set`, while (a)-[rs]->(b)
    // fails.
    if (!step.rel.range) {
      if (auto r = check_variable_kind(step.rel.variable, value_set); !r) return r;
    }
    if (auto r = check_variable_kind(step.node.variable, value_set); !r) return r;
  }
  return check_ok();
}

CheckResult check_variable_kinds(const Statement& statement) {
  const auto* q = statement.as<Statement::Query>();
  // Statements of the other kinds pass; the parts of a UNION or of a multi-statement text are not
  // opened here.
  return q ? check_variable_kinds(*q) : check_ok();
}

CheckResult check_variable_kinds(const Statement::Query& query) {
  // `graph` holds names that may be graph elements, `values` names bound to plain values. MATCH
  // (n) WITH collect(n) AS ns puts ns in `values`, so a following MATCH (ns) fails; after a
  // further WITH ns[0] AS m, m is in `graph` and MATCH (m) passes.
  NameSet graph;
  NameSet values;
  auto take = [&](const Pattern& p) -> CheckResult {
    if (auto r = check_pattern_kinds(p, values); !r) return r;
    collect_pattern_variables(p, graph);
    return check_ok();
  };
  for (const Pattern& p : query.patterns) {
    if (auto r = take(p); !r) return r;
  }
  for (const Clause& clause : query.clauses) {
    if (auto m = match_part(clause)) {
      for (const MatchClause& mc : m->match_clauses) {
        if (auto r = take(mc.pattern); !r) return r;
      }
    } else if (const auto* c = clause.as<Clause::Create>()) {
      for (const Pattern& p : c->patterns) {
        if (auto r = take(p); !r) return r;
      }
    } else if (const auto* mg = clause.as<Clause::Merge>()) {
      for (const MergeStatement& ms : mg->merges) {
        if (auto r = take(ms.pattern); !r) return r;
      }
    } else if (const auto* u = clause.as<Clause::Unwind>()) {
      if (may_hand_out_nodes(u->expr)) {
        // An earlier value of the same name must go, or a later MATCH on the variable would still
        // be rejected by check_pattern_kinds.
        values.erase(u->variable);
        graph.insert(u->variable);
      } else {
        values.insert(u->variable);
      }
    } else if (const auto* w = clause.as<Clause::With>()) {
      // The items are judged with the sets as the preceding clauses left them, so this has to run
      // at the WITH's place in the clause order.
      project_kinds(w->items, graph, values);
    } else if (const auto* call = clause.as<Clause::Call>()) {
      // A procedure yields values: a node id is no node.
      add_call_names(*call, values);
    }
  }
  return check_ok();
}

void collect_path_variables(const Statement& statement, NameSet& paths) {
  // Names are added to what `paths` already holds, and a WITH between two patterns removes none of
  // them.
  for_each_statement_pattern(statement, [&](const Pattern& p) { pattern_paths(p, paths); });
}

void collect_entity_variables(const Statement& statement, NameSet& nodes, NameSet& relationships) {
  for_each_statement_pattern(statement,
                             [&](const Pattern& p) { pattern_entities(p, nodes, relationships); });
}

// Nested expressions come back through this function, so the guard is taken at each level of the
// recursion.
CheckResult check_expression(const Expr& e, const EntitySets& sets) {
  return base::with_stack_guard([&] { return check_expression_impl(e, sets); });
}

CheckResult check_all_expressions(const Statement& statement, const EntitySets& sets) {
  if (const auto* q = statement.as<Statement::Query>()) return check_query_expressions(*q, sets);
  if (const auto* s = statement.as<Statement::MatchThenSet>()) {
    for (const Pattern& p : s->patterns) {
      if (auto r = check_property_values(p.node.properties, sets); !r) return r;
      for (const PatternStep& step : p.rels) {
        if (auto r = check_property_values(step.rel.properties, sets); !r) return r;
        if (auto r = check_property_values(step.node.properties, sets); !r) return r;
      }
    }
    return check_ok();
  }
  if (const auto* s = statement.as<Statement::MatchThenSetReturn>()) {
    return check_items(s->return_items, sets);
  }
  if (const auto* s = statement.as<Statement::MatchThenDeleteReturn>()) {
    return check_items(s->return_items, sets);
  }
  if (const auto* s = statement.as<Statement::RemoveReturn>()) {
    return check_items(s->return_items, sets);
  }
  if (const auto* f = statement.as<Statement::Foreach>()) {
    if (auto r = check_expression(f->list, sets); !r) return r;
    for (const Statement& body : f->body) {
      // Body entries are full statements, so a nested FOREACH recurses through here with the same
      // sets.
      if (auto r = check_all_expressions(body, sets); !r) return r;
    }
    return check_ok();
  }
  auto check_part = [&](const Statement& part) { return check_all_expressions(part, sets); };
  // An engaged result means a UNION or a multi-statement text, and its inner value is the answer,
  // success or failure. Statement kinds with no branch in this function pass.
  if (auto r = check_parts(statement, check_part)) return *r;
  return check_ok();
}

bool has_nondeterministic_call(const Expr& e) {
  return base::with_stack_guard([&]() -> bool {
    // A deterministic call falls through to the operand walk, so toString(rand()) is found through
    // its argument.
    if (const auto* f = e.as<Expr::FunctionCall>()) {
      if (is_nondeterministic_function(f->name)) return true;
    }
    // The operand walk does not enter an aggregate, so its argument is taken by hand: sum(rand())
    // answers true, and an aggregate without an argument answers false.
    if (const auto* a = e.as<Expr::Agg>()) return a->arg && has_nondeterministic_call(*a->arg);
    return any_operand(e, has_nondeterministic_call);
  });
}

CheckResult check_match_bindings(const Statement::Query& query) {
  BindingSets sets;
  // A MATCH part kept outside the clause list comes first.
  for (const Pattern& p : query.patterns) {
    // `false` lets a relationship name repeat, within a pattern or in later clauses; the rule
    // against that is applied by check_pattern_bindings, which starts from empty sets.
    if (auto r = bind_pattern(p, sets, false); !r) return r;
  }
  for (const Clause& clause : query.clauses) {
    auto m = match_part(clause);
    if (!m) {
      // After a WITH or UNWIND the roles start afresh: MATCH (x) WITH 1 AS y MATCH ()-[x]->()
      // passes, while the same text without the WITH fails. Other clauses between two MATCHes
      // leave the sets as they are.
      if (clause.is<Clause::With>() || clause.is<Clause::Unwind>()) sets = BindingSets{};
      continue;
    }
    for (const MatchClause& mc : m->match_clauses) {
      if (auto r = bind_pattern(mc.pattern, sets, false); !r) return r;
    }
  }
  return check_ok();
}

namespace {
// Two overloads give the template below one way to reach the pattern of either element type.
const Pattern& pattern_of(const Pattern& p) { return p; }
const Pattern& pattern_of(const MatchClause& mc) { return mc.pattern; }
}  // namespace

template <class T>
CheckResult check_pattern_bindings(const std::vector<T>& items) {
  // One group of sets serves all the items, so the r repeated in (a)-[r]->(b), (c)-[r]->(d) is
  // caught across the comma.
  BindingSets sets;
  return check_each(items,
                    [&](const T& item) { return bind_pattern(pattern_of(item), sets, true); });
}

// The template's body stands in this source file, so callers elsewhere link against these two
// instantiations; another element type needs a line here and a pattern_of overload.
template CheckResult check_pattern_bindings(const std::vector<Pattern>&);
template CheckResult check_pattern_bindings(const std::vector<MatchClause>&);

}  // namespace quilfen::parser
