#include "parser/parse.h"

#include "base/stack_guard.h"
#include "parser/grammar.h"
#include "parser/lexer.h"
#include "parser/unsupported.h"

namespace quilfen::parser {

namespace {

constexpr uint64_t kBracketCost = 70;
constexpr uint64_t kCaseCost = 14;
constexpr uint64_t kOperatorCost = 21;
constexpr uint64_t kUnionCost = 14;

struct NestingFrame {
  uint64_t base_cost = 0;
  uint64_t operators = 0;
  bool is_case = false;
  bool is_brace = false;  // a map literal, property map or map projection
};

bool ident_is_any(const Token& t, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (keyword_matches(w, t)) return true;
  }
  return false;
}

class PreScan {
 public:
  PreScan() { frames_.push_back(NestingFrame{}); }

  void visit(const Token& t) {
    const bool follows_suffix = prev_ends_suffix_;
    const bool follows_operator = prev_operator_;
    const bool follows_map_key = prev_map_key_;
    const bool follows_projection = projection_start_;
    prev_ends_suffix_ = false;
    prev_operator_ = false;
    prev_map_key_ = false;
    projection_start_ = false;
    switch (t.kind()) {
      case TokenKind::LParen:
      case TokenKind::LBrace:
      case TokenKind::LBrack:
        // A subscript continuing a suffix chain (a[0][1]..., f(x)[0]) deepens
        // the tree without staying open; count it as an operator.
        if (t.kind() == TokenKind::LBrack && follows_suffix) add_operator();
        push(NestingFrame{kBracketCost, 0, false, t.kind() == TokenKind::LBrace});
        break;
      case TokenKind::RParen:
      case TokenKind::RBrace:
      case TokenKind::RBrack:
        pop();
        prev_ends_suffix_ = true;
        break;
      case TokenKind::Eq:
      case TokenKind::Ne:
      case TokenKind::Lt:
      case TokenKind::Gt:
      case TokenKind::Le:
      case TokenKind::Ge:
      case TokenKind::RegexEq:
      case TokenKind::Plus:
      case TokenKind::Minus:
      case TokenKind::Star:
      case TokenKind::Slash:
      case TokenKind::Percent:
      case TokenKind::Caret:
        add_operator();
        // The star of WITH *, RETURN * and YIELD * is no operator of an
        // expression: the clause word after it starts a new clause and
        // clears the frame.
        prev_operator_ = !(t.kind() == TokenKind::Star && follows_projection);
        break;
      case TokenKind::Dot:
        // .key continuing a suffix chain (a.b.c) nests the tree one level.
        if (follows_suffix) add_operator();
        break;
      case TokenKind::Colon:
        // :Label continuing a suffix chain (n:A:B) nests the tree one level;
        // the colon after a map key ({a: n.x}) starts the value instead.
        if (follows_suffix) add_operator();
        colon_after_map_key_ = follows_map_key;
        break;
      case TokenKind::Comma: clear_top(); break;
      case TokenKind::Semi:
        frames_.resize(1);
        frames_[0].operators = 0;
        cost_ = 0;
        operators_ = 0;
        unions_ = 0;
        break;
      case TokenKind::Ident:
        // A property key (after a Dot) is never a keyword. A key or a label
        // (after a Colon) is a link of a suffix chain; a map value is not.
        if (prev_kind_ != TokenKind::Dot) visit_word(t, follows_operator, follows_projection);
        if (prev_kind_ == TokenKind::Dot ||
            (prev_kind_ == TokenKind::Colon && !colon_after_map_key_)) {
          prev_ends_suffix_ = true;
        }
        // A word opening an entry of a map is its key.
        prev_map_key_ = frames_.back().is_brace &&
                        (prev_kind_ == TokenKind::LBrace || prev_kind_ == TokenKind::Comma);
        break;
      default: break;
    }
    prev_kind_ = t.kind();
    est_.peak_cost = std::max(est_.peak_cost, cost_);
    est_.peak_depth = std::max<uint64_t>(est_.peak_depth, frames_.size() - 1);
    est_.peak_operators = std::max(est_.peak_operators, operators_);
    est_.peak_unions = std::max(est_.peak_unions, unions_);
  }

  const NestingEstimate& estimate() const { return est_; }

 private:
  void visit_word(const Token& t, bool after_operator, bool after_projection) {
    if (keyword_matches("END", t)) {
      if (frames_.size() > 1 && frames_.back().is_case) pop();
      return;
    }
    if (keyword_matches("UNION", t)) {
      ++unions_;
      cost_ += kUnionCost;
      return;
    }
    if (keyword_matches("CASE", t)) {
      push(NestingFrame{kCaseCost, 0, true});
      return;
    }
    if (ident_is_any(t, {"OR", "IN", "IS", "AND", "XOR", "NOT", "ENDS", "STARTS", "CONTAINS"})) {
      add_operator();
      prev_operator_ = true;
      return;
    }
    if (after_operator) {
      // Right after an operator a word is an operand or the WITH of STARTS
      // WITH / ENDS WITH, never a clause: clearing the frame here would let
      // chains such as a STARTS WITH b STARTS WITH c ... or a + set + a + set
      // ... escape the estimate.
      return;
    }
    if (ident_is_any(t, {"SET", "WITH", "CALL", "SKIP", "MATCH", "MERGE", "WHERE", "YIELD", "ORDER",
                         "LIMIT", "CREATE", "DELETE", "DETACH", "REMOVE", "RETURN", "UNWIND",
                         "FOREACH", "OPTIONAL"})) {
      clear_top();
      projection_start_ = ident_is_any(t, {"WITH", "RETURN", "YIELD"});
      return;
    }
    // RETURN DISTINCT * is a projection star as well.
    if (keyword_matches("DISTINCT", t)) projection_start_ = after_projection;
  }

