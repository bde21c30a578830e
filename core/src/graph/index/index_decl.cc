// Creating and dropping property-index and constraint declarations.
#include <set>

#include <fmt/format.h>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/index/index_internal.h"
#include "graph/keys.h"
#include "graph/records.h"

namespace quilfen::index {

using graph::GraphError;
using graph::storage_failure;

namespace {

// The key under which a unique check remembers a value: the index encoding
// (one for both zeros), the exact integer digits where distinct numbers
// could share an encoding, or 0xFF and the compact JSON text for values
// without an encoding.
std::string duplicate_key(const Value& v) {
  // equal_encodings gives both zeros' encodings in byte order, whichever zero is passed, so back()
  // is one fixed key: a 0 on one member and a -0.0 on another count as duplicates.
  if (is_number_zero(v)) return equal_encodings(v).back();
  if (encoding_may_collide(v)) {
    // Both branches print the whole number in decimal, so 2^63 held as an integer and as a double
    // both give 9223372036854775808 and meet as duplicates.
    std::string digits =
        v.is_uint() ? fmt::format("{}", v.as_uint()) : fmt::format("{:.0f}", v.as_double());
    // The leading byte keeps digit keys apart from the 0xFF keys below, since both kinds go into
    // the same set.
    return "\xfe" + digits;
  }
  if (auto enc = encode_value(v)) return *enc;
  return "\xff" + value_json_text(v);
}

// Holds views of the caller's strings, so it must not outlive them. For nodes the name is a label,
// for edges a type.
struct Target {
  bool is_node;
  std::string_view name;
  std::string_view property;
};

// Reads a member's property value (nullopt when missing); a member without
// a record is an error.
Result<std::optional<Value>> member_value(const GraphStore& store, const lmdb::Txn& txn,
                                          const Target& t, uint64_t id) {
  QF_ASSIGN_OR_RETURN(auto props, stored_props(store, txn, t.is_node, id));
  if (!props)
    return std::unexpected(t.is_node ? GraphError::node_not_found(id)
                                     : GraphError::edge_not_found(id));
  const Value* p = props->find(t.property);
  // A missing property gives nullopt, while a stored null comes back as a value. create_index
  // needs the difference: both break a required constraint, but only the stored null goes on to
  // encoding in the back-fill.
  if (!p) return std::optional<Value>();
  return std::optional<Value>(*p);
}

// list_indexes parses these keys back, so the two must change together. Label id 3 with property
// id 7 gives idx_meta:node:l:3:p:7.
std::string decl_key(bool is_node, uint32_t first, uint32_t prop) {
  return is_node ? fmt::format("idx_meta:node:l:{}:p:{}", first, prop)
                 : fmt::format("idx_meta:edge:t:{}:p:{}", first, prop);
}

// A declaration's catalog ids (interned on first use), its meta key and the
// kind recorded under it (nullopt when absent or empty).
struct Declaration {
  uint32_t first = 0;
  uint32_t prop = 0;
  std::string key;
  // An empty optional compares unequal to every kind, so create_index and drop_index need no
  // separate test for an absent declaration.
  std::optional<uint8_t> kind;
};

// Interning may write new catalog ids, which is why a write transaction is required, for a drop as
// well.
Result<Declaration> find_declaration(const GraphStore& store, lmdb::WriteTxn& txn,
                                     const Target& t) {
  Declaration d;
  QF_ASSIGN_OR_RETURN(auto first, t.is_node ? store.get_or_create_label_id(txn, t.name)
                                            : store.get_or_create_type_id(txn, t.name));
  QF_ASSIGN_OR_RETURN(auto prop, store.get_or_create_prop_key_id(txn, t.property));
  d.first = first;
  d.prop = prop;
  d.key = decl_key(t.is_node, d.first, d.prop);
  auto existing = txn.get(store.meta, d.key);
  if (!existing) return storage_failure(existing.error());
  if (*existing && !(*existing)->empty()) d.kind = static_cast<uint8_t>((**existing)[0]);
  return d;
}

// Checks every member before it writes the declaration or an entry, so a violation leaves both as
// they were. Kind 1 rejects duplicate values and kind 2 rejects missing or null ones; other kinds
// are not checked.
Result<void> create_index(const GraphStore& store, lmdb::WriteTxn& txn, const Target& t,
                          uint8_t kind) {
  QF_TRY(store.flush_deferred(txn));  // entries this transaction still holds
  QF_ASSIGN_OR_RETURN(auto decl, find_declaration(store, txn, t));
  // Repeating a declaration is a no-op. A different kind passes through the checks below and then
  // replaces the recorded one.
  if (decl.kind == kind) return {};
  const uint32_t first = decl.first, prop = decl.prop;
  const std::string& key = decl.key;

  QF_ASSIGN_OR_RETURN(auto members, t.is_node ? label_node_ids(store, txn, t.name)
                                              : type_edge_ids(store, txn, t.name));
  std::set<std::string> seen;
  for (uint64_t id : members) {
    QF_ASSIGN_OR_RETURN(auto v, member_value(store, txn, t, id));
    bool missing = !v || v->is_null();
    if (kind == 2 && missing)
      return std::unexpected(
          GraphError::required_violation(std::string(t.name), std::string(t.property)));
    // Nulls and missing values are left out, so many members may lack a unique property.
    if (kind == 1 && !missing && !seen.insert(duplicate_key(*v)).second)
      return std::unexpected(unique_violation_error(t.name, t.property, *v));
  }
  char kind_byte = static_cast<char>(kind);
  if (auto r = txn.put(store.meta, key, std::string_view(&kind_byte, 1)); !r)
    return storage_failure(r.error());
  store.forget_declarations(txn);
  lmdb::Dbi db = t.is_node ? store.node_prop_idx : store.edge_prop_idx;
  // Values are read a second time so that the check pass has to keep only ids and duplicate keys
  // in memory.
  for (uint64_t id : members) {
    QF_ASSIGN_OR_RETURN(auto v, member_value(store, txn, t, id));
    if (!v) continue;
    if (auto enc = encode_value(*v)) {
      // The entry's value stays empty because the lookups fail on an entry that carries one.
      if (auto r = txn.put(db, graph::node_prop_index_key(first, prop, *enc, id), {}); !r)
        return storage_failure(r.error());
    }
  }
  return {};
}

Result<void> drop_index(const GraphStore& store, lmdb::WriteTxn& txn, const Target& t,
                        uint8_t kind) {
  QF_TRY(store.flush_deferred(txn));  // entries this transaction still holds
  QF_ASSIGN_OR_RETURN(auto decl, find_declaration(store, txn, t));
  // An absent declaration or one of another kind is left alone, and the call still succeeds.
  if (decl.kind != kind) return {};
  const uint32_t first = decl.first, prop = decl.prop;
  const std::string& key = decl.key;
  if (auto r = txn.del(store.meta, key); !r) return storage_failure(r.error());
  store.forget_declarations(txn);

  lmdb::Dbi db = t.is_node ? store.node_prop_idx : store.edge_prop_idx;
  auto prefix = graph::prop_pair_prefix(first, prop);
  // Keys are copied first and deleted after the walk, because LMDB's views into its pages are
  // valid only until the next write in the transaction.
  std::vector<std::string> doomed;
  // A 17-byte key is 8 bytes of label and property ids, one encoding byte and 8 bytes of node id;
  // a zero encoding byte marks a null. For edges every entry of the pair goes.
  QF_TRY(walk_prefix(txn, db, prefix.view(), [&](std::string_view k, std::string_view) {
    // Nodes keep their automatic entries; only back-filled nulls go.
    if (!t.is_node || (k.size() == 17 && k[8] == '\0')) doomed.emplace_back(k);
    return Result<bool>(true);
  }));
  for (const std::string& k : doomed)
    if (auto r = txn.del(db, k); !r) return storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> create_node_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view label,
                               std::string_view property, uint8_t kind) {
  return create_index(store, txn, Target{true, label, property}, kind);
}

Result<void> create_edge_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view type,
                               std::string_view property, uint8_t kind) {
  return create_index(store, txn, Target{false, type, property}, kind);
}

Result<void> drop_node_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view label,
                             std::string_view property, uint8_t kind) {
  return drop_index(store, txn, Target{true, label, property}, kind);
}

Result<void> drop_edge_index(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view type,
                             std::string_view property, uint8_t kind) {
  return drop_index(store, txn, Target{false, type, property}, kind);
}

}  // namespace quilfen::index
