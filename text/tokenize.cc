#include "text/tokenize.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <span>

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

uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A word's first 16 bytes, zero-padded, as two numbers, and its hash.
struct WordKey {
  uint64_t head[2] = {0, 0};
  uint64_t hash;

  explicit WordKey(std::string_view w) {
    std::memcpy(head, w.data(), std::min<size_t>(w.size(), 16));
    uint64_t h = mix64(0x9E3779B97F4A7C15ull ^ w.size() ^ head[0]);
    h = mix64(h ^ head[1]);
    for (size_t i = 16; i < w.size(); i += 8) {
      uint64_t part = 0;
      std::memcpy(&part, w.data() + i, std::min<size_t>(w.size() - i, 8));
      h = mix64(h ^ part);
    }
    hash = h;
  }
};

// Words as they stand in texts -> term ids, by open addressing over one
// flat array of slots, each holding the first 16 bytes of its word (the
// rest of longer words lies in one shared buffer). A lookup of a short word
// touches one slot, where a node-based map chases a bucket, a node and the
// string; with tens of thousands of words that was most of the time of
// tokenizing a repetitive text.
class WordTable {
 public:
  WordTable() : slots_(kInitialSlots) {}

  // Asks the processor to fetch the word's first slot ahead of find().
  void prefetch(const WordKey& k) const { __builtin_prefetch(&slots_[k.hash & mask()]); }

  // The id remembered for word (whose key is k), or nullptr.
  const uint32_t* find(const WordKey& k, std::string_view word) const {
    for (size_t i = k.hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.length == 0) return nullptr;
      if (s.head[0] == k.head[0] && s.head[1] == k.head[1] && s.length == word.size() &&
          (word.size() <= 16 ||
           std::memcmp(rest_.data() + s.rest, word.data() + 16, word.size() - 16) == 0))
        return &s.id;
    }
  }

  // Remembers a word not yet in the table (1 to 64 bytes); once the buffer
  // of long words would pass 4 GiB, longer words are no longer remembered.
  void insert(const WordKey& k, std::string_view word, uint32_t id) {
    if (word.empty() || word.size() > UINT16_MAX) return;
    if (word.size() > 16 && rest_.size() + word.size() > UINT32_MAX) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Slot s{{k.head[0], k.head[1]}, 0, static_cast<uint32_t>(word.size()), id};
    if (word.size() > 16) {
      s.rest = static_cast<uint32_t>(rest_.size());
      rest_.append(word.substr(16));
    }
    place(s, k.hash);
    ++count_;
  }

  size_t size() const { return count_; }

 private:
  static constexpr size_t kInitialSlots = 1024;
  struct Slot {
    uint64_t head[2];
    uint32_t rest;    // offset in rest_ of the bytes after the 16th
    uint32_t length;  // 0: empty
    uint32_t id;
  };

  size_t mask() const { return slots_.size() - 1; }

  void place(const Slot& s, uint64_t hash) {
    size_t i = hash & mask();
    while (slots_[i].length != 0) i = (i + 1) & mask();
    slots_[i] = s;
  }

  // Slots are placed by the low half of the hash, which the table keeps
  // only as far as it needs: growing re-hashes each word.
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.length == 0) continue;
      std::string word(reinterpret_cast<const char*>(s.head), std::min<uint32_t>(s.length, 16));
      if (s.length > 16) word.append(rest_, s.rest, s.length - 16);
      place(s, WordKey(word).hash);
    }
  }

  std::vector<Slot> slots_;
  std::string rest_;
  size_t count_ = 0;
};

}  // namespace

struct Tokenizer::State {
  explicit State(Language l) : language(l), stemmer(l) {}

  Language language;
  Stemmer stemmer;
  WordTable words;                        // segment as it stands in the text -> term id or kNoTerm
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

