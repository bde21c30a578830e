/*
 * Creates nodes and edges and rewrites their properties inside a write transaction the caller
 * passes in, keeping the record, the index tables and the counts in step. Property objects are
 * encoded to bytes and read back before those bytes go into a record, so a value that cannot be
 * read again is refused. Partial changes are merged into the old object by with_changes and then
 * take the same rewrite path as a full replacement, rewrite_node or rewrite_edge. Nothing here
 * commits or aborts: after an error, earlier writes are still in the transaction, and its owner
 * has to deal with them.
 */
#include "graph/txn/txn.h"

#include <fmt/format.h>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/node_indexes.h"
#include "graph/stats/stats.h"
#include "msgpack/msgpack.h"

namespace quilfen::txn {

using graph::EdgeRecord;
using graph::GraphError;
using graph::NodeRecord;
using graph::storage_failure;

namespace {

// Puts a record under a freshly taken id. Ids grow, so the key normally
// sorts after every stored one and can be appended without a search; when
// it does not, LMDB refuses the append and an ordinary put follows.
lmdb::Result<void> put_new_record(lmdb::WriteTxn& txn, lmdb::Dbi db, std::string_view key,
                                  std::string_view value) {
  auto r = txn.put(db, key, value, MDB_APPEND);
  // Only the refused append is retried; any other error goes back to the caller as it is.
  if (!r && r.error().code == MDB_KEYEXIST) return txn.put(db, key, value);
  return r;
}

}  // namespace

// Encodes the properties, resolves the labels to ids, takes a node id, stores the record and then
// adds the label, count and property index entries, returning the new id.
Result<uint64_t> create_node(const GraphStore& store, lmdb::WriteTxn& txn,
                             std::span<const std::string> labels, const Value& props) {
  QF_ASSIGN_OR_RETURN(auto blob, encode_props(props));
  // The indexes below are fed the values as they read back, not as they were passed in: a
  // non-finite double, for example, reads back as null and must be indexed as such.
  QF_ASSIGN_OR_RETURN(auto decoded, decode_props(blob));

  NodeRecord rec;
  std::vector<const std::string*> names;
  for (const std::string& name : labels) {
    QF_ASSIGN_OR_RETURN(auto id, store.get_or_create_label_id(txn, name));
    // A repeated label is skipped, or it would be counted and indexed twice. The name is skipped
    // with it, which keeps names[i] the name of rec.labels[i]: labels A, B, A leave two ids and
    // the names A, B.
    if (std::find(rec.labels.begin(), rec.labels.end(), id) != rec.labels.end()) continue;
    rec.labels.push_back(id);
    names.push_back(&name);
  }
  QF_ASSIGN_OR_RETURN(auto node, store.next_id(txn, "next_node_id"));
  rec.props = std::move(blob);
  QF_ASSIGN_OR_RETURN(auto bytes, rec.serialize());
  auto key = graph::id_key(node);
  if (auto r = put_new_record(txn, store.nodes, key, bytes); !r) return storage_failure(r.error());

  for (size_t i = 0; i < rec.labels.size(); ++i) {
    uint32_t label = rec.labels[i];
    if (auto r = txn.put(store.label_idx, graph::label_idx_key(label, node), {}); !r)
      return storage_failure(r.error());
    QF_TRY(stats::adjust_label_count(store, txn, label, 1));
    QF_TRY(node_indexes::index_node(store, txn, label, *names[i], node, decoded));
  }
  // Counts the node once however many labels it has, while the loop above adjusts one count per
  // label.
  if (!rec.labels.empty()) QF_TRY(stats::adjust_labelled_count(store, txn, 1));
  return node;
}

Result<uint64_t> create_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t src,
                             uint64_t dst, std::string_view type, const Value& props) {
  // Both ends are looked up before a type or an edge id is created, so an edge to a missing node
  // fails with nothing written. A loop (src equal to dst) just checks the same node twice.
  for (uint64_t end : {src, dst}) {
    auto v = txn.get(store.nodes, graph::id_key(end));
    if (!v) return storage_failure(v.error());
    if (!*v) return std::unexpected(GraphError::node_not_found(end));
  }
  QF_ASSIGN_OR_RETURN(auto type_id, store.get_or_create_type_id(txn, type));
  QF_ASSIGN_OR_RETURN(auto edge, store.next_id(txn, "next_edge_id"));
  QF_ASSIGN_OR_RETURN(auto blob, encode_props(props));
  // Read the blob back as node writes do, so a value that could never be
  // read again is refused now.
  QF_TRY(decode_props(blob));
  // Indexing reads blob, so it has to come before blob is moved into the record.
  QF_TRY(index::index_edge_properties(store, txn, edge, type_id, type, blob));

  EdgeRecord rec{src, dst, type_id, std::move(blob)};
  QF_ASSIGN_OR_RETURN(auto bytes, rec.serialize());
  if (auto r = put_new_record(txn, store.edges, graph::id_key(edge), bytes); !r)
    return storage_failure(r.error());
  if (auto r = txn.put(store.type_idx, graph::type_idx_key(type_id, edge), {}); !r)
    return storage_failure(r.error());
  // Both adjacency entries are encoded into this one buffer, so the outgoing one is stored before
  // the incoming one overwrites it. Each entry names the opposite end: dst under src's key, src
  // under dst's key.
  std::array<char, 20> buf;
  auto out_entry = graph::AdjEntry{type_id, dst, edge}.encode_into(buf);
  if (auto r = txn.put(store.out_adj, graph::id_key(src), out_entry); !r)
    return storage_failure(r.error());
  auto in_entry = graph::AdjEntry{type_id, src, edge}.encode_into(buf);
  if (auto r = txn.put(store.in_adj, graph::id_key(dst), in_entry); !r)
    return storage_failure(r.error());
  QF_TRY(stats::adjust_type_count(store, txn, type_id, 1));
  return edge;
}

