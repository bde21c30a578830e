#include "graph/txn/props_writer.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node_indexes.h"
#include "graph/records.h"
#include "msgpack/msgpack.h"

namespace quilfen::txn {

using graph::EdgeRecord;
using graph::GraphError;
using graph::NodeRecord;
using graph::storage_failure;

namespace {

// Values whose stored bytes read back as the same value: scalars (a
// non-finite double reads back as null, and containers need the checks of
// the general path).
bool patchable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Map: return false;
    case Value::Kind::Double: return std::isfinite(v.as_double());
    default: return true;
  }
}

// The index entry of a value's stored bytes into out; false when there is
// none (no value, a null and what cannot be indexed). A value that does not
// read back fails as a whole read of the map would. A string is taken as
// it lies: its entry is its bytes between two markers.
Result<bool> entry_of(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return false;
  const auto m = static_cast<uint8_t>(bytes[0]);
  size_t head = 0;
  if (m >= 0xa0 && m <= 0xbf) head = 1;
  if (m == 0xd9) head = 2;
  if (m == 0xda) head = 3;
  if (head != 0) {
    uint64_t len = head == 1 ? (m & 0x1f) : 0;
    for (size_t i = 1; i < head; ++i) len = (len << 8) | static_cast<uint8_t>(bytes[i]);
    if (head <= bytes.size() && bytes.size() - head == len &&
        !msgpack::utf8_error(bytes.substr(head))) {
      if (len > index::kMaxIndexedStringBytes) return false;
      out.assign(1, '\x04');
      out.append(bytes.substr(head));
      out.push_back('\0');
      return true;
    }
  }
  QF_ASSIGN_OR_RETURN(Value v, graph::decode_props(bytes));
  if (v.is_null()) return false;
  return index::encode_value_into(v, out);
}

// The record under `id`, the cursor left on it. Rows in id order mostly
// ask for the record after the one the cursor stands on (`on`), which the
// next step reaches without searching the tree; any other key is searched.
Result<std::optional<std::string_view>> seek(lmdb::Cursor& cur, bool& on, uint64_t id) {
  const auto key = graph::id_key(id);
  if (on) {
    auto next = cur.next();
    if (!next) return storage_failure(next.error());
    if (*next && (*next)->first == key.view()) return (*next)->second;
  }
  auto found = cur.get(MDB_SET_KEY, key);
  if (!found) return storage_failure(found.error());
  on = found->has_value();
  if (!*found) return std::nullopt;
  return (*found)->second;
}

void build_index_key(std::string& out, uint32_t label, uint32_t prop, std::string_view encoded,
                     uint64_t node) {
  out.resize(16 + encoded.size());
  graph::put_be32(out.data(), label);
  graph::put_be32(out.data() + 4, prop);
  std::copy(encoded.begin(), encoded.end(), out.data() + 8);
  graph::put_be64(out.data() + 8 + encoded.size(), node);
}

// The index entries a writer moves, gathered and written in key order in
// batches: at once when a batch is full, and otherwise (a deferred write of
// the transaction) before anything in the transaction reads or deletes
// entries, and before the commit. Rows come in the order of their nodes
// while their entries lie in the order of their values: written as they
// come, each entry's delete and put would search the tree from its root
// and copy pages all over it. In key order, consecutive writes land on the
// page the cursor is on. Writes of one key keep the order they came in.
class IndexMoves final : public GraphStore::Deferred {
 public:
  static IndexMoves& of(const GraphStore& store, lmdb::WriteTxn& txn) {
    const GraphStore::DeferredKey key{GraphStore::DeferredKind::PropertyIndex, 1};
    if (auto* d = store.deferred(txn, key)) return static_cast<IndexMoves&>(*d);
    return static_cast<IndexMoves&>(store.defer(txn, key, std::make_unique<IndexMoves>()));
  }

