// Tokenizer: any byte string (well-formed UTF-8 or not) gives terms of 1 to
// 480 bytes with counts of at least 1, under every language.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/tokenize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (uint8_t tag = 1; tag <= 6; ++tag) {
    auto terms = quilfen::text::tokenize(text, quilfen::text::language_from_tag(tag));
    for (const auto& [term, count] : terms)
      if (term.empty() || term.size() > quilfen::text::kMaxTermBytes || count == 0) std::abort();
  }
  return 0;
}
