#include "parser/grammar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/stack_guard.h"
#include "parser/ast.h"
#include "parser/lexer.h"

namespace quilfen::parser {
namespace {

// Owns a text, its tokens and a parser state over them.
struct Input {
  explicit Input(std::string t) : text(std::move(t)), tokens(*lex(text)), st(text, tokens) {}
  std::string text;
  TokenList tokens;
  ParserState st;
  std::string error() const { return st.error() ? render_syntax_error(*st.error()) : "none"; }
};

std::optional<std::string> name(ParserState& s) { return ident(s); }

TEST(GrammarPrimitivesTest, TokenKeywordIdentAndEnd) {
  Input in("match `IN` 'IN' $x ,");
  ParserState& st = in.st;
  EXPECT_TRUE(keyword(st, "MATCH"));
  EXPECT_TRUE(keyword(st, "IN"));   // a quoted name spelling a keyword matches
  EXPECT_FALSE(keyword(st, "IN"));  // a string never does
  EXPECT_EQ(st.pos(), 2u);
  EXPECT_FALSE(ident(st));
  EXPECT_TRUE(token(st, Token::str("IN")));
  EXPECT_FALSE(ident(st));  // a parameter is no name
  EXPECT_TRUE(any_token(st));
  EXPECT_FALSE(end_of_input(st));
  EXPECT_TRUE(token(st, TokenKind::Comma));
  EXPECT_TRUE(end_of_input(st));
  EXPECT_FALSE(token(st, TokenKind::Comma));
  EXPECT_EQ(in.error(), "found end of input at 20..20 expected any");
}

TEST(GrammarPrimitivesTest, FailedTestsRecordSomethingElseAtTheFurthestToken) {
  Input in("a b c");
  ParserState& st = in.st;
  EXPECT_FALSE(token(st, TokenKind::Comma));
  st.advance();
  EXPECT_FALSE(keyword(st, "MATCH"));
  EXPECT_FALSE(end_of_input(st));
  EXPECT_FALSE(keyword(st, "WITH"));  // same position: "something else" kept once
  st.set_pos(0);
  EXPECT_FALSE(token(st, TokenKind::Dot));  // behind: dropped
  EXPECT_EQ(in.error(), "found 'Ident(\"b\")' at 2..3 expected something else, or end of input");
}

TEST(GrammarCombinatorsTest, AttemptFirstOfRepeatSeparated) {
  Input in("( a , b , ) x");
  ParserState& st = in.st;
  auto list = attempt(st, [](ParserState& s) -> std::optional<std::vector<std::string>> {
    if (!token(s, TokenKind::LParen)) return std::nullopt;
    auto names = separated(s, name, TokenKind::Comma, 1);
    if (!names || !token(s, TokenKind::RParen)) return std::nullopt;
    return names;
  });
  EXPECT_FALSE(list);  // the trailing comma is given back, so ')' does not follow
  EXPECT_EQ(st.pos(), 0u);

  auto trailing = attempt(st, [](ParserState& s) -> std::optional<std::vector<std::string>> {
    if (!token(s, TokenKind::LParen)) return std::nullopt;
    auto names = separated(s, name, TokenKind::Comma, 0, /*allow_trailing=*/true);
    if (!names || !token(s, TokenKind::RParen)) return std::nullopt;
    return names;
  });
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.pos(), 6u);

  auto which = first_of(
      st,
      [](ParserState& s) -> std::optional<int> {
        return keyword(s, "y") ? std::optional(1) : std::nullopt;
      },
      [](ParserState& s) -> std::optional<int> {
        return keyword(s, "x") ? std::optional(2) : std::nullopt;
      });
  ASSERT_TRUE(which);
  EXPECT_EQ(*which, 2);

