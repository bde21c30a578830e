// Snowball stemmers: the algorithms carry the languages' own names.
#include <libstemmer.h>

#include <climits>

#include "text/stemmer.h"
#include "text/tokenize.h"

namespace quilfen::text {

void Stemmer::Deleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

// The name is copied into a std::string because the C call needs a terminated string; the
// temporary lives until that call returns. A null result is kept, and stem() then returns its
// words unchanged.
Stemmer::Stemmer(Language language)
    : stemmer_(sb_stemmer_new(std::string(language_name(language)).c_str(), "UTF_8")) {}

std::string Stemmer::stem(std::string_view lowered) {
  sb_stemmer* s = stemmer_.get();
  if (s == nullptr || lowered.size() > static_cast<size_t>(INT_MAX)) return std::string(lowered);
  const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(lowered.data()),
                                         static_cast<int>(lowered.size()));
  if (out == nullptr) return std::string(lowered);
  // The library owns the output buffer and reuses it on the next call, so the stem is copied out
  // here.
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(s)));
}

std::string stem(std::string_view lowered, Language language) {
  // Scratch, not statement state: a stemmer holds no result between calls.
  thread_local std::unique_ptr<Stemmer> stemmers[6];
  // Tags run from 1 to 6, so Portuguese (6) uses slot 5.
  auto& s = stemmers[static_cast<int>(language) - 1];
  if (!s) s = std::make_unique<Stemmer>(language);
  return s->stem(lowered);
}

}  // namespace quilfen::text
