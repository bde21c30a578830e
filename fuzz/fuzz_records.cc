// Stored-record readers: node and edge records (array and tolerant map
// forms), the property blob and the adjacency entry. Damaged bytes give an
// error value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilfen::graph;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto n = NodeRecord::deserialize(bytes)) {
    (void)decode_props(n->props);
    (void)n->serialize();
  }
  if (auto e = EdgeRecord::deserialize(bytes)) {
    (void)decode_props(e->props);
    (void)e->serialize();
  }
  (void)decode_props(bytes);
  (void)AdjEntry::decode(bytes);
  return 0;
}
