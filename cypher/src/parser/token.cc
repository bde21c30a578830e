/*
 * Implements token comparison, keyword matching and the debug text of tokens. The debug form
 * starts from the kind's name and adds the payload, which goes through the float or the quoting
 * formatter where needed. Quoting works on code points decoded by ICU, whereas keyword matching
 * works on plain bytes.
 */
#include "parser/token.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace quilfen::parser {

std::string_view token_kind_name(TokenKind kind) {
  // Indexed by the enum's numeric value, so the names must keep the order of TokenKind.
  static constexpr std::string_view kNames[kTokenKindCount] = {
      "Integer", "Float", "Str",     "Param",   "Ident",  "Eq",     "Ne",     "Lt",
      "Gt",      "Le",    "Ge",      "RegexEq", "Arrow",  "LArrow", "Plus",   "Minus",
      "Star",    "Slash", "Percent", "Caret",   "Dot",    "DotDot", "Comma",  "Colon",
      "Semi",    "Pipe",  "LParen",  "RParen",  "LBrace", "RBrace", "LBrack", "RBrack"};
  return kNames[static_cast<int>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TokenKind::Integer: return a.int_ == b.int_;
    case TokenKind::Float: return a.float_ == b.float_;
    case TokenKind::Str:
    case TokenKind::Param:
    case TokenKind::Ident: return a.text_ == b.text_;
    // Kinds without a payload are equal once their kinds match.
    default: return true;
  }
}

std::string float_debug_form(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // signbit also catches negative zero, which a comparison with 0 would miss, so it prints as
  // "-0.0".
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0.0) return sign + "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[-]x.
  char buf[64];
  // The shortest scientific form of a double fits easily in 64 bytes, so the conversion cannot run
  // out of room.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent arrives as text such as "+03" or "-07"; atoi drops the plus and the leading zero.
  // The copy supplies the terminator atoi needs.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (a >= 1e-4 && a < 1e16) {
    std::string out;
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // 1234.5 has digits "12345" and exp 3, so the point goes after four digits. 100.0 has the
      // single digit "1" and is padded with two zeros before ".0".
      if (digits.size() <= int_len) {
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // 0.00025 has digits "25" and exp -4, which gives three zeros after the point.
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return sign + out + "e" + std::to_string(exp);
}

namespace {

bool needs_unicode_escape(UChar32 c) {
  // Tested first because combining marks, such as U+0301, fall in categories the switch treats as
  // printable, yet would merge with the character before them.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return false;
  }
}

}  // namespace

std::string quoted_debug_form(std::string_view text) {
  std::string out = "\"";
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Advances i past the sequence it reads, even an ill-formed one, for which c is negative; the
    // loop therefore always moves on.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\\u{fffd}";
      continue;
    }
    switch (c) {
      // Each continue here resumes the while loop, skipping the general handling below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string Token::debug() const {
  std::string name(token_kind_name(kind_));
  switch (kind_) {
    case TokenKind::Integer: return name + "(" + std::to_string(int_) + ")";
    case TokenKind::Float: return name + "(" + float_debug_form(float_) + ")";
    case TokenKind::Str:
    case TokenKind::Param:
    case TokenKind::Ident: return name + "(" + quoted_debug_form(text_) + ")";
    default: return name;
  }
}

bool keyword_matches(std::string_view keyword, const Token& tok) {
  if (tok.kind() != TokenKind::Ident) return false;
  const std::string& t = tok.text();
  if (t.size() != keyword.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(t[i]);
    unsigned char b = static_cast<unsigned char>(keyword[i]);
    // Both sides are folded, so the keyword may be given in either case. Bytes outside A-Z,
    // including those of non-ASCII letters, must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace quilfen::parser
