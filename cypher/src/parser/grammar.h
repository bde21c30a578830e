// Recursive-descent machinery shared by the expression and clause grammars.
//
// A parse runs hand-written rules over the token list of one query text.
// ParserState is the cursor (the index of the next token) plus the error slot
// that keeps the furthest failure. Rules are plain functions:
//
//   std::optional<T> rule(ParserState& st);   // a value, or failure
//   bool rule(ParserState& st);               // for rules without a value
//
// Contract of a rule:
//   * On success it returns the value with st.pos() after what it read.
//   * On failure it returns std::nullopt / false. It should leave the position
//     where it started; `attempt` does that for you, and every combinator
//     below restores the position of a failed alternative anyway.
//   * Every failed test records its error through the primitives below; a
//     rule never reports an error text of its own.
//
// Primitives (each consumes one token on success, nothing on failure):
//   token(st, TokenKind::Comma)    exact test of a payload-free kind
//   token(st, some_token)          exact test by kind and value
//   keyword(st, "MATCH")           Ident equal to the keyword under ASCII folding
//   ident(st)                      Ident -> its text (any Ident, keywords too)
//   any_token(st)                  any token -> pointer to it
//   end_of_input(st)               succeeds only at the end; consumes nothing
// A mismatch records "something else" at the token looked at; at the end of
// the input they record "any" with end of input found; end_of_input records
// "end of input". peek_token / peek_keyword look without consuming or
// recording anything. A keyword test that fails on a name also notes the
// keyword it looked for, so that the parse driver can name the keyword a
// misspelt word was meant to be.
//
// Combinators:
//   attempt(st, f)                 run f; restore the position if it failed
//   first_of(st, f1, f2, ...)      ordered choice with backtracking
//   repeat(st, f, min, max)        f repeated; std::vector of its values
//   separated(st, f, sep, min, allow_trailing)
//                                  f separated by `sep` tokens
//   memoized<T>(st, key, f)        per-position memo of a rule (see below)
//   base::with_stack_guard(f)      wrap every recursive re-entry (base/stack_guard.h)
//
// Example: a parenthesised, comma-separated list of names, "(a, b, c)".
//
//   std::optional<std::vector<std::string>> name_list(ParserState& st) {
//     return attempt(st, [&]() -> std::optional<std::vector<std::string>> {
//       if (!token(st, TokenKind::LParen)) return std::nullopt;
//       auto names = separated(st, [](ParserState& s) { return ident(s); },
//                              TokenKind::Comma, /*min=*/1);
//       if (!names || !token(st, TokenKind::RParen)) return std::nullopt;
//       return names;
//     });
//   }
//
// A recursive rule wraps its re-entry so deep nesting cannot overflow:
//
//   std::optional<Expr> nested(ParserState& st) {
//     return base::with_stack_guard([&] { return parse_expression(st); });
//   }
//
// Errors. The slot holds at most one SyntaxError: the one at the furthest
// token position. A later error further on replaces it, one at the same
// position adds its expected items (each once, first-noted order), one
// behind it is dropped. Restoring the position never touches the slot.
//
// Grammar entry points. The expression grammar defines parse_expression
// (expr_*.cc), the clause grammar parse_statement (clause_*.cc); the parse
// driver (parse.h) runs parse_statement once per statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/stack_guard.h"
#include "parser/ast.h"
#include "parser/token.h"

namespace quilfen::parser {

// ------------------------------------------------------------------ errors

// One thing that would have been accepted where a test failed.
struct Expected {
  enum class Kind : uint8_t { Token, Label, Named, Any, SomethingElse, EndOfInput };
  Kind kind = Kind::SomethingElse;
  Token token;       // Kind::Token
  std::string text;  // Kind::Label / Kind::Named

  static Expected of_token(Token t) { return {Kind::Token, std::move(t), {}}; }
  static Expected label(std::string s) { return {Kind::Label, Token(), std::move(s)}; }
  static Expected named(std::string s) { return {Kind::Named, Token(), std::move(s)}; }
  static Expected any() { return {Kind::Any, Token(), {}}; }
  static Expected something_else() { return {Kind::SomethingElse, Token(), {}}; }
  static Expected end_of_input() { return {Kind::EndOfInput, Token(), {}}; }

