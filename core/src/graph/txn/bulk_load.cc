#include "graph/txn/bulk_load.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "base/huge_pages.h"
#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node_indexes.h"
#include "graph/stats/stats.h"
#include "graph/txn/txn.h"

namespace quilfen::txn {

using graph::GraphError;
using graph::Result;
using graph::storage_failure;

namespace {

// Node entries are written once there are kNodeChunks edge chunks' worth
// of them, or once their property-index keys fill kIndexBytesMax bytes.
// Each write after the first puts its keys between those of the earlier
// ones, splitting full pages, so nodes buffer more entries than edges do.
constexpr size_t kNodeChunks = 4;
constexpr size_t kIndexBytesMax = size_t{128} << 20;

// Checked node ids are remembered in a bitmap up to this many ids (16 MiB);
// ids above it are read every time.
constexpr uint64_t kKnownBitsMax = uint64_t{1} << 27;

// Byte-wise (memcmp) order of two byte arrays whose size is a multiple of
// 4, compared as big-endian words in registers: the sorts below run tens of
// millions of comparisons per load, where a memcmp call per comparison
// dominated.
template <size_t N>
bool bytes_less(const char* a, const char* b) {
  static_assert(N % 4 == 0);
  size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  if (i < N) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y);
  }
  return false;
}

// Makes room for `extra` more elements: the storage doubles (up to `cap`
// elements while the need stays below it, since a buffer is flushed when it
// reaches its cap), each new block asked for huge pages and faulted in at
// once (base::reserve_huge), so a small load takes small buffers and a large
// one reaches its chunk without faulting page by page. Past `cap` it still
// doubles: growing by just what is needed would copy and advise the whole
// buffer again for every element. Counts each growth in *growths.
template <typename Vector>
void make_room(Vector& v, size_t extra, size_t cap, uint64_t* growths) {
  const size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  const size_t doubled = std::max<size_t>(2 * v.capacity(), 4096);
  base::reserve_huge(v, std::max(need, need <= cap ? std::min(doubled, cap) : doubled));
  ++*growths;
}

// Puts between two looks at the statement's interrupt.
constexpr size_t kPutsPerCheck = 4096;

// Duplicates put by one call of a group: LMDB makes room among the
// transaction's dirty pages (spilling some) before each put for what one
// entry needs, not for all of a multiple put, so a put of thousands of
// duplicates of one key could run out of dirty pages (MDB_TXN_FULL) in a
// large load. 128 entries fill less than one page.
constexpr size_t kDuplicatesPerPut = 128;

// Puts a group of 20-byte duplicates, sorted, under one key of a DUPFIXED
// database, kDuplicatesPerPut per call; appended while the keys sort after
// every stored one (*append, cleared at the first key that does not). A key
// appended is new, so its duplicates are appended too (MDB_APPENDDUP),
// sparing LMDB a search and a shift within the key's entries for each.
Result<void> put_duplicates(MDB_cursor* cur, uint64_t key, const std::vector<char>& values,
                            size_t count, bool* append) {
  auto k = graph::id_key(key);
  MDB_val mk{k.view().size(), const_cast<char*>(k.view().data())};
  bool key_new = *append;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kDuplicatesPerPut, count - done);
    MDB_val data[2];
    data[0].mv_size = 20;
    data[0].mv_data = const_cast<char*>(values.data() + 20 * done);
    data[1].mv_size = n;
    data[1].mv_data = nullptr;
    unsigned flags = MDB_MULTIPLE;
    if (key_new) flags |= done == 0 ? MDB_APPEND | MDB_APPENDDUP : MDB_APPENDDUP;
    int rc = mdb_cursor_put(cur, &mk, data, flags);
    if (rc == MDB_KEYEXIST && done == 0 && key_new) {
      *append = key_new = false;
      data[1].mv_size = n;
      rc = mdb_cursor_put(cur, &mk, data, MDB_MULTIPLE);
    }
    if (rc != 0) return storage_failure(lmdb::Error{rc});
    done += n;
  }
  return {};
}

