#include "parser/lexer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <iterator>
#include <optional>

namespace quilfen::parser {

namespace {

constexpr std::string_view kIntOverflow =
    "SyntaxError(IntegerOverflow): integer literal out of range";
constexpr std::string_view kHexOverflow =
    "SyntaxError(IntegerOverflow): hexadecimal integer literal out of range";
constexpr std::string_view kOctOverflow =
    "SyntaxError(IntegerOverflow): octal integer literal out of range";
constexpr std::string_view kFloatOverflow =
    "SyntaxError(FloatingPointOverflow): floating point literal out of range";
constexpr std::string_view kShortUnicode =
    "SyntaxError(InvalidUnicodeLiteral): \\u requires four hexadecimal digits";

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_whitespace(char32_t c) {
  return c < 0x110000 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_ident_start(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || c == '_';
  return c < 0x110000 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_ident_part(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_digit(c) || c == '_';
  if (c >= 0x110000) return false;
  auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(uc);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;  // an undecodable byte

class Lexer {
 public:
  // Notes only matter when lexing fails; the first run skips them and a
  // failed text is lexed again with them.
  Lexer(std::string_view text, bool record_notes) : text_(text), record_notes_(record_notes) {}

  std::expected<TokenList, std::vector<LexError>> run() {
    TokenList tokens;
    tokens.reserve(text_.size() / 4 + 1);
    for (;;) {
      size_t p = pos_;
      skip_separators();
      size_t start = pos_;
      auto tok = token_rule();
      if (!tok) {
        // A text of only whitespace and comments reads as the empty text.
        if (tokens.empty() && at_end(start)) return tokens;
        pos_ = p;
        break;
      }
      tokens.push_back(SpannedToken{std::move(*tok), Span{start, pos_}});
      skip_separators();
    }
    bool complete = pos_ == text_.size();
    if (!complete && !record_notes_) return Lexer(text_, true).run();
    if (!complete) note(pos_, LexExpected{LexExpected::Kind::EndOfText, 0, {}});
    if (complete && messages_.empty()) return tokens;
    std::vector<LexError> errors = std::move(messages_);
    if (!complete) errors.push_back(mismatch());
    return std::unexpected(std::move(errors));
  }

 private:
  // ------------------------------------------------------------ characters

  bool at_end(size_t p) const { return p >= text_.size(); }

  // Decodes the character at p; returns its length through `len`.
  char32_t char_at(size_t p, size_t* len = nullptr) const {
    if (p >= text_.size()) {
      if (len) *len = 0;
      return kInvalid;
    }
    auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    auto i = static_cast<int32_t>(p);
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text_.size()), c);
    if (len) *len = static_cast<size_t>(i) - p;
    return c < 0 ? kInvalid : static_cast<char32_t>(c);
  }

  // ----------------------------------------------------------------- notes

  void note(size_t p, LexExpected item) {
    if (!record_notes_) return;
    if (!has_note_ || p > note_pos_) {
      has_note_ = true;
      note_pos_ = p;
      notes_.clear();
      notes_.push_back(std::move(item));
      return;
    }
    if (p < note_pos_) return;
    for (const auto& n : notes_) {
      if (n == item) return;
    }
    notes_.push_back(std::move(item));
  }
  void note_char(size_t p, char32_t c) {
    if (record_notes_) note(p, LexExpected{LexExpected::Kind::Char, c, {}});
  }
  void note_class(size_t p, std::string_view name) {
    if (!record_notes_) return;
    note(p, LexExpected{LexExpected::Kind::Class, 0, name});
  }

  LexError mismatch() const {
    LexError e;
    size_t len = 0;
    char_at(note_pos_, &len);
    if (at_end(note_pos_)) {
      e.found_end = true;
      e.span = Span{text_.size(), text_.size()};
    } else {
      e.found = std::string(text_.substr(note_pos_, len));
      e.span = Span{note_pos_, note_pos_ + len};
    }
    e.expected = notes_;
    return e;
  }

  void message(std::string_view text, size_t start, size_t end) {
    LexError e;
    e.span = Span{start, end};
    e.message = std::string(text);
    messages_.push_back(std::move(e));
  }

  // Matches one exact character at pos_, noting it on failure.
  bool eat(char32_t c) {
    size_t len = 0;
    if (char_at(pos_, &len) == c) {
      pos_ += len;
      return true;
    }
    note_char(pos_, c);
    return false;
  }

  // ------------------------------------------------------------ separators

  void skip_separators() {
    while (separator()) {
    }
  }

  bool separator() {
    size_t start = pos_;
    // 1. a run of whitespace
    size_t len = 0;
    while (is_whitespace(char_at(pos_, &len))) pos_ += len;
    if (pos_ > start) {
      note_class(pos_, "whitespace");
      return true;
    }
    note_class(pos_, "whitespace");
    // 2. line comment
    if (eat('/') && eat('/')) {
      while (!at_end(pos_) && text_[pos_] != '\n') ++pos_;
      return true;
    }
    pos_ = start;
    // 3. block comment
    if (eat('/') && eat('*')) {
      size_t close = text_.find("*/", pos_);
      if (close != std::string_view::npos) {
        pos_ = close + 2;
        return true;
      }
      note_char(text_.size(), '*');
    }
    pos_ = start;
    return false;
  }

  // ---------------------------------------------------------------- tokens

  std::optional<Token> token_rule() {
    using Alt = std::optional<Token> (Lexer::*)();
    static constexpr Alt kAlternatives[] = {
        &Lexer::hex_integer,   &Lexer::octal_integer,     &Lexer::float_with_int,
        &Lexer::float_no_int,  &Lexer::decimal_integer,   &Lexer::single_string,
        &Lexer::double_string, &Lexer::quoted_name,       &Lexer::parameter,
        &Lexer::identifier,    &Lexer::two_char_operator, &Lexer::one_char_operator};
    // Without notes, an alternative that cannot start with this character
    // may be skipped: failing, it would leave nothing behind.
    const char32_t c = char_at(pos_);
    for (size_t i = 0; i < std::size(kAlternatives); ++i) {
      if (!record_notes_ && !may_start(i, c)) continue;
      Alt alt = kAlternatives[i];
      size_t start = pos_;
      size_t messages = messages_.size();
      if (auto t = (this->*alt)()) return t;
      pos_ = start;
      messages_.resize(messages);  // withdraw what the failed alternative recorded
    }
    return std::nullopt;
  }

  // Whether alternative `i` of token_rule can begin with `c`.
  static bool may_start(size_t i, char32_t c) {
    switch (i) {
      case 0:
      case 1: return c == '0';
      case 2:
      case 4: return is_digit(c);
      case 3: return c == '.';
      case 5: return c == '\'';
      case 6: return c == '"';
      case 7: return c == '`';
      case 8: return c == '$';
      case 9: return c >= 0x80 || is_ascii_letter(c) || c == '_';
      default: return c < 0x80;
    }
  }

  // Digits in `base` (at least one); the value saturates past 2^63 and sets
  // `overflow`.
  bool radix_digits(int base, uint64_t* value, bool* overflow, std::string_view class_name) {
    auto valid = [&](char32_t c) { return base == 16 ? is_hex(c) : is_octal(c); };
    if (!valid(char_at(pos_))) {
      note_class(pos_, class_name);
      return false;
    }
    uint64_t v = 0;
    bool over = false;
    while (valid(char_at(pos_))) {
      auto d = static_cast<uint64_t>(hex_value(char_at(pos_)));
      if (!over) {
        if (v > (kTwoTo63 - d) / static_cast<uint64_t>(base)) {
          over = true;
        } else {
          v = v * static_cast<uint64_t>(base) + d;
        }
      }
      ++pos_;
    }
    note_class(pos_, class_name);
    *value = v;
    *overflow = over;
    return true;
  }

  std::optional<Token> prefixed_integer(char32_t lower, char32_t upper, int base,
                                        std::string_view class_name,
                                        std::string_view overflow_message) {
    size_t start = pos_;
    if (!eat('0')) return std::nullopt;
    if (!eat(lower) && !eat(upper)) return std::nullopt;
    uint64_t v = 0;
    bool over = false;
    if (!radix_digits(base, &v, &over, class_name)) return std::nullopt;
    if (over) {
      message(overflow_message, start, pos_);
      v = 0;
    }
    return Token::integer(static_cast<int64_t>(v));
  }

  std::optional<Token> hex_integer() {
    return prefixed_integer('x', 'X', 16, "hexadecimal digit", kHexOverflow);
  }
  std::optional<Token> octal_integer() {
    return prefixed_integer('o', 'O', 8, "octal digit", kOctOverflow);
  }

  // int: "0" or [1-9][0-9]*
  bool int_part() {
    char32_t c = char_at(pos_);
    if (c == '0') {
      ++pos_;
      return true;
    }
    if (c >= '1' && c <= '9') {
      ++pos_;
      decimal_run();
      return true;
    }
    note_class(pos_, "decimal digit");
    return false;
  }

  // Zero or more decimal digits.
  void decimal_run() {
    while (is_digit(char_at(pos_))) ++pos_;
    note_class(pos_, "decimal digit");
  }

  bool digits1() {
    if (!is_digit(char_at(pos_))) {
      note_class(pos_, "decimal digit");
      return false;
    }
    decimal_run();
    return true;
  }

  // e/E, optional sign, digits.
  bool exponent() {
    size_t start = pos_;
    if (!eat('e') && !eat('E')) return false;
    if (!eat('-')) eat('+');
    if (!digits1()) {
      pos_ = start;
      return false;
    }
    return true;
  }

  void optional_exponent() {
    size_t start = pos_;
    if (!exponent()) pos_ = start;
  }

  // '.' digits+
  bool fraction() {
    size_t start = pos_;
    if (!eat('.') || !digits1()) {
      pos_ = start;
      return false;
    }
    return true;
  }

  std::optional<Token> float_value(size_t start) {
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    std::string literal(text_.substr(start, pos_ - start));
    double v = strtod_l(literal.c_str(), nullptr, c_locale);
    if (std::isinf(v)) message(kFloatOverflow, start, pos_);
    return Token::floating(v);
  }

  std::optional<Token> float_with_int() {
    size_t start = pos_;
    if (!int_part()) return std::nullopt;
    size_t after_int = pos_;
    if (fraction()) {
      optional_exponent();
      return float_value(start);
    }
    pos_ = after_int;
    if (exponent()) return float_value(start);
    return std::nullopt;
  }

  std::optional<Token> float_no_int() {
    size_t start = pos_;
    if (!fraction()) return std::nullopt;
    optional_exponent();
    return float_value(start);
  }

  std::optional<Token> decimal_integer() {
    size_t start = pos_;
    if (!int_part()) return std::nullopt;
    uint64_t v = 0;
    bool over = false;
    for (size_t i = start; i < pos_; ++i) {
      auto d = static_cast<uint64_t>(text_[i] - '0');
      if (!over) {
        if (v > (kTwoTo63 - d) / 10) {
          over = true;
        } else {
          v = v * 10 + d;
        }
      }
    }
    if (over) {
      message(kIntOverflow, start, pos_);
      v = 0;
    }
    return Token::integer(static_cast<int64_t>(v));
  }

  // ------------------------------------------------------------- strings

  static void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    int32_t i = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(buf, static_cast<size_t>(i));
  }

  // A backslash escape at pos_; appends its result.
  bool escape(std::string& out) {
    if (!eat('\\')) return false;
    static constexpr struct {
      char32_t after;
      char result;
    } kSimple[] = {{'\'', '\''}, {'"', '"'},  {'\\', '\\'}, {'n', '\n'},
                   {'t', '\t'},  {'r', '\r'}, {'b', '\b'},  {'f', '\f'}};
    char32_t c = char_at(pos_);
    for (const auto& e : kSimple) {
      if (c == e.after) {
        ++pos_;
        out += e.result;
        return true;
      }
      note_char(pos_, e.after);
    }
    if (c != 'u') {
      note_char(pos_, 'u');
      return false;
    }
    size_t u_pos = pos_;
    ++pos_;
    uint32_t code = 0;
    int n = 0;
    while (n < 4 && is_hex(char_at(pos_))) {
      code = code * 16 + static_cast<uint32_t>(hex_value(char_at(pos_)));
      ++pos_;
      ++n;
    }
    if (n < 4) {
      note_class(pos_, "hexadecimal digit");
      message(kShortUnicode, u_pos, pos_);
      append_utf8(out, 0xFFFD);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, code);
    }
    return true;
  }

