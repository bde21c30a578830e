/*
 * Checks how a plain error text is sorted into a CypherError kind by the words in it, and how an
 * error of each kind is printed. Classification leaves the message as it was; the prefix for the
 * kind is added only when the error is turned into display text.
 */
#include "exec/mod/cypher_error.h"

#include <gtest/gtest.h>

namespace quilfen::exec {
namespace {

using Kind = CypherError::Kind;

// Where words of several kinds occur, type goes before unbound name, then math, then storage: "not
// found: overflow" is an unbound name and "math on storage" is math. A text that matches nothing,
// the empty one included, is an execution error.
TEST(ClassifyErrorTest, FirstMatchingTestDecides) {
  struct Case {
    std::string message;
    Kind kind;
  } cases[] = {
      {"TypeError: DELETE expects a node, relationship, or path", Kind::Type},
      {"type mismatch in comparison", Kind::Type},
      {"expected a list, got 3", Kind::Type},
      // "expected" without "got" goes on to the later tests.
      {"expected a node that was not found", Kind::VariableNotBound},
      {"node 7 not found", Kind::VariableNotBound},
      {"variable `x` not bound", Kind::VariableNotBound},
      {"undefined function", Kind::VariableNotBound},
      {"ArithmeticError: integer overflow in abs(", Kind::Math},
      {"division by zero", Kind::Math},
      {"bad math", Kind::Math},
      {"storage: MDB_MAP_FULL: Environment mapsize limit reached", Kind::Storage},
      {"MDB_TXN_FULL: Transaction has too many dirty pages", Kind::Storage},
      {"the LMDB layer failed", Kind::Storage},
      // Store failures whose words would otherwise read as an unbound name.
      {"storage: MDB_NOTFOUND: No matching key/data pair found", Kind::Storage},
      {"corrupt storage: edge type name missing, node not found", Kind::Storage},
      {"STORAGE IN CAPITALS", Kind::Storage},
      // The order decides between several matching words.
      {"type mismatch after division by zero", Kind::Type},
      {"not found: overflow", Kind::VariableNotBound},
      {"math on storage", Kind::Math},
      // Nothing matches.
      {"missing parameter: x", Kind::Execution},
      {"MATCH ... SET is not supported yet", Kind::Execution},
      {"", Kind::Execution},
      // Full Unicode lower-casing: a dotted capital I becomes i and a
      // combining dot, so the word no longer matches.
      {"TYPE MİSMATCH", Kind::Execution},
      {"ÄRGER: OVERFLOW", Kind::Math},
  };
  for (const auto& c : cases) {
    CypherError e = classify_error(c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    // Matching ignores case, but the stored message must keep its own capitals.
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(CypherErrorTest, DisplayIsPrefixThenMessage) {
  struct Case {
    Kind kind;
    std::string display;
  } cases[] = {
      {Kind::Parse, "parse error: m"},
      {Kind::Planner, "planner error: m"},
      {Kind::Type, "type error: m"},
      {Kind::VariableNotBound, "variable not bound: m"},
      {Kind::Math, "math error: m"},
      {Kind::Execution, "execution error: m"},
      {Kind::Storage, "storage dependency error: m"},
  };
  for (const auto& c : cases) {
    CypherError e{c.kind, "m"};
    EXPECT_EQ(e.display(), c.display);
    // The call may empty e, so it comes after display(). It returns the prefixed text, not the
    // bare message.
    EXPECT_EQ(std::move(e).into_message(), c.display);
  }
  // An empty message still prints its prefix, with the space after the colon.
  EXPECT_EQ(classify_error("").display(), "execution error: ");
  EXPECT_EQ(classify_error("STORAGE gone").display(), "storage dependency error: STORAGE gone");
}

}  // namespace
}  // namespace quilfen::exec
