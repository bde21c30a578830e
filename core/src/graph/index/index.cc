/*
 * Keeps the property index entries of nodes and edges in step with their properties and checks
 * unique and required declarations during a write. Each value becomes bytes that sort in value
 * order, and this encoding is both part of the entry's key and the first test for duplicates.
 * Undeclared properties of new nodes are gathered per transaction and written sorted, so the code
 * here that deletes node entries or looks for duplicates flushes them first. Node writes go
 * through the function table at the end; edges have their own pair of functions and index declared
 * properties only.
 */
#include "graph/index/index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "base/try.h"
#include "graph/index/index_internal.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "json/writer.h"

namespace quilfen::index {

using graph::GraphError;
using graph::NodeRecord;
using graph::storage_failure;

namespace {

// The automatic entries of new nodes' properties, gathered for the write
// transaction and written in key order just before the commit, or before
// anything in the transaction reads or deletes entries. An entry's key
// holds the value, so in creation order the keys land all over the tree:
// each put searches it and splits pages in half. In key order they are
// appended to full pages while they sort after every stored key.
class PendingEntries final : public GraphStore::Deferred {
 public:
  // Finds the transaction's one instance or registers a new one with the store. The cast is
  // unchecked, so nothing of another class may be deferred under this key.
  static PendingEntries& of(const GraphStore& store, lmdb::WriteTxn& txn) {
    const GraphStore::DeferredKey key{GraphStore::DeferredKind::PropertyIndex, 0};
    if (auto* d = store.deferred(txn, key)) return static_cast<PendingEntries&>(*d);
    return static_cast<PendingEntries&>(store.defer(txn, key, std::make_unique<PendingEntries>()));
  }

  // The key string dies with this call, so its bytes are copied into the arena and the entry
  // points there. Nothing reaches the tree until flush.
  void add(uint32_t label, uint32_t prop, std::string_view encoded, uint64_t node) {
    const std::string key = graph::node_prop_index_key(label, prop, encoded, node);
    char* bytes = arena_.allocate(key.size());
    key.copy(bytes, key.size());
    // Grows by doubling, from 1024 entries on, before push_back would have to reallocate by
    // itself.
    if (entries_.size() == entries_.capacity())
      base::reserve_huge(entries_, std::max<size_t>(1024, entries_.size() * 2));
    entries_.push_back({{graph::get_be64(bytes), graph::get_be64(bytes + 8)}, bytes, key.size()});
  }

  Result<void> flush(const GraphStore& store, lmdb::WriteTxn& txn) override {
    if (entries_.empty()) return {};
    // Every key is longer than its head: two ids, a value and a node id.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      // The two head words decide most comparisons without following the pointer to the key. Read
      // as big-endian numbers they order as the bytes do, so the result is the tree's byte order.
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      return a.key().substr(16) < b.key().substr(16);
    });
    auto cur = lmdb::Cursor::open(txn, store.node_prop_idx);
    if (!cur) return storage_failure(cur.error());
    unsigned flags = MDB_APPEND;  // until a key is not past the last one
    for (const Entry& e : entries_) {
      auto r = cur->put(e.key(), {}, flags);
      // An append is refused when the key does not sort after the last stored one. The same key is
      // then put again without the flag, or it would be lost, and the flag stays off for the rest
      // of this flush.
      if (r && !*r) {
        flags = 0;
        r = cur->put(e.key(), {}, flags);
      }
      if (!r) return storage_failure(r.error());
    }
    // The entries point into the arena, so both are emptied together. An error above returns
    // earlier and leaves the entries gathered.
    entries_.clear();
    arena_.clear();
    return {};
  }

 private:
  struct Entry {
    uint64_t head[2];  // the first 16 bytes, big-endian
    const char* bytes;
    size_t size;
    std::string_view key() const { return {bytes, size}; }
  };

  std::vector<Entry> entries_;
  // The keys' bytes. A large write gathers tens of megabytes of them, which
  // would otherwise fault in page by page, and again at every doubling.
  base::HugeArena arena_;
};

}  // namespace

std::optional<std::string> encode_value(const Value& v) {
  std::string out;
  if (!encode_value_into(v, out)) return std::nullopt;
  return out;
}

