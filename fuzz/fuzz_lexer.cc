// Query lexer: any text gives tokens or rendered lexer errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = quilfen::parser::lex(text);
  if (!tokens)
    for (const auto& e : tokens.error()) (void)quilfen::parser::render_lex_error(e);
  return 0;
}
