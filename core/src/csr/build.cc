#include "csr/build.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/huge_pages.h"
#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/store.h"

namespace quilfen::csr {

using graph::GraphError;
using graph::Result;

namespace {

constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

Result<uint64_t> decode_key(std::string_view key) {
  if (key.size() < 8)
    return std::unexpected(
        GraphError::storage(graph::StorageError::decoding("key shorter than 8 bytes")));
  return graph::get_be64(key.data());
}

// Node id -> position during the build. Ids are usually dense (allocated from
// one counter and rarely deleted), so a direct table replaces most hash
// lookups; sparse id ranges fall back to the snapshot's own map.
class PositionLookup {
 public:
  PositionLookup(const std::vector<uint64_t>& ids,
                 const std::unordered_map<uint64_t, uint32_t>& positions)
      : positions_(positions) {
    if (ids.empty()) return;
    base_ = ids.front();
    uint64_t span = ids.back() - base_ + 1;
    if (span > 4 * ids.size() + 1024) return;
    table_.assign(span, kNoPosition);
    for (size_t p = 0; p < ids.size(); ++p) table_[ids[p] - base_] = static_cast<uint32_t>(p);
    dense_ = true;
  }

  uint32_t find(uint64_t id) const {
    if (dense_) {
      if (id < base_ || id - base_ >= table_.size()) return kNoPosition;
      return table_[id - base_];
    }
    auto it = positions_.find(id);
    return it == positions_.end() ? kNoPosition : it->second;
  }

 private:
  const std::unordered_map<uint64_t, uint32_t>& positions_;
  std::vector<uint32_t> table_;
  uint64_t base_ = 0;
  bool dense_ = false;
};

Result<void> read_node_ids(const graph::GraphStore& store, const lmdb::Txn& txn,
                           CsrSnapshot& snap) {
  auto cur = lmdb::Cursor::open(txn, store.nodes);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key((*e)->first));
    snap.node_ids.push_back(id);
  }
  // Keys are in big-endian order already; the sort is a cheap safety net.
  if (!std::is_sorted(snap.node_ids.begin(), snap.node_ids.end()))
    std::sort(snap.node_ids.begin(), snap.node_ids.end());
  snap.positions.reserve(snap.node_ids.size());
  for (size_t p = 0; p < snap.node_ids.size(); ++p)
    snap.positions.emplace(snap.node_ids[p], static_cast<uint32_t>(p));
  return {};
}

uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Appends the entries of one 20-byte adjacency value, or more packed back to
// back, whose neighbour is a node.
void append_entries(const PositionLookup& lookup, uint32_t source, std::string_view packed,
                    CsrSnapshot& snap) {
  for (size_t at = 0; at + 20 <= packed.size(); at += 20) {
    const char* p = packed.data() + at;
    uint32_t target = lookup.find(get_le(p + 4, 8));
    if (target == kNoPosition) continue;
    ++snap.out_offsets[source + 1];
    snap.out_targets.push_back(target);
    snap.out_types.push_back(static_cast<uint32_t>(get_le(p, 4)));
    snap.out_edge_ids.push_back(get_le(p + 12, 8));
  }
}

// Walks every key and duplicate of "out_adj" in storage order. The database
// keeps fixed-size duplicates, so the values of a key are read a page at a
// time; a key with a single value is read on its own, after its length is
// checked.
Result<void> read_forward(const graph::GraphStore& store, const lmdb::Txn& txn,
                          const PositionLookup& lookup, CsrSnapshot& snap) {
  MDB_stat st;
  if (int rc = mdb_stat(txn.raw(), store.out_adj.dbi, &st); rc != 0)
    return graph::storage_failure(lmdb::Error{rc});
  base::reserve_huge(snap.out_targets, st.ms_entries);
  base::reserve_huge(snap.out_types, st.ms_entries);
  base::reserve_huge(snap.out_edge_ids, st.ms_entries);
  std::vector<uint64_t>& count = snap.out_offsets;
  count.assign(snap.node_ids.size() + 1, 0);

  auto cur = lmdb::Cursor::open(txn, store.out_adj);
  if (!cur) return graph::storage_failure(cur.error());
  MDB_cursor* c = cur->raw();
  MDB_val k, v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT_NODUP)) {
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key(lmdb::from_val(k)));
    uint32_t source = lookup.find(id);
    if (source == kNoPosition) continue;
    // A key's duplicates all have its first value's length.
    QF_TRY(graph::AdjEntry::decode(lmdb::from_val(v)));
    size_t dups = 0;
    if (int r = mdb_cursor_count(c, &dups); r != 0) return graph::storage_failure(lmdb::Error{r});
    if (dups == 1) {
      append_entries(lookup, source, lmdb::from_val(v), snap);
      continue;
    }
    int page = mdb_cursor_get(c, &k, &v, MDB_GET_MULTIPLE);
    for (; page == 0; page = mdb_cursor_get(c, &k, &v, MDB_NEXT_MULTIPLE))
      append_entries(lookup, source, lmdb::from_val(v), snap);
    if (page != MDB_NOTFOUND) return graph::storage_failure(lmdb::Error{page});
  }
  if (rc != MDB_NOTFOUND) return graph::storage_failure(lmdb::Error{rc});
  for (size_t p = 0; p + 1 < count.size(); ++p) count[p + 1] += count[p];
  return {};
}

