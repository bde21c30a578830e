/*
 * Builds the store's variable-length and pair keys as raw bytes, placing big-endian ids around or
 * ahead of bytes that are copied unchanged and carry no length field.
 */
#include "graph/keys.h"

namespace quilfen::graph {

std::string term_key(uint32_t a, uint32_t b, std::string_view t) {
  std::string k(8 + t.size(), '\0');
  put_be32(k.data(), a);
  put_be32(k.data() + 4, b);
  if (!t.empty()) t.copy(k.data() + 8, t.size());
  return k;
}

std::string node_prop_index_key(uint32_t label, uint32_t prop, std::string_view encoded,
                                uint64_t node) {
  // The entity id fills the last 8 bytes, so the encoded value is whatever lies between byte 8 and
  // size - 8.
  std::string k(16 + encoded.size(), '\0');
  put_be32(k.data(), label);
  put_be32(k.data() + 4, prop);
  if (!encoded.empty()) encoded.copy(k.data() + 8, encoded.size());
  put_be64(k.data() + 8 + encoded.size(), node);
  return k;
}

std::string edge_prop_index_key(uint32_t type, uint32_t prop, std::string_view encoded,
                                uint64_t edge) {
  return node_prop_index_key(type, prop, encoded, edge);
}

FixedKey<8> prop_pair_prefix(uint32_t first, uint32_t prop) {
  FixedKey<8> k;
  put_be32(k.bytes.data(), first);
  put_be32(k.bytes.data() + 4, prop);
  return k;
}

}  // namespace quilfen::graph