// The first byte ranks the kinds: 0 null, 1 false, 2 true, 3 numbers, 4 strings. When the result
// is false, out still holds what it held before.
bool encode_value_into(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.assign(1, '\x00'); return true;
    case Value::Kind::Bool: out.assign(1, v.as_bool() ? '\x02' : '\x01'); return true;
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Double: {
      double d = v.number_as_double();
      uint64_t bits = std::bit_cast<uint64_t>(d);
      // Makes the double's bits sort as unsigned bytes. Positive numbers get the top bit set,
      // negative ones have all bits flipped so that larger magnitudes sort lower: 1.0 gives
      // BFF0000000000000 and -1.0 gives 400FFFFFFFFFFFFF.
      uint64_t ordered = (bits & kSignBit) ? ~bits : (bits ^ kSignBit);
      // Separates integers that round to one double. 9007199254740992 and 9007199254740993 agree
      // in the first eight bytes and differ only here. Fractions and numbers outside the signed
      // range keep 0.
      uint64_t exact = 0;
      if (v.is_negative_int()) {
        exact = static_cast<uint64_t>(v.as_negative_int()) ^ kSignBit;
      } else if (v.is_uint() && v.as_uint() < kSignBit) {
        // Flipping the sign bit puts negative integers below positive ones: -1 gives
        // 7FFFFFFFFFFFFFFF, 0 gives 8000000000000000.
        exact = v.as_uint() ^ kSignBit;
      } else if (d - std::trunc(d) == 0.0 && d >= -kTwo63 && d <= kTwo63) {
        // 2^63 itself does not fit int64_t and casting it would be undefined, so it is clamped. It
        // therefore shares its encoding with the integer 2^63 - 1, which rounds to the same
        // double.
        int64_t i = d >= kTwo63 ? INT64_MAX : static_cast<int64_t>(d);
        exact = static_cast<uint64_t>(i) ^ kSignBit;
      }
      out.resize(17);
      out[0] = '\x03';
      graph::put_be64(out.data() + 1, ordered);
      graph::put_be64(out.data() + 9, exact);
      return true;
    }
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      // Tested before out is touched. Such strings get no entry at all, so uniqueness has to
      // compare the stored values instead.
      if (s.size() > kMaxIndexedStringBytes) return false;
      out.clear();
      out.reserve(s.size() + 2);
      out.push_back('\x04');
      out.append(s);
      // The end byte keeps the node id that follows in the key from mixing with the text: "a"
      // sorts before "ab" whatever the ids are.
      out.push_back('\0');
      return true;
    }
    default: return false;
  }
}

Result<std::vector<uint64_t>> label_node_ids(const GraphStore& store, const lmdb::Txn& txn,
                                             std::string_view label) {
  QF_ASSIGN_OR_RETURN(auto id, store.label_id(txn, label));
  return store.member_ids(txn, store.label_idx, id, "label_idx key has wrong length");
}

Result<std::vector<uint64_t>> type_edge_ids(const GraphStore& store, const lmdb::Txn& txn,
                                            std::string_view type) {
  QF_ASSIGN_OR_RETURN(auto id, store.type_id(txn, type));
  return store.member_ids(txn, store.type_idx, id, "type_idx key has wrong length");
}

// Makes one point lookup for each id, so the cost follows the length of ids and not the size of
// the label. Repeated ids stay repeated, and an unknown label gives an empty result.
Result<std::vector<uint64_t>> filter_nodes_with_label(const GraphStore& store,
                                                      const std::vector<uint64_t>& ids,
                                                      std::string_view label) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  std::vector<uint64_t> out;
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  if (!label_id) return out;
  for (uint64_t id : ids) {
    auto v = txn.get(store.label_idx, graph::label_idx_key(*label_id, id));
    if (!v) return storage_failure(v.error());
    if (*v) out.push_back(id);
  }
  return out;
}

// Accepts one leading plus, which from_chars does not, and then requires digits to the end: "+7"
// gives 7, while "", "+", "-1", "7x" and "4294967296" give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

