// Stored records: NodeRecord, EdgeRecord and AdjEntry.
//
// Records are MessagePack arrays (node: labels, props; edge: src, dst,
// edge_type, props) whose props blob is written as an array of one unsigned
// integer per byte. The readers are tolerant: they also accept the map form
// keyed by field name or position, and a binary props value. AdjEntry is 20
// little-endian bytes: edge type (u32), neighbour (u64), edge id (u64).
//
// Beside the records: the codec of the property object (encode_props,
// decode_props) and the loads of one stored record by id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "json/entity_tags.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

struct NodeRecord {
  std::vector<uint32_t> labels;  // label ids in insertion order, distinct
  std::string props;             // MessagePack of the property object

  Result<std::string> serialize() const;
  // The same bytes into out (cleared first), whose storage a caller writing
  // many records keeps.
  void serialize_into(std::string& out) const;
  static Result<NodeRecord> deserialize(std::string_view bytes);
  // What deserialize gives, into out, whose storage a caller reading many
  // records keeps (out is unspecified after a failure).
  static Result<void> deserialize_into(std::string_view bytes, NodeRecord& out);
  // Only the props of a record, into `out`: what deserialize gives them,
  // without building the label list.
  static Result<void> props_of(std::string_view bytes, std::string& out);
  bool operator==(const NodeRecord&) const = default;
};

struct EdgeRecord {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t edge_type = 0;
  std::string props;

  Result<std::string> serialize() const;
  // The same bytes into out (cleared first), whose storage a caller writing
  // many records keeps.
  void serialize_into(std::string& out) const;
  static Result<EdgeRecord> deserialize(std::string_view bytes);
  // As NodeRecord::deserialize_into.
  static Result<void> deserialize_into(std::string_view bytes, EdgeRecord& out);
  bool operator==(const EdgeRecord&) const = default;
};

// The endpoints and type of a stored relationship, for readers that need
// nothing else. read_edge_ends reads the array form EdgeRecord::serialize
// writes in place and leaves the properties unread; any other form goes
// through EdgeRecord::deserialize, with its errors.
struct EdgeEnds {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t edge_type = 0;
};
Result<EdgeEnds> read_edge_ends(std::string_view bytes);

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

// The MessagePack blob of a property object (GraphError::Encode on failure,
// also when it holds a map tagged as a graph entity: json/entity_tags.h).
Result<std::string> encode_props(const Value& props);
// The property object of a blob, nesting limited to 1024 containers
// (GraphError::Decode on failure).
Result<Value> decode_props(std::string_view blob);

// Where one key lies in the bytes of a property object.
struct PropertyPlace {
  size_t header = 0;   // bytes of the map's header
  uint64_t count = 0;  // its entries
  size_t begin = 0;    // where the key's entry starts, or where it would go
  size_t value = 0;    // where its value starts (found only)
  size_t end = 0;      // where its entry ends (== begin when absent)
  bool found = false;
};
// nullopt unless the bytes are in encode_props' form of a map: string keys
// in strictly ascending byte order and nothing after the map. Other forms
// (written by hand or by an older writer) are for decode_props.
std::optional<PropertyPlace> find_property(std::string_view blob, std::string_view key);
// Every entry of a property object's bytes, in their (ascending key) order;
// nullopt unless the bytes are in encode_props' form (as find_property).
struct PropertyEntries {
  struct Entry {
    std::string_view key;  // a view into the bytes
    size_t begin = 0;      // where the entry starts
    size_t value = 0;      // where its value starts
    size_t end = 0;        // where it ends
  };
  size_t header = 0;   // bytes of the map's header
  uint64_t count = 0;  // its entries
  std::vector<Entry> entries;
};
std::optional<PropertyEntries> property_entries(std::string_view blob);
// The same into out (its entries replaced), whose storage a caller keeps;
// false where property_entries gives nullopt.
bool property_entries_into(std::string_view blob, PropertyEntries& out);
// One property of a property object's bytes (null when absent), decoding
// only its value when the bytes are in encode_props' form.
Result<Value> read_property(std::string_view blob, std::string_view key);

// The record stored under `id` in the "nodes" (`db`) or "edges" database,
// decoded; nullopt when absent.
Result<std::optional<NodeRecord>> load_node_record(const lmdb::Txn& txn, lmdb::Dbi db, uint64_t id);
Result<std::optional<EdgeRecord>> load_edge_record(const lmdb::Txn& txn, lmdb::Dbi db, uint64_t id);

}  // namespace quilfen::graph
