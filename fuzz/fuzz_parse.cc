// Whole parse entry: lexing, grammar, star expansion and semantic checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quilfen::parser::parse_query(text);
  return 0;
}