  // Steps 3 to 6 for the segments of one text, each a (begin, end) pair of
  // byte offsets into it. The slots of all its words are asked for first
  // and looked up after: most lookups of a large table miss the cache, and
  // this way the misses overlap instead of following one another.
  void add(std::string_view text, std::span<const std::pair<uint32_t, uint32_t>> segments,
           std::vector<uint32_t>& out) {
    pending.clear();
    for (const auto& [begin, end] : segments) {
      std::string_view segment = text.substr(begin, end - begin);
      // Spaces and punctuation between words, without a lookup.
      if (segment.size() == 1 && !is_ascii_alphanumeric(static_cast<unsigned char>(segment[0])) &&
          static_cast<unsigned char>(segment[0]) < 0x80)
        continue;
      if (segment.size() > kMaxRememberedWord) {
        pending.push_back({segment, std::nullopt});
        continue;
      }
      words.prefetch(pending.emplace_back(segment, WordKey(segment)).key.value());
    }
    for (const Pending& p : pending) {
      uint32_t id;
      if (!p.key) {
        id = resolve(p.word);
      } else if (const uint32_t* known = words.find(*p.key, p.word)) {
        id = *known;
      } else {
        id = resolve(p.word);
        words.insert(*p.key, p.word, id);
      }
      if (id != kNoTerm) out.push_back(id);
    }
  }

  struct Pending {
    std::string_view word;
    std::optional<WordKey> key;  // none: too long to remember
  };
  std::vector<Pending> pending;
  std::vector<std::pair<uint32_t, uint32_t>> segments;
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
  auto& segments = s_->segments;
  segments.clear();
  if (is_ascii(view)) {
    const std::vector<uint32_t> bounds = ascii_word_boundaries(view);
    for (size_t s = 0; s + 1 < bounds.size(); ++s) segments.emplace_back(bounds[s], bounds[s + 1]);
  } else {
    const DecodedText decoded = decode_utf8(view);
    const std::vector<uint32_t> bounds = word_boundaries(decoded.code_points);
    for (size_t s = 0; s + 1 < bounds.size(); ++s)
      segments.emplace_back(decoded.offsets[bounds[s]], decoded.offsets[bounds[s + 1]]);
  }
  s_->add(view, segments, out);
}

void IdCounter::count(std::span<const uint32_t> ids,
                      std::vector<std::pair<uint32_t, uint32_t>>& counts) {
  counts.clear();
  if (++text_ == 0) {  // the text numbers wrapped: forget every mark
    std::fill(mark_.begin(), mark_.end(), 0);
    text_ = 1;
  }
  const uint64_t current = uint64_t{text_} << 32;
  for (uint32_t id : ids) {
    if (id >= mark_.size()) mark_.resize(std::max<size_t>(size_t{id} + 1, mark_.size() * 2));
    uint64_t& m = mark_[id];
    if ((m & ~uint64_t{UINT32_MAX}) == current) {
      ++counts[m & UINT32_MAX].second;
      continue;
    }
    m = current | counts.size();
    counts.emplace_back(id, 1);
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
  // Scratch, not statement state: a word-to-id memo that any text may use.
  thread_local std::unique_ptr<Tokenizer> tokenizers[6];
  auto& t = tokenizers[static_cast<int>(language) - 1];
  if (!t || t->word_count() > kMaxWords || t->term_count() > kMaxWords)
    t = std::make_unique<Tokenizer>(language);
  // Scratch buffers, emptied at the start of every call.
  thread_local std::vector<uint32_t> ids;
  thread_local std::vector<std::pair<uint32_t, uint32_t>> counts;
  thread_local IdCounter counter;
  ids.clear();
  t->terms(text, ids);
  counter.count(ids, counts);
  TermCounts out;
  out.reserve(counts.size());
  for (const auto& [id, n] : counts) out.emplace(std::string(t->term(id)), n);
  return out;
}

std::optional<TermCounts> tokenize(std::string_view text, Language language,
                                   base::Interrupt* interrupt) {
  auto is_alnum = [](char c) { return is_ascii_alphanumeric(static_cast<unsigned char>(c)); };
  TermCounts out;
  while (!text.empty()) {
    if (base::interrupted(interrupt)) return std::nullopt;
    size_t cut = text.size();
    for (size_t i = std::min(kStopPiece, text.size()); i < text.size(); ++i) {
      if (text[i - 1] == ' ' && is_alnum(text[i])) {
        cut = i;
        break;
      }
    }
    TermCounts piece = tokenize(text.substr(0, cut), language);
    if (out.empty()) {
      out = std::move(piece);
    } else {
      for (auto& [term, n] : piece) out[term] += n;
    }
    text.remove_prefix(cut);
  }
  return out;
}

}  // namespace quilfen::text