  void push(NestingFrame f) {
    cost_ += f.base_cost;
    frames_.push_back(f);
  }

  void pop() {
    if (frames_.size() <= 1) return;
    const NestingFrame& top = frames_.back();
    cost_ -= top.base_cost + kOperatorCost * top.operators;
    operators_ -= top.operators;
    frames_.pop_back();
  }

  void add_operator() {
    ++frames_.back().operators;
    cost_ += kOperatorCost;
    ++operators_;
  }

  void clear_top() {
    NestingFrame& top = frames_.back();
    cost_ -= kOperatorCost * top.operators;
    operators_ -= top.operators;
    top.operators = 0;
  }

  std::vector<NestingFrame> frames_;
  uint64_t cost_ = 0;
  uint64_t operators_ = 0;
  uint64_t unions_ = 0;
  TokenKind prev_kind_ = TokenKind::Semi;
  bool prev_ends_suffix_ = false;
  bool prev_operator_ = false;
  bool prev_map_key_ = false;         // the previous token was a map key
  bool colon_after_map_key_ = false;  // the last Colon followed a map key
  bool projection_start_ = false;     // just after WITH, RETURN (DISTINCT), YIELD
  NestingEstimate est_;
};

std::string join_lex_errors(const std::vector<LexError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += render_lex_error(errors[i]);
  }
  return out;
}

}  // namespace

NestingEstimate estimate_nesting(const TokenList& tokens) {
  PreScan scan;
  for (const auto& t : tokens) scan.visit(t.token);
  return scan.estimate();
}

bool parses_inline(const NestingEstimate& e) {
  return e.peak_depth <= 2 && e.peak_operators <= 48 && e.peak_unions <= 16;
}

std::expected<Statement, std::string> parse_tokens(std::string_view text, const TokenList& tokens) {
  ParserState st(text, tokens);
  std::vector<Statement> statements;

  // statements separated by one or more semicolons; trailing ones allowed.
  if (auto first = attempt(st, [](ParserState& s) { return parse_statement(s); })) {
    statements.push_back(std::move(*first));
    for (;;) {
      if (!token(st, TokenKind::Semi)) break;
      while (token(st, TokenKind::Semi)) {
      }
      auto next = attempt(st, [](ParserState& s) { return parse_statement(s); });
      if (!next) break;
      statements.push_back(std::move(*next));
    }
  }
  if (!end_of_input(st)) {
    const auto& error = st.error();
    if (!error) return std::unexpected(std::string("syntax error"));
    // A form the grammar does not take is named rather than left to the
    // plain "expected something else".
    if (auto form = unsupported_form(tokens, error->position)) {
      SyntaxError named = *error;
      named.message = std::move(form);
      return std::unexpected(render_syntax_error(named));
    }
    std::string message = render_syntax_error(*error);
    // A misspelt keyword: the grammar only knows the token was not the one
    // it looked for; name the keyword it looked for that is spelt nearest.
    if (error->found && error->found->kind() == TokenKind::Ident) {
      if (auto near = st.keyword_near(error->position, error->found->text())) {
        message += "; did you mean " + *near + "?";
      }
    }
    return std::unexpected(std::move(message));
  }

  Statement result;
  if (statements.size() == 1) {
    result = std::move(statements[0]);
  } else {
    result = Statement::Pipeline{std::move(statements)};
  }
  if (auto message = analyze(result)) return std::unexpected(std::move(*message));
  return result;
}

std::expected<ParsedQuery, std::string> parse_query(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(join_lex_errors(tokens.error()));

  const NestingEstimate est = estimate_nesting(*tokens);
  if (est.peak_cost > kMaxNestingCost) return std::unexpected(std::string(kTooDeeplyNested));

  std::expected<Statement, std::string> parsed;
  if (parses_inline(est)) {
    parsed = parse_tokens(text, *tokens);
  } else {
    auto ran = base::run_on_deep_stack([&] { return parse_tokens(text, *tokens); });
    if (!ran) {
      if (ran.error().kind == base::DeepStackFailure::Kind::SpawnFailed) {
        return std::unexpected("failed to spawn parse thread: " + ran.error().os_error);
      }
      return std::unexpected(std::string("parse thread panicked"));
    }
    parsed = std::move(*ran);
  }
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ParsedQuery{std::move(*parsed), est.peak_cost > kDeepStackCost};
}

}  // namespace quilfen::parser