  void add(std::string_view key, bool put) {
    moves_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size()),
                      static_cast<uint32_t>(moves_.size()), put});
    bytes_.append(key);
  }
  bool full() const { return moves_.size() >= kBatch || bytes_.size() >= kBatchBytes; }

  Result<void> flush(const GraphStore& store, lmdb::WriteTxn& txn) override {
    if (moves_.empty()) return {};
    auto before = [&](const Move& a, const Move& b) {
      const int c = key(a).compare(key(b));
      return c != 0 ? c < 0 : a.seq < b.seq;
    };
    if (!std::is_sorted(moves_.begin(), moves_.end(), before))
      std::sort(moves_.begin(), moves_.end(), before);
    auto cur = lmdb::Cursor::open(txn, store.node_prop_idx);
    if (!cur) return storage_failure(cur.error());
    for (const Move& m : moves_) {
      if (m.put) {
        if (auto r = cur->put(key(m), {}); !r) return storage_failure(r.error());
        continue;
      }
      auto at = cur->get(MDB_SET, key(m));
      if (!at) return storage_failure(at.error());
      if (!*at) continue;  // an entry that is not there is no fault
      if (auto r = cur->del_current(); !r) return storage_failure(r.error());
    }
    moves_.clear();
    bytes_.clear();
    return {};
  }

 private:
  // A batch stays small beside the pages it writes.
  static constexpr size_t kBatch = size_t{1} << 15;
  static constexpr size_t kBatchBytes = size_t{1} << 21;

  struct Move {
    uint32_t at;    // the key's place in bytes_
    uint32_t size;  // and its length
    uint32_t seq;   // the order it came in
    bool put;       // a put, else a delete
  };
  std::string_view key(const Move& m) const {
    return std::string_view(bytes_).substr(m.at, m.size);
  }

  std::vector<Move> moves_;
  std::string bytes_;
};

}  // namespace

Result<bool> PropertyWriter::set(uint64_t id, PropertyChanges changes, UpdatedNode* updated) {
  // Whatever happens below, the record node() kept is no longer current.
  const bool was_read = read_node_ == id;
  read_node_.reset();
  if (!std::all_of(changes.begin(), changes.end(),
                   [](const auto& c) { return patchable(c.second); }))
    return set_in_general(id, std::move(changes), updated);
  QF_TRY(open_cursors());
  const auto key = graph::id_key(id);
  if (!was_read) {
    QF_ASSIGN_OR_RETURN(auto found, seek(*nodes_, nodes_on_, id));
    if (!found) return false;
    QF_TRY(NodeRecord::deserialize_into(*found, node_rec_));
  }
  NodeRecord& rec = node_rec_;
  for (uint32_t label : rec.labels) {
    QF_ASSIGN_OR_RETURN(bool plain, label_declares_nothing(label));
    if (!plain) return set_in_general(id, std::move(changes), updated);
  }
  blob_.swap(rec.props);
  if (!patch_all(changes)) return set_in_general(id, std::move(changes), updated);

  const auto patches = std::span(patches_).first(patch_count_);
  const bool changed = std::any_of(patches.begin(), patches.end(),
                                   [](const Patch& p) { return p.before != p.after; });
  if (changed) {
    rec.props = blob_;
    rec.serialize_into(record_);
    // The cursor is still on the node's key: no second search.
    if (auto r = nodes_->put(key, record_, MDB_CURRENT); !r) return storage_failure(r.error());
    for (const Patch& p : patches) {
      if (p.before == p.after) continue;
      QF_TRY(move_entries(rec.labels, id, p.key, p.before, p.after));
    }
  }
  if (updated == nullptr) return true;
  QF_ASSIGN_OR_RETURN(updated->props, graph::decode_props(blob_));
  updated->labels.clear();
  for (uint32_t label : rec.labels) {
    QF_ASSIGN_OR_RETURN(auto name, store_.name_for_id(txn_, "label:", label));
    if (name) updated->labels.push_back(std::move(*name));
  }
  return true;
}

Result<const NodeRecord*> PropertyWriter::node(uint64_t id) {
  if (read_node_ == id) return &node_rec_;
  read_node_.reset();
  QF_TRY(open_cursors());
  QF_ASSIGN_OR_RETURN(auto found, seek(*nodes_, nodes_on_, id));
  if (!found) return nullptr;
  QF_TRY(NodeRecord::deserialize_into(*found, node_rec_));
  read_node_ = id;
  return &node_rec_;
}

Result<bool> PropertyWriter::set_edge(uint64_t id, PropertyChanges changes, Value* updated) {
  // Whatever happens below, the record edge() kept is no longer current.
  const bool was_read = read_edge_ == id;
  read_edge_.reset();
  if (!std::all_of(changes.begin(), changes.end(),
                   [](const auto& c) { return patchable(c.second); }))
    return set_edge_in_general(id, std::move(changes), updated);
  QF_TRY(open_edge_cursor());
  const auto key = graph::id_key(id);
  if (!was_read) {
    QF_ASSIGN_OR_RETURN(auto found, seek(*edges_, edges_on_, id));
    if (!found) return false;
    QF_TRY(EdgeRecord::deserialize_into(*found, edge_rec_));
  }
  QF_ASSIGN_OR_RETURN(bool plain, type_declares_nothing(edge_rec_.edge_type));
  if (!plain) return set_edge_in_general(id, std::move(changes), updated);
  blob_.swap(edge_rec_.props);
  if (!patch_all(changes)) return set_edge_in_general(id, std::move(changes), updated);

  const auto patches = std::span(patches_).first(patch_count_);
  const bool changed = std::any_of(patches.begin(), patches.end(),
                                   [](const Patch& p) { return p.before != p.after; });
  if (changed) {
    edge_rec_.props = blob_;
    edge_rec_.serialize_into(record_);
    // The cursor is still on the relationship's key: no second search.
    if (auto r = edges_->put(key, record_, MDB_CURRENT); !r) return storage_failure(r.error());
  }
  if (updated == nullptr) return true;
  QF_ASSIGN_OR_RETURN(*updated, graph::decode_props(blob_));
  return true;
}

