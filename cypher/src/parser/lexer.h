// Lexer: cuts a query text into spanned tokens.
//
// Whitespace and comments separate tokens; numbers, strings, quoted names,
// parameters, identifiers and operators become tokens by a fixed order of
// alternatives. Overflowing literals and short \u escapes are recorded as
// message errors while lexing goes on; a text that cannot be cut completely
// fails with one mismatch error at the furthest position reached.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "parser/token.h"

namespace quilfen::parser {

// One expected item of a lexer mismatch error.
struct LexExpected {
  enum class Kind : uint8_t { Char, Class, EndOfText };
  Kind kind = Kind::Char;
  char32_t ch = 0;        // Kind::Char
  std::string_view name;  // Kind::Class: a class name with static storage
  friend bool operator==(const LexExpected&, const LexExpected&) = default;
};

struct LexError {
  Span span;
  // A message error when non-empty; otherwise a mismatch error.
  std::string message;
  // Mismatch: the character found at span.start (empty at the end of text)
  // and what would have been accepted there.
  std::string found;
  bool found_end = false;
  std::vector<LexExpected> expected;
};

std::expected<TokenList, std::vector<LexError>> lex(std::string_view text);

// "found 'x' expected 'a', 'b', or digit" or the message itself.
std::string render_lex_error(const LexError& e);

}  // namespace quilfen::parser
