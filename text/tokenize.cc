#include "text/tokenize.h"

#include <climits>

#include "text/case.h"
#include "text/segment.h"

namespace quilfen::text {

namespace {

bool holds_alphanumeric(std::span<const char32_t> cps) {
  for (char32_t c : cps) {
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
      continue;
    }
    if (is_alphanumeric(c)) return true;
  }
  return false;
}

}  // namespace

uint64_t document_length(const TermCounts& terms) {
  uint64_t n = 0;
  for (const auto& [term, count] : terms) n += count;
  return n;
}

TermCounts tokenize(std::string_view text, Language language) {
  TermCounts counts;
  const std::string folded = fold_latin1(text);
  // Offsets are 32-bit; a longer text is cut at that size (a property value
  // that large cannot be stored in a database map of ordinary size anyway).
  std::string_view view(folded);
  if (view.size() > static_cast<size_t>(INT32_MAX)) view = view.substr(0, INT32_MAX);
  const DecodedText decoded = decode_utf8(view);
  const std::vector<uint32_t> bounds = word_boundaries(decoded.code_points);
  for (size_t s = 0; s + 1 < bounds.size(); ++s) {
    const uint32_t first = bounds[s], last = bounds[s + 1];
    std::span<const char32_t> cps(decoded.code_points.data() + first, last - first);
    if (!holds_alphanumeric(cps)) continue;
    const uint32_t begin = decoded.offsets[first], end = decoded.offsets[last];
    const std::string word = to_lower(view.substr(begin, end - begin));
    if (is_stop_word(word, language)) continue;
    std::string term = stem(word, language);
    if (term.empty() || term.size() > kMaxTermBytes) continue;
    ++counts[std::move(term)];
  }
  return counts;
}

}  // namespace quilfen::text
