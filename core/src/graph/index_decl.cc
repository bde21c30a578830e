// Creating and dropping property-index and constraint declarations.
#include <set>

#include <fmt/format.h>

#include "graph/index.h"
#include "graph/index_internal.h"
#include "graph/keys.h"
#include "graph/txn.h"

namespace quilfen::index {

using graph::GraphError;
using graph::storage_failure;

namespace {

// The key under which a unique check remembers a value: the index encoding,
// the exact integer digits where distinct numbers could share an encoding,
// or 0xFF and the compact JSON text for values without an encoding.
std::string duplicate_key(const Value& v) {
  if (encoding_may_collide(v)) {
    // A uint prints its own digits, so 9007199254740993 keeps its last digit; going through double
    // would turn it into 9007199254740992 and make two different values look like duplicates. A
    // double prints without a fraction, so 2.0 gives "2" just as the uint 2 does.
    std::string digits = v.is_uint() ? fmt::format("{}", v.as_uint())
                                     : fmt::format("{:.0f}", v.as_double());
    return "\xfe" + digits;
  }
  if (auto enc = encode_value(v)) return *enc;
  return "\xff" + value_json_text(v);
}

// What a declaration covers; is_node picks the tables and the id space at each step. The views
// borrow the caller's strings, so a Target must not outlive the call it is built for.
struct Target {
  bool is_node;
  std::string_view name;
  std::string_view property;
};

// Reads a member's property value (nullopt when missing).
Result<std::optional<Value>> member_value(const GraphStore& store, const lmdb::Txn& txn,
                                          const Target& t, uint64_t id) {
  auto v = txn.get(t.is_node ? store.nodes : store.edges, graph::id_key(id));
  if (!v) return storage_failure(v.error());
  // An id that the label or type listing returned but that has no record is an error, not a
  // missing value, and it stops the whole create.
  if (!*v)
    return std::unexpected(t.is_node ? GraphError::node_not_found(id) : GraphError::edge_not_found(id));
  std::string blob;
  if (t.is_node) {
    auto rec = graph::NodeRecord::deserialize(**v);
    if (!rec) return std::unexpected(rec.error());
    blob = std::move(rec->props);
  } else {
    auto rec = graph::EdgeRecord::deserialize(**v);
    if (!rec) return std::unexpected(rec.error());
    blob = std::move(rec->props);
  }
  auto props = txn::decode_props(blob);
  if (!props) return std::unexpected(props.error());
  const Value* p = props->find(t.property);
  if (!p) return std::optional<Value>();
  // Copied because p points into props, which ends with this function. A stored null comes back as
  // a null Value, distinct from the nullopt of an absent property.
  return std::optional<Value>(*p);
}

// The key leaves the kind out: label id 3 with property id 7 gives "idx_meta:node:l:3:p:7",
// whatever the kind. A pair therefore holds one kind at a time, kept in the entry's first byte.
std::string decl_key(bool is_node, uint32_t first, uint32_t prop) {
  return is_node ? fmt::format("idx_meta:node:l:{}:p:{}", first, prop)
                 : fmt::format("idx_meta:edge:t:{}:p:{}", first, prop);
}

Result<std::pair<uint32_t, uint32_t>> intern(const GraphStore& store, lmdb::WriteTxn& txn,
                                             const Target& t) {
  auto first = t.is_node ? store.get_or_create_label_id(txn, t.name)
                         : store.get_or_create_type_id(txn, t.name);
  if (!first) return std::unexpected(first.error());
  auto prop = store.get_or_create_prop_key_id(txn, t.property);
  if (!prop) return std::unexpected(prop.error());
  return std::make_pair(*first, *prop);
}

Result<void> create_index(const GraphStore& store, lmdb::WriteTxn& txn, const Target& t,
                          uint8_t kind) {
  auto ids = intern(store, txn, t);
  if (!ids) return std::unexpected(ids.error());
  auto [first, prop] = *ids;
  std::string key = decl_key(t.is_node, first, prop);
  auto existing = txn.get(store.meta, key);
  if (!existing) return storage_failure(existing.error());
  // Repeating the declared kind changes nothing. A different kind goes on, is checked against the
  // current members and replaces the old byte.
  if (*existing && !(*existing)->empty() && static_cast<uint8_t>((**existing)[0]) == kind) return {};

  auto members = t.is_node ? label_node_ids(store, txn, t.name) : type_edge_ids(store, txn, t.name);
  if (!members) return std::unexpected(members.error());
  std::set<std::string> seen;
  // The members are checked before the declaration or an index entry is written. Kind 2 rejects a
  // missing or null value; kind 1 rejects the second insert of the same key, so two members
  // holding "a" fail while two nulls pass.
  for (uint64_t id : *members) {
    auto v = member_value(store, txn, t, id);
    if (!v) return std::unexpected(v.error());
    bool missing = !*v || (*v)->is_null();
    if (kind == 2 && missing)
      return std::unexpected(GraphError::required_violation(std::string(t.name), std::string(t.property)));
    if (kind == 1 && !missing && !seen.insert(duplicate_key(**v)).second)
      return std::unexpected(unique_violation_error(t.name, t.property, **v));
  }
  char kind_byte = static_cast<char>(kind);
  if (auto r = txn.put(store.meta, key, std::string_view(&kind_byte, 1)); !r)
    return storage_failure(r.error());
  store.forget_declarations(txn);
  lmdb::Dbi db = t.is_node ? store.node_prop_idx : store.edge_prop_idx;
  for (uint64_t id : *members) {
    auto v = member_value(store, txn, t, id);
    if (!v) return std::unexpected(v.error());
    // Only an absent property is skipped. A stored null still gets an entry if it has an encoding,
    // although the checks above counted it as missing; values without an encoding get none.
    if (!*v) continue;
    if (auto enc = encode_value(**v)) {
      if (auto r = txn.put(db, graph::node_prop_index_key(first, prop, *enc, id), {}); !r)
        return storage_failure(r.error());
    }
  }
  return {};
}

Result<void> drop_index(const GraphStore& store, lmdb::WriteTxn& txn, const Target& t,
                        uint8_t kind) {
  auto ids = intern(store, txn, t);
  if (!ids) return std::unexpected(ids.error());
  auto [first, prop] = *ids;
  std::string key = decl_key(t.is_node, first, prop);
  auto existing = txn.get(store.meta, key);
  if (!existing) return storage_failure(existing.error());
  // Naming a kind other than the declared one is a no-op, so the declaration and its entries stay.
  if (!*existing || (*existing)->empty() || static_cast<uint8_t>((**existing)[0]) != kind) return {};
  if (auto r = txn.del(store.meta, key); !r) return storage_failure(r.error());
  store.forget_declarations(txn);

  lmdb::Dbi db = t.is_node ? store.node_prop_idx : store.edge_prop_idx;
  auto prefix = graph::prop_pair_prefix(first, prop);
  // Keys are copied here and deleted after the cursor's scope closes, because k points into LMDB
  // memory that is valid only until the next write.
  std::vector<std::string> doomed;
  {
    auto cur = lmdb::Cursor::open(txn, db);
    if (!cur) return storage_failure(cur.error());
    // Starts at the first key not below the prefix. Keys of one pair are contiguous, so the first
    // key outside the prefix ends the scan.
    for (auto e = cur->set_range(prefix.view());; e = cur->next()) {
      if (!e) return storage_failure(e.error());
      if (!*e || !(*e)->first.starts_with(prefix.view())) break;
      std::string_view k = (*e)->first;
      // Nodes keep their automatic entries; only back-filled nulls go.
      if (t.is_node && !(k.size() == 17 && k[8] == '\0')) continue;
      // Each edge key of the pair gets here. A node key does so only at 17 bytes: the 8-byte pair,
      // one zero byte of encoding and the 8-byte id.
      doomed.emplace_back(k);
    }
  }
  for (const std::string& k : doomed)
    if (auto r = txn.del(db, k); !r) return storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> create_node_index(const GraphStore& store, lmdb::WriteTxn& txn,
                               std::string_view label, std::string_view property, uint8_t kind) {
  return create_index(store, txn, Target{true, label, property}, kind);
}

Result<void> create_edge_index(const GraphStore& store, lmdb::WriteTxn& txn,
                               std::string_view type, std::string_view property, uint8_t kind) {
  return create_index(store, txn, Target{false, type, property}, kind);
}

Result<void> drop_node_index(const GraphStore& store, lmdb::WriteTxn& txn,
                             std::string_view label, std::string_view property, uint8_t kind) {
  return drop_index(store, txn, Target{true, label, property}, kind);
}

Result<void> drop_edge_index(const GraphStore& store, lmdb::WriteTxn& txn,
                             std::string_view type, std::string_view property, uint8_t kind) {
  return drop_index(store, txn, Target{false, type, property}, kind);
}

}  // namespace quilfen::index
