#include "text/segment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace quilfen::text {

namespace {

enum Wb : uint8_t {
  kOther,
  kCr,
  kLf,
  kNewline,
  kExtend,
  kZwj,
  kRegional,
  kFormat,
  kKatakana,
  kHebrew,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
};

struct CharClass {
  Wb wb;
  bool pictographic;
};

CharClass lookup(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  Wb wb = kOther;
  switch (u_getIntPropertyValue(cp, UCHAR_WORD_BREAK)) {
    case U_WB_CR: wb = kCr; break;
    case U_WB_LF: wb = kLf; break;
    case U_WB_NEWLINE: wb = kNewline; break;
    case U_WB_EXTEND: wb = kExtend; break;
    case U_WB_ZWJ: wb = kZwj; break;
    case U_WB_REGIONAL_INDICATOR: wb = kRegional; break;
    case U_WB_FORMAT: wb = kFormat; break;
    case U_WB_KATAKANA: wb = kKatakana; break;
    case U_WB_HEBREW_LETTER: wb = kHebrew; break;
    case U_WB_ALETTER: wb = kALetter; break;
    case U_WB_SINGLE_QUOTE: wb = kSingleQuote; break;
    case U_WB_DOUBLE_QUOTE: wb = kDoubleQuote; break;
    case U_WB_MIDNUMLET: wb = kMidNumLet; break;
    case U_WB_MIDLETTER: wb = kMidLetter; break;
    case U_WB_MIDNUM: wb = kMidNum; break;
    case U_WB_NUMERIC: wb = kNumeric; break;
    case U_WB_EXTENDNUMLET: wb = kExtendNumLet; break;
    case U_WB_WSEGSPACE: wb = kWSegSpace; break;
    default: wb = kOther; break;
  }
  return {wb, u_hasBinaryProperty(cp, UCHAR_EXTENDED_PICTOGRAPHIC) != 0};
}

// Latin text is most of what is indexed: its classes come from a table.
constexpr char32_t kTableSize = 0x800;
const std::array<CharClass, kTableSize>& low_table() {
  static const auto table = [] {
    std::array<CharClass, kTableSize> t{};
    for (char32_t c = 0; c < kTableSize; ++c) t[c] = lookup(c);
    return t;
  }();
  return table;
}

CharClass classify(char32_t c) { return c < kTableSize ? low_table()[c] : lookup(c); }

bool is_newline(Wb w) { return w == kCr || w == kLf || w == kNewline; }
bool is_ignorable(Wb w) { return w == kExtend || w == kFormat || w == kZwj; }
bool is_ahletter(Wb w) { return w == kALetter || w == kHebrew; }
bool is_mid_num_let_q(Wb w) { return w == kMidNumLet || w == kSingleQuote; }

bool is_word_char(Wb w) { return w == kALetter || w == kHebrew || w == kNumeric; }
// A space or a symbol that no rule joins to its neighbours by itself.
bool is_plain(CharClass c) { return (c.wb == kWSegSpace || c.wb == kOther) && !c.pictographic; }

// The boundaries of n characters whose classes cls(i) gives.
template <typename Classes>
std::vector<uint32_t> boundaries(size_t n, const Classes& cls) {
  std::vector<uint32_t> out;
  if (n == 0) return out;
  // The class of the first character at or after i that WB4 does not fold
  // into its predecessor; kOther at the end of text.
  auto next_significant = [&](size_t i) {
    while (i < n && is_ignorable(cls(i).wb)) ++i;
    return i < n ? cls(i).wb : kOther;
  };

  out.push_back(0);
  // State of the characters before the current position, after WB4: the
  // last two characters that stand for themselves, and how many regional
  // indicators end the sequence of such characters.
  Wb last = cls(0).wb;
  Wb before_last = kOther;
  bool has_before_last = false;
  size_t regional_run = last == kRegional ? 1 : 0;

  for (size_t i = 1; i < n; ++i) {
    const Wb raw_prev = cls(i - 1).wb;
    const Wb b = cls(i).wb;
    if (is_word_char(raw_prev) && is_word_char(b)) {
      // Inside a run of letters and digits, by far the commonest case: WB5,
      // WB8, WB9 or WB10, and no earlier rule applies to such a pair. The
      // whole run joins; the state is then that after its last character.
      size_t j = i + 1;
      while (j < n && is_word_char(cls(j).wb)) ++j;
      before_last = cls(j - 2).wb;
      has_before_last = true;
      last = cls(j - 1).wb;
      regional_run = 0;
      i = j - 1;
      continue;
    }
    bool brk;
    if (is_plain(cls(i))) {
      // Before a space or an ordinary symbol no rule but WB3d joins.
      brk = !(raw_prev == kWSegSpace && b == kWSegSpace);
    } else if (is_word_char(b) && is_plain(cls(i - 1))) {
      // A letter or digit after one: no rule joins (WB4 folds nothing into
      // a space or symbol, so it is the character the rules see).
      brk = true;
    } else if (raw_prev == kCr && b == kLf) {
      brk = false;  // WB3
    } else if (is_newline(raw_prev) || is_newline(b)) {
      brk = true;  // WB3a, WB3b
    } else if (raw_prev == kZwj && cls(i).pictographic) {
      brk = false;  // WB3c
    } else if (raw_prev == kWSegSpace && b == kWSegSpace) {
      brk = false;  // WB3d
    } else if (is_ignorable(b)) {
      brk = false;  // WB4
    } else {
      const Wb a = last;
      const Wb aa = has_before_last ? before_last : kOther;
      if (is_ahletter(a) && is_ahletter(b)) {
        brk = false;  // WB5
      } else if (is_ahletter(a) && (b == kMidLetter || is_mid_num_let_q(b)) &&
                 is_ahletter(next_significant(i + 1))) {
        brk = false;  // WB6
      } else if (is_ahletter(aa) && (a == kMidLetter || is_mid_num_let_q(a)) && is_ahletter(b)) {
        brk = false;  // WB7
      } else if (a == kHebrew && b == kSingleQuote) {
        brk = false;  // WB7a
      } else if (a == kHebrew && b == kDoubleQuote && next_significant(i + 1) == kHebrew) {
        brk = false;  // WB7b
      } else if (aa == kHebrew && a == kDoubleQuote && b == kHebrew) {
        brk = false;  // WB7c
      } else if (a == kNumeric && b == kNumeric) {
        brk = false;  // WB8
      } else if (is_ahletter(a) && b == kNumeric) {
        brk = false;  // WB9
      } else if (a == kNumeric && is_ahletter(b)) {
        brk = false;  // WB10
      } else if (aa == kNumeric && (a == kMidNum || is_mid_num_let_q(a)) && b == kNumeric) {
        brk = false;  // WB11
      } else if (a == kNumeric && (b == kMidNum || is_mid_num_let_q(b)) &&
                 next_significant(i + 1) == kNumeric) {
        brk = false;  // WB12
      } else if (a == kKatakana && b == kKatakana) {
        brk = false;  // WB13
      } else if ((is_ahletter(a) || a == kNumeric || a == kKatakana || a == kExtendNumLet) &&
                 b == kExtendNumLet) {
        brk = false;  // WB13a
      } else if (a == kExtendNumLet && (is_ahletter(b) || b == kNumeric || b == kKatakana)) {
        brk = false;  // WB13b
      } else if (a == kRegional && b == kRegional && regional_run % 2 == 1) {
        brk = false;  // WB15, WB16
      } else {
        brk = true;  // WB999
      }
    }
    if (brk) out.push_back(static_cast<uint32_t>(i));

    // An Extend, Format or ZWJ joins the character before it (WB4) unless
    // that one is a line break, which keeps it standing alone.
    const bool folded = is_ignorable(b) && !is_newline(raw_prev);
    if (!folded) {
      before_last = last;
      has_before_last = true;
      last = b;
      regional_run = b == kRegional ? regional_run + 1 : 0;
    }
  }
  out.push_back(static_cast<uint32_t>(n));
  return out;
}

}  // namespace

std::vector<uint32_t> word_boundaries(std::span<const char32_t> text) {
  std::vector<CharClass> cls(text.size());
  for (size_t i = 0; i < text.size(); ++i) cls[i] = classify(text[i]);
  return boundaries(text.size(), [&](size_t i) { return cls[i]; });
}

std::vector<uint32_t> ascii_word_boundaries(std::string_view text) {
  const auto& table = low_table();
  return boundaries(text.size(),
                    [&](size_t i) { return table[static_cast<unsigned char>(text[i]) & 0x7F]; });
}

DecodedText decode_utf8(std::string_view utf8) {
  DecodedText d;
  d.code_points.reserve(utf8.size());
  d.offsets.reserve(utf8.size() + 1);
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    d.offsets.push_back(static_cast<uint32_t>(i));
    if (s[i] < 0x80) {
      d.code_points.push_back(s[i]);
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    d.code_points.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
  d.offsets.push_back(static_cast<uint32_t>(n));
  return d;
}

}  // namespace quilfen::text
