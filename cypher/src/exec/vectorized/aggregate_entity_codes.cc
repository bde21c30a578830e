#include "exec/vectorized/aggregate_entity_codes.h"

#include <map>

#include "base/try.h"
#include "exec/vectorized/distinct.h"
#include "graph/node.h"
#include "graph/store.h"

namespace quilfen::vectorized {
namespace {

using Answer = graph::Result<std::optional<EntityCodes>>;

// Walking an index costs a cursor step per member of it; reading records
// costs a B-tree descent per entity. The indexes are walked when the
// column's distinct entities are at least this fraction of every entity
// ever made (the id counter bounds them).
constexpr uint64_t kIndexFraction = 8;

constexpr uint32_t kUnset = UINT32_MAX;

// Calls mark(i) for every position i of `ids` (ascending) whose id is among
// `members` (ascending).
template <typename Mark>
void intersect(const std::vector<uint64_t>& ids, const std::vector<uint64_t>& members, Mark mark) {
  size_t i = 0, m = 0;
  while (i < ids.size() && m < members.size()) {
    if (ids[i] < members[m]) {
      ++i;
    } else if (members[m] < ids[i]) {
      ++m;
    } else {
      mark(i++);
      ++m;
    }
  }
}

// Whether the distinct ids are many enough for the index walk.
graph::Result<bool> worth_walking(const graph::GraphStore& store, const lmdb::Txn& txn,
                                  const DistinctIds& d, const char* counter) {
  QF_ASSIGN_OR_RETURN(uint64_t made, store.read_counter(txn, counter));
  return d.ids.size() * kIndexFraction >= made;
}

EntityCodes per_row(const DistinctIds& d, const std::vector<uint32_t>& of_id, uint32_t count) {
  EntityCodes out;
  out.count = count;
  out.codes.resize(d.positions.size());
  for (size_t r = 0; r < d.positions.size(); ++r) out.codes[r] = of_id[d.positions[r]];
  return out;
}

Answer type_codes(const graph::GraphStore& store, const lmdb::Txn& txn, const DistinctIds& d) {
  QF_ASSIGN_OR_RETURN(bool worth, worth_walking(store, txn, d, "next_edge_id"));
  if (!worth) return std::nullopt;
  QF_ASSIGN_OR_RETURN(uint64_t types, store.read_counter(txn, "next_type_id"));
  if (types >= kUnset - 2) return std::nullopt;
  // Code 0: no relationship (an optional hop's unextended row); 1 + t: type t.
  std::vector<uint32_t> of_id(d.ids.size(), kUnset);
  if (!d.ids.empty() && d.ids.back() == kNoEntity) of_id.back() = 0;
  for (uint32_t t = 0; t <= types; ++t) {
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> members,
                        store.member_ids(txn, store.type_idx, t, "type_idx key has wrong length"));
    intersect(d.ids, members, [&](size_t i) { of_id[i] = t + 1; });
  }
  for (uint32_t c : of_id) {
    if (c == kUnset) return std::nullopt;
  }
  return per_row(d, of_id, static_cast<uint32_t>(types) + 2);
}

Answer label_codes(const graph::GraphStore& store, const lmdb::Txn& txn, const DistinctIds& d) {
  QF_ASSIGN_OR_RETURN(bool worth, worth_walking(store, txn, d, "next_node_id"));
  if (!worth) return std::nullopt;
  QF_ASSIGN_OR_RETURN(uint64_t labels, store.read_counter(txn, "next_label_id"));
  if (labels >= kUnset / 2) return std::nullopt;
  // Code 0: no node; 1: no label; 2 + l: label l alone; after those, each
  // list of several labels in stored order.
  const auto single_end = static_cast<uint32_t>(labels) + 3;
  std::vector<uint32_t> of_id(d.ids.size(), 1);
  std::vector<uint8_t> several(d.ids.size(), 0);
  if (!d.ids.empty() && d.ids.back() == kNoEntity) of_id.back() = 0;
  for (uint32_t l = 0; l <= labels; ++l) {
    QF_ASSIGN_OR_RETURN(
        std::vector<uint64_t> members,
        store.member_ids(txn, store.label_idx, l, "label_idx key has wrong length"));
    intersect(d.ids, members, [&](size_t i) {
      if (of_id[i] == 1) {
        of_id[i] = 2 + l;
      } else {
        several[i] = 1;
      }
    });
  }
  std::map<std::vector<uint32_t>, uint32_t> lists;
  for (size_t i = 0; i < d.ids.size(); ++i) {
    if (!several[i]) continue;
    QF_ASSIGN_OR_RETURN(std::optional<graph::NodeRecord> record,
                        node::get_node_in_txn(store, txn, d.ids[i]));
    if (!record) return std::nullopt;
    const auto code = static_cast<uint32_t>(single_end + lists.size());
    of_id[i] = lists.emplace(std::move(record->labels), code).first->second;
  }
  return per_row(d, of_id, single_end + static_cast<uint32_t>(lists.size()));
}

// The codes of the column's entities, read in the statement's transaction.
std::expected<std::optional<EntityCodes>, std::string> in_statement(
    const PipelineContext& ctx, const std::vector<uint64_t>& column,
    Answer (*code)(const graph::GraphStore&, const lmdb::Txn&, const DistinctIds&)) {
  if (!ctx.txn || ctx.writing()) return std::nullopt;
  Answer codes = code(*ctx.graph.store, *ctx.txn, distinct_ids(column));
  if (!codes) return std::unexpected(storage_error_message(std::move(codes.error())));
  return std::move(*codes);
}

}  // namespace

std::expected<std::optional<EntityCodes>, std::string> relationship_type_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column) {
  return in_statement(ctx, column, type_codes);
}

std::expected<std::optional<EntityCodes>, std::string> node_label_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column) {
  return in_statement(ctx, column, label_codes);
}

}  // namespace quilfen::vectorized