Result<const EdgeRecord*> PropertyWriter::edge(uint64_t id) {
  if (read_edge_ == id) return &edge_rec_;
  read_edge_.reset();
  QF_TRY(open_edge_cursor());
  QF_ASSIGN_OR_RETURN(auto found, seek(*edges_, edges_on_, id));
  if (!found) return nullptr;
  QF_TRY(EdgeRecord::deserialize_into(*found, edge_rec_));
  read_edge_ = id;
  return &edge_rec_;
}

Result<bool> PropertyWriter::set_edge_in_general(uint64_t id, PropertyChanges changes,
                                                 Value* updated) {
  QF_ASSIGN_OR_RETURN(auto r, set_edge_properties(store_, txn_, id, std::move(changes)));
  if (!r) return false;
  if (updated != nullptr) *updated = std::move(*r);
  return true;
}

Result<bool> PropertyWriter::set_in_general(uint64_t id, PropertyChanges changes,
                                            UpdatedNode* updated) {
  QF_ASSIGN_OR_RETURN(auto r, set_node_properties(store_, txn_, id, std::move(changes)));
  if (!r) return false;
  if (updated != nullptr) *updated = std::move(*r);
  return true;
}

bool PropertyWriter::patch_all(const PropertyChanges& changes) {
  patch_count_ = 0;
  if (changes.size() == 1) return patch_one(changes.front().first, changes.front().second);
  if (!graph::property_entries_into(blob_, stored_)) return false;
  // The changes in key order, each key once: of two changes of one key the
  // later wins, as applying them one after another would leave it.
  order_.resize(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return changes[a].first < changes[b].first; });
  // One merge of the stored entries with the changes: a key the changes do
  // not name is copied over as it is.
  const auto& entries = stored_.entries;
  size_t next = 0;
  uint64_t count = 0;
  scratch_.clear();
  for (size_t k = 0; k < order_.size(); ++k) {
    const auto& [name, value] = changes[order_[k]];
    if (k + 1 < order_.size() && changes[order_[k + 1]].first == name) continue;
    for (; next < entries.size() && entries[next].key < name; ++next, ++count) {
      scratch_.append(blob_, entries[next].begin, entries[next].end - entries[next].begin);
    }
    if (patch_count_ == patches_.size()) patches_.emplace_back();
    Patch& p = patches_[patch_count_++];
    p.key = name;
    p.before.clear();
    if (next < entries.size() && entries[next].key == name) {
      p.before.assign(blob_, entries[next].value, entries[next].end - entries[next].value);
      ++next;
    }
    p.after.clear();
    if (!value.is_null() && !msgpack::encode_into(p.after, value)) return false;
    if (p.after.empty()) continue;
    msgpack::write_str(scratch_, name);
    scratch_.append(p.after);
    ++count;
  }
  for (; next < entries.size(); ++next, ++count) {
    scratch_.append(blob_, entries[next].begin, entries[next].end - entries[next].begin);
  }
  // The entries' views point into blob_: it is rebuilt only now.
  blob_.clear();
  msgpack::write_map_len(blob_, static_cast<uint32_t>(count));
  blob_.append(scratch_);
  return true;
}

bool PropertyWriter::patch_one(std::string_view name, const Value& value) {
  auto place = graph::find_property(blob_, name);
  if (!place) return false;
  if (patches_.empty()) patches_.emplace_back();
  Patch& p = patches_[patch_count_++];
  p.key = name;
  p.before.clear();
  if (place->found) p.before.assign(blob_, place->value, place->end - place->value);
  p.after.clear();
  if (!value.is_null() && !msgpack::encode_into(p.after, value)) return false;
  // The entries before the key's place, the key's new entry, the rest.
  const uint64_t count = place->count - (place->found ? 1 : 0) + (p.after.empty() ? 0 : 1);
  scratch_.clear();
  msgpack::write_map_len(scratch_, static_cast<uint32_t>(count));
  scratch_.append(blob_, place->header, place->begin - place->header);
  if (!p.after.empty()) {
    msgpack::write_str(scratch_, name);
    scratch_.append(p.after);
  }
  scratch_.append(blob_, place->end, std::string::npos);
  blob_.swap(scratch_);
  return true;
}

