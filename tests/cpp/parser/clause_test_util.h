// Helpers for the clause grammar tests: run the grammar over a text and print
// trees in a compact canonical form.
//
// The compact form (fields that are empty, absent or false are left out):
//   expressions, patterns   the canonical form of parser/expr_print.h
//   WHERE        (Eq n.x 1)   Expr (and a b)
//   items        n.x AS y   n.x "n.x" (source text)   n.x DESC
//   set/remove   n.x=1   n:A:B   -n.x   -n:A
//   statements   Query(clauses: [...]; return: [...]; skip: 1)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "parser/ast.h"

namespace quilfen::parser::clause_testing {

std::string compact(const Expr& e);
std::string compact(const Pattern& p);
std::string compact(const WherePredicate& w);
std::string compact(const ReturnItem& r);
std::string compact(const SetItem& s);
std::string compact(const RemoveItem& r);
std::string compact(const MergeStatement& m);
std::string compact(const Clause& c);
std::string compact(const Statement& s);

// Outcome of running a rule over a whole text: the compact tree, or the
// rendered syntax error.
struct Outcome {
  bool ok = false;
  std::string text;  // compact tree, or the rendered error
};

// Lexes `text`, runs parse_statement and demands the end of the input, as
// the parse driver does for a text of one statement.
Outcome parse_one(std::string_view text);
// The same with validate_statement.
Outcome check_one(std::string_view text);

// `text` parses to the compact tree `expected`, and the checking mode
// accepts it too.
::testing::AssertionResult parses_to(std::string_view text, std::string_view expected);
// `text` fails with the rendered error `expected`, in both modes.
::testing::AssertionResult fails_with(std::string_view text, std::string_view expected);

// One row of a table test: the text and its compact tree, or, for a row
// whose `error` is set, the rendered error.
struct Case {
  std::string_view text;
  std::string_view expected;
  bool error = false;
};
inline Case ok(std::string_view text, std::string_view tree) { return {text, tree, false}; }
inline Case err(std::string_view text, std::string_view error) { return {text, error, true}; }
// Runs the row through parses_to or fails_with.
::testing::AssertionResult run_case(const Case& c);

}  // namespace quilfen::parser::clause_testing
