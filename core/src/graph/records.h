// Stored records: NodeRecord, EdgeRecord and AdjEntry.
//
// Records are MessagePack arrays (node: labels, props; edge: src, dst,
// edge_type, props) whose props blob is written as an array of one unsigned
// integer per byte. The readers are tolerant: they also accept the map form
// keyed by field name or position, and a binary props value. AdjEntry is 20
// little-endian bytes: edge type (u32), neighbour (u64), edge id (u64).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"

namespace quilfen::graph {

struct NodeRecord {
  std::vector<uint32_t> labels;  // label ids in insertion order, distinct
  std::string props;             // MessagePack of the property object

  Result<std::string> serialize() const;
  static Result<NodeRecord> deserialize(std::string_view bytes);
  bool operator==(const NodeRecord&) const = default;
};

struct EdgeRecord {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t edge_type = 0;
  std::string props;

  Result<std::string> serialize() const;
  static Result<EdgeRecord> deserialize(std::string_view bytes);
  bool operator==(const EdgeRecord&) const = default;
};

struct AdjEntry {
  uint32_t edge_type = 0;
  uint64_t neighbor = 0;  // target in "out_adj", source in "in_adj"
  uint64_t edge_id = 0;

  std::array<char, 20> encode() const;
  std::string_view encode_into(std::array<char, 20>& buf) const;
  // Fails with corrupt storage "AdjEntry value is not exactly 20 bytes".
  static Result<AdjEntry> decode(std::string_view bytes);
  bool operator==(const AdjEntry&) const = default;
};

enum class Direction : uint8_t { Outgoing, Incoming };

}  // namespace quilfen::graph
