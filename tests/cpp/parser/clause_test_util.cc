/*
 * Prints syntax trees as short text and runs the grammar over a text, so that a grammar test can
 * compare one string per row. A text is lexed, handed to parse_statement or validate_statement
 * through the shared driver run_whole, and must be consumed to its end; the result is an Outcome
 * holding either a tree or an error. The printers call one another down the tree: statements print
 * clauses, clauses print items, and items end in canonical_string. parses_to and fails_with run
 * the building mode first and the checking mode second, so a row passes when both modes agree with
 * it. Changing any label, separator or field order here changes the strings that the test tables
 * spell out.
 */
#include "parser/clause_test_util.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "parser/clause_grammar.h"
#include "parser/expr_print.h"
#include "parser/grammar.h"
#include "parser/lexer.h"
#include "parser/token.h"

namespace quilfen::parser::clause_testing {

namespace {

// The separator goes in front of every item but the first, so an empty vector gives an empty
// string and no separator trails.
template <class T, class F>
std::string join(const std::vector<T>& items, F&& each, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += each(items[i]);
  }
  return out;
}

// The compact call depends on T, so a printer for a new element type has to be declared before
// this template, as those in the header are. One declared further down is found only if
// argument-dependent lookup reaches its namespace.
template <class T>
std::string list(const std::vector<T>& items) {
  return "[" + join(items, [](const T& x) { return compact(x); }) + "]";
}

// Keys are sorted so the text does not depend on the iteration order of the map. An absent map
// gives nothing, while a present but empty one gives " {}", which keeps the two cases apart. The
// lookup with at() cannot miss, because the keys were taken from the same map.
std::string props(const std::optional<PropertyMap>& m) {
  if (!m) return "";
  std::vector<std::string> keys;
  for (const auto& [k, v] : *m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return " {" + join(keys, [&](const std::string& k) { return k + ": " + compact(m->at(k)); }) +
         "}";
}

// Optional fields bring their own leading "; ", so callers can simply append them and an absent
// one leaves no stray separator.
std::string opt_where(std::string_view name, const std::optional<WherePredicate>& w) {
  return w ? fmt::format("; {}: {}", name, compact(*w)) : "";
}

std::string opt_expr(std::string_view name, const std::optional<Expr>& e) {
  return e ? fmt::format("; {}: {}", name, compact(*e)) : "";
}

// Only descending order is marked; an ascending item prints as the bare expression.
std::string sort_item(const SortItem& s) { return compact(s.expr) + (s.ascending ? "" : " DESC"); }

// Presence of the optional decides here, not the number of items: an engaged OrderBy without items
// would print "; order: []".
std::string order_by(const std::optional<OrderBy>& o) {
  return o ? "; order: [" + join(o->items, sort_item) + "]" : "";
}

// The RETURN fields shared by Query and the statements ending in RETURN.
template <class S>
std::string return_fields(const S& s) {
  // The order is fixed as return, distinct, order, skip, limit, whatever fields are set. S only
  // needs members with these names, which lets one template serve several statement types.
  std::string out;
  if (!s.return_items.empty()) out += "; return: " + list(s.return_items);
  if (s.distinct) out += "; distinct";
  out += order_by(s.order_by) + opt_expr("skip", s.skip) + opt_expr("limit", s.limit);
  return out;
}

std::string patterns_where(const std::vector<Pattern>& p, const std::optional<WherePredicate>& w) {
  return list(p) + opt_where("where", w);
}

// The semicolon joins the leading space that props adds, so {k: 1} becomes "; {k: 1}". Absence is
// tested here because props alone would return "" and leave a lone semicolon.
std::string options(const std::optional<OptionMap>& m) { return m ? ";" + props(m) : ""; }

// MatchClause has no compact overload, so list() cannot be used. Just the pattern of each entry
// goes into the text.
std::string match_clauses(const std::vector<MatchClause>& m) {
  return "[" + join(m, [](const MatchClause& c) { return compact(c.pattern); }) + "]";
}

// Drops the "; " the optional fields begin with when they come first.
std::string fields(std::string s) {
  // Exactly the first separator is removed: "; clauses: [..]; return: [..]" becomes "clauses:
  // [..]; return: [..]". An empty string passes through, so a Query with nothing set prints as
  // "Query()".
  if (s.starts_with("; ")) s.erase(0, 2);
  return s;
}

}  // namespace

std::string compact(const Expr& e) { return canonical_string(e); }

std::string compact(const Pattern& p) { return canonical_string(p); }

std::string compact(const WherePredicate& w) {
  // A condition kept as a general expression gets the prefix "Expr", and its operators are printed
  // by canonical_string. Thus "a.x = 1 AND a.y = 2" gives Expr (and (= a.x 1) (= a.y 2)), whereas
  // a plain "a.x = 1" takes the branch below and gives (Eq a.x 1).
  if (const auto* e = w.as<WherePredicate::Expr>()) return "Expr " + compact(e->expr);
  // The Expr alternative has already returned above. Its lambda stays because the visitor must
  // accept every alternative, and as a non-template it is preferred to the generic one, which
  // reads op, left and right.
  return std::visit(Overloaded{
                        [](const WherePredicate::Expr&) { return std::string(); },
                        [](const auto& c) {
                          return fmt::format("({} {} {})", bin_op_name(c.op), compact(c.left),
                                             compact(c.right));
                        },
                    },
                    w.v);
}

// The alias and the source text are independent, and both are printed when both are set. The
// source text is put in quotes without escaping, so a quote inside it appears as it is.
std::string compact(const ReturnItem& r) {
  std::string out = compact(r.expr);
  if (r.alias) out += " AS " + *r.alias;
  if (r.source_text) out += " \"" + *r.source_text + "\"";
  return out;
}

// All labels of one SET entry stay in a single item, so SET n:A:B prints as n:A:B. A RemoveItem
// holds one label, so the same labels under REMOVE print as -n:A, -n:B.
std::string compact(const SetItem& s) {
  return std::visit(Overloaded{
                        [](const SetItem::Property& p) {
                          return p.variable + "." + p.property + "=" + compact(p.expr);
                        },
                        [](const SetItem::Labels& l) {
                          std::string out = l.variable;
                          for (const auto& x : l.labels) out += ":" + x;
                          return out;
                        },
                    },
                    s.v);
}

std::string compact(const RemoveItem& r) {
  return std::visit(
      Overloaded{
          [](const RemoveItem::Property& p) { return "-" + p.variable + "." + p.property; },
          [](const RemoveItem::Label& l) { return "-" + l.variable + ":" + l.label; },
      },
      r.v);
}

// Actions are grouped by kind, so their interleaving in the source is not visible. ON MATCH SET
// a.y = 2 ON CREATE SET a.x = 1 ON MATCH SET a.z = 3 prints as create: [a.x=1] match: [a.y=2,
// a.z=3].
std::string compact(const MergeStatement& m) {
  std::string out = compact(m.pattern);
  if (!m.on_create_set.empty()) out += " create: " + list(m.on_create_set);
  if (!m.on_match_set.empty()) out += " match: " + list(m.on_match_set);
  return out;
}

// There is no catch-all lambda, so a new Clause alternative does not compile until it gets a
// printer here.
std::string compact(const Clause& c) {
  return std::visit(
      Overloaded{
          [](const Clause::Match& m) {
            return "Match(" + match_clauses(m.match_clauses) + opt_where("where", m.where_clause) +
                   ")";
          },
          [](const Clause::OptionalMatch& m) {
            return "OptionalMatch(" + match_clauses(m.match_clauses) +
                   opt_where("where", m.where_clause) + ")";
          },
          [](const Clause::With& w) {
            // A With can carry two predicates; the labels "where" and "where_after" are what tells
            // them apart in the output.
            std::string out = "With(" + list(w.items);
            if (w.distinct) out += "; distinct";
            out += opt_where("where", w.where_clause) + order_by(w.order_by) +
                   opt_expr("skip", w.skip) + opt_expr("limit", w.limit) +
                   opt_where("where_after", w.where_after);
            return out + ")";
          },
          [](const Clause::Unwind& u) {
            return "Unwind(" + compact(u.expr) + " AS " + u.variable + ")";
          },
          [](const Clause::Create& c2) { return "Create(" + list(c2.patterns) + ")"; },
          [](const Clause::Merge& m) { return "Merge(" + list(m.merges) + ")"; },
          [](const Clause::Set& s) { return "Set(" + list(s.items) + ")"; },
          [](const Clause::Delete& d) {
            // DETACH changes the name for the clause, while the MatchThenDelete statements show it
            // as a separate "; detach" field.
            return std::string(d.detach ? "DetachDelete(" : "Delete(") + list(d.targets) + ")";
          },
          [](const Clause::Remove& r) { return "Remove(" + list(r.items) + ")"; },
          [](const Clause::Call& call) {
            // With implicit arguments, args is not printed at all. An explicit empty argument list
            // still prints as " []", so the two calls stay distinguishable.
            std::string out = "Call(" + call.name;
            if (call.implicit_args) {
              out += " implicit";
            } else {
              out += " " + list(call.args);
            }
            if (call.yield_star) out += " yield *";
            if (call.yields) {
              out += " yield [" +
                     join(*call.yields,
                          [](const YieldItem& y) {
                            return y.alias ? y.name + " AS " + *y.alias : y.name;
                          }) +
                     "]";
            }
            if (call.resolved) out += " resolved";
            return out + ")";
          },
      },
      c.v);
}

// Union, Foreach and Pipeline call back into this function for their nested statements, so the
// recursion is as deep as the tree.
std::string compact(const Statement& s) {
  return std::visit(
      Overloaded{
          [](const Statement::Query& q) {
            // Every part of a Query is optional, so any of them may come first and fields() has to
            // strip the separator. The other statements with optional fields open with a fixed
            // part and keep each "; " as it is.
            std::string f;
            if (!q.clauses.empty()) f += "; clauses: " + list(q.clauses);
            if (!q.patterns.empty()) f += "; patterns: " + list(q.patterns);
            f += opt_where("where", q.where_clause) + return_fields(q);
            return "Query(" + fields(f) + ")";
          },
          [](const Statement::CreatePattern& c) {
            return "CreatePattern(" + list(c.patterns) + ")";
          },
          [](const Statement::MatchThenSet& m) {
            return "MatchThenSet(" + patterns_where(m.patterns, m.where_clause) +
                   "; set: " + list(m.set_items) + ")";
          },
          [](const Statement::MatchThenDelete& m) {
            return "MatchThenDelete(" + patterns_where(m.patterns, m.where_clause) +
                   (m.detach ? "; detach" : "") + "; targets: " + list(m.targets) + ")";
          },
          [](const Statement::Merge& m) { return "Merge(" + compact(m.merge) + ")"; },
          [](const Statement::CreateIndex& i) {
            return fmt::format("CreateIndex({} {}{})", i.label, i.property,
                               i.is_relationship ? " rel" : "");
          },
          [](const Statement::DropIndex& i) {
            return fmt::format("DropIndex({} {}{})", i.label, i.property,
                               i.is_relationship ? " rel" : "");
          },
          [](const Statement::Remove& r) {
            return "Remove(" + patterns_where(r.patterns, r.where_clause) +
                   "; remove: " + list(r.remove_items) + ")";
          },
          [](const Statement::Union& u) {
            // Both operands must be set, as they are dereferenced directly. The nesting of a chain
            // stays visible: a right-nested one prints as Union(a, Union(b, c)).
            return std::string(u.all ? "UnionAll(" : "Union(") + compact(*u.left) + ", " +
                   compact(*u.right) + ")";
          },
          [](const Statement::CreatePatternReturn& c) {
            return "CreatePatternReturn(" + list(c.patterns) + return_fields(c) + ")";
          },
          [](const Statement::MatchThenSetReturn& m) {
            return "MatchThenSetReturn(" + patterns_where(m.patterns, m.where_clause) +
                   "; set: " + list(m.set_items) + return_fields(m) + ")";
          },
          [](const Statement::Foreach& f) {
            return "Foreach(" + f.variable + " IN " + compact(f.list) + " | " + list(f.body) + ")";
          },
          [](const Statement::CreateConstraint& c) {
            return fmt::format("CreateConstraint({} {} {}{})", c.label, c.property,
                               c.is_exists ? "exists" : "unique", c.is_relationship ? " rel" : "");
          },
          [](const Statement::DropConstraint& c) {
            return fmt::format("DropConstraint({} {} {}{})", c.label, c.property,
                               c.is_exists ? "exists" : "unique", c.is_relationship ? " rel" : "");
          },
          [](const Statement::MergeReturn& m) {
            return "MergeReturn(" + list(m.merges) + return_fields(m) + ")";
          },
          [](const Statement::MatchThenDeleteReturn& m) {
            return "MatchThenDeleteReturn(" + patterns_where(m.patterns, m.where_clause) +
                   (m.detach ? "; detach" : "") + "; targets: " + list(m.targets) +
                   return_fields(m) + ")";
          },
          [](const Statement::RemoveReturn& r) {
            return "RemoveReturn(" + patterns_where(r.patterns, r.where_clause) +
                   "; remove: " + list(r.remove_items) + return_fields(r) + ")";
          },
          [](const Statement::Copy& c) {
            return "Copy(" + c.target + " '" + c.path + "'" + options(c.options) + ")";
          },
          [](const Statement::ExportDatabase& e) {
            return "ExportDatabase('" + e.path + "'" + options(e.options) + ")";
          },
          [](const Statement::ImportDatabase& i) { return "ImportDatabase('" + i.path + "')"; },
          [](const Statement::Pipeline& p) { return "Pipeline(" + list(p.statements) + ")"; },
      },
      s.v);
}

namespace {

// The "lex: " prefix separates these failures from syntax errors, and all lexer errors are
// reported, not just the first.
std::string lex_failure(const std::vector<LexError>& errors) {
  return "lex: " + join(
                       errors, [](const LexError& e) { return render_lex_error(e); }, "; ");
}

}  // namespace

namespace {

// Runs one statement (or its check) and demands the end of the input; a
// failed statement leaves the driver at the start, where it demands the end
// of the input too.
template <class Run>
Outcome run_whole(std::string_view text, Run&& run) {
  auto tokens = lex(text);
  if (!tokens) return {false, lex_failure(tokens.error())};
  ParserState st(text, *tokens);
  std::optional<std::string> tree = run(st);
  // This must run even when there is no tree. Folded into the condition below, it would be skipped
  // after a failed statement, and whatever it adds to the recorded error would be missing from the
  // expected messages.
  bool at_end = end_of_input(st);
  if (tree && at_end) return {true, *tree};
  return {false, st.error() ? render_syntax_error(*st.error()) : "no error recorded"};
}

}  // namespace

Outcome parse_one(std::string_view text) {
  // The tree is turned into text inside the callback, so both modes can share run_whole although
  // only this one has a Statement.
  return run_whole(text, [](ParserState& st) -> std::optional<std::string> {
    auto s = parse_statement(st);
    if (!s) return std::nullopt;
    return compact(*s);
  });
}

Outcome check_one(std::string_view text) {
  return run_whole(text, [](ParserState& st) -> std::optional<std::string> {
    if (!validate_statement(st)) return std::nullopt;
    // The checking mode yields no tree, so success carries a fixed word that callers do not
    // compare with anything.
    return std::string("ok");
  });
}

::testing::AssertionResult parses_to(std::string_view text, std::string_view expected) {
  Outcome parsed = parse_one(text);
  if (!parsed.ok) {
    return ::testing::AssertionFailure() << "'" << text << "' failed: " << parsed.text;
  }
  if (parsed.text != expected) {
    return ::testing::AssertionFailure()
           << "'" << text << "'\n  tree:     " << parsed.text << "\n  expected: " << expected;
  }
  // Reached only once the tree matches, so a failure here means that the two modes disagree about
  // the text.
  Outcome checked = check_one(text);
  if (!checked.ok) {
    return ::testing::AssertionFailure()
           << "'" << text << "' is rejected by the checking mode: " << checked.text;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult fails_with(std::string_view text, std::string_view expected) {
  Outcome parsed = parse_one(text);
  if (parsed.ok) {
    return ::testing::AssertionFailure() << "'" << text << "' parsed: " << parsed.text;
  }
  if (parsed.text != expected) {
    return ::testing::AssertionFailure()
           << "'" << text << "'\n  error:    " << parsed.text << "\n  expected: " << expected;
  }
  Outcome checked = check_one(text);
  // Acceptance is tested separately because the text is then just "ok". On rejection both modes
  // must render the same message, position and expectations included.
  if (checked.ok || checked.text != parsed.text) {
    return ::testing::AssertionFailure()
           << "'" << text
           << "' checking mode differs: " << (checked.ok ? "accepted" : checked.text);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult run_case(const Case& c) {
  // The returned result already quotes the text of the row, so a table loop needs no message of
  // its own to show which row failed.
  return c.error ? fails_with(c.text, c.expected) : parses_to(c.text, c.expected);
}

}  // namespace quilfen::parser::clause_testing
