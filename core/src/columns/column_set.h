// ColumnSet: an in-memory, column-oriented copy of the properties of every
// node (or every relationship).
//
// Row i belongs to ids[i]; row_of maps an id back to its row. Every property
// name met anywhere has one TypedColumn with exactly one entry per row.
// Rows are never removed: a deleted entity keeps its row until the set is
// rebuilt (its cache invalidates the set on a deletion). Rows are in record
// order at build time (ascending id), then in the order ids were applied.
//
// A set holds copies and never writes to storage. It may lag behind
// storage; its ColumnCache knows what changed and brings it up to date with
// apply_dirty_nodes / apply_dirty_edges, which re-read only the given ids,
// at most kRefreshChunk at a time, in the reader's transaction.
//
// Capacity: row indexes and dictionary codes are 32-bit. A set that would
// need more rows than its capacity allows, or a Str column that would need
// more distinct strings, is marked overflowed() and must not be read; its
// cache then serves every request from storage instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "columns/row_map.h"
#include "columns/typed_column.h"
#include "graph/error.h"
#include "graph/store.h"
#include "histogram/histogram.h"
#include "json/value.h"

namespace quilfen::columns {

using graph::Result;

// Ids re-read at a time when changed ids are applied.
inline constexpr size_t kRefreshChunk = 4096;

// The limits a set checks before it would wrap a 32-bit index. Tests use
// small ones.
struct Capacity {
  uint64_t max_rows = uint64_t{1} << 32;  // row indexes 0 .. 2^32 - 1
  uint64_t max_strings = kNullCode;       // codes 0 .. 0xFFFFFFFE
};

// The dictionary-encoded answer of gather_encoded: one code per requested
// id, and the distinct values (null among them, once) in order of first
// appearance.
struct GatheredColumn {
  std::vector<uint32_t> codes;
  std::vector<Value> values;
};

using Record = std::pair<uint64_t, Value>;  // (entity id, property object)

class ColumnSet {
 public:
  class Builder;

  // Counts storage reads of refreshes, for tests and benchmarks.
  struct Counters {
    uint64_t ids_read = 0;  // ids re-read from storage
    uint64_t chunks = 0;    // reads of at most kRefreshChunk ids they made
  };

  ColumnSet() = default;
  ColumnSet(ColumnSet&&) = default;
  ColumnSet& operator=(ColumnSet&&) = default;

  // A set of one row per record, in order. With `only`, just that property
  // gets a column. An id given twice gets two rows; row_of keeps the last.
  static ColumnSet build(const std::vector<Record>& records,
                         std::optional<std::string_view> only = std::nullopt,
                         Capacity capacity = {});

  // Rewrite the rows of the listed ids from storage (see the header
  // comment). An id whose record is gone keeps its row unchanged; an id
  // without a row gets a new one at the end.
  // The records are read in `txn`.
  Result<void> apply_dirty_nodes(const graph::GraphStore& store, const lmdb::Txn& txn,
                                 std::span<const uint64_t> ids);
  Result<void> apply_dirty_edges(const graph::GraphStore& store, const lmdb::Txn& txn,
                                 std::span<const uint64_t> ids);

  // Codes and distinct values of the property over ids, in request order.
  // NodeNotFound with the first id that has no row.
  Result<GatheredColumn> gather_encoded(std::span<const uint64_t> ids, std::string_view name) const;

  // The property's histogram, built on first request and kept until the
  // set changes; nullptr when the property has none.
  const histogram::Histogram* histogram(std::string_view name);
  // (lowest, highest) of the property's histogram, when it has one.
  std::optional<std::pair<Value, Value>> histogram_bounds(std::string_view name);
  void clear_histograms() { histograms_.clear(); }

  // Stores a column under name, replacing one there.
  void insert_column(std::string name, TypedColumn column);

  std::optional<uint32_t> row_of(uint64_t id) const {
    if (id - dense_base_ < dense_rows_) return static_cast<uint32_t>(id - dense_base_);
    return row_of_.find(id);
  }
  const TypedColumn* column(std::string_view name) const;
  const std::vector<uint64_t>& ids() const { return ids_; }
  size_t row_count() const { return ids_.size(); }
  const std::unordered_map<std::string, TypedColumn>& columns() const { return columns_; }
  bool overflowed() const { return overflowed_; }
  const Counters& counters() const { return counters_; }

  // The property of one row: nullopt when the row is null or the set has
  // no such column.
  std::optional<Value> value(uint32_t row, std::string_view name) const;

 private:
  using Fetch = Result<std::vector<std::optional<Value>>> (*)(const graph::GraphStore&,
                                                              const lmdb::Txn&,
                                                              std::span<const uint64_t>);
  Result<void> apply_dirty(const graph::GraphStore& store, const lmdb::Txn& txn,
                           std::span<const uint64_t> ids, Fetch fetch);
  void rewrite_row(uint64_t id, const Value& props);
  // Appends the row of id (ids_ and the lookup).
  void append_row(uint64_t id);
  TypedColumn* column_mut(std::string_view name);

  std::vector<uint64_t> ids_;
  RowMap row_of_;
  // Rows 0 .. dense_rows_ - 1 hold the ids dense_base_ + row: a set built
  // from a store without deletions has consecutive ids, and their rows are
  // found without a look into row_of_, which is far too big to stay in
  // the processor's caches. An id appended again inside that run ends it
  // there, so row_of_ (which keeps an id's last row) answers for it.
  uint64_t dense_base_ = 0;
  uint64_t dense_rows_ = 0;
  std::unordered_map<std::string, TypedColumn> columns_;
  std::map<std::string, std::optional<histogram::Histogram>, std::less<>> histograms_;
  Capacity capacity_;
  bool overflowed_ = false;
  Counters counters_;
};

// Builds a set record by record, as ColumnSet::build does for a whole list,
// without holding every decoded record at once.
class ColumnSet::Builder {
 public:
  explicit Builder(std::optional<std::string_view> only = std::nullopt, Capacity capacity = {});
  Builder(Builder&&);
  ~Builder();
  void reserve(size_t rows);
  void add(uint64_t id, const Value& props);
  ColumnSet finish() &&;

 private:
  struct Columns;
  ColumnSet set_;
  std::optional<std::string> only_;
  std::unique_ptr<Columns> columns_;
};

// Every node record in key order, as (id, properties), read in one
// read-only transaction of its own; the first failure is returned.
Result<std::vector<Record>> load_node_properties(const graph::GraphStore& store);
// The set of every node record as `txn` sees them (the records are turned
// into rows as they are read).
// `interrupt` (may be null) is the statement's: a build asked to stop fails
// with GraphError::interrupted() within a few thousand records.
Result<ColumnSet> build_node_column_set(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        Capacity capacity = {},
                                        base::Interrupt* interrupt = nullptr);
// Every relationship record in key order, turned into a set.
Result<ColumnSet> build_edge_column_set(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        Capacity capacity = {},
                                        base::Interrupt* interrupt = nullptr);
// The properties of each node in order (nullopt for a missing node), read
// in `txn`.
Result<std::vector<std::optional<Value>>> fetch_node_properties(const graph::GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                std::span<const uint64_t> ids);
// The same for relationships.
Result<std::vector<std::optional<Value>>> fetch_edge_properties(const graph::GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                std::span<const uint64_t> ids);

}  // namespace quilfen::columns