Result<std::vector<std::pair<uint32_t, uint8_t>>> indexed_props(const GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                const std::string& prefix) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  QF_TRY(walk_prefix(
      txn, store.meta, prefix, [&](std::string_view k, std::string_view v) -> Result<bool> {
        // What follows the prefix is the property key id in decimal. The keys sort as text, so id
        // 10 comes before id 2.
        auto id = parse_u32(k.substr(prefix.size()));
        if (!id) return std::unexpected(GraphError::corrupt("prop key id in meta must be integer"));
        // An empty value counts as kind 0, a plain index.
        out.emplace_back(*id, v.empty() ? 0 : static_cast<uint8_t>(v[0]));
        return true;
      }));
  return out;
}

}  // namespace

namespace {

Result<std::vector<std::pair<uint32_t, uint8_t>>> declarations(const GraphStore& store,
                                                               const lmdb::Txn& txn, bool node,
                                                               uint32_t id) {
  // A hit is returned as a copy. On a miss the result is remembered only if the read succeeded, so
  // an error is not cached.
  if (auto* cached = store.cached_declarations(txn, node, id)) return *cached;
  // The colon after the id ends it, so the prefix for label 5 does not match the keys of label 50.
  auto d = indexed_props(
      store, txn,
      node ? fmt::format("idx_meta:node:l:{}:p:", id) : fmt::format("idx_meta:edge:t:{}:p:", id));
  if (d) store.remember_declarations(txn, node, id, *d);
  return d;
}

}  // namespace

Result<std::vector<std::pair<uint32_t, uint8_t>>> node_indexed_props(const GraphStore& store,
                                                                     const lmdb::Txn& txn,
                                                                     uint32_t label) {
  return declarations(store, txn, true, label);
}

Result<std::vector<std::pair<uint32_t, uint8_t>>> edge_indexed_props(const GraphStore& store,
                                                                     const lmdb::Txn& txn,
                                                                     uint32_t type) {
  return declarations(store, txn, false, type);
}

std::string value_json_text(const Value& v) { return json::to_string(v); }

GraphError unique_violation_error(std::string_view name, std::string_view property,
                                  const Value& value) {
  return GraphError::unique_violation(std::string(name), std::string(property),
                                      value_json_text(value));
}

// ---------------------------------------------------------------------------
// Value identity used by uniqueness.

// Two values are duplicates for a unique constraint when they are the same
// JSON value: numbers by exact value (3 and 3.0 are equal, and so are -0.0
// and 0) at the top level; inside arrays and objects by kind and value, as
// their compact JSON texts would compare.
bool same_json(const Value& a, const Value& b) {
  // Integers and doubles are different kinds, so [3] and [3.0] are not the same here. Bare numbers
  // have an encoding, and is_duplicate compares them through the index instead.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Double:
      // Comparing bits keeps -0.0 and 0.0 apart, as their texts are, where == would join them.
      return std::bit_cast<uint64_t>(a.as_double()) == std::bit_cast<uint64_t>(b.as_double());
    case Value::Kind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      // Walking the two maps in step works because both keep their keys in ascending order. The
      // size test above keeps j from running past its end.
      for (; i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_json(i->second, j->second)) return false;
      return true;
    }
    default: return a == b;
  }
}

