/*
 * Turns CSV text into fields, fields into typed values, and values back into CSV text. A record
 * starts with begin(); feed() then takes one line at a time and returns false while a quoted field
 * runs on into the next line, so the open field and the quote state last between calls. Each field
 * carries its text and whether a quote occurred in it, and csv_cell_value needs both to choose a
 * type. The writing half quotes strings, lists and maps and leaves null empty, which matches how
 * the typing half reads cells.
 */
#include "exec/copy/csv.h"

#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "json/reader.h"
#include "json/writer.h"
#include "temporal/parse.h"

namespace quilfen::copy {

// ---- Splitting -----------------------------------------------------------

void CsvSplitter::begin() {
  // The old slots stay in fields_ so their buffers can be reused; entries from count_ on are
  // stale.
  count_ = 0;
  open_ = false;
  in_quotes_ = false;
}

CsvField& CsvSplitter::current() {
  // A field is opened on first use, so a second call, or a feed() that continues a record, gets
  // the same field until end_field() closes it.
  if (!open_) {
    if (count_ == fields_.size()) fields_.emplace_back();
    CsvField& f = fields_[count_++];
    f.text.clear();
    f.quoted = false;
    open_ = true;
  }
  return fields_[count_ - 1];
}

void CsvSplitter::end_field() {
  CsvField& f = current();
  open_ = false;
  in_quotes_ = false;
  // Quoted text keeps its outer spaces; only unquoted text is trimmed.
  if (f.quoted || f.text.empty()) return;
  auto is_plain = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
  };
  // Bytes 0x21 to 0x7f at both ends cannot be white space, which spares most cells the Unicode
  // trim.
  if (is_plain(f.text.front()) && is_plain(f.text.back())) return;
  std::string_view t = temporal::trim_unicode_space(f.text);
  if (t.size() == f.text.size()) return;
  size_t from = static_cast<size_t>(t.data() - f.text.data());
  // The tail goes first because the offset counts from the untrimmed start: for two spaces, "ab"
  // and one space, erase from 4, then the first 2.
  f.text.erase(from + t.size());
  f.text.erase(0, from);
}

bool CsvSplitter::feed(std::string_view line, std::string_view ending) {
  const char d0 = delimiter_.empty() ? ',' : delimiter_[0];
  const size_t dlen = delimiter_.empty() ? 1 : delimiter_.size();
  CsvField* f = &current();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (in_quotes_) {
      const void* q = std::memchr(line.data() + i, '"', n - i);
      size_t stop = q ? static_cast<const char*>(q) - line.data() : n;
      f->text.append(line.data() + i, stop - i);
      i = stop;
      if (i == n) break;
      // A doubled quote stands for one quote character; a single one ends the quoted part but not
      // the field, so ab"c,d"e gives the one field abc,de, marked quoted.
      if (i + 1 < n && line[i + 1] == '"') {
        f->text.push_back('"');
        i += 2;
      } else {
        in_quotes_ = false;
        ++i;
      }
      continue;
    }
    char c = line[i];
    if (c == '"') {
      in_quotes_ = true;
      f->quoted = true;
      ++i;
      continue;
    }
    // Only the first byte may match a longer delimiter; that byte then begins the ordinary run
    // below, which takes at least one byte, so the loop advances.
    if (c == d0 && (dlen == 1 || line.substr(i, dlen) == delimiter_)) {
      end_field();
      // Opening the next field can grow fields_, so the pointer is fetched again.
      f = &current();
      i += dlen;
      continue;
    }
    // A run of ordinary characters.
    size_t j = i + 1;
    while (j < n && line[j] != '"' && line[j] != d0) ++j;
    f->text.append(line.data() + i, j - i);
    i = j;
  }
  // The line ending belongs to the quoted text. With an empty ending no line follows, and the
  // field is closed as it stands.
  if (in_quotes_ && !ending.empty()) {
    f->text.append(ending);
    return false;
  }
  end_field();
  return true;
}

// Closes a field left open when input stops inside quotes, and gives a record that was never fed
// one empty field.
void CsvSplitter::end_record() {
  if (open_ || count_ == 0) end_field();
}

