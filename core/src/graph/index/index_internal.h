// Helpers shared by the property-index sources (not part of the API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/keys.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::index {

inline constexpr uint64_t kSignBit = 0x8000000000000000ull;
inline constexpr double kTwo63 = 9223372036854775808.0;

// Same JSON value: kinds and contents, doubles bit for bit.
bool same_json(const Value& a, const Value& b);
// Numbers of equal exact value, as the query language compares them (3
// and 3.0 equal, -0.0 and 0 equal).
bool numbers_exactly_equal(const Value& a, const Value& b);
// Whether distinct numbers may share this value's index encoding.
bool encoding_may_collide(const Value& v);
// 0, 0.0 or -0.0.
bool is_number_zero(const Value& v);
// The encodings under which values equal to v are indexed: v's own, and for
// a zero both zeros' (-0.0 encodes apart from 0 and 0.0), in byte order;
// none when v is not indexable.
std::vector<std::string> equal_encodings(const Value& v);
// The decoded property object of a stored node or edge; nullopt when no
// record has that id.
graph::Result<std::optional<Value>> stored_props(const graph::GraphStore& store,
                                                 const lmdb::Txn& txn, bool is_node, uint64_t id);
// Index entries are written with empty values; any other value is a
// storage decoding failure.
inline graph::Result<void> check_empty_value(std::string_view v) {
  if (!v.empty())
    return std::unexpected(graph::GraphError::storage(
        graph::StorageError::decoding("index entry value is not empty")));
  return {};
}

using graph::walk_prefix;

// Calls visit(entity id) for each entry of `db` under (first id, property
// key id) that holds exactly the encoded value `enc`, in key order, until
// visit returns false. With `check_values` an entry whose LMDB value is not
// empty fails the walk.
template <typename Visit>
graph::Result<void> for_each_with_value(const lmdb::Txn& txn, lmdb::Dbi db, uint32_t first,
                                        uint32_t prop, std::string_view enc, bool check_values,
                                        Visit visit) {
  std::string prefix = graph::node_prop_index_key(first, prop, enc, 0);
  prefix.resize(prefix.size() - 8);
  return walk_prefix(txn, db, prefix,
                     [&](std::string_view k, std::string_view v) -> graph::Result<bool> {
                       if (check_values) {
                         if (auto r = check_empty_value(v); !r) return std::unexpected(r.error());
                       }
                       if (k.size() != prefix.size() + 8) return true;
                       return visit(graph::get_be64(k.data() + prefix.size()));
                     });
}

// Parses a decimal u32 (digits only, an optional leading '+').
std::optional<uint32_t> parse_u32(std::string_view s);

}  // namespace quilfen::index