  friend bool operator==(const Expected& a, const Expected& b);
};

// A syntax error: either expected/found or a message of its own.
struct SyntaxError {
  size_t position = 0;  // token index; tokens.size() means end of input
  Span span;
  std::optional<Token> found;  // absent: end of input
  std::vector<Expected> expected;
  std::optional<std::string> message;
  std::vector<std::pair<Expected, Span>> contexts;
};

// "'" + debug form + "'", a label's text, "'name'", "any", "something else"
// or "end of input".
std::string render_expected_item(const Expected& e);
// "" items -> "something else"; one -> it; several -> "a, b, or c".
std::string render_expected_list(const std::vector<Expected>& items);
// "found 'Integer(2)' at 9..10 expected ..." (plus " in <ctx> at a..b" per
// context), or "<message> at a..b".
std::string render_syntax_error(const SyntaxError& e);

// Merges `incoming` into `slot` by the furthest-position rule.
void merge_syntax_error(std::optional<SyntaxError>& slot, SyntaxError incoming);

// -------------------------------------------------------------------- memo

template <class T>
struct MemoEntry {
  std::optional<T> value;            // absent: the rule failed here
  size_t end = 0;                    // position after the value
  std::optional<SyntaxError> error;  // best error recorded inside the rule
};

template <class T>
using MemoTable = std::unordered_map<size_t, MemoEntry<T>>;

// ------------------------------------------------------------------- state

class ParserState {
 public:
  // `text` and `tokens` must outlive the state.
  ParserState(std::string_view text, const TokenList& tokens) : text_(text), tokens_(&tokens) {}
  ParserState(const ParserState&) = delete;
  ParserState& operator=(const ParserState&) = delete;

  std::string_view text() const { return text_; }
  const TokenList& tokens() const { return *tokens_; }

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= tokens_->size(); }
  // The token `ahead` places after the cursor, or nullptr past the end.
  const SpannedToken* peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < tokens_->size() ? &(*tokens_)[i] : nullptr;
  }
  // Span of the token at `position`, or the empty span at the text's end.
  Span span_at(size_t position) const;
  // Text from the start of token `from` to the end of token `to - 1`
  // (empty when from >= to); used for the source text of projection items.
  std::string_view text_between(size_t from, size_t to) const;

  // Error slot.
  const std::optional<SyntaxError>& error() const { return error_; }
  void record(SyntaxError e) { merge_syntax_error(error_, std::move(e)); }
  // Records an expected/found error at the cursor.
  void expect_here(Expected item);
  // Empties the slot and returns what it held (for memoization).
  std::optional<SyntaxError> take_error() { return std::exchange(error_, std::nullopt); }
  // Replaces the slot's content.
  void restore_error(std::optional<SyntaxError> e) { error_ = std::move(e); }
  // Merges a saved error back in.
  void merge_error(const std::optional<SyntaxError>& e) {
    if (e) merge_syntax_error(error_, *e);
  }

  // The keywords a keyword test looked for where it failed, kept for the
  // furthest position such a test failed at.
  void note_keyword_miss(std::string_view kw);
  // Of the keywords looked for at `position`, the one nearest in spelling to
  // `word` (a misspelt keyword: RETRUN for RETURN), if any is near enough.
  std::optional<std::string> keyword_near(size_t position, std::string_view word) const;

  // Per-parse storage for grammars: an object of type T keyed by the address
  // `key` (use the address of a static variable), default-constructed on
  // first use and dropped with the state. Memo tables live here.
  template <class T>
  T& slot(const void* key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) {
      it = slots_.emplace(key, std::shared_ptr<void>(std::make_shared<T>())).first;
    }
    return *static_cast<T*>(it->second.get());
  }

 private:
  std::string_view text_;
  const TokenList* tokens_;
  size_t pos_ = 0;
  std::optional<SyntaxError> error_;
  size_t keyword_miss_at_ = 0;
  std::vector<std::string> keyword_misses_;
  std::unordered_map<const void*, std::shared_ptr<void>> slots_;
};

// -------------------------------------------------------------- primitives

// Any token; records "any" at the end of input.
const Token* any_token(ParserState& st);
// Exact test of a payload-free kind (for value kinds: the kind only).
bool token(ParserState& st, TokenKind kind);
// Exact test by kind and value.
bool token(ParserState& st, const Token& expected);
// Keyword test under ASCII case folding ("MATCH" matches `match`).
bool keyword(ParserState& st, std::string_view kw);
// An Ident's text (keywords included); Str and Param are never names.
std::optional<std::string> ident(ParserState& st);
// Succeeds at the end of input; otherwise records "end of input" expected.
bool end_of_input(ParserState& st);