// Whether entry j of a row sorts after entry j - 1 or ties with it, by
// (type, neighbour position, relationship id).
bool in_order(const std::vector<uint32_t>& types, const std::vector<uint32_t>& others,
              const std::vector<uint64_t>& ids, uint64_t j) {
  return std::tie(types[j - 1], others[j - 1], ids[j - 1]) <= std::tie(types[j], others[j], ids[j]);
}

// Puts every row of one direction into (type, neighbour position,
// relationship id) order; rows already in order are left untouched.
void sort_rows(const std::vector<uint64_t>& offsets, std::vector<uint32_t>& types,
               std::vector<uint32_t>& others, std::vector<uint64_t>& ids) {
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> scratch;
  for (size_t p = 0; p + 1 < offsets.size(); ++p) {
    const uint64_t lo = offsets[p], hi = offsets[p + 1];
    uint64_t j = lo + 1;
    while (j < hi && in_order(types, others, ids, j)) ++j;
    if (j >= hi) continue;
    scratch.clear();
    for (uint64_t k = lo; k < hi; ++k) scratch.emplace_back(types[k], others[k], ids[k]);
    std::sort(scratch.begin(), scratch.end());
    for (uint64_t k = lo; k < hi; ++k) std::tie(types[k], others[k], ids[k]) = scratch[k - lo];
  }
}

// The reverse rows by a counting sort over the sorted forward rows: each
// reverse row comes out ordered by (source, type, relationship id) and is
// then put into (type, source, relationship id) order, which needs a sort
// only where one row holds several types.
void build_reverse(CsrSnapshot& snap) {
  size_t n = snap.node_ids.size();
  size_t m = snap.out_targets.size();
  snap.in_offsets.assign(n + 1, 0);
  for (uint32_t t : snap.out_targets) ++snap.in_offsets[t + 1];
  for (size_t p = 0; p < n; ++p) snap.in_offsets[p + 1] += snap.in_offsets[p];
  base::reserve_huge(snap.in_sources, m);
  base::reserve_huge(snap.in_types, m);
  base::reserve_huge(snap.in_edge_ids, m);
  snap.in_sources.resize(m);
  snap.in_types.resize(m);
  snap.in_edge_ids.resize(m);
  std::vector<uint64_t> cursor(snap.in_offsets.begin(), snap.in_offsets.end() - 1);
  for (size_t s = 0; s < n; ++s) {
    for (uint64_t j = snap.out_offsets[s]; j < snap.out_offsets[s + 1]; ++j) {
      uint64_t k = cursor[snap.out_targets[j]]++;
      snap.in_sources[k] = static_cast<uint32_t>(s);
      snap.in_types[k] = snap.out_types[j];
      snap.in_edge_ids[k] = snap.out_edge_ids[j];
    }
  }
  sort_rows(snap.in_offsets, snap.in_types, snap.in_sources, snap.in_edge_ids);
}

}  // namespace

double relationship_weight(const Value& props) {
  if (!props.is_map()) return 1.0;
  for (const char* key : {"weight", "cost", "capacity", "cap"}) {
    const Value* v = props.find(key);
    if (v == nullptr) continue;
    return v->is_number() ? v->number_as_double() : 1.0;
  }
  return 1.0;
}

Result<std::vector<double>> edge_weights(lmdb::Dbi edges, const lmdb::Txn& txn,
                                         const CsrSnapshot& snap) {
  std::vector<double> weights(snap.out_edge_ids.size(), 1.0);
  auto cur = lmdb::Cursor::open(txn, edges);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key((*e)->first));
    QF_ASSIGN_OR_RETURN(graph::EdgeRecord rec, graph::EdgeRecord::deserialize((*e)->second));
    auto src = snap.positions.find(rec.src);
    auto dst = snap.positions.find(rec.dst);
    if (src == snap.positions.end() || dst == snap.positions.end()) continue;
    // The row is ordered by (type, target, id): binary search on all three.
    const auto key = std::make_tuple(rec.edge_type, dst->second, id);
    auto entry = [&](uint64_t j) {
      return std::make_tuple(snap.out_types[j], snap.out_targets[j], snap.out_edge_ids[j]);
    };
    uint64_t lo = snap.out_offsets[src->second], hi = snap.out_offsets[src->second + 1];
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (entry(mid) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == snap.out_offsets[src->second + 1] || entry(lo) != key) continue;
    auto props = graph::decode_props(rec.props);
    if (props) weights[lo] = relationship_weight(*props);
  }
  return weights;
}