namespace {

// Stores a node record whose property object changes from old_props to the
// one encoded in blob (new_props, read back from it), with the index entries
// of every label moved along. Returns the label names that resolve.
Result<std::vector<std::string>> rewrite_node(const GraphStore& store, lmdb::WriteTxn& txn,
                                              uint64_t id, NodeRecord& rec, std::string blob,
                                              const Value& old_props, const Value& new_props) {
  std::vector<std::string> names;
  names.reserve(rec.labels.size());
  for (uint32_t label : rec.labels) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "label:", label));
    // A label whose name does not resolve is still reindexed, under its id as text (label 7 as
    // "7"), but is left out of the returned names.
    std::string label_name = name ? *name : fmt::format("{}", label);
    QF_TRY(node_indexes::reindex_node(store, txn, label, label_name, id, old_props, new_props));
    if (name) names.push_back(std::move(label_name));
  }
  // Only the properties change here; the labels stay as they were, so the label index and the
  // counts need no update.
  rec.props = std::move(blob);
  QF_ASSIGN_OR_RETURN(auto bytes, rec.serialize());
  if (auto r = txn.put(store.nodes, graph::id_key(id), bytes); !r)
    return storage_failure(r.error());
  return names;
}

}  // namespace

// Replaces the whole property object: a key absent from props is gone afterwards. A missing node
// is an error here, where set_node_properties returns an empty optional.
Result<void> update_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                         const Value& props) {
  QF_ASSIGN_OR_RETURN(auto found, node::get_node_in_txn(store, txn, id));
  if (!found) return std::unexpected(GraphError::node_not_found(id));
  QF_ASSIGN_OR_RETURN(auto blob, encode_props(props));
  QF_ASSIGN_OR_RETURN(auto new_props, decode_props(blob));
  // The old values are decoded while found still holds the old bytes; rewrite_node needs them to
  // find the index entries to remove.
  QF_ASSIGN_OR_RETURN(auto old_props, decode_props(found->props));
  QF_TRY(rewrite_node(store, txn, id, *found, std::move(blob), old_props, new_props));
  return {};
}

