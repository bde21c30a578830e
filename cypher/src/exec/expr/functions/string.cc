// String functions and the string operators CONTAINS, STARTS WITH, ENDS
// WITH and =~.
//
// Positions and lengths count characters (Unicode scalar values); a byte
// that does not start a well-formed UTF-8 sequence counts as one character,
// so no input can make a cut fall inside a sequence or run past the end.
// The operators compare bytes. Case mapping and trimming are the text
// toolkit's (text/case.h): ICU's full root-locale mapping (ß upper-cases to
// SS; a final capital sigma lower-cases to ς) and Unicode White_Space.
// =~ runs on RE2, whose matching time is linear in the subject.
#include <re2/re2.h>

#include <algorithm>
#include <list>
#include <memory>
#include <unordered_map>

#include "exec/expr/functions/internal.h"
#include "exec/expr/operators.h"
#include "parser/semantic_common.h"
#include "text/case.h"

namespace quilfen::expr {

namespace fn {

namespace {

// The length in bytes of the character at the start of `s` (non-empty).
size_t char_length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += char_length(s.substr(i))) ++n;
  return n;
}

// The byte offset of character `index` (the size when past the end).
size_t byte_offset(std::string_view s, uint64_t index) {
  size_t i = 0;
  for (; index > 0 && i < s.size(); --index) i += char_length(s.substr(i));
  return i;
}

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = char_length(s.substr(i));
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// left() and right(): both arguments first, then null, then the checks.
EvalResult left_or_right(Call& c, bool from_left) {
  QF_ASSIGN_OR_RETURN(Value s, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value n, c.arg(1));
  if (s.is_null() || n.is_null()) return Value::null();
  std::string name(c.name);
  if (!s.is_string()) return fail(name + "() first argument must be a string");
  std::optional<int64_t> len = n.as_i64();
  if (!len) return fail(name + "() second argument must be an integer");
  if (*len < 0) return fail(name + "() length argument must not be negative");
  std::string_view text = s.as_string();
  if (from_left) return Value::string(text.substr(0, byte_offset(text, *len)));
  size_t total = char_count(text);
  uint64_t keep = std::min<uint64_t>(*len, total);
  return Value::string(text.substr(byte_offset(text, total - keep)));
}

// f of the string argument; null for any other value.
template <class F>
EvalResult map_string(Call& c, F f) {
  QF_ASSIGN_OR_RETURN(Value s, c.arg(0));
  if (!s.is_string()) return Value::null();
  return Value::string(f(s.as_string()));
}

// The three strings of replace() and split(), or nullopt when one is not.
template <size_t N>
std::expected<std::optional<std::array<Value, N>>, std::string> strings(Call& c) {
  std::array<Value, N> values;
  bool all = true;
  for (size_t i = 0; i < N; ++i) {
    QF_ASSIGN_OR_RETURN(values[i], c.arg(i));
    all = all && values[i].is_string();
  }
  if (!all) return std::nullopt;
  return values;
}

EvalResult string_operator(Call& c, Containment kind) {
  Value held_a, held_b;
  QF_ASSIGN_OR_RETURN(const Value* a, c.arg_ref(0, held_a));
  QF_ASSIGN_OR_RETURN(const Value* b, c.arg_ref(1, held_b));
  return containment_value(kind, *a, *b);
}

// ---- Compiled patterns of =~ ----------------------------------------------

// A per-thread cache of compiled patterns, keyed by the pattern text as
// written. It holds at most kRegexCacheSize patterns and drops the least
// recently used one beyond that; the statement entry empties it when a
// statement ends.
constexpr size_t kRegexCacheSize = 64;

struct RegexCache {
  std::list<std::string> order;  // most recently used first
  std::unordered_map<std::string_view,
                     std::pair<std::unique_ptr<RE2>, std::list<std::string>::iterator>>
      by_pattern;

  void clear() {
    by_pattern.clear();
    order.clear();
  }
};

RegexCache& regex_cache() {
  // Scratch, not statement state: a compiled pattern depends on its text
  // alone (emptied after each statement to bound its memory).
  thread_local RegexCache cache;
  return cache;
}

std::expected<const RE2*, std::string> compiled(const std::string& pattern) {
  RegexCache& cache = regex_cache();
  if (auto it = cache.by_pattern.find(pattern); it != cache.by_pattern.end()) {
    cache.order.splice(cache.order.begin(), cache.order, it->second.second);
    return it->second.first.get();
  }
  // The wrapper makes the expression cover the whole subject; the match is
  // also anchored at both ends, so a pattern that closes the group early
  // ("a)|(b") still has to match the whole subject.
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>("\\A(?:" + pattern + ")\\z", options);
  if (!re->ok()) return std::unexpected("invalid regex: " + re->error());
  if (cache.by_pattern.size() >= kRegexCacheSize) {
    cache.by_pattern.erase(cache.order.back());
    cache.order.pop_back();
  }
  cache.order.push_front(pattern);
  const RE2* out = re.get();
  cache.by_pattern.emplace(cache.order.front(), std::make_pair(std::move(re), cache.order.begin()));
  return out;
}

}  // namespace

EvalResult left(Call& c) { return left_or_right(c, true); }
EvalResult right(Call& c) { return left_or_right(c, false); }

