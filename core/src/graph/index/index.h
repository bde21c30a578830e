// Property indexes and constraints.
//
// "node_prop_idx" holds, for every node, label and non-null indexable
// property, the key (label id, property key id, encoded value, node id);
// "edge_prop_idx" holds the same for edges, but only for (type, property)
// pairs with a declaration. Declarations live in "meta" under
// "idx_meta:node:l:<label>:p:<prop>" / "idx_meta:edge:t:<type>:p:<prop>"
// with one kind byte (IndexKind). Values are encoded so that byte order is
// value order: null < false < true < numbers < strings.
//
// Also here: the label and type index reads (label_idx / type_idx).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/error.h"
#include "graph/node_indexes.h"
#include "graph/records.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::index {

using graph::EdgeRecord;
using graph::GraphStore;
using graph::Result;

enum class IndexKind : uint8_t { Index = 0, Unique = 1, Required = 2 };

inline constexpr size_t kMaxIndexedStringBytes = 480;

// The order-preserving encoding of a value, or nullopt when the value is not
// indexable (arrays, objects, strings over 480 bytes).
std::optional<std::string> encode_value(const Value& v);
// The same into out (replacing what it held), whose storage a caller
// encoding many values keeps; false for what cannot be indexed.
bool encode_value_into(const Value& v, std::string& out);

// Label and type index reads.
Result<std::vector<uint64_t>> label_node_ids(const GraphStore& store, const lmdb::Txn& txn,
                                             std::string_view label);
Result<std::vector<uint64_t>> type_edge_ids(const GraphStore& store, const lmdb::Txn& txn,
                                            std::string_view type);
// Those of ids that carry the label, in the given order (own read txn).
Result<std::vector<uint64_t>> filter_nodes_with_label(const GraphStore& store,
                                                      const std::vector<uint64_t>& ids,
                                                      std::string_view label);

// Declared (property key id, kind byte) pairs of a label or type, in meta
// key order.
Result<std::vector<std::pair<uint32_t, uint8_t>>> node_indexed_props(const GraphStore& store,
                                                                     const lmdb::Txn& txn,
                                                                     uint32_t label);
Result<std::vector<std::pair<uint32_t, uint8_t>>> edge_indexed_props(const GraphStore& store,
                                                                     const lmdb::Txn& txn,
                                                                     uint32_t type);

// Compact JSON text of a value as used in constraint messages.
std::string value_json_text(const Value& v);
graph::GraphError unique_violation_error(std::string_view name, std::string_view property,
                                         const Value& value);

// Maintenance passes (inside the caller's write transaction).
Result<void> index_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                   std::string_view label_name, uint64_t node, const Value& props);
Result<void> unindex_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                     uint64_t node, const Value& props);
// The change of one node's properties from old_props to new_props under one
// label: what unindex_node_properties then index_node_properties would leave
// and report (constraint checks included), writing only the entries of the
// values that changed.
Result<void> reindex_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                     std::string_view label_name, uint64_t node,
                                     const Value& old_props, const Value& new_props);
// The property indexes' part of every node write: the passes above, and
// whether a label declares a property index or constraint.
extern const node_indexes::NodeIndexKind kPropertyNodeIndex;
Result<void> index_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t edge,
                                   uint32_t type, std::string_view type_name,
                                   std::string_view props_blob);
Result<void> unindex_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t edge,
                                     const EdgeRecord& record);

// Declarations (inside the caller's write transaction).
Result<void> create_node_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view label,
                               std::string_view property, uint8_t kind);
Result<void> create_edge_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view type,
                               std::string_view property, uint8_t kind);
Result<void> drop_node_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view label,
                             std::string_view property, uint8_t kind);
Result<void> drop_edge_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view type,
                             std::string_view property, uint8_t kind);

// Lookups (own read transaction). Equality finds every node whose value
// equals the wanted one under the query language's `=` (both zeros for a
// zero), ranges every node whose value lies within the bounds; both may
// answer more: numbers that share an encoding (integers from 2^63 on), or
// a numeric bound's double, come back as well, for the caller to recheck
// with its exact comparison.
using LookupValue = std::variant<bool, int64_t, double, std::string>;
Value lookup_value_to_json(const LookupValue& v);
// The lookup value of a stored or query value; an unsigned integer above
// the signed range becomes its double (the two are indexed alike). None for
// null, lists and maps.
std::optional<LookupValue> lookup_value_of(const Value& v);

struct RangeBound {
  LookupValue value;
  bool inclusive = true;
};

Result<std::vector<uint64_t>> lookup_nodes_by_property(const GraphStore& store,
                                                       std::string_view label,
                                                       std::string_view property,
                                                       const LookupValue& value);
Result<std::vector<uint64_t>> range_lookup_nodes_by_property(
    const GraphStore& store, std::string_view label, std::string_view property,
    const std::optional<LookupValue>& lower, const std::optional<LookupValue>& upper,
    bool lower_inclusive, bool upper_inclusive);
// The same two lookups inside the caller's transaction: a write transaction
// sees its own earlier writes, names interned in it included.
Result<std::vector<uint64_t>> lookup_nodes_by_property_in_txn(const GraphStore& store,
                                                              const lmdb::Txn& txn,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const LookupValue& value);
Result<std::vector<uint64_t>> range_lookup_nodes_by_property_in_txn(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view label,
    std::string_view property, const std::optional<LookupValue>& lower,
    const std::optional<LookupValue>& upper, bool lower_inclusive, bool upper_inclusive);
// The nodes of the label whose index entry for `property` has the encoding
// of `value` (encode_value: integers and floats of one value share it), in
// id order, read in txn: every node whose value equals `value` by JSON
// equality or by the query language's, and possibly others the caller
// tests again. nullopt when more than `limit` nodes have it, or the value
// has no encoding (lists, maps, long strings); empty for null, which is
// never indexed.
Result<std::optional<std::vector<uint64_t>>> nodes_sharing_value_key(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view label,
    std::string_view property, const Value& value, size_t limit);
// The same over every label, for at most `max_labels` labels (nullopt for
// more): the labelled nodes whose entry for `property` under any of their
// labels has the encoding of `value`, ascending, at most `limit` of them
// (nullopt for more). Nodes without a label have no entries: the caller
// accounts for them.
Result<std::optional<std::vector<uint64_t>>> labelled_nodes_sharing_value_key(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view property, const Value& value,
    size_t limit, uint32_t max_labels);
// Whether the index on (label, property) holds any entry; the first form
// reads in a transaction of its own.
Result<bool> has_node_index_entries(const GraphStore& store, std::string_view label,
                                    std::string_view property);
Result<bool> has_node_index_entries(const GraphStore& store, const lmdb::Txn& txn,
                                    std::string_view label, std::string_view property);

struct ListedIndex {
  std::string name;      // label or edge type name
  std::string property;  // property name
  uint8_t kind = 0;      // as stored; 0 for an empty value
  bool operator==(const ListedIndex&) const = default;
};
Result<std::vector<ListedIndex>> list_node_indexes(const GraphStore& store);
Result<std::vector<ListedIndex>> list_edge_indexes(const GraphStore& store);

}  // namespace quilfen::index
