// CsrSnapshot: an immutable compressed-sparse-row copy of the adjacency in
// both directions.
//
// Nodes have positions 0..n-1 in ascending node-id order. The outgoing
// entries of position p are out_offsets[p] .. out_offsets[p+1]; the incoming
// ones likewise in the in_ arrays. A snapshot never changes after it is
// built and is shared by reference counting.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quilfen::csr {

struct CsrSnapshot {
  std::vector<uint64_t> out_offsets{0};
  std::vector<uint32_t> out_targets;
  std::vector<uint32_t> out_types;
  std::vector<uint64_t> out_edge_ids;
  std::vector<uint64_t> in_offsets{0};
  std::vector<uint32_t> in_sources;
  std::vector<uint32_t> in_types;
  std::vector<uint64_t> in_edge_ids;
  std::vector<uint64_t> node_ids;
  std::optional<std::vector<double>> weights;
  std::unordered_map<uint64_t, uint32_t> positions;

  // Number of nodes and of forward entries.
  uint64_t node_count() const { return node_ids.size(); }
  uint64_t edge_count() const { return out_targets.size(); }
};

}  // namespace quilfen::csr
