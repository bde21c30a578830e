// JSON text reader: any byte string parses to a value or fails with a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = quilfen::json::parse(text);
  if (!v) (void)v.error().text();
  return 0;
}
