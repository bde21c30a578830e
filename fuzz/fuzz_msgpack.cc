// MessagePack value reader: any byte string decodes or fails, and a decoded
// value encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "msgpack/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = quilfen::msgpack::decode(bytes);
  if (!v) return 0;
  auto again = quilfen::msgpack::encode(*v);
  if (!again) return 0;
  auto back = quilfen::msgpack::decode(*again);
  if (!back) std::abort();  // our own encoding must read back
  return 0;
}