Result<CsrSnapshot> build_snapshot(const graph::GraphStore& store, bool weighted) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  CsrSnapshot snap;
  snap.version = txn.id();
  QF_TRY(read_node_ids(store, txn, snap));
  {
    PositionLookup lookup(snap.node_ids, snap.positions);
    QF_TRY(read_forward(store, txn, lookup, snap));
  }
  sort_rows(snap.out_offsets, snap.out_types, snap.out_targets, snap.out_edge_ids);
  if (weighted) {
    QF_ASSIGN_OR_RETURN(auto w, edge_weights(store.edges, txn, snap));
    snap.weights = std::move(w);
  }
  build_reverse(snap);
  return snap;
}

namespace {

// Calls visit(id, value) for every record of `db` whose id lies in `span`,
// in key order.
template <typename Visit>
Result<void> for_each_in_span(lmdb::Dbi db, const lmdb::Txn& txn, IdSpan span, Visit&& visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->set_range(graph::id_key(span.begin).view());; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key((*e)->first));
    if (id >= span.end) break;
    QF_TRY(visit(id, (*e)->second));
  }
  return {};
}

struct NewEntry {
  uint32_t source, target, type;
  uint64_t id;
};

// The relationships of `span` stored in "edges" whose endpoints are nodes.
Result<std::vector<NewEntry>> read_new_edges(const graph::GraphStore& store, const lmdb::Txn& txn,
                                             IdSpan span, const PositionLookup& lookup) {
  std::vector<NewEntry> added;
  base::reserve_huge(added, span.end - span.begin);
  QF_TRY(for_each_in_span(
      store.edges, txn, span, [&](uint64_t id, std::string_view value) -> Result<void> {
        QF_ASSIGN_OR_RETURN(graph::EdgeRecord rec, graph::EdgeRecord::deserialize(value));
        uint32_t source = lookup.find(rec.src), target = lookup.find(rec.dst);
        if (source != kNoPosition && target != kNoPosition)
          added.push_back({source, target, rec.edge_type, id});
        return {};
      }));
  return added;
}

}  // namespace

Result<std::optional<CsrSnapshot>> extend_snapshot(const CsrSnapshot& base,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, IdSpan nodes,
                                                   IdSpan edges) {
  if (!nodes.empty() && !base.node_ids.empty() && base.node_ids.back() >= nodes.begin)
    return std::nullopt;
  if (!edges.empty()) {
    for (uint64_t id : base.out_edge_ids)
      if (id >= edges.begin && id < edges.end) return std::nullopt;
  }
  CsrSnapshot snap;
  snap.node_ids = base.node_ids;
  snap.positions = base.positions;
  const size_t old_n = base.node_ids.size();
  if (!nodes.empty()) {
    QF_TRY(for_each_in_span(store.nodes, txn, nodes, [&](uint64_t id, std::string_view) {
      snap.node_ids.push_back(id);
      return Result<void>{};
    }));
    snap.positions.reserve(snap.node_ids.size());
    for (size_t p = old_n; p < snap.node_ids.size(); ++p)
      snap.positions.emplace(snap.node_ids[p], static_cast<uint32_t>(p));
  }
  std::vector<NewEntry> added;
  if (!edges.empty()) {
    PositionLookup lookup(snap.node_ids, snap.positions);
    QF_ASSIGN_OR_RETURN(added, read_new_edges(store, txn, edges, lookup));
  }

  // Forward rows: each old row, then its new entries; rows that took new
  // entries are put in order below.
  const size_t n = snap.node_ids.size();
  std::vector<uint64_t>& offsets = snap.out_offsets;
  offsets.assign(n + 1, 0);
  for (size_t p = 0; p < old_n; ++p) offsets[p + 1] = base.out_offsets[p + 1] - base.out_offsets[p];
  for (const NewEntry& a : added) ++offsets[a.source + 1];
  for (size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  const uint64_t m = offsets[n];
  base::reserve_huge(snap.out_targets, m);
  base::reserve_huge(snap.out_types, m);
  base::reserve_huge(snap.out_edge_ids, m);
  snap.out_targets.resize(m);
  snap.out_types.resize(m);
  snap.out_edge_ids.resize(m);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t p = 0; p < old_n; ++p) {
    const uint64_t lo = base.out_offsets[p], hi = base.out_offsets[p + 1];
    std::copy(base.out_targets.begin() + lo, base.out_targets.begin() + hi,
              snap.out_targets.begin() + fill[p]);
    std::copy(base.out_types.begin() + lo, base.out_types.begin() + hi,
              snap.out_types.begin() + fill[p]);
    std::copy(base.out_edge_ids.begin() + lo, base.out_edge_ids.begin() + hi,
              snap.out_edge_ids.begin() + fill[p]);
    fill[p] += hi - lo;
  }
  for (const NewEntry& a : added) {
    uint64_t k = fill[a.source]++;
    snap.out_targets[k] = a.target;
    snap.out_types[k] = a.type;
    snap.out_edge_ids[k] = a.id;
  }
  added = {};
  sort_rows(snap.out_offsets, snap.out_types, snap.out_targets, snap.out_edge_ids);
  build_reverse(snap);
  return snap;
}

Result<CsrSnapshot> CsrSnapshot::build_weighted(const graph::GraphStore& store) {
  return build_snapshot(store, true);
}

}  // namespace quilfen::csr