  std::optional<Token> quoted_string(char32_t quote) {
    if (!eat(quote)) return std::nullopt;
    std::string value;
    for (;;) {
      size_t p = pos_;
      size_t messages = messages_.size();
      if (escape(value)) continue;
      pos_ = p;
      messages_.resize(messages);
      size_t len = 0;
      char32_t c = char_at(pos_, &len);
      if (!at_end(pos_) && c != '\\' && c != quote) {
        value.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      note_class(pos_, "string character");
      break;
    }
    if (!eat(quote)) return std::nullopt;
    return Token::str(std::move(value));
  }

  std::optional<Token> single_string() { return quoted_string('\''); }
  std::optional<Token> double_string() { return quoted_string('"'); }

  std::optional<Token> quoted_name() {
    if (!eat('`')) return std::nullopt;
    size_t close = text_.find('`', pos_);
    if (close == std::string_view::npos) {
      pos_ = text_.size();
      note_class(pos_, "any character except '`'");
      note_char(pos_, '`');
      return std::nullopt;
    }
    std::string name(text_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return Token::ident(name);
  }

  std::optional<Token> parameter() {
    if (!eat('$')) return std::nullopt;
    size_t start = pos_;
    size_t len = 0;
    while (is_ident_part(char_at(pos_, &len))) pos_ += len;
    note_class(pos_, "identifier character");
    if (pos_ == start) return std::nullopt;
    return Token::param(std::string(text_.substr(start, pos_ - start)));
  }

  std::optional<Token> identifier() {
    size_t start = pos_;
    size_t len = 0;
    if (!is_ident_start(char_at(pos_, &len))) {
      note_class(pos_, "identifier start");
      return std::nullopt;
    }
    pos_ += len;
    while (is_ident_part(char_at(pos_, &len))) pos_ += len;
    note_class(pos_, "identifier character");
    return Token::ident(text_.substr(start, pos_ - start));
  }

  std::optional<Token> two_char_operator() {
    static constexpr struct {
      char a, b;
      TokenKind kind;
    } kOps[] = {{'-', '>', TokenKind::Arrow},   {'<', '-', TokenKind::LArrow},
                {'<', '>', TokenKind::Ne},      {'!', '=', TokenKind::Ne},
                {'<', '=', TokenKind::Le},      {'>', '=', TokenKind::Ge},
                {'=', '~', TokenKind::RegexEq}, {'.', '.', TokenKind::DotDot}};
    size_t start = pos_;
    for (const auto& op : kOps) {
      pos_ = start;
      if (eat(static_cast<char32_t>(op.a)) && eat(static_cast<char32_t>(op.b)))
        return Token(op.kind);
    }
    pos_ = start;
    return std::nullopt;
  }

  std::optional<Token> one_char_operator() {
    static constexpr struct {
      char c;
      TokenKind kind;
    } kOps[] = {{'<', TokenKind::Lt},     {'>', TokenKind::Gt},      {'=', TokenKind::Eq},
                {'+', TokenKind::Plus},   {'-', TokenKind::Minus},   {'*', TokenKind::Star},
                {'/', TokenKind::Slash},  {'%', TokenKind::Percent}, {'^', TokenKind::Caret},
                {'.', TokenKind::Dot},    {',', TokenKind::Comma},   {':', TokenKind::Colon},
                {';', TokenKind::Semi},   {'|', TokenKind::Pipe},    {'(', TokenKind::LParen},
                {')', TokenKind::RParen}, {'{', TokenKind::LBrace},  {'}', TokenKind::RBrace},
                {'[', TokenKind::LBrack}, {']', TokenKind::RBrack}};
    for (const auto& op : kOps) {
      if (eat(static_cast<char32_t>(op.c))) return Token(op.kind);
    }
    return std::nullopt;
  }

  std::string_view text_;
  bool record_notes_;
  size_t pos_ = 0;
  bool has_note_ = false;
  size_t note_pos_ = 0;
  std::vector<LexExpected> notes_;
  std::vector<LexError> messages_;
};

void render_char(std::string& out, char32_t c) {
  out += '\'';
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
  if (err) {
    out += "\xEF\xBF\xBD";  // not a scalar value: shown as U+FFFD
  } else {
    out.append(buf, static_cast<size_t>(i));
  }
  out += '\'';
}

}  // namespace

std::expected<TokenList, std::vector<LexError>> lex(std::string_view text) {
  return Lexer(text, false).run();
}

std::string render_lex_error(const LexError& e) {
  if (!e.message.empty()) return e.message;
  std::string out = "found ";
  if (e.found_end) {
    out += "end of input";
  } else {
    out += "'" + e.found + "'";
  }
  out += " expected ";
  auto item = [&](const LexExpected& x) {
    switch (x.kind) {
      case LexExpected::Kind::Char: render_char(out, x.ch); break;
      case LexExpected::Kind::Class: out += x.name; break;
      case LexExpected::Kind::EndOfText: out += "end of input"; break;
    }
  };
  if (e.expected.empty()) {
    out += "something else";
  } else if (e.expected.size() == 1) {
    item(e.expected[0]);
  } else {
    for (size_t i = 0; i + 1 < e.expected.size(); ++i) {
      item(e.expected[i]);
      out += ", ";
    }
    out += "or ";
    item(e.expected.back());
  }
  return out;
}

}  // namespace quilfen::parser