// Puts keys with empty values in the given (ascending) order, appended while
// they sort after every stored key.
template <typename Keys, typename View>
Result<void> put_sorted_keys(lmdb::WriteTxn& txn, lmdb::Dbi db, const Keys& keys, View view,
                             base::Interrupt* interrupt) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return storage_failure(cur.error());
  unsigned flags = MDB_APPEND;
  size_t done = 0;
  for (const auto& k : keys) {
    QF_TRY(graph::check_interrupt_at(interrupt, done++, kPutsPerCheck));
    std::string_view bytes = view(k);
    MDB_val mk{bytes.size(), const_cast<char*>(bytes.data())};
    MDB_val empty{0, nullptr};
    int rc = mdb_cursor_put(cur->raw(), &mk, &empty, flags);
    if (rc == MDB_KEYEXIST && flags == MDB_APPEND) {
      flags = 0;
      rc = mdb_cursor_put(cur->raw(), &mk, &empty, flags);
    }
    if (rc != 0) return storage_failure(lmdb::Error{rc});
  }
  return {};
}

// Writes adjacency rows (8-byte key, 20-byte entry) sorted in byte order
// into `db`, a group of one key's entries with one put, so the tree is
// walked once in key order.
Result<void> write_adjacency(lmdb::WriteTxn& txn, lmdb::Dbi db,
                             const std::vector<std::array<char, 28>>& rows,
                             base::Interrupt* interrupt) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return storage_failure(cur.error());
  std::vector<char> values;
  bool append = true;
  size_t i = 0;
  size_t next_check = kPutsPerCheck;
  while (i < rows.size()) {
    if (i >= next_check) {
      QF_TRY(graph::check_interrupt(interrupt));
      next_check = i + kPutsPerCheck;
    }
    size_t j = i;
    values.clear();
    while (j < rows.size() && std::memcmp(rows[j].data(), rows[i].data(), 8) == 0) {
      values.insert(values.end(), rows[j].data() + 8, rows[j].data() + 28);
      ++j;
    }
    uint64_t key = 0;
    for (int b = 0; b < 8; ++b) key = (key << 8) | static_cast<unsigned char>(rows[i][b]);
    QF_TRY(put_duplicates(cur->raw(), key, values, j - i, &append));
    i = j;
  }
  return {};
}

}  // namespace

BulkLoader::BulkLoader(graph::WriteScope& scope, base::Interrupt* interrupt, size_t edge_chunk,
                       size_t sort_beside_min)
    : scope_(scope),
      store_(scope.store()),
      interrupt_(interrupt),
      edge_chunk_(std::max<size_t>(edge_chunk, 1)),
      sort_beside_min_(sort_beside_min),
      changes_before_(scope.change_count) {
  // LMDB gives a write transaction the id after the newest commit, the
  // state it starts from.
  loaded_.version_before = scope.txn.id() - 1;
}

Result<BulkLoader::LabelPlan> BulkLoader::label_plan(const std::string& name) {
  if (auto it = labels_.find(name); it != labels_.end()) return it->second;
  QF_ASSIGN_OR_RETURN(uint32_t id, store_.get_or_create_label_id(scope_.txn, name));
  QF_ASSIGN_OR_RETURN(bool declares, node_indexes::label_declares_any(store_, scope_.txn, id));
  LabelPlan plan{id, !declares};
  labels_.emplace(name, plan);
  return plan;
}

Result<uint32_t> BulkLoader::prop_key_id(const std::string& name) {
  if (auto it = prop_ids_.find(name); it != prop_ids_.end()) return it->second;
  QF_ASSIGN_OR_RETURN(uint32_t id, store_.get_or_create_prop_key_id(scope_.txn, name));
  prop_ids_.emplace(name, id);
  return id;
}

