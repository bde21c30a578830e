#include "text/tokenize.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "text/case.h"
#include "text/segment.h"
#include "text/stemmer.h"

namespace quilfen::text {

namespace {

constexpr uint32_t kNoTerm = UINT32_MAX;
// Longer words are resolved each time rather than remembered.
constexpr size_t kMaxRememberedWord = 64;

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether a UTF-8 segment holds a letter or number (ill-formed bytes are
// neither).
bool holds_alphanumeric(std::string_view segment) {
  const auto* s = reinterpret_cast<const uint8_t*>(segment.data());
  const auto n = static_cast<int32_t>(segment.size());
  int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (is_ascii_alphanumeric(s[i])) return true;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_alphanumeric(static_cast<char32_t>(c))) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdMap = std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>>;

}  // namespace

struct Tokenizer::State {
  explicit State(Language l) : language(l), stemmer(l) {}

  Language language;
  Stemmer stemmer;
  IdMap words;                            // segment as it stands in the text -> term id or kNoTerm
  IdMap ids;                              // term -> id
  std::vector<const std::string*> terms;  // id -> term (keys of ids, which never move)

  // Steps 3 to 6 for one segment of the folded text.
  uint32_t resolve(std::string_view segment) {
    if (!holds_alphanumeric(segment)) return kNoTerm;
    const std::string word = to_lower(segment);
    if (is_stop_word(word, language)) return kNoTerm;
    std::string term = stemmer.stem(word);
    if (term.empty() || term.size() > kMaxTermBytes) return kNoTerm;
    auto [it, added] = ids.try_emplace(std::move(term), static_cast<uint32_t>(terms.size()));
    if (added) terms.push_back(&it->first);
    return it->second;
  }

  void add(std::string_view segment, std::vector<uint32_t>& out) {
    // Spaces and punctuation between words, without a lookup.
    if (segment.size() == 1 && !is_ascii_alphanumeric(static_cast<unsigned char>(segment[0])) &&
        static_cast<unsigned char>(segment[0]) < 0x80)
      return;
    uint32_t id;
    if (segment.size() > kMaxRememberedWord) {
      id = resolve(segment);
    } else if (auto it = words.find(segment); it != words.end()) {
      id = it->second;
    } else {
      id = resolve(segment);
      words.emplace(std::string(segment), id);
    }
    if (id != kNoTerm) out.push_back(id);
  }
};

Tokenizer::Tokenizer(Language language) : s_(std::make_unique<State>(language)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

std::string_view Tokenizer::term(uint32_t id) const { return *s_->terms[id]; }
size_t Tokenizer::term_count() const { return s_->terms.size(); }
size_t Tokenizer::word_count() const { return s_->words.size(); }
Language Tokenizer::language() const { return s_->language; }

void Tokenizer::terms(std::string_view text, std::vector<uint32_t>& out) {
  std::string folded;
  std::string_view view = text;
  if (text.find('\xC3') != std::string_view::npos) {  // a Latin-1 letter may need folding
    folded = fold_latin1(text);
    view = folded;
  }
  // Offsets are 32-bit; a longer text is cut at that size (a property value
  // that large cannot be stored in a database map of ordinary size anyway).
  if (view.size() > static_cast<size_t>(INT32_MAX)) view = view.substr(0, INT32_MAX);
  if (is_ascii(view)) {
    const std::vector<uint32_t> bounds = ascii_word_boundaries(view);
    for (size_t s = 0; s + 1 < bounds.size(); ++s)
      s_->add(view.substr(bounds[s], bounds[s + 1] - bounds[s]), out);
    return;
  }
  const DecodedText decoded = decode_utf8(view);
  const std::vector<uint32_t> bounds = word_boundaries(decoded.code_points);
  for (size_t s = 0; s + 1 < bounds.size(); ++s) {
    const uint32_t begin = decoded.offsets[bounds[s]], end = decoded.offsets[bounds[s + 1]];
    s_->add(view.substr(begin, end - begin), out);
  }
}

void count_ids(std::vector<uint32_t>& ids, std::vector<std::pair<uint32_t, uint32_t>>& counts) {
  counts.clear();
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    counts.emplace_back(ids[i], static_cast<uint32_t>(j - i));
    i = j;
  }
}

uint64_t document_length(const TermCounts& terms) {
  uint64_t n = 0;
  for (const auto& [term, count] : terms) n += count;
  return n;
}

TermCounts tokenize(std::string_view text, Language language) {
  // One tokenizer per thread and language, forgotten between calls once it
  // has remembered many words.
  constexpr size_t kMaxWords = 1 << 16;
  thread_local std::unique_ptr<Tokenizer> tokenizers[6];
  auto& t = tokenizers[static_cast<int>(language) - 1];
  if (!t || t->word_count() > kMaxWords || t->term_count() > kMaxWords)
    t = std::make_unique<Tokenizer>(language);
  thread_local std::vector<uint32_t> ids;
  thread_local std::vector<std::pair<uint32_t, uint32_t>> counts;
  ids.clear();
  t->terms(text, ids);
  count_ids(ids, counts);
  TermCounts out;
  out.reserve(counts.size());
  for (const auto& [id, n] : counts) out.emplace(std::string(t->term(id)), n);
  return out;
}

}  // namespace quilfen::text