Result<bool> PropertyWriter::label_declares_nothing(uint32_t label) {
  for (const auto& [id, plain] : plain_labels_) {
    if (id == label) return plain;
  }
  QF_ASSIGN_OR_RETURN(bool declares, node_indexes::label_declares_any(store_, txn_, label));
  const bool plain = !declares;
  plain_labels_.emplace_back(label, plain);
  return plain;
}

Result<bool> PropertyWriter::type_declares_nothing(uint32_t type) {
  for (const auto& [id, plain] : plain_types_) {
    if (id == type) return plain;
  }
  QF_ASSIGN_OR_RETURN(auto name, store_.name_for_id(txn_, "type:", type));
  QF_ASSIGN_OR_RETURN(auto declared, index::edge_indexed_props(store_, txn_, type));
  const bool plain = name.has_value() && declared.empty();
  plain_types_.emplace_back(type, plain);
  return plain;
}

Result<bool> PropertyWriter::edge_types_declare_nothing() {
  // Every declaration of a type lies under this prefix of the catalog.
  return catalog_holds_none("idx_meta:edge:t:");
}

Result<bool> PropertyWriter::node_labels_declare_nothing() {
  // Every property index or constraint of a label lies under this prefix.
  return catalog_holds_none("idx_meta:node:l:");
}

Result<bool> PropertyWriter::catalog_holds_none(std::string_view prefix) {
  auto cur = lmdb::Cursor::open(txn_, store_.meta);
  if (!cur) return storage_failure(cur.error());
  auto at = cur->set_range(prefix);
  if (!at) return storage_failure(at.error());
  return !*at || !(*at)->first.starts_with(prefix);
}

Result<std::optional<uint32_t>> PropertyWriter::prop_key(std::string_view name, bool create) {
  auto it = prop_ids_.find(name);
  if (it != prop_ids_.end() && (it->second || !create)) return it->second;
  std::optional<uint32_t> id;
  if (create) {
    QF_ASSIGN_OR_RETURN(id, store_.get_or_create_prop_key_id(txn_, name));
  } else {
    QF_ASSIGN_OR_RETURN(id, store_.prop_key_id(txn_, name));
  }
  if (it == prop_ids_.end()) {
    prop_ids_.emplace(std::string(name), id);
  } else {
    it->second = id;
  }
  return id;
}

Result<void> PropertyWriter::open_cursors() {
  if (nodes_) return {};
  auto nodes = lmdb::Cursor::open(txn_, store_.nodes);
  if (!nodes) return storage_failure(nodes.error());
  nodes_.emplace(std::move(*nodes));
  return {};
}

Result<void> PropertyWriter::open_edge_cursor() {
  if (edges_) return {};
  auto edges = lmdb::Cursor::open(txn_, store_.edges);
  if (!edges) return storage_failure(edges.error());
  edges_.emplace(std::move(*edges));
  return {};
}

Result<void> PropertyWriter::move_entries(const std::vector<uint32_t>& labels, uint64_t node,
                                          std::string_view key, std::string_view before,
                                          std::string_view after) {
  if (labels.empty()) return {};  // entries exist per label only
  QF_ASSIGN_OR_RETURN(const bool had, entry_of(before, old_entry_));
  QF_ASSIGN_OR_RETURN(const bool has, entry_of(after, new_entry_));
  if (had == has && (!had || old_entry_ == new_entry_)) return {};
  // The transaction keeps the gathered moves; the writer, where they are.
  if (moves_ == nullptr) moves_ = &IndexMoves::of(store_, txn_);
  auto& moves = static_cast<IndexMoves&>(*moves_);
  if (had) {
    QF_ASSIGN_OR_RETURN(auto prop, prop_key(key, false));
    for (uint32_t label : labels) {
      if (!prop) break;
      build_index_key(key_, label, *prop, old_entry_, node);
      moves.add(key_, false);
    }
  }
  if (has) {
    QF_ASSIGN_OR_RETURN(auto prop, prop_key(key, true));
    for (uint32_t label : labels) {
      build_index_key(key_, label, *prop, new_entry_, node);
      moves.add(key_, true);
    }
  }
  if (moves.full()) return moves.flush(store_, txn_);
  return {};
}

}  // namespace quilfen::txn
