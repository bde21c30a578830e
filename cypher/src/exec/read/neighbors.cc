// Neighbour lookup over relationship-type alternatives: the one place the
// row pipeline reads adjacency.
#include <array>
#include <atomic>
#include <string_view>
#include <unordered_set>

#include "base/try.h"
#include "exec/read/expansion.h"
#include "graph/keys.h"
#include "graph/records.h"

namespace quilfen::read {

namespace {

std::atomic<uint64_t> g_lookups{0};

struct TripleHash {
  size_t operator()(const Triple& t) const {
    auto [a, b, c] = t;
    size_t h = std::hash<uint64_t>{}(a);
    h ^= std::hash<uint64_t>{}(b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Strips ASCII white space and the UTF-8 no-break and ideographic spaces.
std::string_view trim(std::string_view s) {
  auto strip_front = [&]() {
    if (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
      s.remove_prefix(1);
      return true;
    }
    for (std::string_view sp : {std::string_view("\xC2\xA0"), std::string_view("\xE3\x80\x80")}) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        return true;
      }
    }
    return false;
  };
  auto strip_back = [&]() {
    if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) {
      s.remove_suffix(1);
      return true;
    }
    for (std::string_view sp : {std::string_view("\xC2\xA0"), std::string_view("\xE3\x80\x80")}) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        return true;
      }
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  return s;
}

// One cursor over the stored adjacency lists of one direction. A node's
// entries are kept sorted by their bytes, and the relationship type leads
// them, so the entries of one type lie together: a typed read seeks to the
// first of them and stops after the last, in the order a full read of the
// list would give them.
class AdjacencyReader {
 public:
  static graph::Result<AdjacencyReader> open(const graph::GraphStore& store, const lmdb::Txn& txn,
                                             graph::Direction dir) {
    auto cur = lmdb::Cursor::open(txn, dir == graph::Direction::Outgoing ? store.out_adj
                                                                         : store.in_adj);
    if (!cur) return graph::storage_failure(cur.error());
    return AdjacencyReader(std::move(*cur));
  }

  // Appends (s, relationship, neighbour) for the entries of s, of the one
  // type or of every type.
  graph::Result<void> append(uint64_t s, std::optional<uint32_t> type, std::vector<Triple>& out) {
    auto key = graph::id_key(s);
    MDB_val k{key.view().size(), const_cast<char*>(key.view().data())};
    std::array<char, 20> probe{};
    MDB_val v{0, nullptr};
    int rc;
    if (type) {
      graph::AdjEntry{*type, 0, 0}.encode_into(probe);
      v = MDB_val{probe.size(), probe.data()};
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_GET_BOTH_RANGE);
    } else {
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_SET_KEY);
    }
    for (;;) {
      if (rc == MDB_NOTFOUND) return {};
      if (rc != 0) return graph::storage_failure(lmdb::Error{rc});
      std::string_view bytes(static_cast<const char*>(v.mv_data), v.mv_size);
      if (type && bytes.substr(0, 4) != std::string_view(probe.data(), 4)) return {};
      QF_ASSIGN_OR_RETURN(graph::AdjEntry e, graph::AdjEntry::decode(bytes));
      out.emplace_back(s, e.edge_id, e.neighbor);
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_NEXT_DUP);
    }
  }

 private:
  explicit AdjacencyReader(lmdb::Cursor cur) : cur_(std::move(cur)) {}
  lmdb::Cursor cur_;
};

// Triples of one type (or of every type when `type` is null) for each
// source in order. A type name the catalog does not know gives nothing.
graph::Result<void> append_type(const graph::GraphStore& store, const lmdb::Txn& txn,
                                const std::vector<uint64_t>& sources, const std::string* type,
                                graph::Direction dir, std::vector<Triple>& out) {
  std::optional<uint32_t> type_id;
  if (type) {
    auto id = store.type_id(txn, *type);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return {};
    type_id = **id;
  }
  QF_ASSIGN_OR_RETURN(AdjacencyReader reader, AdjacencyReader::open(store, txn, dir));
  for (uint64_t s : sources) QF_TRY(reader.append(s, type_id, out));
  return {};
}

}  // namespace

uint64_t neighbour_lookup_count() { return g_lookups.load(std::memory_order_relaxed); }

std::expected<std::vector<Triple>, std::string> neighbors_for_types(
    const PipelineContext& ctx, const std::vector<uint64_t>& sources,
    const std::optional<std::string>& rel_type, int direction) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  const graph::Direction dir =
      direction == 1 ? graph::Direction::Incoming : graph::Direction::Outgoing;
  const graph::GraphStore& store = *ctx.graph.store;
  return with_read_txn<std::vector<Triple>>(
      ctx, [&](const lmdb::Txn& txn) -> graph::Result<std::vector<Triple>> {
        std::vector<Triple> out;
        if (!rel_type || rel_type->find('|') == std::string::npos) {
          auto r = append_type(store, txn, sources, rel_type ? &*rel_type : nullptr, dir, out);
          if (!r) return std::unexpected(std::move(r.error()));
          return out;
        }
        std::unordered_set<Triple, TripleHash> seen;
        std::string_view rest = *rel_type;
        for (;;) {
          size_t bar = rest.find('|');
          std::string piece(trim(rest.substr(0, bar)));
          if (!piece.empty()) {
            std::vector<Triple> one;
            auto r = append_type(store, txn, sources, &piece, dir, one);
            if (!r) return std::unexpected(std::move(r.error()));
            for (const Triple& t : one) {
              if (seen.insert(t).second) out.push_back(t);
            }
          }
          if (bar == std::string_view::npos) break;
          rest.remove_prefix(bar + 1);
        }
        return out;
      });
}

}  // namespace quilfen::read