// A mixed pair is compared as integers. Turning the integer into a double would round it, and
// 9007199254740993 would then equal 9007199254740992.0.
bool numbers_exactly_equal(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return false;
  // With == the two zeros are equal and NaN equals nothing, itself included.
  if (a.is_double() && b.is_double()) return a.as_double() == b.as_double();
  if (a.is_integer() && b.is_integer()) return a == b;
  const Value& i = a.is_integer() ? a : b;
  double d = a.is_double() ? a.as_double() : b.as_double();
  // Turns away fractions and also NaN, which differs from itself.
  if (d != std::trunc(d)) return false;
  if (i.is_negative_int()) return d >= -kTwo63 && static_cast<int64_t>(d) == i.as_negative_int();
  // The upper bound is 2^64, the first value that uint64_t cannot hold. -0.0 is not below 0, so it
  // passes and equals the integer 0.
  if (d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<uint64_t>(d) == i.as_uint();
}

// Whether two distinct numbers can share this value's index encoding, so
// that a matching entry must be confirmed on the stored value.
bool encoding_may_collide(const Value& v) {
  // From 2^63 on, integers that round to one double get the same bytes: 2^63 and 2^63 + 1 do. The
  // test is on the rounded value, so it also catches 2^63 - 1, which shares its encoding with
  // 2^63.
  return v.is_number() && v.number_as_double() >= kTwo63;
}

bool is_number_zero(const Value& v) { return v.is_number() && v.number_as_double() == 0.0; }

// Lists each encoding under which an equal value may be stored. Zero has two, since the first
// halves of -0.0 and 0 are 7FFFFFFFFFFFFFFF and 8000000000000000. A value that cannot be indexed
// gives an empty list.
std::vector<std::string> equal_encodings(const Value& v) {
  std::vector<std::string> out;
  if (is_number_zero(v)) {
    out.push_back(*encode_value(Value::real(-0.0)));
    out.push_back(*encode_value(Value::uint(0)));
  } else if (auto enc = encode_value(v)) {
    out.push_back(std::move(*enc));
  }
  return out;
}

// An empty optional means that the node or edge does not exist; a failed read or a blob that
// cannot be decoded is an error.
Result<std::optional<Value>> stored_props(const GraphStore& store, const lmdb::Txn& txn,
                                          bool is_node, uint64_t id) {
  // The macros inside return from this lambda only, so an error lands in blob and is passed on
  // below.
  auto blob = [&]() -> Result<std::optional<std::string>> {
    if (is_node) {
      QF_ASSIGN_OR_RETURN(auto rec, graph::load_node_record(txn, store.nodes, id));
      return rec ? std::optional<std::string>(std::move(rec->props)) : std::nullopt;
    }
    QF_ASSIGN_OR_RETURN(auto rec, graph::load_edge_record(txn, store.edges, id));
    return rec ? std::optional<std::string>(std::move(rec->props)) : std::nullopt;
  }();
  if (!blob) return std::unexpected(blob.error());
  if (!*blob) return std::optional<Value>();
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(**blob));
  return std::optional<Value>(std::move(props));
}