Result<uint64_t> BulkLoader::add_node(std::span<const std::string> labels, const Value& props) {
  // Ids are taken in the order create_node takes them: labels first, then
  // property keys label by label.
  bool buffered = true;
  row_labels_.clear();
  for (const std::string& name : labels) {
    QF_ASSIGN_OR_RETURN(LabelPlan plan, label_plan(name));
    buffered = buffered && plan.buffered;
    if (std::find(row_labels_.begin(), row_labels_.end(), plan.id) == row_labels_.end())
      row_labels_.push_back(plan.id);
  }
  uint64_t id = 0;
  if (!buffered) {
    QF_ASSIGN_OR_RETURN(id, create_node(store_, scope_.txn, labels, props));
  } else {
    graph::NodeRecord rec;
    QF_ASSIGN_OR_RETURN(rec.props, encode_props(props));
    QF_ASSIGN_OR_RETURN(auto decoded, decode_props(rec.props));
    rec.labels = row_labels_;
    if (!row_labels_.empty()) ++labelled_;
    QF_ASSIGN_OR_RETURN(id, store_.next_id(scope_.txn, "next_node_id"));
    QF_ASSIGN_OR_RETURN(auto bytes, rec.serialize());
    auto key = graph::id_key(id);
    auto put = scope_.txn.put(store_.nodes, key, bytes, MDB_APPEND);
    if (!put && put.error().code == MDB_KEYEXIST) put = scope_.txn.put(store_.nodes, key, bytes);
    if (!put) return storage_failure(put.error());
    for (uint32_t label : row_labels_) {
      make_room(label_keys_, 1, kNodeChunks * edge_chunk_, &growths_);
      label_keys_.push_back(graph::label_idx_key(label, id));
      ++label_counts_[label];
      if (!decoded.is_map()) continue;
      for (const auto& [name, v] : decoded.as_map()) {
        if (v.is_null()) continue;
        auto enc = index::encode_value(v);
        if (!enc) continue;
        QF_ASSIGN_OR_RETURN(uint32_t prop, prop_key_id(name));
        std::string k = graph::node_prop_index_key(label, prop, *enc, id);
        make_room(index_keys_, 1, kNodeChunks * edge_chunk_, &growths_);
        IndexKey& key = index_keys_.emplace_back();
        key.head[0] = graph::get_be64(k.data());
        key.head[1] = graph::get_be64(k.data() + 8);
        key.offset = static_cast<uint32_t>(index_bytes_.size());
        key.size = static_cast<uint32_t>(k.size());
        make_room(index_bytes_, k.size(), kIndexBytesMax + 4096, &growths_);
        index_bytes_.insert(index_bytes_.end(), k.begin(), k.end());
      }
    }
    if (index_keys_.size() + label_keys_.size() >= kNodeChunks * edge_chunk_ ||
        index_bytes_.size() >= kIndexBytesMax)
      QF_TRY(flush_nodes());
  }
  if (nodes_ == 0) loaded_.nodes.begin = id;
  loaded_.nodes.end = id + 1;
  ++nodes_;
  return id;
}

Result<void> BulkLoader::flush_nodes() {
  QF_TRY(graph::check_interrupt(interrupt_));
  std::sort(label_keys_.begin(), label_keys_.end(), [](const auto& a, const auto& b) {
    return bytes_less<12>(a.bytes.data(), b.bytes.data());
  });
  QF_TRY(put_sorted_keys(
      scope_.txn, store_.label_idx, label_keys_,
      [](const graph::FixedKey<12>& k) { return k.view(); }, interrupt_));
  auto bytes_of = [this](const IndexKey& k) {
    return std::string_view(index_bytes_.data() + k.offset, k.size);
  };
  // Byte order: the heads first, then the rest of the keys (every key is
  // longer than its head: two ids, a property id and a value).
  std::sort(index_keys_.begin(), index_keys_.end(), [&](const IndexKey& a, const IndexKey& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return bytes_of(a).substr(16) < bytes_of(b).substr(16);
  });
  QF_TRY(put_sorted_keys(scope_.txn, store_.node_prop_idx, index_keys_, bytes_of, interrupt_));
  for (const auto& [label, n] : label_counts_)
    QF_TRY(stats::adjust_label_count(store_, scope_.txn, label, n));
  if (labelled_ != 0) QF_TRY(stats::adjust_labelled_count(store_, scope_.txn, labelled_));
  labelled_ = 0;
  label_keys_.clear();
  index_keys_.clear();
  index_bytes_.clear();
  label_counts_.clear();
  return {};
}