// Look without consuming or recording.
bool peek_token(const ParserState& st, TokenKind kind, size_t ahead = 0);
bool peek_keyword(const ParserState& st, std::string_view kw, size_t ahead = 0);

// ------------------------------------------------------------- combinators

// Runs f(st) (or f()); on failure puts the position back.
template <class F>
auto attempt(ParserState& st, F&& f) {
  size_t saved = st.pos();
  if constexpr (std::is_invocable_v<F&, ParserState&>) {
    auto r = f(st);
    if (!r) st.set_pos(saved);
    return r;
  } else {
    auto r = f();
    if (!r) st.set_pos(saved);
    return r;
  }
}

// Ordered choice: the first alternative that succeeds, each tried from the
// same position. All alternatives return the same type.
template <class F, class... Fs>
auto first_of(ParserState& st, F&& f, Fs&&... fs) {
  auto r = attempt(st, f);
  if constexpr (sizeof...(Fs) > 0) {
    if (!r) return first_of(st, std::forward<Fs>(fs)...);
  }
  return r;
}

// f repeated as often as it succeeds, at most `max` times; fails (position
// restored) with fewer than `min` items. f returns std::optional<T>.
template <class F>
auto repeat(ParserState& st, F&& f, size_t min = 0, size_t max = SIZE_MAX)
    -> std::optional<std::vector<typename std::invoke_result_t<F&, ParserState&>::value_type>> {
  using T = typename std::invoke_result_t<F&, ParserState&>::value_type;
  size_t start = st.pos();
  std::vector<T> out;
  while (out.size() < max) {
    auto r = attempt(st, f);
    if (!r) break;
    out.push_back(std::move(*r));
  }
  if (out.size() < min) {
    st.set_pos(start);
    return std::nullopt;
  }
  return out;
}

// Items separated by `sep`: "a, b, c". A separator not followed by a complete
// item is given back and ends the list, except that with allow_trailing one
// separator after the last item is consumed. Fails with fewer than `min`.
template <class F>
auto separated(ParserState& st, F&& f, TokenKind sep, size_t min = 1, bool allow_trailing = false)
    -> std::optional<std::vector<typename std::invoke_result_t<F&, ParserState&>::value_type>> {
  using T = typename std::invoke_result_t<F&, ParserState&>::value_type;
  size_t start = st.pos();
  std::vector<T> out;
  if (auto first = attempt(st, f)) {
    out.push_back(std::move(*first));
    for (;;) {
      size_t before_sep = st.pos();
      if (!token(st, sep)) break;
      auto next = attempt(st, f);
      if (!next) {
        if (!allow_trailing) st.set_pos(before_sep);
        break;
      }
      out.push_back(std::move(*next));
    }
  }
  if (out.size() < min) {
    st.set_pos(start);
    return std::nullopt;
  }
  return out;
}

// Per-position memo of a rule returning std::optional<T>: the first call at a
// position runs f and stores its result, end position and the best error
// recorded inside it; later calls at the same position replay them (the
// value is copied out). `key` tells the rules apart: use the address of a
// static variable of the rule.
template <class T, class F>
std::optional<T> memoized(ParserState& st, const void* key, F&& f) {
  auto& table = st.slot<MemoTable<T>>(key);
  size_t start = st.pos();
  if (auto it = table.find(start); it != table.end()) {
    st.merge_error(it->second.error);
    if (it->second.value) st.set_pos(it->second.end);
    return it->second.value;
  }
  auto outer = st.take_error();
  std::optional<T> r = f(st);
  if (!r) st.set_pos(start);
  MemoEntry<T> entry{r, st.pos(), st.error()};
  st.restore_error(std::move(outer));
  st.merge_error(entry.error);
  table.emplace(start, std::move(entry));
  return r;
}

// ------------------------------------------------------------ grammar hooks

// One full expression (expression grammar; expr_*.cc).
std::optional<Expr> parse_expression(ParserState& st);
// One statement without its separating semicolons (clause grammar;
// clause_*.cc).
std::optional<Statement> parse_statement(ParserState& st);

}  // namespace quilfen::parser