namespace {

// Looks for another entity holding `value` under (first id, prop id).
// `confirm(id)` re-reads an entity's value when the encoding alone cannot
// decide.
template <typename Confirm>
Result<bool> has_duplicate(const lmdb::Txn& txn, lmdb::Dbi db, uint32_t first, uint32_t prop,
                           uint64_t self, const Value& value, Confirm confirm) {
  bool found = false;
  std::vector<uint64_t> candidates;
  for (const std::string& enc : equal_encodings(value)) {
    QF_TRY(for_each_with_value(txn, db, first, prop, enc, false, [&](uint64_t other) {
      // The entity's own entry may already be in the index and must not count against it.
      // Returning true continues the walk.
      if (other == self) return true;
      // Without possible collisions a matching key is proof enough, and the walk stops at the
      // first one.
      if (!encoding_may_collide(value)) {
        found = true;
        return false;
      }
      // Ids are only collected here. confirm reads stored values and can fail, so it runs after
      // the walks.
      candidates.push_back(other);
      return true;
    }));
    if (found) return true;
  }
  for (uint64_t other : candidates) {
    QF_ASSIGN_OR_RETURN(auto same, confirm(other));
    if (same) return true;
  }
  return false;
}

// Reads the named property of a stored node or edge (nullopt if missing).
Result<std::optional<Value>> stored_property(const GraphStore& store, const lmdb::Txn& txn,
                                             bool is_node, uint64_t id, std::string_view name) {
  QF_ASSIGN_OR_RETURN(auto props, stored_props(store, txn, is_node, id));
  const Value* p = props ? props->find(name) : nullptr;
  if (!p) return std::optional<Value>();
  return std::optional<Value>(*p);
}

// The uniqueness check of one entity's value under a label or type.
Result<bool> is_duplicate(const GraphStore& store, const lmdb::Txn& txn, bool is_node,
                          uint32_t first, std::string_view first_name, uint32_t prop,
                          std::string_view prop_name, uint64_t self, const Value& value) {
  // A duplicate may still sit among the gathered entries, where the index walk would not see it.
  QF_TRY(store.flush_deferred_before_read(txn));
  if (encode_value(value)) {
    return has_duplicate(txn, is_node ? store.node_prop_idx : store.edge_prop_idx, first, prop,
                         self, value, [&](uint64_t other) -> Result<bool> {
                           // Only numbers can share an encoding, so an exact number comparison
                           // settles the candidates.
                           QF_ASSIGN_OR_RETURN(
                               auto p, stored_property(store, txn, is_node, other, prop_name));
                           return p && numbers_exactly_equal(*p, value);
                         });
  }
  // Lists, maps and strings over 480 bytes have no index entry. Every entity under the label or
  // type is loaded and compared, so a unique check on such a value costs time in proportion to
  // their number.
  QF_ASSIGN_OR_RETURN(auto ids, is_node ? label_node_ids(store, txn, first_name)
                                        : type_edge_ids(store, txn, first_name));
  for (uint64_t other : ids) {
    if (other == self) continue;
    QF_ASSIGN_OR_RETURN(auto p, stored_property(store, txn, is_node, other, prop_name));
    if (p && same_json(*p, value)) return true;
  }
  return false;
}

// Steps shared by node and edge indexing for the declared properties.
// Appends the names found to `handled`.
Result<void> index_declared(const GraphStore& store, lmdb::WriteTxn& txn, bool is_node,
                            uint32_t first, std::string_view first_name, uint64_t self,
                            const Value& props,
                            const std::vector<std::pair<uint32_t, uint8_t>>& decls,
                            std::vector<std::string>* handled) {
  lmdb::Dbi db = is_node ? store.node_prop_idx : store.edge_prop_idx;
  for (auto [prop, kind] : decls) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "prop_key:", prop));
    if (!name) continue;
    // Recorded even when the property is absent, so that the caller leaves every declared name to
    // this function.
    if (handled) handled->push_back(*name);
    const Value* v = props.is_map() ? props.find(*name) : nullptr;
    bool missing = v == nullptr || v->is_null();
    // Kind 2 is Required, and a null fails it just like an absent property.
    if (kind == 2 && missing)
      return std::unexpected(GraphError::required_violation(std::string(first_name), *name));
    if (missing) continue;
    // Kind 1 is Unique. Absent and null values were skipped above, so any number of entities may
    // lack the property.
    if (kind == 1) {
      QF_ASSIGN_OR_RETURN(
          auto dup, is_duplicate(store, txn, is_node, first, first_name, prop, *name, self, *v));
      if (dup) return std::unexpected(unique_violation_error(first_name, *name, *v));
    }
    // A value without an encoding passes silently with no entry. The entries made here are written
    // at once, not gathered, and a later violation does not take them back within this function.
    if (auto enc = encode_value(*v)) {
      if (auto r = txn.put(db, graph::node_prop_index_key(first, prop, *enc, self), {}); !r)
        return storage_failure(r.error());
    }
  }
  return {};
}

// Deletes the entries of the declared properties (null values included).
Result<void> unindex_declared(const GraphStore& store, lmdb::WriteTxn& txn, lmdb::Dbi db,
                              uint32_t first, uint64_t self, const Value& props,
                              const std::vector<std::pair<uint32_t, uint8_t>>& decls) {
  for (auto [prop, kind] : decls) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "prop_key:", prop));
    if (!name) continue;
    const Value* v = props.is_map() ? props.find(*name) : nullptr;
    // Only an absent property is skipped. A stored null encodes to a single zero byte and its key
    // is deleted too, although index_declared writes none for null.
    if (!v) continue;
    if (auto enc = encode_value(*v)) {
      if (auto r = txn.del(db, graph::node_prop_index_key(first, prop, *enc, self)); !r)
        return storage_failure(r.error());
    }
  }
  return {};
}

}  // namespace

// Declared properties come first, with their checks, so a violation returns before any automatic
// entry is gathered. The remaining properties need no declaration to be indexed.
Result<void> index_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                   std::string_view label_name, uint64_t node, const Value& props) {
  QF_ASSIGN_OR_RETURN(auto decls, node_indexed_props(store, txn, label));
  std::vector<std::string> handled;
  QF_TRY(index_declared(store, txn, true, label, label_name, node, props, decls, &handled));
  if (!props.is_map()) return {};
  for (const auto& [name, v] : props.as_map()) {
    if (v.is_null()) continue;
    // A declared property already has its entry from index_declared.
    if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
    auto enc = encode_value(v);
    if (!enc) continue;
    // Comes after the encoding test, so a property name is not given an id for a value that gets
    // no entry.
    QF_ASSIGN_OR_RETURN(auto prop, store.get_or_create_prop_key_id(txn, name));
    PendingEntries::of(store, txn).add(label, prop, *enc, node);
  }
  return {};
}

