// Key builders of the store.
//
// Every id inside a key is big-endian, so LMDB's byte order is numeric
// order. AdjEntry values (records.h) are the one little-endian format.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilfen::graph {

inline void put_be32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void put_be64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}
inline uint32_t get_be32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline uint64_t get_be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// A fixed-size key held inline.
template <size_t N>
struct FixedKey {
  std::array<char, N> bytes;
  std::string_view view() const { return std::string_view(bytes.data(), N); }
  operator std::string_view() const { return view(); }
};

// The 8-byte key of a node or edge id ("nodes", "edges", adjacency, "vectors").
inline FixedKey<8> id_key(uint64_t id) {
  FixedKey<8> k;
  put_be64(k.bytes.data(), id);
  return k;
}

// The 4-byte prefix of a label or type id.
inline FixedKey<4> id32_key(uint32_t id) {
  FixedKey<4> k;
  put_be32(k.bytes.data(), id);
  return k;
}

// A "label_idx" / "type_idx" key: label (type) id, then node (edge) id.
inline FixedKey<12> label_idx_key(uint32_t label, uint64_t node) {
  FixedKey<12> k;
  put_be32(k.bytes.data(), label);
  put_be64(k.bytes.data() + 4, node);
  return k;
}
inline FixedKey<12> type_idx_key(uint32_t type, uint64_t edge) { return label_idx_key(type, edge); }

// a and b as 4 big-endian bytes each, then t unchanged.
std::string term_key(uint32_t a, uint32_t b, std::string_view t);

// Property index keys: first id, property key id, encoded value, entity id.
std::string node_prop_index_key(uint32_t label, uint32_t prop, std::string_view encoded,
                                uint64_t node);
std::string edge_prop_index_key(uint32_t type, uint32_t prop, std::string_view encoded,
                                uint64_t edge);
// The 8-byte pair prefix (label or type id, property key id).
FixedKey<8> prop_pair_prefix(uint32_t first, uint32_t prop);

}  // namespace quilfen::graph
