// Text to index terms: the one function through which every indexed text
// and every query passes, so index and query terms come from the same steps.
//
// tokenize() runs, in order:
//   1. fold the Latin-1 letters U+00C0..U+00FF (except × and ÷) to lower-case
//      ASCII (À -> a, Æ -> ae, ß -> ss, Þ -> th, ...); nothing else changes;
//   2. split at the default word boundaries (segment.h) and keep the
//      segments holding at least one letter or number;
//   3. lower-case each (full Unicode mapping);
//   4. drop the language's stop words (compared byte for byte, as written:
//      entries spelled with U+00C0..U+00FF letters can never match after
//      step 1, and index and query agree on that);
//   5. stem with the language's Snowball stemmer;
//   6. drop stems longer than kMaxTermBytes;
//   7. count.
// Pure: no storage, no state between calls other than per-thread stemmers
// and their caches; any number of threads may call it.
//
// Tokenizer runs the same steps over many texts and hands out terms as
// small ids, remembering the term of every word it has met: text repeats
// its words, so most words cost one lookup instead of lower-casing, the
// stop-word test and the stemmer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/interrupt.h"
#include "text/language.h"

namespace quilfen::text {

inline constexpr size_t kMaxTermBytes = 480;

// Term -> occurrences; every count is at least 1.
using TermCounts = std::unordered_map<std::string, uint32_t>;

TermCounts tokenize(std::string_view text, Language language);

// tokenize() of a text that may be long (a query), asking `interrupt` (may
// be null) between pieces of about kStopPiece bytes: nothing once it asks
// to stop. The pieces are cut only where a word boundary is certain
// whatever surrounds it (after an ASCII space, before an ASCII letter or
// digit), so the terms are those of the whole text.
inline constexpr size_t kStopPiece = size_t{1} << 16;
std::optional<TermCounts> tokenize(std::string_view text, Language language,
                                   base::Interrupt* interrupt);

// Terms as ids: each distinct term gets the next id (from 0) when first
// met and keeps it for the tokenizer's life. One thread at a time.
class Tokenizer {
 public:
  explicit Tokenizer(Language language);
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // Appends the id of every term of text, in text order (steps 1 to 6): a
  // term met twice is appended twice.
  void terms(std::string_view text, std::vector<uint32_t>& ids);

  std::string_view term(uint32_t id) const;
  size_t term_count() const;
  // Distinct words remembered (what forgetting would free).
  size_t word_count() const;
  Language language() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Occurrences of the ids of one text as (id, count) pairs, in the order
// of their first occurrence, without sorting: each id remembers where its
// pair of the current text is. Reused across texts; one thread at a time.
class IdCounter {
 public:
  void count(std::span<const uint32_t> ids, std::vector<std::pair<uint32_t, uint32_t>>& counts);

 private:
  std::vector<uint64_t> mark_;  // id -> text number << 32 | index of its pair
  uint32_t text_ = 0;
};

// The document length of a text: the sum of its counts.
uint64_t document_length(const TermCounts& terms);

// Step 1 alone.
std::string fold_latin1(std::string_view utf8);

// The stop words of a language, as written.
std::span<const std::string_view> stop_words(Language language);
bool is_stop_word(std::string_view lowered, Language language);

// Step 5 alone: the Snowball stem of one lower-case word.
std::string stem(std::string_view lowered, Language language);

}  // namespace quilfen::text