// The keys to delete are rebuilt from props, so these must be the values the entries were made
// from. With newer values the old entries would stay behind and still point to the node.
Result<void> unindex_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                     uint64_t node, const Value& props) {
  QF_TRY(store.flush_deferred(txn));  // what to delete may still be pending
  QF_ASSIGN_OR_RETURN(auto decls, node_indexed_props(store, txn, label));
  QF_TRY(unindex_declared(store, txn, store.node_prop_idx, label, node, props, decls));
  if (!props.is_map()) return {};
  for (const auto& [name, v] : props.as_map()) {
    if (v.is_null()) continue;
    auto enc = encode_value(v);
    if (!enc) continue;
    // Looks the name up without creating it: a name with no id cannot be part of any key.
    QF_ASSIGN_OR_RETURN(auto prop, store.prop_key_id(txn, name));
    if (!prop) continue;
    if (auto r = txn.del(store.node_prop_idx, graph::node_prop_index_key(label, *prop, *enc, node));
        !r)
      return storage_failure(r.error());
  }
  return {};
}

namespace {

// The index entry a property value has, if any: null and values that are
// not indexable have none.
std::optional<std::string> entry_value(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return encode_value(*v);
}

// Whether two stored values give the same entry (both none included).
// Equal values of one kind encode alike (doubles aside: -0.0 equals 0.0),
// and lists and maps have none, which spares the encoding in the common
// case of an untouched property.
bool same_entry(const Value* a, const Value* b) {
  if (a == b) return true;
  if (a != nullptr && b != nullptr && a->kind() == b->kind()) {
    switch (a->kind()) {
      case Value::Kind::Null:
      case Value::Kind::List:
      case Value::Kind::Map: return true;
      // Doubles are decided by their encodings below, because -0.0 == 0.0 holds while their
      // entries differ.
      case Value::Kind::Double: break;
      default:
        // Unequal values still go on to the encodings. Two different strings over 480 bytes both
        // have no entry, so nothing has to be written for that change.
        if (*a == *b) return true;
    }
  }
  // Also settles values of different kinds: a change from 3 to 3.0, or from null to absent, leaves
  // the entry as it is.
  return entry_value(a) == entry_value(b);
}

Result<void> del_entry(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label, uint32_t prop,
                       const std::string& enc, uint64_t node) {
  if (auto r = txn.del(store.node_prop_idx, graph::node_prop_index_key(label, prop, enc, node)); !r)
    return storage_failure(r.error());
  return {};
}

Result<void> put_entry(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label, uint32_t prop,
                       const std::string& enc, uint64_t node) {
  if (auto r = txn.put(store.node_prop_idx, graph::node_prop_index_key(label, prop, enc, node), {});
      !r)
    return storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> reindex_node_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                     std::string_view label_name, uint64_t node,
                                     const Value& old_props, const Value& new_props) {
  QF_TRY(store.flush_deferred(txn));  // what to delete may still be pending
  QF_ASSIGN_OR_RETURN(auto decls, node_indexed_props(store, txn, label));
  auto find = [](const Value& props, std::string_view name) -> const Value* {
    return props.is_map() ? props.find(name) : nullptr;
  };
  // Declared properties: their checks run whether or not the value changed,
  // as a full re-index would run them.
  std::vector<std::string> handled;
  for (auto [prop, kind] : decls) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "prop_key:", prop));
    if (!name) continue;
    handled.push_back(*name);
    const Value* old_v = find(old_props, *name);
    const Value* new_v = find(new_props, *name);
    bool missing = new_v == nullptr || new_v->is_null();
    // A declared entry is removed even for a stored null.
    std::optional<std::string> old_enc = old_v ? encode_value(*old_v) : std::nullopt;
    // A new null gives no entry while an old one counts as having one, so a stored null that stays
    // null still has its key deleted.
    std::optional<std::string> new_enc = missing ? std::nullopt : encode_value(*new_v);
    bool unchanged = old_enc == new_enc;
    // The old entry goes before the checks run. If one of them fails, the deletion stands in the
    // transaction, as nothing here restores it.
    if (!unchanged && old_enc) QF_TRY(del_entry(store, txn, label, prop, *old_enc, node));
    if (kind == 2 && missing)
      return std::unexpected(GraphError::required_violation(std::string(label_name), *name));
    if (missing) continue;
    // The check also runs for an unchanged value; is_duplicate skips this node's own entry.
    if (kind == 1) {
      QF_ASSIGN_OR_RETURN(
          auto dup, is_duplicate(store, txn, true, label, label_name, prop, *name, node, *new_v));
      if (dup) return std::unexpected(unique_violation_error(label_name, *name, *new_v));
    }
    if (!unchanged && new_enc) QF_TRY(put_entry(store, txn, label, prop, *new_enc, node));
  }
  // Every other property: only the entries whose value changed move. Both
  // maps keep their keys in ascending order, so one merge walk finds them.
  static const ValueMap kEmpty;
  const ValueMap& olds = old_props.is_map() ? old_props.as_map() : kEmpty;
  const ValueMap& news = new_props.is_map() ? new_props.as_map() : kEmpty;
  auto o = olds.begin();
  auto n = news.begin();
  while (o != olds.end() || n != news.end()) {
    const Value* old_v = nullptr;
    const Value* new_v = nullptr;
    std::string_view name;
    // Takes the smaller key of the two sides, or both when they are equal. Old keys a, c and new
    // keys b, c give a as removed, b as added and c as a pair to compare.
    if (n == news.end() || (o != olds.end() && o->first < n->first)) {
      name = o->first;
      old_v = &(o++)->second;
    } else if (o == olds.end() || n->first < o->first) {
      name = n->first;
      new_v = &(n++)->second;
    } else {
      name = o->first;
      old_v = &(o++)->second;
      new_v = &(n++)->second;
    }
    if (same_entry(old_v, new_v)) continue;
    // Runs for declared names as well. It cannot remove the entry just written for them, because
    // same_entry has found the old and new entries to differ.
    if (auto enc = entry_value(old_v)) {
      QF_ASSIGN_OR_RETURN(auto prop, store.prop_key_id(txn, name));
      if (prop) QF_TRY(del_entry(store, txn, label, *prop, *enc, node));
    }
    // The new entry of a declared property was written in the loop above, after its checks.
    if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
    if (auto enc = entry_value(new_v)) {
      QF_ASSIGN_OR_RETURN(auto prop, store.get_or_create_prop_key_id(txn, name));
      QF_TRY(put_entry(store, txn, label, prop, *enc, node));
    }
  }
  return {};
}

