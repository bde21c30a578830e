// Neighbour lookup over relationship-type alternatives: the one place the
// read pipelines ask for adjacency. The one-hop expansion itself, and the
// choice between the adjacency snapshot and the stored lists, is the
// traversal's (graph/one_hop_traversal.h). A statement holding a write
// transaction reads the published snapshot while that shows what the
// transaction sees (traversal::snapshot_in_write), and the stored lists
// inside the transaction once it has changed the adjacency, so it sees its
// own writes.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_set>

#include "base/try.h"
#include "exec/read/expansion.h"
#include "graph/one_hop_traversal.h"

namespace quilfen::read {

namespace {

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

// The triples of one type name (or of every type) for each source in
// order. Inside the statement's write transaction: the published snapshot
// when it shows the adjacency as the transaction sees it, else the stored
// lists read in the transaction; otherwise the traversal picks snapshot or
// storage.
graph::Result<std::vector<Triple>> one_type(const PipelineContext& ctx,
                                            const std::vector<uint64_t>& sources,
                                            std::optional<std::string_view> type,
                                            graph::Direction dir) {
  const graph::StatementContext& statement = ctx.query.statement;
  if (const lmdb::ReadTxn* read = lmdb::as_read(ctx.txn))
    return traversal::k_hop_reachable(statement, *read, sources, type, dir);
  if (!ctx.txn) return traversal::k_hop_reachable(statement, sources, type, dir);
  const graph::GraphStore& store = *ctx.graph.store;
  std::vector<Triple> out;
  std::optional<uint32_t> type_id;
  if (type) {
    QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, store.type_id(*ctx.txn, *type));
    if (!id) return out;
    type_id = *id;
  }
  // The statement's write: its change record tells whether the adjacency
  // its transaction sees still is the committed one.
  if (const graph::WriteScope* scope = traversal::write_reading_in(statement, ctx.scope, ctx.txn)) {
    if (auto snapshot = traversal::snapshot_in_write(*scope)) {
      traversal::append_snapshot_hops(*snapshot, sources, type_id, dir, out);
      return out;
    }
  }
  QF_TRY(traversal::append_stored_hops(store, *ctx.txn, sources, type_id, dir, out,
                                       ctx.query.statement.interrupt()));
  return out;
}

graph::Result<std::vector<Triple>> lookup(const PipelineContext& ctx,
                                          const std::vector<uint64_t>& sources,
                                          const std::optional<std::string>& rel_type,
                                          graph::Direction dir) {
  if (!rel_type || rel_type->find('|') == std::string::npos) {
    std::optional<std::string_view> type;
    if (rel_type) type = *rel_type;
    return one_type(ctx, sources, type, dir);
  }
  // A relationship has one type, so distinct alternatives over distinct
  // sources never list the same triple: only a name written twice is
  // skipped. A source given twice lists its triples twice in each lookup,
  // and then only each triple's first time is kept.
  std::vector<uint64_t> distinct = sources;
  std::sort(distinct.begin(), distinct.end());
  const bool repeats = std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
  std::vector<Triple> out;
  std::unordered_set<Triple, TripleHash> seen;
  std::vector<std::string_view> done;
  for (std::string_view piece : type_alternatives(*rel_type)) {
    if (std::find(done.begin(), done.end(), piece) != done.end()) continue;
    done.push_back(piece);
    QF_ASSIGN_OR_RETURN(std::vector<Triple> one, one_type(ctx, sources, piece, dir));
    if (repeats) {
      for (const Triple& t : one) {
        if (seen.insert(t).second) out.push_back(t);
      }
    } else if (out.empty()) {
      out = std::move(one);
    } else {
      out.insert(out.end(), one.begin(), one.end());
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> type_alternatives(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t bar = text.find('|');
    std::string_view piece = trim(text.substr(0, bar));
    if (!piece.empty()) out.push_back(piece);
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

std::expected<std::vector<Triple>, std::string> neighbors_for_types(
    const PipelineContext& ctx, const std::vector<uint64_t>& sources,
    const std::optional<std::string>& rel_type, int direction) {
  ctx.counters().neighbour_lookups.fetch_add(1, std::memory_order_relaxed);
  const graph::Direction dir =
      direction == 1 ? graph::Direction::Incoming : graph::Direction::Outgoing;
  auto r = lookup(ctx, sources, rel_type, dir);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace quilfen::read