EvalResult substring(Call& c) {
  QF_ASSIGN_OR_RETURN(Value s, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value start_value, c.arg(1));
  if (!s.is_string() || !start_value.is_number()) return Value::null();
  int64_t start = std::max<int64_t>(start_value.as_i64().value_or(0), 0);
  std::string_view text = s.as_string();
  size_t from = byte_offset(text, start);
  if (c.count() < 3) return Value::string(text.substr(from));
  QF_ASSIGN_OR_RETURN(Value length_value, c.arg(2));
  if (length_value.is_null()) return Value::null();
  int64_t length = std::max<int64_t>(length_value.as_i64().value_or(0), 0);
  // The end is `length` characters past the start, counted from `from`:
  // start + length never has to be formed, so it cannot overflow.
  size_t to = from + byte_offset(text.substr(from), static_cast<uint64_t>(length));
  return Value::string(text.substr(from, to - from));
}

EvalResult size(Call& c) {
  // A walk's relationship list knows its size without loading a relationship.
  const RowSlot* slot = c.args.bound_variable(0);
  if (const RowSlot::RelIds* list = slot ? slot->relationship_list() : nullptr) {
    return Value::uint(list->size());
  }
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return Value::null();
  if (x.is_string()) return Value::uint(char_count(x.as_string()));
  if (x.is_list()) return Value::uint(x.as_list().size());
  return fail("size() argument must be a list or string");
}

EvalResult trim(Call& c) {
  return map_string(c, [](std::string_view s) { return text::trim_white_space(s, true, true); });
}
EvalResult ltrim(Call& c) {
  return map_string(c, [](std::string_view s) { return text::trim_white_space(s, true, false); });
}
EvalResult rtrim(Call& c) {
  return map_string(c, [](std::string_view s) { return text::trim_white_space(s, false, true); });
}

EvalResult to_upper(Call& c) { return map_string(c, text::to_upper); }
EvalResult to_lower(Call& c) { return map_string(c, text::to_lower); }

EvalResult replace(Call& c) {
  QF_ASSIGN_OR_RETURN(auto values, strings<3>(c));
  if (!values) return Value::null();
  std::string_view s = (*values)[0].as_string();
  std::string_view search = (*values)[1].as_string();
  std::string_view with = (*values)[2].as_string();
  std::string out;
  uint64_t step = 0;
  if (search.empty()) {
    for (std::string_view ch : characters(s)) {
      if (base::interrupted_at(c.interrupt(), step++)) return base::interrupted_error();
      out.append(with);
      out.append(ch);
    }
    out.append(with);
    return Value::string(std::move(out));
  }
  size_t at = 0;
  for (size_t hit; (hit = s.find(search, at)) != s.npos; at = hit + search.size()) {
    if (base::interrupted_at(c.interrupt(), step++)) return base::interrupted_error();
    out.append(s.substr(at, hit - at));
    out.append(with);
  }
  out.append(s.substr(at));
  return Value::string(std::move(out));
}

EvalResult split(Call& c) {
  QF_ASSIGN_OR_RETURN(auto values, strings<2>(c));
  if (!values) return Value::null();
  std::string_view s = (*values)[0].as_string();
  std::string_view separator = (*values)[1].as_string();
  ValueList pieces;
  if (separator.empty()) {
    pieces.push_back(Value::string(""));
    for (std::string_view ch : characters(s)) {
      if (base::interrupted_at(c.interrupt(), pieces.size())) return base::interrupted_error();
      pieces.push_back(Value::string(ch));
    }
    pieces.push_back(Value::string(""));
    return Value::list(std::move(pieces));
  }
  size_t at = 0;
  for (size_t hit; (hit = s.find(separator, at)) != s.npos; at = hit + separator.size()) {
    if (base::interrupted_at(c.interrupt(), pieces.size())) return base::interrupted_error();
    pieces.push_back(Value::string(s.substr(at, hit - at)));
  }
  pieces.push_back(Value::string(s.substr(at)));
  return Value::list(std::move(pieces));
}

EvalResult reverse(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_list()) {
    ValueList out(x.as_list().rbegin(), x.as_list().rend());
    return Value::list(std::move(out));
  }
  if (!x.is_string()) return Value::null();
  std::vector<std::string_view> chars = characters(x.as_string());
  std::string out;
  out.reserve(x.as_string().size());
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
  return Value::string(std::move(out));
}

EvalResult contains(Call& c) { return string_operator(c, Containment::Contains); }
EvalResult starts_with(Call& c) { return string_operator(c, Containment::StartsWith); }
EvalResult ends_with(Call& c) { return string_operator(c, Containment::EndsWith); }

EvalResult regex_match(Call& c) {
  QF_ASSIGN_OR_RETURN(Value subject, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value pattern, c.arg(1));
  if (subject.is_null() || pattern.is_null()) return Value::null();
  static const std::string kEmpty;
  const std::string& p = pattern.is_string() ? pattern.as_string() : kEmpty;
  const std::string& s = subject.is_string() ? subject.as_string() : kEmpty;
  QF_ASSIGN_OR_RETURN(const RE2* re, compiled(p));
  return Value::boolean(RE2::FullMatch(s, *re));
}

}  // namespace fn

void clear_regex_cache() { fn::regex_cache().clear(); }

}  // namespace quilfen::expr