Result<void> index_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t edge,
                                   uint32_t type, std::string_view type_name,
                                   std::string_view props_blob) {
  QF_ASSIGN_OR_RETURN(auto decls, edge_indexed_props(store, txn, type));
  // Edges have no automatic entries, so without a declaration the blob need not be decoded.
  if (decls.empty()) return {};
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(props_blob));
  // No list of handled names is needed, since no pass over the other properties follows.
  return index_declared(store, txn, false, type, type_name, edge, props, decls, nullptr);
}

// The record must be the one whose properties were indexed, as its type and values rebuild the
// keys. No flush is needed: gathered entries go only to node_prop_idx, and edge entries are
// written at once.
Result<void> unindex_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t edge,
                                     const EdgeRecord& record) {
  QF_ASSIGN_OR_RETURN(auto decls, edge_indexed_props(store, txn, record.edge_type));
  if (decls.empty()) return {};
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(record.props));
  return unindex_declared(store, txn, store.edge_prop_idx, record.edge_type, edge, props, decls);
}

namespace {

// Any kind of declaration counts, unique and required ones included. Properties indexed
// automatically do not.
Result<bool> declares_property_index(const GraphStore& store, const lmdb::Txn& txn,
                                     uint32_t label) {
  QF_ASSIGN_OR_RETURN(auto declared, node_indexed_props(store, txn, label));
  return !declared.empty();
}

}  // namespace

// The entries are matched by position, so their order has to follow the fields of NodeIndexKind.
// The last one is left null.
const node_indexes::NodeIndexKind kPropertyNodeIndex{index_node_properties, unindex_node_properties,
                                                     reindex_node_properties,
                                                     declares_property_index, nullptr};

}  // namespace quilfen::index