Result<void> BulkLoader::check_node(uint64_t id) {
  if (!known_ready_) {
    QF_ASSIGN_OR_RETURN(auto next, store_.read_counter(scope_.txn, "next_node_id"));
    known_limit_ = std::min(next, kKnownBitsMax);
    known_.assign((known_limit_ + 63) / 64, 0);
    known_ready_ = true;
  }
  bool tracked = id < known_limit_;
  if (tracked && (known_[id / 64] >> (id % 64) & 1) != 0) return {};
  auto v = scope_.txn.get(store_.nodes, graph::id_key(id));
  if (!v) return storage_failure(v.error());
  if (!*v) return std::unexpected(GraphError::node_not_found(id));
  if (tracked) known_[id / 64] |= uint64_t{1} << (id % 64);
  return {};
}

Result<uint32_t> BulkLoader::type_id(std::string_view type) {
  if (has_last_type_ && type == last_type_) return last_type_id_;
  uint32_t id = 0;
  if (auto it = type_ids_.find(std::string(type)); it != type_ids_.end()) {
    id = it->second;
  } else {
    QF_ASSIGN_OR_RETURN(id, store_.get_or_create_type_id(scope_.txn, type));
    type_ids_.emplace(std::string(type), id);
  }
  last_type_.assign(type);
  last_type_id_ = id;
  has_last_type_ = true;
  return id;
}

Result<uint64_t> BulkLoader::add_edge(uint64_t src, uint64_t dst, std::string_view type,
                                      const Value& props) {
  QF_TRY(check_node(src));
  QF_TRY(check_node(dst));
  QF_ASSIGN_OR_RETURN(auto type_id, this->type_id(type));
  if (!next_edge_ready_) {
    QF_ASSIGN_OR_RETURN(next_edge_, store_.read_counter(scope_.txn, "next_edge_id"));
    next_edge_ready_ = true;
  }
  const uint64_t edge = next_edge_++;

  graph::EdgeRecord rec{src, dst, type_id, {}};
  bool empty = props.is_map() && props.as_map().empty();
  if (empty && !empty_props_blob_.empty()) {
    rec.props = empty_props_blob_;
  } else {
    QF_ASSIGN_OR_RETURN(rec.props, encode_props(props));
    // Read the blob back as create_edge does, so a value that could never
    // be read again is refused now.
    QF_TRY(decode_props(rec.props));
    if (empty) empty_props_blob_ = rec.props;
  }
  QF_TRY(index::index_edge_properties(store_, scope_.txn, edge, type_id, type, rec.props));
  rec.serialize_into(record_bytes_);
  auto key = graph::id_key(edge);
  auto put = scope_.txn.put(store_.edges, key, record_bytes_, MDB_APPEND);
  if (!put && put.error().code == MDB_KEYEXIST)
    put = scope_.txn.put(store_.edges, key, record_bytes_);
  if (!put) return storage_failure(put.error());

  if (edges_ == 0) loaded_.edges.begin = edge;
  loaded_.edges.end = edge + 1;
  make_room(pending_, 1, edge_chunk_, &growths_);
  pending_.push_back({src, dst, edge, type_id});
  ++type_counts_[type_id];
  ++edges_;
  if (pending_.size() >= edge_chunk_) QF_TRY(flush_edges());
  return edge;
}

void BulkLoader::sort_adjacency(bool outgoing, std::vector<std::array<char, 28>>& rows,
                                std::vector<uint32_t>& ends) const {
  if (rows.capacity() < pending_.size()) base::reserve_huge(rows, pending_.size());
  rows.resize(pending_.size());
  auto key_of = [outgoing](const PendingEdge& e) { return outgoing ? e.src : e.dst; };
  auto put_row = [outgoing](const PendingEdge& e, std::array<char, 28>& row) {
    std::memcpy(row.data(), graph::id_key(outgoing ? e.src : e.dst).bytes.data(), 8);
    std::array<char, 20> entry;
    auto encoded = graph::AdjEntry{e.type, outgoing ? e.dst : e.src, e.edge}.encode_into(entry);
    std::memcpy(row.data() + 8, encoded.data(), 20);
  };
  auto less = [](const auto& a, const auto& b) { return bytes_less<28>(a.data(), b.data()); };
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const PendingEdge& e : pending_) {
    lo = std::min(lo, key_of(e));
    hi = std::max(hi, key_of(e));
  }
  // Node ids are dense, so the keys usually span a range not much wider
  // than their number: rows are then placed by a counting sort on the key
  // and only each key's entries are sorted, which beats sorting 28-byte
  // rows outright.
  if (hi - lo >= 2 * pending_.size() + 1024) {
    for (size_t i = 0; i < pending_.size(); ++i) put_row(pending_[i], rows[i]);
    std::sort(rows.begin(), rows.end(), less);
    return;
  }
  ends.assign(hi - lo + 2, 0);
  for (const PendingEdge& e : pending_) ++ends[key_of(e) - lo + 1];
  for (size_t k = 1; k < ends.size(); ++k) ends[k] += ends[k - 1];
  // ends[k] is now where key lo + k starts; placing a row moves it on.
  for (const PendingEdge& e : pending_) put_row(e, rows[ends[key_of(e) - lo]++]);
  uint32_t start = 0;
  for (size_t k = 0; k + 1 < ends.size(); ++k) {
    uint32_t end = ends[k];
    if (end - start > 1) std::sort(rows.begin() + start, rows.begin() + end, less);
    start = end;
  }
}

