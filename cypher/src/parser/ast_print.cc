// The structural debug renderings of syntax trees (debug_string in ast.h):
// variant and field names as declared, strings in their quoted debug form,
// property maps with their keys sorted.
#include <algorithm>

#include <fmt/format.h>

#include "base/stack_guard.h"
#include "parser/ast.h"
#include "parser/token.h"

namespace quilfen::parser {

namespace {

// Appends a syntax tree to one growing string, `out`, as nested names, braces and lists. Each
// method writes its own part at the end of `out`, so the order of the calls is the order of the
// text and nothing is returned or inserted later. The tree is only read. Expressions and
// statements, the kinds that nest in themselves through boxes and vectors, re-enter through `expr`
// and `statement`, which run the real work under the stack guard. The debug_string functions at
// the end start a fresh printer for each call and take its string.
class Printer {
 public:
  std::string out;

  // Quoting keeps tree text apart from the printer's own words: a variable named None comes out in
  // quotes, while an absent one is the bare word None.
  void text(std::string_view s) { out += quoted_debug_form(s); }

  // Some(<each of the value>) for a present optional or Box, None otherwise.
  template <class O, class F>
  void opt(const O& o, F&& each) {
    // Works for std::optional and Box alike, since both convert to bool and dereference with *.
    // `each` writes to `out` itself; its result is ignored.
    if (o) {
      out += "Some(";
      each(*o);
      out += ")";
    } else {
      out += "None";
    }
  }
  void opt_text(const std::optional<std::string>& s) {
    opt(s, [&](const std::string& t) { text(t); });
  }
  void texts(const std::vector<std::string>& v) {
    out += "[";
    // The separator goes before each element but the first, so an empty vector gives [] and there
    // is no trailing comma.
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      text(v[i]);
    }
    out += "]";
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F&& each) {
    // `each` must append exactly one element to `out`. Brackets and separators are written here,
    // so callers add none.
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      each(v[i]);
    }
    out += "]";
  }
  void boolean(bool b) { out += b ? "true" : "false"; }

  void literal(const Literal& l) {
    // One lambda per alternative: a new Literal variant without one fails to compile here, rather
    // than being left out of the text.
    std::visit(
        Overloaded{
            [&](const Literal::Str& s) {
              out += "Str(";
              text(s.value);
              out += ")";
            },
            [&](const Literal::Int& i) { out += fmt::format("Int({})", i.value); },
            [&](const Literal::Float& f) { out += "Float(" + float_debug_form(f.value) + ")"; },
            [&](const Literal::Bool& b) { out += b.value ? "Bool(true)" : "Bool(false)"; },
            [&](const Literal::Null&) { out += "Null"; },
            [&](const Literal::List& l2) {
              out += "List(";
              // Elements are whole literals and may be lists again. The list [1, 'a'] becomes
              // List([Int(1), Str("a")]).
              list(l2.items, [&](const Literal& x) { literal(x); });
              out += ")";
            },
        },
        l.v);
  }

  // For children a node normally has: the expression is written bare, without Some(...). An empty
  // Box still gives None instead of being dereferenced. Use `opt_box` for children the grammar
  // lets be absent.
  void box(const Box<Expr>& b) {
    if (b) {
      expr(*b);
    } else {
      out += "None";
    }
  }
  // For optional children: Some(...) or None. A slice with an end but no start thus reads "start:
  // None, end: Some(...)", while its `expr`, written by `box`, has no Some around it.
  void opt_box(const Box<Expr>& b) {
    opt(b, [&](const Expr& e) { expr(e); });
  }
  void opt_expr(const std::optional<Expr>& e) {
    opt(e, [&](const Expr& x) { expr(x); });
  }
  // Name(operand) of the one-operand forms.
  void unary(std::string_view name, const Box<Expr>& operand) {
    out += name;
    out += "(";
    box(operand);
    out += ")";
  }

