// Snowball stemmers, one per thread and language (a stemmer instance keeps
// state between calls and must not be shared), with a per-thread cache of
// recent stems: indexed text repeats its words, so most words are stemmed
// once per thread.
#include <libstemmer.h>

#include <climits>
#include <memory>
#include <unordered_map>

#include "text/tokenize.h"

namespace quilfen::text {

namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// Words longer than this are stemmed but not cached.
constexpr size_t kMaxCachedWord = 64;
constexpr size_t kMaxCacheEntries = 1 << 16;

struct ThreadStemmer {
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer;
  std::unordered_map<std::string, std::string> cache;
};

ThreadStemmer& thread_stemmer(Language language) {
  thread_local ThreadStemmer stemmers[6];
  ThreadStemmer& t = stemmers[static_cast<int>(language) - 1];
  // The Snowball algorithms carry the languages' own names.
  if (!t.stemmer)
    t.stemmer.reset(sb_stemmer_new(std::string(language_name(language)).c_str(), "UTF_8"));
  return t;
}

std::string run_stemmer(sb_stemmer* s, std::string_view word) {
  // The library takes an int length and fails only when out of memory;
  // the word is then kept as it is.
  if (s == nullptr || word.size() > static_cast<size_t>(INT_MAX)) return std::string(word);
  const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(s)));
}

}  // namespace

std::string stem(std::string_view lowered, Language language) {
  ThreadStemmer& t = thread_stemmer(language);
  if (lowered.size() > kMaxCachedWord) return run_stemmer(t.stemmer.get(), lowered);
  std::string key(lowered);
  if (auto it = t.cache.find(key); it != t.cache.end()) return it->second;
  std::string result = run_stemmer(t.stemmer.get(), lowered);
  if (t.cache.size() >= kMaxCacheEntries) t.cache.clear();
  t.cache.emplace(std::move(key), result);
  return result;
}

}  // namespace quilfen::text
