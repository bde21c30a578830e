/*
 * Runs the lexer over short texts and compares the outcome with tables of expected strings. A lex
 * result holds either tokens or errors, and two helpers flatten it to one line: lex_str writes
 * tokens with their spans, lex_errors writes the messages alone. The token tables are written in
 * the form Token::debug gives, so a change to that form breaks them as well as its own test. Error
 * messages carry no position, so error spans are asserted on the lex result directly.
 */
#include "parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "parser/token.h"

namespace quilfen::parser {
namespace {

// "Kind(value)@start..end" for each token, space separated.
std::string lex_str(std::string_view text) {
  auto r = lex(text);
  if (!r) {
    // A failed lex becomes a string starting with ERR:, which no row expects. A row that fails by
    // surprise then shows its messages in the comparison instead of reading tokens that are not
    // there.
    std::string out = "ERR:";
    for (const auto& e : r.error()) out += " [" + render_lex_error(e) + "]";
    return out;
  }
  std::string out;
  for (const auto& t : *r) {
    // The space goes in only before the second and later tokens, so a text without tokens gives
    // the empty string that the first row of the table expects.
    if (!out.empty()) out += ' ';
    // Spans count bytes and exclude the end: in "MATCH (n)" the word is 0..5 and the bracket 6..7,
    // while "ñandú" ends at 7 because two of its five letters take two bytes.
    out += t.token.debug() + "@" + std::to_string(t.span.start) + ".." + std::to_string(t.span.end);
  }
  return out;
}

// The lexer errors rendered and joined as the parse entry does.
std::string lex_errors(std::string_view text) {
  auto r = lex(text);
  // A text that lexes gives OK, which equals no expected message, so a row whose error has
  // disappeared fails instead of passing with an empty string.
  if (r) return "OK";
  std::string out;
  // Errors keep the order in which the lexer returned them, so the tables pin that order as well
  // as the wording.
  for (const auto& e : r.error()) {
    if (!out.empty()) out += "; ";
    out += render_lex_error(e);
  }
  return out;
}

TEST(TokenTest, DebugForms) {
  struct Case {
    Token token;
    const char* debug;
  } cases[] = {
      {Token(TokenKind::Comma), "Comma"},
      {Token(TokenKind::DotDot), "DotDot"},
      {Token(TokenKind::RBrack), "RBrack"},
      {Token::integer(42), "Integer(42)"},
      {Token::integer(INT64_MIN), "Integer(-9223372036854775808)"},
      {Token::floating(1e16), "Float(1e16)"},
      {Token::floating(123.0), "Float(123.0)"},
      {Token::floating(0.0001), "Float(0.0001)"},
      {Token::floating(0.00001), "Float(1e-5)"},
      {Token::floating(2.5e-7), "Float(2.5e-7)"},
      {Token::floating(1000000000000000.0), "Float(1000000000000000.0)"},
      {Token::floating(0.25), "Float(0.25)"},
      {Token::floating(0.0), "Float(0.0)"},
      {Token::floating(1.8e300), "Float(1.8e300)"},
      {Token::floating(0.1), "Float(0.1)"},
      {Token::ident("n"), "Ident(\"n\")"},
      {Token::param("1"), "Param(\"1\")"},
      {Token::ident("a\"b"), "Ident(\"a\\\"b\")"},
      {Token::str("it's"), "Str(\"it's\")"},
      {Token::str("a\\b\t\n\r"), "Str(\"a\\\\b\\t\\n\\r\")"},
      {Token::str(std::string("x\0y", 3)), "Str(\"x\\0y\")"},
      {Token::str("\x01"), "Str(\"\\u{1}\")"},
      {Token::str("a\u200bb"), "Str(\"a\\u{200b}b\")"},  // Cf
      {Token::str("e\u0301"), "Str(\"e\\u{301}\")"},     // Grapheme_Extend
      {Token::str("\u00a0"), "Str(\"\\u{a0}\")"},        // Zs other than space
      {Token::str("a b"), "Str(\"a b\")"},
      {Token::ident("ñandú"), "Ident(\"ñandú\")"},
      {Token::str("\u2028"), "Str(\"\\u{2028}\")"},                   // Zl
      {Token::str("\u2029"), "Str(\"\\u{2029}\")"},                   // Zp
      {Token::str("\u3000"), "Str(\"\\u{3000}\")"},                   // Zs
      {Token::str("\ufeff"), "Str(\"\\u{feff}\")"},                   // Cf
      {Token::str("\ue000"), "Str(\"\\u{e000}\")"},                   // Co
      {Token::str("\u0378"), "Str(\"\\u{378}\")"},                    // Cn
      {Token::str("\x7f"), "Str(\"\\u{7f}\")"},                       // Cc
      {Token::str("\u0915\u094d"), "Str(\"\u0915\\u{94d}\")"},        // virama: Grapheme_Extend
      {Token::str("\U0001F642\uFFFD"), "Str(\"\U0001F642\uFFFD\")"},  // printable symbols
      {Token::floating(5e-324), "Float(5e-324)"},
      {Token::floating(9999999999999998.0), "Float(9999999999999998.0)"},
      {Token::floating(1.7976931348623157e308), "Float(1.7976931348623157e308)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.debug(), c.debug);
}

TEST(TokenTest, EqualityIgnoresHowTheTokenWasWritten) {
  // The backquotes count in the span but not in the name: the first token covers 0..6 and the
  // second 0..4, with the same text.
  auto quoted = lex("`name`");
  auto plain = lex("name");
  ASSERT_TRUE(quoted && plain);
  EXPECT_EQ((*quoted)[0].token, (*plain)[0].token);
  EXPECT_NE((*quoted)[0].span, (*plain)[0].span);
  // Payloads compare as floating point numbers, not as bits. NaN therefore differs from itself, so
  // a token holding it never equals its own copy, while 0.0 equals -0.0 although their bits
  // differ.
  EXPECT_FALSE(Token::floating(std::nan("")) == Token::floating(std::nan("")));
  EXPECT_EQ(Token::floating(0.0), Token::floating(-0.0));
  // The kind takes part in equality, so a string and an identifier with the same text stay
  // distinct.
  EXPECT_NE(Token::str("a"), Token::ident("a"));
  EXPECT_EQ(Token(TokenKind::Comma), Token(TokenKind::Comma));
}

TEST(TokenTest, KeywordMatchingFoldsAsciiOnly) {
  EXPECT_TRUE(keyword_matches("IN", Token::ident("in")));
  EXPECT_TRUE(keyword_matches("IN", Token::ident("In")));
  EXPECT_TRUE(keyword_matches("IN", Token::ident("IN")));
  // The whole name must match: a longer name that begins with the keyword fails, and so does a
  // shorter one that is only its beginning.
  EXPECT_FALSE(keyword_matches("IN", Token::ident("INX")));
  EXPECT_FALSE(keyword_matches("IN", Token::ident("I")));
  // Only identifiers can spell a keyword. Strings and parameters with the same letters are refused
  // by kind.
  EXPECT_FALSE(keyword_matches("IN", Token::str("IN")));
  EXPECT_FALSE(keyword_matches("IN", Token::param("IN")));
  EXPECT_FALSE(keyword_matches("IN", Token::ident("\u0131n")));  // dotless i
  EXPECT_TRUE(keyword_matches("MATCH", Token::ident("mAtCh")));
  // The text comes back as written, without case folding. For a string or a parameter there is no
  // result, even though both carry text.
  EXPECT_EQ(ident_text(Token::ident("Name")), "Name");
  EXPECT_FALSE(ident_text(Token::str("Name")));
  EXPECT_FALSE(ident_text(Token::param("Name")));
}

TEST(LexerTest, TokensWithSpans) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"MATCH (n) RETURN n",
       "Ident(\"MATCH\")@0..5 LParen@6..7 Ident(\"n\")@7..8 RParen@8..9 Ident(\"RETURN\")@10..16 "
       "Ident(\"n\")@17..18"},
      {"match", "Ident(\"match\")@0..5"},
      // Integers at the 64-bit limit.
      {"9223372036854775807", "Integer(9223372036854775807)@0..19"},
      {"9223372036854775808", "Integer(-9223372036854775808)@0..19"},
      {"0x8000000000000000", "Integer(-9223372036854775808)@0..18"},
      {"0o1000000000000000000000", "Integer(-9223372036854775808)@0..24"},
      {"0x7FFFFFFFFFFFFFFF", "Integer(9223372036854775807)@0..18"},
      {"0x0000000000000000000000000001", "Integer(1)@0..30"},
      {"0x1F 0o17", "Integer(31)@0..4 Integer(15)@5..9"},
      {"0b1", "Integer(0)@0..1 Ident(\"b1\")@1..3"},
      {"0xg", "Integer(0)@0..1 Ident(\"xg\")@1..3"},
      {"0X1f 0O17", "Integer(31)@0..4 Integer(15)@5..9"},
      {"0x", "Integer(0)@0..1 Ident(\"x\")@1..2"},
      {"0o8", "Integer(0)@0..1 Ident(\"o8\")@1..3"},
      {"0123", "Integer(0)@0..1 Integer(123)@1..4"},
      {"1abc", "Integer(1)@0..1 Ident(\"abc\")@1..4"},
      {"007", "Integer(0)@0..1 Integer(0)@1..2 Integer(7)@2..3"},
      {"00.5", "Integer(0)@0..1 Float(0.5)@1..4"},
      // Floats.
      {"1e308", "Float(1e308)@0..5"},
      {"1e-400", "Float(0.0)@0..6"},
      {"1.5e", "Float(1.5)@0..3 Ident(\"e\")@3..4"},
      {"1e", "Integer(1)@0..1 Ident(\"e\")@1..2"},
      {"1e+5 1E-5", "Float(100000.0)@0..4 Float(1e-5)@5..9"},
      {".5", "Float(0.5)@0..2"},
      {"1. ", "Integer(1)@0..1 Dot@1..2"},
      {"1.e5", "Integer(1)@0..1 Dot@1..2 Ident(\"e5\")@2..4"},
      {"n.5", "Ident(\"n\")@0..1 Float(0.5)@1..3"},
      {"1..5", "Integer(1)@0..1 DotDot@1..3 Integer(5)@3..4"},
      {"3.25e2", "Float(325.0)@0..6"},
      {"1.5e+", "Float(1.5)@0..3 Ident(\"e\")@3..4 Plus@4..5"},
      {"1E5", "Float(100000.0)@0..3"},
      {"1.5.5", "Float(1.5)@0..3 Float(0.5)@3..5"},
      {"99999999999999999999.5", "Float(1e20)@0..22"},  // floats have no integer limit
      // Operators, longest first only by order.
      {"-->", "Minus@0..1 Arrow@1..3"},
      {"<--", "LArrow@0..2 Minus@2..3"},
      {"a<-1", "Ident(\"a\")@0..1 LArrow@1..3 Integer(1)@3..4"},
      {"==", "Eq@0..1 Eq@1..2"},
      {"<-->", "LArrow@0..2 Arrow@2..4"},
      {"!==", "Ne@0..2 Eq@2..3"},
      {"<> != <= >= =~", "Ne@0..2 Ne@3..5 Le@6..8 Ge@9..11 RegexEq@12..14"},
      {"<>=+-*/%^.,:;|(){}[]",
       "Ne@0..2 Eq@2..3 Plus@3..4 Minus@4..5 Star@5..6 Slash@6..7 Percent@7..8 Caret@8..9 "
       "Dot@9..10 Comma@10..11 Colon@11..12 Semi@12..13 Pipe@13..14 LParen@14..15 "
       "RParen@15..16 LBrace@16..17 RBrace@17..18 LBrack@18..19 RBrack@19..20"},
      // Strings and escapes.
      {"'a\"b'", "Str(\"a\\\"b\")@0..5"},
      {"\"it's\"", "Str(\"it's\")@0..6"},
      {"'\\u00e9'", "Str(\"é\")@0..8"},
      {"'\\uD800'", "Str(\"\xEF\xBF\xBD\")@0..8"},
      {"'\\u12345'",
       "Str(\"\xE1\x88\xB4"
       "5\")@0..9"},
      {"'\\uD800\\uDC00'", "Str(\"\xEF\xBF\xBD\xEF\xBF\xBD\")@0..14"},  // no pairing
      {"'\\\\d+'", "Str(\"\\\\d+\")@0..6"},
      {"'\\'\\\"\\n\\t\\r\\b\\f'", "Str(\"'\\\"\\n\\t\\r\\u{8}\\u{c}\")@0..16"},
      {"'line\nbreak'", "Str(\"line\\nbreak\")@0..12"},
      {"''", "Str(\"\")@0..2"},
      // Quoted names and parameters.
      {"`a b\n\"c'`", "Ident(\"a b\\n\\\"c'\")@0..9"},
      {"``", "Ident(\"\")@0..2"},
      {"`MATCH`", "Ident(\"MATCH\")@0..7"},
      {"$1 $1abc $name", "Param(\"1\")@0..2 Param(\"1abc\")@3..8 Param(\"name\")@9..14"},
      {"$ñ", "Param(\"ñ\")@0..3"},
      // Comments.
      {"a//b", "Ident(\"a\")@0..1"},
      {"a/**/b", "Ident(\"a\")@0..1 Ident(\"b\")@5..6"},
      {"/* x", "Slash@0..1 Star@1..2 Ident(\"x\")@3..4"},
      {"a // c\r\nb", "Ident(\"a\")@0..1 Ident(\"b\")@8..9"},
      {"a /* x */ /* y */ b", "Ident(\"a\")@0..1 Ident(\"b\")@18..19"},
      {"/*/", "Slash@0..1 Star@1..2 Slash@2..3"},
      {"'a//b' \"/*\"", "Str(\"a//b\")@0..6 Str(\"/*\")@7..11"},
      {"// x\r\ny", "Ident(\"y\")@6..7"},
      // Unicode identifiers and byte offsets.
      {"ñandú 变量", "Ident(\"ñandú\")@0..7 Ident(\"变量\")@8..14"},
      {"x\u0663", "Ident(\"x\u0663\")@0..3"},  // Arabic-Indic digit as a part
      {"'é' x", "Str(\"é\")@0..4 Ident(\"x\")@5..6"},
      {"\u3000a\u00a0", "Ident(\"a\")@3..4"},
      // White_Space beyond ASCII: NEL, line and paragraph separators, narrow
      // no-break space, medium mathematical space, Ogham space, en quad.
      {"a\u0085b\u2028c\u2029d\u202fe\u205ff\u1680g\u2000h",
       "Ident(\"a\")@0..1 Ident(\"b\")@3..4 Ident(\"c\")@7..8 Ident(\"d\")@11..12 "
       "Ident(\"e\")@15..16 Ident(\"f\")@19..20 Ident(\"g\")@23..24 Ident(\"h\")@27..28"},
      {"a\tb\vc\fd\r", "Ident(\"a\")@0..1 Ident(\"b\")@2..3 Ident(\"c\")@4..5 Ident(\"d\")@6..7"},
      // Numeric parts: No (superscript two) and Nl (Roman numeral, also a start).
      {"x\u00b2 \u2160x", "Ident(\"x\u00b2\")@0..3 Ident(\"\u2160x\")@4..8"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_str(c.text), c.tokens) << "text: " << c.text;
}

TEST(LexerTest, MessageErrors) {
  struct Case {
    const char* text;
    const char* errors;
  } cases[] = {
      {"9223372036854775809", "SyntaxError(IntegerOverflow): integer literal out of range"},
      {"0x8000000000000001",
       "SyntaxError(IntegerOverflow): hexadecimal integer literal out of range"},
      {"0o1000000000000000000001",
       "SyntaxError(IntegerOverflow): octal integer literal out of range"},
      {"1.8e308", "SyntaxError(FloatingPointOverflow): floating point literal out of range"},
      {"'\\u4'", "SyntaxError(InvalidUnicodeLiteral): \\u requires four hexadecimal digits"},
      {"'\\u'", "SyntaxError(InvalidUnicodeLiteral): \\u requires four hexadecimal digits"},
      {"'\\uZZ'", "SyntaxError(InvalidUnicodeLiteral): \\u requires four hexadecimal digits"},
      {"1.8e308x", "SyntaxError(FloatingPointOverflow): floating point literal out of range"},
      {"99999999999999999999 + 0xFFFFFFFFFFFFFFFFFF",
       "SyntaxError(IntegerOverflow): integer literal out of range; "
       "SyntaxError(IntegerOverflow): hexadecimal integer literal out of range"},
      // A message inside a string that in the end fails is withdrawn.
      {"'\\u4", "found end of input expected hexadecimal digit, '\\', string character, or '''"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_errors(c.text), c.errors) << "text: " << c.text;

  // One bad number fails the whole lex, although x and = are good tokens. The span covers the 20
  // digits, from 4 to 24.
  auto r = lex("x = 99999999999999999999");
  ASSERT_FALSE(r);
  // The size is asserted before indexing, so a missing error ends the test here instead of reading
  // past the list.
  ASSERT_EQ(r.error().size(), 1u);
  EXPECT_EQ(r.error()[0].span, (Span{4, 24}));
  auto u = lex("'ab\\u12'");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error()[0].span, (Span{4, 7}));  // from the u to the last digit taken
  // Both errors are kept in text order: 2 prefix characters and 16 digits give 0..18, and the
  // float starts at 21 after " + ".
  auto hex = lex("0x8000000000000001 + 1.8e308");
  ASSERT_FALSE(hex);
  ASSERT_EQ(hex.error().size(), 2u);
  EXPECT_EQ(hex.error()[0].span, (Span{0, 18}));  // the prefix is inside
  EXPECT_EQ(hex.error()[1].span, (Span{21, 28}));
  // With no digits taken, the span is the u alone. The quote at 1 byte further on is left to close
  // the string.
  auto none = lex("'\\u'");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()[0].span, (Span{2, 3}));
}

TEST(LexerTest, MismatchErrors) {
  struct Case {
    const char* text;
    const char* errors;
  } cases[] = {
      {"'\\q'", "found 'q' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\d+'", "found 'd' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\.'", "found '.' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\x41'", "found 'x' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\U0041'", "found 'U' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\0'", "found '0' expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"'\\", "found end of input expected ''', '\"', '\\', 'n', 't', 'r', 'b', 'f', or 'u'"},
      {"$ a", "found ' ' expected identifier character"},
      {"$`x`", "found '`' expected identifier character"},
      {"'abc", "found end of input expected '\\', string character, or '''"},
      {"$", "found end of input expected identifier character"},
      {"`abc", "found end of input expected any character except '`', or '`'"},
      {"\"abc", "found end of input expected '\\', string character, or '\"'"},
      // A started two-character operator expects its second character.
      {"a ! b", "found ' ' expected '='"},
      {"a!", "found end of input expected '='"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_errors(c.text), c.errors) << "text: " << c.text;

  // Only separators: the empty text, no tokens. An unterminated block
  // comment is no comment, and its characters are tokens.
  for (const char* text :
       {" ", "   ", "\n\t", "// only a comment", "/* block */", " /* a */ // b"}) {
    // Success with an empty list is the required outcome, so a caller can't tell such a text from
    // an empty one by its tokens.
    auto r = lex(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty()) << text;
  }
  auto open_comment = lex(" /* open");
  ASSERT_TRUE(open_comment);
  EXPECT_FALSE(open_comment->empty());

  // A character that starts no token is found at its own offset.
  for (std::string_view text : {"a # b", "a & b", "a ~", "a ?", "a @", "a \\", "a 🙂", "a \ufeff",
                                "a \u180e", "a \u00b2x"}) {
    // Each text puts the refused character after "a ", at byte 2. Some are close to valid input: ~
    // is only the second half of =~, and a superscript two may continue an identifier but not
    // start one.
    auto r = lex(text);
    ASSERT_FALSE(r) << text;
    // The mismatch is taken from the back because message errors are listed before it.
    const auto& e = r.error().back();
    EXPECT_EQ(e.span.start, 2u) << text;
    // The found text must be exactly the bytes its span covers, so the end has to allow for
    // characters of several bytes: the emoji takes four, ending at 6.
    EXPECT_EQ(e.found, text.substr(2, e.span.end - 2));
    std::string rendered = render_lex_error(e);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The rest of the expected list is left open.
    EXPECT_EQ(rendered.rfind("found '" + e.found + "' expected ", 0), 0u) << rendered;
    // The text could also have ended after "a ", so end of input must be among the things expected
    // there.
    EXPECT_NE(rendered.find("end of input"), std::string::npos) << rendered;
  }

  // Message errors come first, the mismatch last.
  EXPECT_EQ(
      lex_errors("9223372036854775809 #")
          .rfind("SyntaxError(IntegerOverflow): integer literal out of range; found '#' expected ",
                 0),
      0u);
}

}  // namespace
}  // namespace quilfen::parser
