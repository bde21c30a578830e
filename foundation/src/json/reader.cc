/*
 * Turns JSON text into a Value by recursive descent over one forward cursor, p_. parse builds a
 * Reader for each call; run reads one value through parse_value, which picks a parser by the first
 * byte, and then demands that only whitespace is left. Lists and maps recurse with depth + 1 and
 * gather their children on two stacks shared by all levels. A failure goes through fail, which
 * fills error_ and returns false; callers pass that false straight up, so nothing is read after an
 * error.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quilfen::json {

std::string Error::text() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hexadecimal digit, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_unicode_escape rejects lone
// surrogates first. 0xE9 is below 0x800 and gives the two bytes C3 A9.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is
// at least 0x80), or 0 when the bytes are not well-formed UTF-8.
size_t utf8_sequence_length(const char* p, const char* end) {
  // Past the end, byte gives -1, which lies in no range below, so a sequence cut off by the end of
  // the text counts as malformed.
  auto byte = [&](size_t i) -> int { return p + i < end ? static_cast<unsigned char>(p[i]) : -1; };
  auto cont = [&](size_t i, int lo = 0x80, int hi = 0xBF) {
    int b = byte(i);
    return b >= lo && b <= hi;
  };
  // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
  // ED) and code points above 0x10FFFF (after F4). C0, C1 and F5 upwards start no valid sequence
  // and fall through to 0.
  int c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Removes the elements from position first on from a stack and returns them.
// A long run at the bottom takes the stack's own storage, which saves copying
// a large list; shorter runs move into a vector of their exact size.
template <class T>
std::vector<T> take_from(std::vector<T>& stack, size_t first) {
  constexpr size_t kTakeWhole = 64;
  // The exchange leaves a stack without storage, so the next list allocates anew. The copying path
  // below keeps the stack's capacity for reuse, which is why short runs take it.
  if (first == 0 && stack.size() >= kTakeWhole) return std::exchange(stack, std::vector<T>());
  std::vector<T> taken(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(stack.end()));
  stack.resize(first);
  return taken;
}

// Good for one run: error_ is moved out on failure, and a failed read leaves its partial items on
// the stacks. Between steps p_ is the next unread byte, and it must be compared with end_ before
// it is read.
class Reader {
 public:
  Reader(std::string_view text, size_t max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  std::expected<Value, Error> run() {
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(std::move(error_));
    skip_whitespace();
    // parse_value stops right behind its value, so "1 2" gets here with p_ on the 2 and fails at
    // column 3.
    if (p_ != end_) {
      fail("trailing characters", p_ + 1);
      return std::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  // Records an error whose position is the last byte before consumed_end.
  bool fail(const char* message, const char* consumed_end) {
    error_.message = message;
    error_.has_position = true;
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < consumed_end; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    error_.line = line;
    error_.column = static_cast<size_t>(consumed_end - line_start);
    return false;
  }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // depth is the number of lists and maps around this value. Since each level uses stack frames,
  // the limit checked in parse_list and parse_map also bounds the recursion.
  bool parse_value(Value& out, size_t depth) {
    skip_whitespace();
    if (p_ == end_) return fail("EOF while parsing a value", p_);
    switch (*p_) {
      case 'n': return parse_literal("null", Value::null(), out);
      case 't': return parse_literal("true", Value::boolean(true), out);
      case 'f': return parse_literal("false", Value::boolean(false), out);
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return false;
        out = Value::string(std::move(s));
        return true;
      }
      case '[': return parse_list(out, depth);
      case '{': return parse_map(out, depth);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return fail("expected value", p_ + 1);
    }
  }

  // Stops after the word without looking at the next byte; in "nullx" the caller finds the x and
  // reports it.
  bool parse_literal(std::string_view word, Value v, Value& out) {
    ++p_;  // the first letter was checked by the caller
    for (size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (*p_ != word[i]) return fail("expected value", p_ + 1);
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool parse_list(Value& out, size_t depth) {
    // With max_depth_ 2, the lists in "[[1]]" enter at depths 0 and 1 and pass; a third level
    // enters at depth 2 and fails. Scalars are not limited.
    if (depth >= max_depth_) return fail("recursion limit exceeded", p_ + 1);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail("EOF while parsing a list", p_);
    if (*p_ == ']') {
      ++p_;
      out = Value::list(ValueList());
      return true;
    }
    // Items collect on the shared stack and move into a list of their exact
    // size at the end: one allocation per list.
    const size_t first = item_stack_.size();
    while (true) {
      Value v;
      if (!parse_value(v, depth + 1)) return false;
      item_stack_.push_back(std::move(v));
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing a list", p_);
      char c = *p_;
      if (c == ',') {
        ++p_;
        skip_whitespace();
        // If the text ends after the comma, the next parse_value reports it.
        if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_ + 1);
        continue;
      }
      if (c == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`", p_ + 1);
    }
    // Cutting the stack back to first leaves the enclosing list's items on top again. In
    // "[1,[2,3]]" the inner list starts at first = 1, takes 2 and 3, and leaves the 1 for the
    // outer list.
    out = Value::list(take_from(item_stack_, first));
    return true;
  }

  bool parse_map(Value& out, size_t depth) {
    if (depth >= max_depth_) return fail("recursion limit exceeded", p_ + 1);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail("EOF while parsing an object", p_);
    // Entries collect on the shared stack, as list items do.
    const size_t first = entry_stack_.size();
    bool sorted = true;  // keys strictly ascending so far
    if (*p_ == '}') {
      ++p_;
      out = Value::map(ValueMap());
      return true;
    }
    // p_ is before end_ at the top of each round: the check above covers the first key, the one
    // after the comma the later ones.
    while (true) {
      if (*p_ != '"') return fail("key must be a string", p_ + 1);
      ++p_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing an object", p_);
      if (*p_ != ':') return fail("expected `:`", p_ + 1);
      ++p_;
      Value v;
      if (!parse_value(v, depth + 1)) return false;
      // The size test keeps the first key from being compared with an entry of an enclosing map.
      // An equal key clears the flag too, so repeats reach from_entries, which drops the earlier
      // ones.
      if (sorted && entry_stack_.size() > first && !(entry_stack_.back().first < key)) {
        sorted = false;
      }
      entry_stack_.emplace_back(std::move(key), std::move(v));
      skip_whitespace();
      if (p_ == end_) return fail("EOF while parsing an object", p_);
      char c = *p_;
      if (c == ',') {
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail("EOF while parsing a value", p_);
        if (*p_ == '}') return fail("trailing comma", p_ + 1);
        continue;
      }
      if (c == '}') {
        ++p_;
        break;
      }
      return fail("expected `,` or `}`", p_ + 1);
    }
    std::vector<ValueMap::Entry> entries = take_from(entry_stack_, first);
    // from_sorted_entries checks nothing, so a wrong flag would break the binary search in
    // ValueMap::find.
    out = Value::map(sorted ? ValueMap::from_sorted_entries(std::move(entries))
                            : ValueMap::from_entries(std::move(entries)));
    return true;
  }

  // Reads four hexadecimal digits of a \u escape.
  bool parse_hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      int h = hex_value(*p_);
      // The byte is consumed before it is judged, so the error position includes the bad digit.
      ++p_;
      if (h < 0) return fail("invalid escape", p_);
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // Reads the code point of a \u escape whose "\u" has been consumed,
  // including the trailing half of a surrogate pair.
  bool parse_unicode_escape(std::string& out) {
    uint32_t cp;
    if (!parse_hex4(cp)) return false;
    // A trailing surrogate cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", p_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      if (*p_ != '\\') return fail("lone leading surrogate in hex escape", p_ + 1);
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      if (*p_ != 'u') return fail("lone leading surrogate in hex escape", p_ + 1);
      ++p_;
      uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", p_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(cp, out);
    return true;
  }

  // Reads string content up to and including the closing quote.
  bool parse_string(std::string& out) {
    while (true) {
      // Bytes that need no translation are copied as one run, up to a quote, backslash or control
      // character.
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        size_t n = utf8_sequence_length(p_, end_);
        if (n == 0) {
          out.append(run, p_);
          return fail("invalid unicode code point", p_ + 1);
        }
        p_ += n;
      }
      out.append(run, p_);
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      // The run ended on one of the three stopping bytes, so whatever is neither quote nor
      // backslash is a control character. For a raw line feed, fail reports column 0 of the
      // following line.
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
      }
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default: return fail("invalid escape", p_);
      }
    }
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value", p_);
    uint64_t magnitude = 0;
    bool overflow = false;
    const char* int_begin = p_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail("invalid number", p_ + 1);
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        // Tests before multiplying whether magnitude * 10 + d still fits. For 18446744073709551615
        // the last step compares equal and fits; with a final 6 the bound drops by one and
        // overflow is set. The wrapped magnitude is then ignored and the number read as a double.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      return fail("invalid number", p_ + 1);
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (!is_digit(*p_)) return fail("invalid number", p_ + 1);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const char* mantissa_end = p_;
    int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        exp_negative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (!is_digit(*p_)) return fail("invalid number", p_ + 1);
      while (p_ < end_ && is_digit(*p_)) {
        // Stops growing at ten digits, so a huge exponent cannot overflow int64_t, while further
        // digits are still consumed.
        if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }

    if (integral && !overflow) {
      if (!negative) {
        // "-0" has no fraction or exponent either and ends as the unsigned 0 through
        // Value::integer, whereas "-0.0" is read as a double and keeps its sign.
        out = Value::uint(magnitude);
        return true;
      }
      if (magnitude <= (uint64_t{1} << 63)) {
        // 2^63 has no positive int64_t to negate, hence the separate case. Anything further below
        // zero falls through to the double.
        int64_t i = magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
        out = Value::integer(i);
        return true;
      }
    }

    double d = 0.0;
    // Converts the whole text again, sign included, rather than scaling magnitude, to get correct
    // rounding. from_chars leaves d unchanged when the result is out of range and does not say in
    // which direction.
    auto [ptr, ec] = std::from_chars(start, p_, d, std::chars_format::general);
    if (ptr != p_) return fail("invalid number", p_);
    if (ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow from the decimal exponent of
      // the first significant digit.
      int64_t position = 0;  // index of the digit among the mantissa digits
      int64_t first_significant = -1;
      for (const char* q = int_begin; q < mantissa_end; ++q) {
        if (*q == '.') continue;
        if (*q != '0') {
          first_significant = position;
          break;
        }
        ++position;
      }
      if (first_significant < 0) {
        d = 0.0;
      } else {
        // "12e400" gives 2 - 1 - 0 + 400 = 401, too large; "0.001e-400" gives 1 - 1 - 3 - 400 =
        // -403, which reads as zero. The sign is enough to decide, as doubles run out only far
        // from exponent 0.
        int64_t decimal_exponent = (int_end - int_begin) - 1 - first_significant + exponent;
        if (decimal_exponent > 0) return fail("number out of range", p_);
        d = 0.0;
      }
      // Keeps the sign of a number that underflowed: "-1e-400" becomes -0.0.
      if (negative) d = -d;
    } else if (ec != std::errc()) {
      return fail("invalid number", p_);
    }
    // Value::real requires a finite number.
    if (!std::isfinite(d)) return fail("number out of range", p_);
    out = Value::real(d);
    return true;
  }

  // These three point into the caller's text, which must stay alive during run. The resulting
  // Value owns copies of its strings.
  const char* begin_;
  const char* p_;
  const char* end_;
  size_t max_depth_;
  Error error_;
  // Items and entries of the lists and maps being read, innermost last.
  std::vector<Value> item_stack_;
  std::vector<ValueMap::Entry> entry_stack_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, size_t max_depth) {
  return Reader(text, max_depth).run();
}

}  // namespace quilfen::json