Result<void> BulkLoader::flush_edges() {
  if (next_edge_ready_) QF_TRY(store_.write_counter(scope_.txn, "next_edge_id", next_edge_));
  if (pending_.empty()) return {};
  lmdb::WriteTxn& txn = scope_.txn;
  // The adjacency rows of both directions are sorted on helper threads
  // while this thread, the transaction's only writer, puts the type-index
  // keys and then the outgoing rows. Small chunks sort on this thread.
  std::array<bool, 2> sort_failed{};
  auto sort_direction = [&](int d) {
    try {
      sort_adjacency(d == 0, adjacency_rows_[d], key_ends_[d]);
    } catch (const std::bad_alloc&) {
      sort_failed[d] = true;
    }
  };
  std::array<std::jthread, 2> sorters;
  for (int d = 0; d < 2 && pending_.size() >= sort_beside_min_; ++d) {
    try {
      sorters[d] = std::jthread(sort_direction, d);
    } catch (const std::system_error&) {
    }
  }
  auto sorted = [&](int d) -> Result<void> {
    if (sorters[d].joinable()) {
      sorters[d].join();
    } else {
      sort_direction(d);
    }
    if (sort_failed[d]) return std::unexpected(GraphError::internal("out of memory"));
    return {};
  };
  {
    std::vector<graph::FixedKey<12>>& keys = type_keys_;
    keys.clear();
    if (keys.capacity() < pending_.size()) base::reserve_huge(keys, pending_.size());
    for (const PendingEdge& e : pending_) keys.push_back(graph::type_idx_key(e.type, e.edge));
    // One type per file is usual, and edge ids only grow: mostly in order.
    auto less = [](const auto& a, const auto& b) {
      return bytes_less<12>(a.bytes.data(), b.bytes.data());
    };
    if (!std::is_sorted(keys.begin(), keys.end(), less)) std::sort(keys.begin(), keys.end(), less);
    // Keys of a new type, or of the newest edges of the last type, sort
    // after every stored key: they are appended until one does not.
    QF_TRY(put_sorted_keys(
        txn, store_.type_idx, keys, [](const graph::FixedKey<12>& k) { return k.view(); },
        interrupt_));
  }
  for (int d = 0; d < 2; ++d) {
    QF_TRY(sorted(d));
    QF_TRY(write_adjacency(txn, d == 0 ? store_.out_adj : store_.in_adj, adjacency_rows_[d],
                           interrupt_));
  }
  for (const auto& [type, n] : type_counts_) QF_TRY(stats::adjust_type_count(store_, txn, type, n));
  type_counts_.clear();
  pending_.clear();
  return {};
}

Result<void> BulkLoader::finish() {
  QF_TRY(flush_nodes());
  QF_TRY(flush_edges());
  scope_.bulk_created(nodes_ + edges_);
  // The scope's changes are all this load's only when it held none before;
  // otherwise the range stays invalid and the refresh rebuilds in full.
  loaded_.version_after = nodes_ + edges_ == 0 ? loaded_.version_before : scope_.txn.id();
  loaded_.valid = changes_before_ == 0 && scope_.change_count == nodes_ + edges_;
  return {};
}

}  // namespace quilfen::txn
