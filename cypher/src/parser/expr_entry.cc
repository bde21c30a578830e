// Provisional expression entry, replaced by the expression grammar.
//
// Accepts just enough for the parse-entry tests: literals, parameters,
// variables, parenthesised expressions and chains of .key and [expr]
// suffixes.
#include "parser/grammar.h"

namespace quilfen::parser {

namespace {

// Reads one operand without suffixes. At end of input or on an unsuitable token it records what
// was expected at the cursor and consumes nothing.
std::optional<Expr> primary(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (!t) {
    st.expect_here(Expected::any());
    return std::nullopt;
  }
  switch (t->token.kind()) {
    case TokenKind::Integer:
      st.advance();
      return Expr::Literal{Literal::Int{t->token.int_value()}};
    case TokenKind::Float:
      st.advance();
      return Expr::Literal{Literal::Float{t->token.float_value()}};
    case TokenKind::Str:
      st.advance();
      return Expr::Literal{Literal::Str{t->token.text()}};
    case TokenKind::Param:
      st.advance();
      return Expr::Param{t->token.text()};
    case TokenKind::Ident:
      st.advance();
      return Expr::variable(t->token.text());
    case TokenKind::LParen:
      return attempt(st, [&]() -> std::optional<Expr> {
        st.advance();
        auto inner = with_stack_guard([&] { return parse_expression(st); });
        if (!inner || !token(st, TokenKind::RParen)) return std::nullopt;
        std::vector<Expr> args;
        args.push_back(std::move(*inner));
        // The parentheses survive as a one-argument call, so in "(a).b" the suffix loop sees a
        // call, not a Prop whose key it could fill.
        return Expr::call("__grouped__", std::move(args));
      });
    default:
      st.expect_here(Expected::something_else());
      return std::nullopt;
  }
}

}  // namespace

// Suffixes wrap the result from left to right: "a[0][1]" becomes a Subscript by 1 around a
// Subscript by 0.
std::optional<Expr> parse_expression(ParserState& st) {
  auto e = primary(st);
  if (!e) return std::nullopt;
  for (;;) {
    size_t save = st.pos();
    if (token(st, TokenKind::Dot)) {
      if (auto key = ident(st)) {
        // Only a Prop with an empty key takes the name directly. Once filled with b, a following
        // ".c" wraps it in a Subscript with the string "c".
        if (auto* p = e->as<Expr::Prop>(); p && p->key.empty()) {
          p->key = std::move(*key);
        } else {
          e = Expr::Subscript{std::move(*e), Expr(Expr::Literal{Literal::Str{std::move(*key)}})};
        }
        continue;
      }
      // A dot without a name is not a failure: the expression read so far is returned and the dot
      // is left unread.
      st.set_pos(save);
      break;
    }
    if (token(st, TokenKind::LBrack)) {
      auto index = with_stack_guard([&] { return parse_expression(st); });
      if (index && token(st, TokenKind::RBrack)) {
        e = Expr::Subscript{std::move(*e), std::move(*index)};
        continue;
      }
      // Likewise "a[1" without "]" returns a with the cursor back on "[".
      st.set_pos(save);
    }
    break;
  }
  return e;
}

}  // namespace quilfen::parser