std::vector<CsvField> split_csv_line(std::string_view line, std::string_view delimiter) {
  CsvSplitter s{std::string(delimiter)};
  s.begin();
  s.feed(line, "");
  return std::vector<CsvField>(s.fields(), s.fields() + s.size());
}

// ---- Typing --------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool looks_like_json_container(std::string_view t) {
  return t.size() >= 2 &&
         ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'));
}

using base::equals_ascii_nocase;

// [+-]digits within the signed 64-bit range.
std::optional<Value> as_integer(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (!is_digit(c)) return std::nullopt;
  // from_chars accepts a leading minus but no plus. A number beyond 64 bits fails here and is left
  // for as_float.
  if (t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return Value::integer(v);
}

// A finite float in plain decimal form: the value; nullopt for any other
// text. Words such as inf or NaN, and a number too large for a double, are
// no numbers here: the cell stays text rather than turning into something
// else (a person named Nan keeps the name).
std::optional<Value> as_float(std::string_view t) {
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // digits [. digits] | . digits, then [eE [+-] digits]
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t point = s.size();
  if (i < s.size() && s[i] == '.') {
    point = i++;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg_exp = s[i++] == '-';
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // The cap keeps the sum far below overflow however many digits follow; the remaining digits
      // are still consumed.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (neg_exp) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: which one follows from the decimal exponent of
    // the first significant digit.
    int64_t e10 = 0;
    bool found = false;
    for (size_t k = 0; k < mantissa_end && !found; ++k) {
      if (k == point) continue;
      if (s[k] != '0') {
        found = true;
        // Without a point, point is s.size(), so mantissa_end bounds the count. 12e400 gives 2 +
        // 400 > 0, an overflow that stays text; 0.001e-400 gives -2 - 400, an underflow that
        // becomes zero with its sign kept.
        e10 = k < point ? static_cast<int64_t>(std::min(point, mantissa_end) - k)
                        : -static_cast<int64_t>(k - point - 1);
      }
    }
    if (found && e10 + exponent > 0) return std::nullopt;
    return Value::real(negative ? -0.0 : 0.0);
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return Value::real(negative ? -d : d);
}

std::optional<Value> as_json_container(std::string_view t) {
  if (!looks_like_json_container(t)) return std::nullopt;
  auto parsed = json::parse(t);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Value csv_cell_value(std::string_view text, bool quoted) {
  // Quoted cells are tried as JSON containers because append_csv_value writes lists and maps in
  // quotes; a quoted 12 or an empty quoted cell stays a string.
  if (quoted) {
    if (auto v = as_json_container(text)) return std::move(*v);
    return Value::string(text);
  }
  if (text.empty()) return Value::null();
  // Integers come before floats, so 5 is an integer and 5.0 a float.
  if (auto v = as_integer(text)) return std::move(*v);
  if (auto v = as_float(text)) return std::move(*v);
  if (equals_ascii_nocase(text, "true")) return Value::boolean(true);
  if (equals_ascii_nocase(text, "false")) return Value::boolean(false);
  if (auto v = as_json_container(text)) return std::move(*v);
  return Value::string(text);
}

// ---- Writing -------------------------------------------------------------

void append_quoted_csv_text(std::string_view text, std::string& out) {
  out.push_back('"');
  for (;;) {
    size_t q = text.find('"');
    if (q == std::string_view::npos) break;
    // Copies up to and including the quote, then adds its double: a"b is written as "a""b".
    out.append(text.substr(0, q + 1));
    out.push_back('"');
    text.remove_prefix(q + 1);
  }
  out.append(text);
  out.push_back('"');
}

void append_csv_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    // Null leaves the cell empty, while an empty string is written as two quotes, so the two read
    // back differently.
    case Value::Kind::Null: return;
    case Value::Kind::String: append_quoted_csv_text(v.as_string(), out); return;
    case Value::Kind::List:
    case Value::Kind::Map: {
      std::string text;
      json::write(v, text);
      append_quoted_csv_text(text, out);
      return;
    }
    default: json::write(v, out); return;
  }
}

}  // namespace quilfen::copy
