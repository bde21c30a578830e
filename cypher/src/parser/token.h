// Token: the unit the lexer cuts a query text into.
//
// A Token is one of 32 kinds; Integer, Float, Str, Param and Ident carry a
// value. Keywords are not token kinds: they are Ident tokens that the grammar
// compares with a keyword text under ASCII case folding. Every token travels
// with its Span, the byte range [start, end) of the query text it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilfen::parser {

enum class TokenKind : uint8_t {
  Integer,
  Float,
  Str,
  Param,
  Ident,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  RegexEq,
  Arrow,
  LArrow,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Dot,
  DotDot,
  Comma,
  Colon,
  Semi,
  Pipe,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBrack,
  RBrack,
};

inline constexpr int kTokenKindCount = 32;

// The kind's name as written in debug forms ("Comma", "RParen", ...).
std::string_view token_kind_name(TokenKind kind);

class Token {
 public:
  // A payload-free token of `kind` (for the value kinds the value is 0/"").
  explicit Token(TokenKind kind = TokenKind::Comma) : kind_(kind) {}

  static Token integer(int64_t v) {
    Token t(TokenKind::Integer);
    t.int_ = v;
    return t;
  }
  static Token floating(double v) {
    Token t(TokenKind::Float);
    t.float_ = v;
    return t;
  }
  static Token str(std::string s) { return with_text(TokenKind::Str, std::move(s)); }
  static Token param(std::string s) { return with_text(TokenKind::Param, std::move(s)); }
  static Token ident(std::string_view s) { return with_text(TokenKind::Ident, std::string(s)); }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind k) const { return kind_ == k; }
  bool has_text() const {
    return kind_ == TokenKind::Str || kind_ == TokenKind::Param || kind_ == TokenKind::Ident;
  }

  // Valid only for the matching kinds.
  int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  const std::string& text() const { return text_; }

  // Kinds equal and, for value kinds, values equal (floats numerically, so a
  // NaN equals nothing; texts byte for byte).
  friend bool operator==(const Token& a, const Token& b);

  // Debug form: Comma, Integer(42), Float(1e16), Ident("n"), ...
  std::string debug() const;

 private:
  static Token with_text(TokenKind k, std::string s) {
    Token t(k);
    t.text_ = std::move(s);
    return t;
  }

  TokenKind kind_;
  int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
};

// Byte offsets into the query text, end exclusive.
struct Span {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct SpannedToken {
  Token token;
  Span span;
};

using TokenList = std::vector<SpannedToken>;

// Writes a double the way Float tokens are shown: shortest round-trip digits,
// positional for 0 and 1e-4 <= |v| < 1e16 (always with a fraction digit),
// scientific otherwise (1e16, 2.5e-7).
std::string float_debug_form(double v);

// The text in double quotes with the debug escapes (\" \\ \t \n \r \0 and
// \u{..} for non-printable and grapheme-extending characters).
std::string quoted_debug_form(std::string_view text);

// The text of an Ident token as a new string; nothing for any other kind
// (a Str or Param is never a name).
inline std::optional<std::string> ident_text(const Token& tok) {
  if (tok.kind() != TokenKind::Ident) return std::nullopt;
  return tok.text();
}

// ASCII case-insensitive keyword comparison: true when `tok` is an Ident of
// the keyword's byte length whose bytes equal it after folding A-Z to a-z.
bool keyword_matches(std::string_view keyword, const Token& tok);

}  // namespace quilfen::parser
