// One Snowball stemmer of a language. An instance keeps state between calls,
// so it belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "text/language.h"

struct sb_stemmer;

namespace quilfen::text {

class Stemmer {
 public:
  explicit Stemmer(Language language);

  // The stem of one lower-case word; the word itself when the library
  // fails (it fails only when out of memory).
  std::string stem(std::string_view lowered);

 private:
  struct Deleter {
    void operator()(sb_stemmer* s) const;
  };
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

}  // namespace quilfen::text