// Returns props with the changes applied, where a null value removes its key and a null for an
// absent key does nothing. Props that are not a map count as empty.
ValueMap with_changes(const Value& props, PropertyChanges changes) {
  const ValueMap empty;
  const ValueMap& old = props.is_map() ? props.as_map() : empty;
  if (changes.size() == 1) {
    ValueMap map = old;
    auto& [key, value] = changes.front();
    if (value.is_null()) {
      map.erase(key);
    } else {
      map.set(std::move(key), std::move(value));
    }
    return map;
  }
  // Many keys: one merge of two sorted lists instead of an insertion per
  // key into the middle of the old one.
  const ValueMap changed = ValueMap::from_entries(std::move(changes));
  std::vector<ValueMap::Entry> out;
  out.reserve(old.size() + changed.size());
  auto a = old.begin();
  auto b = changed.begin();
  // Old {a:1, b:2, d:4} with changes {b:null, c:3, d:5}: a is copied, b is dropped, c is inserted
  // ahead of d, and d takes 5, giving {a:1, c:3, d:5}. An empty list of changes also comes this
  // way and copies the old entries.
  while (a != old.end() || b != changed.end()) {
    if (b == changed.end() || (a != old.end() && a->first < b->first)) {
      out.push_back(*a++);
      continue;
    }
    // The old entry is passed over without output; the null test on the next line then decides
    // whether the key is replaced or removed.
    if (a != old.end() && a->first == b->first) ++a;  // replaced or removed
    if (!b->second.is_null()) out.push_back(*b);
    ++b;
  }
  // The merge emitted the keys in ascending order, each once, so no sort is needed.
  return ValueMap::from_sorted_entries(std::move(out));
}

Result<std::optional<UpdatedNode>> set_node_properties(const GraphStore& store, lmdb::WriteTxn& txn,
                                                       uint64_t id, PropertyChanges changes) {
  QF_ASSIGN_OR_RETURN(auto found, node::get_node_in_txn(store, txn, id));
  if (!found) return std::optional<UpdatedNode>();
  QF_ASSIGN_OR_RETURN(auto old_props, decode_props(found->props));
  UpdatedNode updated{Value::map(with_changes(old_props, std::move(changes))), {}};
  QF_ASSIGN_OR_RETURN(auto blob, encode_props(updated.props));
  QF_ASSIGN_OR_RETURN(auto new_props, decode_props(blob));
  QF_ASSIGN_OR_RETURN(updated.labels,
                      rewrite_node(store, txn, id, *found, std::move(blob), old_props, new_props));
  return std::optional<UpdatedNode>(std::move(updated));
}

namespace {

// Stores `props` as the property object of the edge whose record is `rec`,
// moving its index entries.
Result<void> rewrite_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                          EdgeRecord& rec, const Value& props) {
  QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "type:", rec.edge_type));
  if (!name) return std::unexpected(GraphError::corrupt("edge type name missing"));
  // Must run while rec still carries the old properties, since the entries to remove are worked
  // out from them.
  QF_TRY(index::unindex_edge_properties(store, txn, id, rec));
  QF_ASSIGN_OR_RETURN(auto blob, encode_props(props));
  QF_TRY(decode_props(blob));
  QF_TRY(index::index_edge_properties(store, txn, id, rec.edge_type, *name, blob));
  // Type and ends are unchanged, so the type index, the adjacency entries and the type count stay
  // as they are.
  rec.props = std::move(blob);
  QF_ASSIGN_OR_RETURN(auto bytes, rec.serialize());
  if (auto r = txn.put(store.edges, graph::id_key(id), bytes); !r)
    return storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> update_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                         const Value& props) {
  QF_ASSIGN_OR_RETURN(auto found, node::get_edge_in_txn(store, txn, id));
  if (!found) return std::unexpected(GraphError::edge_not_found(id));
  return rewrite_edge(store, txn, id, *found, props);
}

// Merges the changes into the stored object and returns the result; a missing edge gives an empty
// optional, not the error update_edge reports.
Result<std::optional<Value>> set_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn,
                                                 uint64_t id, PropertyChanges changes) {
  QF_ASSIGN_OR_RETURN(auto found, node::get_edge_in_txn(store, txn, id));
  if (!found) return std::optional<Value>();
  QF_ASSIGN_OR_RETURN(Value old_props, decode_props(found->props));
  Value props = Value::map(with_changes(old_props, std::move(changes)));
  QF_TRY(rewrite_edge(store, txn, id, *found, props));
  return std::optional<Value>(std::move(props));
}

}  // namespace quilfen::txn