  Input many("a b c , d");
  auto names = repeat(many.st, name, 0, 2);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_FALSE(repeat(many.st, name, 2));  // only "c" left before the comma
  EXPECT_EQ(many.st.pos(), 2u);
}

TEST(GrammarCombinatorsTest, MemoReplaysValueEndAndInnerError) {
  Input in("a b");
  ParserState& st = in.st;
  static const char kKey = 0;
  int runs = 0;
  auto rule = [&](ParserState& s) -> std::optional<std::string> {
    ++runs;
    auto first = ident(s);
    token(s, TokenKind::Dot);  // fails at b, leaving an inner error
    return first;
  };
  auto r1 = memoized<std::string>(st, &kKey, rule);
  ASSERT_TRUE(r1);
  EXPECT_EQ(st.pos(), 1u);
  st.restore_error(std::nullopt);
  st.set_pos(0);
  auto r2 = memoized<std::string>(st, &kKey, rule);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "a");
  EXPECT_EQ(st.pos(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(in.error(), "found 'Ident(\"b\")' at 2..3 expected something else");
}

TEST(GrammarStateTest, SpansAndSourceText) {
  Input in("RETURN a +  b AS x");
  EXPECT_EQ(in.st.text_between(1, 4), "a +  b");
  EXPECT_EQ(in.st.text_between(2, 2), "");
  EXPECT_EQ(in.st.span_at(99), (Span{18, 18}));
}

int depth_of(int n) {
  if (n == 0) return 0;
  volatile char pad[512];
  pad[0] = 1;
  return base::with_stack_guard([&] { return depth_of(n - 1); }) + 1 + pad[0] - 1;
}

TEST(StackGuardTest, DeepRecursionContinuesOnNewSegments) {
  // 200000 frames of > 512 bytes on a 1 MiB thread: far beyond its stack.
  auto r = base::run_on_deep_stack([] { return depth_of(200000); }, 1024 * 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 200000);
  EXPECT_GT(base::stack_remaining(), base::kStackGuardMinimum);
}

TEST(StackGuardTest, KeptStacksAndSegmentsServeOneThreadAtATime) {
  // Several callers at once, each several times, recursing far beyond a
  // 1 MiB thread stack: a kept stack or segment handed to two threads at once
  // would corrupt the counts.
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = base::run_on_deep_stack([] { return depth_of(20000); }, 1024 * 1024);
        if (r && *r == 20000) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 20);
}

TEST(StackGuardTest, ScopeKeepsSegmentsForRepeatedWalksAndTrimsWhenClosed) {
  // Each walk needs about ten segments beyond a 1 MiB thread stack.
  struct Counts {
    size_t unscoped, first, second, closed;
  };
  auto r = base::run_on_deep_stack(
      [] {
        Counts c{};
        depth_of(20000);
        c.unscoped = base::kept_stack_segments();
        {
          base::StackSegmentScope outer;
          base::StackSegmentScope inner;  // nested scopes: only the outermost trims
          depth_of(20000);
          c.first = base::kept_stack_segments();
        }
        {
          base::StackSegmentScope scope;
          depth_of(20000);
          depth_of(20000);
          c.second = base::kept_stack_segments();
        }
        c.closed = base::kept_stack_segments();
        return c;
      },
      1024 * 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unscoped, base::kCachedStackSegments);
  EXPECT_GT(r->first, base::kCachedStackSegments);
  // A second walk as deep as the first reuses what the first handed back.
  EXPECT_EQ(r->second, r->first);
  EXPECT_EQ(r->closed, base::kCachedStackSegments);
}

TEST(StackGuardTest, ExceptionsComeBackAcrossSegments) {
  auto r = base::run_on_deep_stack(
      [] {
        std::function<int(int)> f = [&](int n) -> int {
          if (n == 0) throw std::runtime_error("bottom");
          return base::with_stack_guard([&] { return f(n - 1); });
        };
        try {
          return f(50000);
        } catch (const std::runtime_error&) {
          return -1;
        }
      },
      512 * 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, -1);
  auto panicked = base::run_on_deep_stack([]() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, base::DeepStackFailure::Kind::Panicked);
}

TEST(SyntaxTreeTest, DeepTreesCopyAndDropWithoutRecursionLimits) {
  // A left-deep chain as a long suffix chain builds it, plus nested NOTs.
  Expr e = Expr::variable("a");
  for (int i = 0; i < 100000; ++i) {
    if (i % 2) {
      e = Expr::Subscript{std::move(e), Expr::Literal{Literal::Int{i}}};
    } else {
      e = Expr::Not{std::move(e)};
    }
  }
  Expr copy = e;  // recursive copy through the stack guard
  EXPECT_TRUE(copy.is<Expr::Subscript>());
  e = std::move(copy);  // the old tree is dropped without recursion

  // Moving a subtree over its own parent.
  Expr parent = Expr::BinaryOp{BinOp::Add, Expr::variable("x"), Expr::variable("y")};
  parent = std::move(*parent.get<Expr::BinaryOp>().left);
  EXPECT_EQ(debug_string(parent), "Prop(\"x\", \"\")");

  // A long UNION chain of statements.
  Statement s = Statement::Query{};
  for (int i = 0; i < 30000; ++i) {
    s = Statement::Union{std::move(s), Statement::Query{}, false};
  }
  Statement s2 = s;
  EXPECT_TRUE(s2.is<Statement::Union>());
}

TEST(SyntaxTreeTest, DebugRendering) {
  Expr e = Expr::BinaryOp{BinOp::And, Expr::HasLabel{"n", "A"}, Expr::call("__in__", {})};
  EXPECT_EQ(debug_string(e),
            "BinaryOp { op: And, left: HasLabel { variable: \"n\", label: \"A\" }, right: "
            "FunctionCall { name: \"__in__\", args: [] } }");
  Statement s = Statement::CreateIndex{"Person", "name", false};
  EXPECT_EQ(debug_string(s),
            "CreateIndex { label: \"Person\", property: \"name\", is_relationship: false }");
  EXPECT_EQ(s.kind_name(), "CreateIndex");
  EXPECT_EQ(Statement().kind_name(), "Pipeline");
  WherePredicate w = WherePredicate::comparison(BinOp::Lt, Expr::variable("a"),
                                                Expr::Literal{Literal::Float{1.5}});
  EXPECT_EQ(w.comparison_op(), BinOp::Lt);
  EXPECT_EQ(debug_string(w), "Lt(Prop(\"a\", \"\"), Literal(Float(1.5)))");
}

}  // namespace
}  // namespace quilfen::parser