  // An absent map gives None and a present but empty one gives Some({}), so the two stay
  // distinguishable.
  void props(const std::optional<PropertyMap>& m) {
    if (!m) {
      out += "None";
      return;
    }
    // The hash map iterates in an unspecified order, so the entries are sorted to give equal maps
    // equal text. Pointers are sorted because copying a pair would copy its whole expression tree.
    // The element type must match the map's value type, const key included, for the addresses to
    // be taken.
    std::vector<const std::pair<const std::string, Expr>*> entries;
    // `e` must be a reference: its address is then that of the entry inside the map, which stays
    // valid as the map is not changed here.
    for (const auto& e : *m) entries.push_back(&e);
    // Keys in the map are unique, so comparing keys alone fully fixes the order. Entries inserted
    // as b, a are written a, b.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "Some({";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ", ";
      text(entries[i]->first);
      out += ": ";
      expr(entries[i]->second);
    }
    out += "})";
  }

  void agg(const AggFunc& f) {
    // Indexed by the numeric value of AggFunc::Kind, so the names must stand in the order of the
    // enumerators: Count is 0, StDevP is 7, PercentileCont is 9. A kind added or moved in the enum
    // needs the same change here, as the array length is not checked against it.
    static constexpr std::string_view kNames[] = {
        "Count",          "Sum",           "Avg", "Min", "Max", "Collect", "StDev", "StDevP",
        "PercentileDisc", "PercentileCont"};
    out += kNames[static_cast<int>(f.kind)];
    // Each kind shows only the field that has a meaning for it: Count gives "Count { distinct:
    // false }", while a percentile shows its percentile expression and no distinct flag.
    if (f.is_percentile()) {
      out += " { percentile: ";
      box(f.percentile);
      out += " }";
    } else {
      out += f.distinct ? " { distinct: true }" : " { distinct: false }";
    }
  }

  // The entry point for every nested expression. Children must come back through here and not
  // through `expr_inner`, or a deep chain would recurse without the guard and could overflow the
  // stack.
  void expr(const Expr& e) {
    base::with_stack_guard([&] { expr_inner(e); });
  }

  // Writes one node and hands its children to `expr`, directly or through `box`, `opt_box`, `list`
  // and `pattern`. Slot memos are left out of every branch, so running a query does not change how
  // its tree is rendered.
  void expr_inner(const Expr& e) {
    std::visit(Overloaded{
                   [&](const Expr::Prop& p) {
                     // The key is written even when empty, so a plain reference to n is a Prop
                     // with "n" and an empty second text, unlike n.name.
                     out += "Prop(";
                     text(p.variable);
                     out += ", ";
                     text(p.key);
                     out += ")";
                   },
                   [&](const Expr::Literal& l) {
                     // The outer Literal is the expression node, the inner text the value's own
                     // variant: the number 1 gives Literal(Int(1)).
                     out += "Literal(";
                     literal(l.value);
                     out += ")";
                   },
                   [&](const Expr::Param& p) {
                     out += "Param(";
                     text(p.name);
                     out += ")";
                   },
                   [&](const Expr::CountStar&) { out += "CountStar"; },
                   [&](const Expr::Agg& a) {
                     out += "Agg(";
                     agg(a.func);
                     out += ", ";
                     box(a.arg);
                     out += ")";
                   },
                   [&](const Expr::Quantifier& q) {
                     // Indexed by QuantifierKind, so the order must follow the enum. Here "None"
                     // is the third quantifier (value 2), not the mark of an absent part.
                     static constexpr std::string_view kKinds[] = {"All", "Any", "None", "Single"};
                     out += "Quantifier { kind: ";
                     out += kKinds[static_cast<int>(q.kind)];
                     out += ", variable: ";
                     text(q.variable);
                     out += ", list: ";
                     box(q.list);
                     out += ", predicate: ";
                     box(q.predicate);
                     out += " }";
                   },
                   [&](const Expr::FunctionCall& f) {
                     out += "FunctionCall { name: ";
                     text(f.name);
                     out += ", args: ";
                     // Internal calls such as "__list__" take this path too and appear under their
                     // internal names, with no return to the source syntax.
                     list(f.args, [&](const Expr& x) { expr(x); });
                     out += " }";
                   },
                   [&](const Expr::BinaryOp& b) {
                     out += "BinaryOp { op: ";
                     out += bin_op_name(b.op);
                     out += ", left: ";
                     box(b.left);
                     out += ", right: ";
                     box(b.right);
                     out += " }";
                   },
                   [&](const Expr::IsNull& x) { unary("IsNull", x.operand); },
                   [&](const Expr::IsNotNull& x) { unary("IsNotNull", x.operand); },
                   [&](const Expr::Not& x) { unary("Not", x.operand); },
                   [&](const Expr::Case& c) {
                     out += "Case { subject: ";
                     // Some(...) here tells the form CASE x WHEN from the form without a subject,
                     // which gives None.
                     opt_box(c.subject);
                     out += ", arms: ";
                     // Arms keep their written order, which matters since CASE takes the first arm
                     // that matches.
                     list(c.arms, [&](const CaseArm& a) {
                       out += "CaseArm { when: ";
                       expr(a.when);
                       out += ", then: ";
                       expr(a.then);
                       out += " }";
                     });
                     out += ", else_expr: ";
                     opt_box(c.else_expr);
                     out += " }";
                   },
                   [&](const Expr::Subscript& s) {
                     out += "Subscript { expr: ";
                     box(s.expr);
                     out += ", index: ";
                     box(s.index);
                     out += " }";
                   },
                   [&](const Expr::Slice& s) {
                     out += "Slice { expr: ";
                     box(s.expr);
                     out += ", start: ";
                     opt_box(s.start);
                     out += ", end: ";
                     opt_box(s.end);
                     out += " }";
                   },
                   [&](const Expr::ListComprehension& l) {
                     out += "ListComprehension { variable: ";
                     text(l.variable);
                     out += ", list: ";
                     box(l.list);
                     out += ", predicate: ";
                     opt_box(l.predicate);
                     out += ", transform: ";
                     opt_box(l.transform);
                     out += " }";
                   },
                   [&](const Expr::PatternComprehension& p) {
                     out += "PatternComprehension { pattern: ";
                     // `box` takes only Box<Expr>, so the check for an empty pattern is made here.
                     // `outer_names` is not written, so the text does not show whether planning
                     // has filled it in.
                     if (p.pattern) {
                       pattern(*p.pattern);
                     } else {
                       out += "None";
                     }
                     out += ", predicate: ";
                     opt_box(p.predicate);
                     out += ", transform: ";
                     box(p.transform);
                     out += " }";
                   },
                   [&](const Expr::Reduce& r) {
                     out += "Reduce { accumulator: ";
                     text(r.accumulator);
                     out += ", initial: ";
                     box(r.initial);
                     out += ", variable: ";
                     text(r.variable);
                     out += ", list: ";
                     box(r.list);
                     out += ", expression: ";
                     box(r.expression);
                     out += " }";
                   },
                   [&](const Expr::HasLabel& h) {
                     out += "HasLabel { variable: ";
                     // The variable is written as stored, so a label predicate with nothing on its
                     // left shows the reserved kInvalidLabelPredicateVariable text here.
                     text(h.variable);
                     out += ", label: ";
                     text(h.label);
                     out += " }";
                   },
               },
               e.v);
  }

  // A node with nothing specified still shows all its fields: variable None, labels [] and
  // properties None.
  void node(const NodePattern& n) {
    out += "NodePattern { variable: ";
    opt_text(n.variable);
    out += ", labels: ";
    texts(n.labels);
    out += ", properties: ";
    props(n.properties);
    out += " }";
  }

  void rel(const RelationshipPattern& r) {
    out += "RelationshipPattern { variable: ";
    opt_text(r.variable);
    out += ", rel_type: ";
    // Alternative types are one joined string in the tree, so types A and B appear as Some("A|B")
    // and not as a list.
    opt_text(r.rel_type);
    // Both direction flags are written as stored; no arrow or combined direction is worked out
    // from them.
    out += ", is_incoming: ";
    boolean(r.is_incoming);
    out += ", is_undirected: ";
    boolean(r.is_undirected);
    out += ", range: ";
    // Absent range and open range differ: no range gives None, while a range without bounds gives
    // Some(RelRange { min: None, max: None }). Bounds 1 to 3 give min: Some(1), max: Some(3).
    if (r.range) {
      auto bound = [&](const std::optional<uint32_t>& b) {
        out += b ? fmt::format("Some({})", *b) : std::string("None");
      };
      out += "Some(RelRange { min: ";
      bound(r.range->min);
      out += ", max: ";
      bound(r.range->max);
      out += " })";
    } else {
      out += "None";
    }
    out += ", properties: ";
    props(r.properties);
    out += " }";
  }

  void pattern(const Pattern& p) {
    out += "Pattern { node: ";
    node(p.node);
    out += ", rels: ";
    // Each step is a pair of a relationship and the node it leads to. The start node stands apart,
    // so a path of two relationships shows one `node` and two pairs, three nodes in all.
    list(p.rels, [&](const PatternStep& s) {
      out += "(";
      rel(s.rel);
      out += ", ";
      node(s.node);
      out += ")";
    });
    out += ", path_variable: ";
    opt_text(p.path_variable);
    out += " }";
  }

  void patterns(const std::vector<Pattern>& v) {
    list(v, [&](const Pattern& p) { pattern(p); });
  }

  // A split comparison is written as its operator name around both sides, and any other condition
  // as Expr(...). A comparison held in the Expr variant therefore reads differently from the same
  // one held split.
  void where(const WherePredicate& w) {
    // WherePredicate::Expr is the wrapper variant, not the expression type itself; the tree to
    // print is its `expr` member.
    if (const auto* e = w.as<WherePredicate::Expr>()) {
      out += "Expr(";
      expr(e->expr);
      out += ")";
      return;
    }
    // The empty lambda never runs, as Expr has already returned above. It is needed to compile:
    // without it the generic lambda would be instantiated for Expr, which has no `op`, `left` or
    // `right`.
    std::visit(Overloaded{
                   [&](const WherePredicate::Expr&) {},
                   [&](const auto& c) {
                     out += bin_op_name(c.op);
                     out += "(";
                     expr(c.left);
                     out += ", ";
                     expr(c.right);
                     out += ")";
                   },
               },
               w.v);
  }
  void opt_where(const std::optional<WherePredicate>& w) {
    opt(w, [&](const WherePredicate& x) { where(x); });
  }

  // Serves both the returned items of statements and the items of WITH, as they share the
  // ReturnItem type.
  void return_items(const std::vector<ReturnItem>& items) {
    list(items, [&](const ReturnItem& r) {
      out += "ReturnItem { expr: ";
      expr(r.expr);
      out += ", alias: ";
      opt_text(r.alias);
      out += ", source_text: ";
      opt_text(r.source_text);
      out += " }";
    });
  }
  // None means no ordering at all. Sort items keep their order, since the first is the primary
  // sort key, and `ascending` is written even when it has its default of true.
  void order_by(const std::optional<OrderBy>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(OrderBy { items: ";
    list(o->items, [&](const SortItem& s) {
      out += "SortItem { expr: ";
      expr(s.expr);
      out += ", ascending: ";
      boolean(s.ascending);
      out += " }";
    });
    out += " })";
  }
  // Used for SET and for both item lists of MERGE.
  void set_items(const std::vector<SetItem>& items) {
    list(items, [&](const SetItem& s) {
      if (const auto* l = s.as<SetItem::Labels>()) {
        out += "Labels { variable: ";
        text(l->variable);
        out += ", labels: ";
        texts(l->labels);
        out += " }";
      } else {
        // Relies on SetItem having exactly two variants. A third would land in this branch without
        // a compile error, unlike in the std::visit blocks, so it needs its own test first.
        const auto& p = s.get<SetItem::Property>();
        out += "Property { variable: ";
        text(p.variable);
        out += ", property: ";
        text(p.property);
        out += ", expr: ";
        expr(p.expr);
        out += " }";
      }
    });
  }
  void remove_items(const std::vector<RemoveItem>& items) {
    list(items, [&](const RemoveItem& r) {
      if (const auto* p = r.as<RemoveItem::Property>()) {
        out += "Property { variable: ";
        text(p->variable);
        out += ", property: ";
        text(p->property);
        out += " }";
      } else {
        // As in `set_items`, the else branch assumes the only other variant is Label.
        const auto& l = r.get<RemoveItem::Label>();
        out += "Label { variable: ";
        text(l.variable);
        out += ", label: ";
        text(l.label);
        out += " }";
      }
    });
  }
  // The two lists are plain vectors, so a MERGE without ON CREATE or ON MATCH shows [] for them,
  // not None.
  void merge(const MergeStatement& m) {
    out += "MergeStatement { pattern: ";
    pattern(m.pattern);
    out += ", on_create_set: ";
    set_items(m.on_create_set);
    out += ", on_match_set: ";
    set_items(m.on_match_set);
    out += " }";
  }
  void exprs(const std::vector<Expr>& v) {
    list(v, [&](const Expr& e) { expr(e); });
  }
  // Compiles because OptionMap and PropertyMap are aliases of the same map type. Options therefore
  // also get sorted keys and the None or Some({...}) form.
  void options(const std::optional<OptionMap>& m) { props(m); }
  void match_clauses(const std::vector<MatchClause>& v) {
    list(v, [&](const MatchClause& m) {
      out += "MatchClause { pattern: ";
      pattern(m.pattern);
      out += " }";
    });
  }

  // MATCH and OPTIONAL MATCH.
  template <class M>
  void match(std::string_view name, const M& m) {
    // A template because the two clauses are distinct types with the same members. The name is
    // passed in, as nothing else in the text would tell them apart.
    out += name;
    out += " { match_clauses: ";
    match_clauses(m.match_clauses);
    out += ", where_clause: ";
    opt_where(m.where_clause);
    out += " }";
  }

  // The fields shared by Query and the statements that end in a RETURN. It starts with a comma, so
  // the caller must have opened the brace and written at least one field, and must close the brace
  // afterwards.
  template <class S>
  void projection(const S& s) {
    out += ", return_items: ";
    return_items(s.return_items);
    out += ", distinct: ";
    boolean(s.distinct);
    out += ", order_by: ";
    order_by(s.order_by);
    out += ", skip: ";
    opt_expr(s.skip);
    out += ", limit: ";
    opt_expr(s.limit);
  }

  // Needs no stack guard of its own: a clause holds no clauses or statements, and the expressions
  // below it enter through `expr`.
  void clause(const Clause& c) {
    std::visit(Overloaded{
                   [&](const Clause::Match& m) { match("Match", m); },
                   [&](const Clause::OptionalMatch& m) { match("OptionalMatch", m); },
                   [&](const Clause::With& w) {
                     // Not done with `projection`: the member is called `items`, there are two
                     // separate conditions, and `distinct` comes last.
                     out += "With { items: ";
                     return_items(w.items);
                     out += ", where_clause: ";
                     opt_where(w.where_clause);
                     out += ", where_after: ";
                     opt_where(w.where_after);
                     out += ", order_by: ";
                     order_by(w.order_by);
                     out += ", skip: ";
                     opt_expr(w.skip);
                     out += ", limit: ";
                     opt_expr(w.limit);
                     out += ", distinct: ";
                     boolean(w.distinct);
                     out += " }";
                   },
                   [&](const Clause::Unwind& u) {
                     out += "Unwind { expr: ";
                     expr(u.expr);
                     out += ", variable: ";
                     text(u.variable);
                     out += " }";
                   },
                   [&](const Clause::Create& c2) {
                     out += "Create { patterns: ";
                     patterns(c2.patterns);
                     out += " }";
                   },
                   [&](const Clause::Merge& m) {
                     out += "Merge { merges: ";
                     list(m.merges, [&](const MergeStatement& x) { merge(x); });
                     out += " }";
                   },
                   [&](const Clause::Set& s) {
                     out += "Set { items: ";
                     set_items(s.items);
                     out += " }";
                   },
                   [&](const Clause::Delete& d) {
                     out += "Delete { targets: ";
                     exprs(d.targets);
                     out += ", detach: ";
                     boolean(d.detach);
                     out += " }";
                   },
                   [&](const Clause::Remove& r) {
                     out += "Remove { items: ";
                     remove_items(r.items);
                     out += " }";
                   },
                   [&](const Clause::Call& c2) {
                     out += "Call { name: ";
                     text(c2.name);
                     out += ", args: ";
                     exprs(c2.args);
                     out += ", implicit_args: ";
                     boolean(c2.implicit_args);
                     out += ", yields: ";
                     // No YIELD gives None. Each yielded column is a pair of name and optional
                     // alias: a column a renamed to b gives Some([("a", Some("b"))]).
                     opt(c2.yields, [&](const std::vector<YieldItem>& yields) {
                       list(yields, [&](const YieldItem& y) {
                         out += "(";
                         text(y.name);
                         out += ", ";
                         opt_text(y.alias);
                         out += ")";
                       });
                     });
                     out += ", yield_star: ";
                     boolean(c2.yield_star);
                     out += ", resolved: ";
                     // Only the presence of a resolution is shown. Its rows can number as many as
                     // the nodes of the graph, too many for a debug text.
                     out += c2.resolved ? "Some(..)" : "None";
                     out += " }";
                   },
               },
               c.v);
  }

  // Statements nest in Union, Foreach and Pipeline, so each level passes the guard here; nested
  // ones must call this and not `statement_inner`.
  void statement(const Statement& s) {
    base::with_stack_guard([&] { statement_inner(s); });
  }

  // CREATE/DROP INDEX and CREATE/DROP CONSTRAINT.
  template <class D>
  void index_fields(const D& d) {
    // Opens the brace and leaves it open, so that callers can add `options` or `is_exists` before
    // closing it.
    out += " { label: ";
    text(d.label);
    out += ", property: ";
    text(d.property);
    out += ", is_relationship: ";
    boolean(d.is_relationship);
  }
  template <class D>
  void constraint_fields(const D& d) {
    // The brace opened by `index_fields` is still open afterwards; the caller closes it.
    index_fields(d);
    out += ", is_exists: ";
    boolean(d.is_exists);
  }

  // The leading patterns and WHERE of Query and the MATCH-then-write statements.
  template <class S>
  void patterns_where(const S& s) {
    // Opens the brace without closing it. The caller appends its own fields, each starting with a
    // comma, and then the closing brace.
    out += " { patterns: ";
    patterns(s.patterns);
    out += ", where_clause: ";
    opt_where(s.where_clause);
  }

  void statement_inner(const Statement& s) {
    // The variant name is written once for all branches, so each lambda starts at its opening
    // brace or parenthesis and must not repeat the name.
    out += s.kind_name();
    std::visit(Overloaded{
                   [&](const Statement::Query& q) {
                     patterns_where(q);
                     out += ", clauses: ";
                     list(q.clauses, [&](const Clause& c) { clause(c); });
                     projection(q);
                     out += " }";
                   },
                   [&](const Statement::CreatePattern& c) {
                     out += " { patterns: ";
                     patterns(c.patterns);
                     out += " }";
                   },
                   [&](const Statement::MatchThenSet& m) {
                     patterns_where(m);
                     out += ", set_items: ";
                     set_items(m.set_items);
                     out += " }";
                   },
                   [&](const Statement::MatchThenDelete& m) {
                     patterns_where(m);
                     out += ", targets: ";
                     exprs(m.targets);
                     out += ", detach: ";
                     boolean(m.detach);
                     out += " }";
                   },
                   [&](const Statement::Merge& m) {
                     // Written as a tuple, Merge(MergeStatement { ... }), without a field name,
                     // unlike the MergeReturn form with its list of merges.
                     out += "(";
                     merge(m.merge);
                     out += ")";
                   },
                   [&](const Statement::CreateIndex& c) {
                     index_fields(c);
                     // Here an absent value drops the whole field, so an index without options
                     // ends at is_relationship. Copy and ExportDatabase instead always show the
                     // field, with None when absent.
                     if (c.options) {
                       out += ", options: ";
                       options(c.options);
                     }
                     out += " }";
                   },
                   [&](const Statement::DropIndex& c) {
                     index_fields(c);
                     out += " }";
                   },
                   [&](const Statement::Remove& r) {
                     patterns_where(r);
                     out += ", remove_items: ";
                     remove_items(r.remove_items);
                     out += " }";
                   },
                   [&](const Statement::Union& u) {
                     out += " { left: ";
                     // Both sides go through `statement`, so a long chain of unions is guarded at
                     // each level. The check avoids dereferencing an empty Box.
                     if (u.left) statement(*u.left);
                     out += ", right: ";
                     if (u.right) statement(*u.right);
                     out += ", all: ";
                     boolean(u.all);
                     out += " }";
                   },
                   [&](const Statement::CreatePatternReturn& c) {
                     out += " { patterns: ";
                     patterns(c.patterns);
                     // There is no where_clause in this statement, so the projection follows the
                     // patterns directly.
                     projection(c);
                     out += " }";
                   },
                   [&](const Statement::MatchThenSetReturn& m) {
                     patterns_where(m);
                     out += ", set_items: ";
                     set_items(m.set_items);
                     projection(m);
                     out += " }";
                   },
                   [&](const Statement::Foreach& f) {
                     out += " { variable: ";
                     text(f.variable);
                     out += ", list: ";
                     expr(f.list);
                     out += ", body: ";
                     // The body holds full statements, so a FOREACH inside a FOREACH renders by
                     // the same path.
                     list(f.body, [&](const Statement& b) { statement(b); });
                     out += " }";
                   },
                   [&](const Statement::CreateConstraint& c) {
                     constraint_fields(c);
                     out += " }";
                   },
                   [&](const Statement::DropConstraint& c) {
                     constraint_fields(c);
                     out += " }";
                   },
                   [&](const Statement::MergeReturn& m) {
                     out += " { merges: ";
                     list(m.merges, [&](const MergeStatement& x) { merge(x); });
                     projection(m);
                     out += " }";
                   },
                   [&](const Statement::MatchThenDeleteReturn& m) {
                     patterns_where(m);
                     out += ", targets: ";
                     exprs(m.targets);
                     out += ", detach: ";
                     boolean(m.detach);
                     projection(m);
                     out += " }";
                   },
                   [&](const Statement::RemoveReturn& r) {
                     patterns_where(r);
                     out += ", remove_items: ";
                     remove_items(r.remove_items);
                     projection(r);
                     out += " }";
                   },
                   [&](const Statement::Copy& c) {
                     out += " { target: ";
                     text(c.target);
                     out += ", path: ";
                     text(c.path);
                     out += ", options: ";
                     options(c.options);
                     out += " }";
                   },
                   [&](const Statement::ExportDatabase& e) {
                     out += " { path: ";
                     text(e.path);
                     out += ", options: ";
                     options(e.options);
                     out += " }";
                   },
                   [&](const Statement::ImportDatabase& i) {
                     out += " { path: ";
                     text(i.path);
                     out += " }";
                   },
                   [&](const Statement::Pipeline& p) {
                     out += " { statements: ";
                     // Statements are listed in order. A default-constructed Statement is an empty
                     // pipeline and gives Pipeline { statements: [] }.
                     list(p.statements, [&](const Statement& b) { statement(b); });
                     out += " }";
                   },
               },
               s.v);
  }
};

}  // namespace

namespace {

// Renders `value` with one of the printer's methods.
template <auto Method, class T>
std::string render(const T& value) {
  // A fresh printer per call, so no text carries over between renderings. Methods passed as
  // `Method` must be neither overloaded nor templates, since their address has to name a single
  // function.
  Printer p;
  (p.*Method)(value);
  // The explicit move is needed: `p.out` is a member, not a local variable, so a plain return
  // would copy the string.
  return std::move(p.out);
}

}  // namespace

// Starts at `expr` and not `expr_inner`, so the root is guarded like every level below it.
std::string debug_string(const Expr& e) { return render<&Printer::expr>(e); }
std::string debug_string(const Literal& l) { return render<&Printer::literal>(l); }
std::string debug_string(const Pattern& p) { return render<&Printer::pattern>(p); }
// Renders the bare condition. Inside a clause or statement the same predicate is wrapped in
// Some(...), as the field there is optional.
std::string debug_string(const WherePredicate& w) { return render<&Printer::where>(w); }
std::string debug_string(const Clause& c) { return render<&Printer::clause>(c); }
std::string debug_string(const Statement& s) { return render<&Printer::statement>(s); }

}  // namespace quilfen::parser
