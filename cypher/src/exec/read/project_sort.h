// Row projection and sorting, shared by both read pipelines.
//
// project_rows turns each input row into an output row holding the items
// under their column names (the item's name, else the expression's text).
// A barrier projection (WITH) empties the input row and reuses it for its
// output; otherwise the input row's bindings stay. The caller may keep one
// memo per item (name_slots) for the column names' slots across batches. Items read the input row
// only, never each other. Entities stay ids: RETURN n AS m copies n's node id.
//
// sort_rows orders rows by ORDER BY items: keys are computed once per row,
// compared with the crash-proof sort order of the value model (a descending
// item reversed), the first unequal key deciding and equal rows keeping
// their input order. With a bound b only the first b rows of that order are
// kept, and BoundedSorter never holds more than 2 b rows at a time. Once
// it holds b rows, a row whose keys order after the last of them is dropped
// as it comes: it cannot be among the first b.
//
// TopKPrefilter serves a bounded sort directly over a projection in a
// read-only statement: it reads a row's sort keys from the projection's
// input row, one key at a time and only as far as needed, and tells which
// rows order after the sorter's cut, so that only the others are projected.
// It is built only when every key is a literal or a property or variable
// that names the same value before and after the projection, and every
// projected item is one that cannot fail on a row whose property reads are
// of nodes and relationships: skipping a dropped row's projection then
// skips no error.
//
// Errors: an expression that fails is the caller's error, except that a
// property access or variable whose variable is out of scope (dropped by a
// WITH that projected the very text) reads the column of that text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/sort.h"
#include "exec/row/row.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

using row::Row;

// The item's name, else expr_to_text of its expression.
std::string column_name(const logical::ProjectionItem& item);

std::expected<std::vector<Row>, std::string> project_rows(
    const expr::EvalContext& ctx, std::vector<Row> rows,
    const std::vector<logical::ProjectionItem>& items, bool is_barrier,
    std::span<const base::SlotMemo> name_slots = {});

// One key per sort item; `computed`, when given, holds each item's value
// over the row, evaluated already (its entries are taken).
std::expected<std::vector<Value>, std::string> sort_keys_for_row(
    const std::vector<parser::SortItem>& items, const expr::EvalContext& ctx, const Row& row,
    std::span<expr::EvalResult> computed = {});

// Collects rows in arrival order and yields them sorted, keeping only the
// first `bound` rows of the order when a bound is given. With a bound it
// holds at most max(2 * bound, kMinHeld) rows: it sorts what it holds each
// time that fills, so a small bound does not sort every few rows.
class BoundedSorter {
 public:
  static constexpr size_t kMinHeld = 64;

  BoundedSorter(const std::vector<parser::SortItem>& items, std::optional<uint64_t> bound);

  // Computes the row's keys and takes it (or drops it at once for bound 0).
  std::expected<void, std::string> add(const expr::EvalContext& ctx, Row row);
  // add() for each row in order, their keys evaluated for all of them at
  // once (exec/expr/batch_eval.h).
  std::expected<void, std::string> add_all(const expr::EvalContext& ctx, std::vector<Row> rows);
  // The sorted rows; the sorter is left empty.
  std::vector<Row> finish();

  // Most entries held at any time (for tests of the memory bound).
  size_t peak_entries() const { return peak_; }

  // The keys of the last of the first `bound` rows of the order so far, once
  // the sorter holds that many: a later row whose keys are not smaller
  // cannot be kept. Null before then and without a bound.
  const std::vector<Value>* cut() const;
  const std::vector<expr::SortDirection>& directions() const { return directions_; }

 private:
  struct Entry {
    std::vector<Value> keys;
    uint64_t position = 0;
    Row row;
  };
  // Takes the row with its keys.
  void take(std::vector<Value> keys, Row row);
  void compact();

  std::vector<parser::SortItem> items_;
  std::vector<expr::SortDirection> directions_;
  std::optional<uint64_t> bound_;
  size_t capacity_ = 0;  // 2 * bound, saturated
  std::vector<Entry> entries_;
  uint64_t next_position_ = 0;
  size_t peak_ = 0;
  bool has_cut_ = false;  // entries_[bound - 1] is the last kept row of a compaction
};

class TopKPrefilter {
 public:
  // Nothing when the keys cannot be read before the projection (see above).
  static std::optional<TopKPrefilter> plan(const std::vector<parser::SortItem>& sort,
                                           const std::vector<logical::ProjectionItem>& items,
                                           bool is_barrier);
  // The prefilter of a Sort right over a projection: only for a bounded
  // sort in a statement that does not write, and only when plan gives one.
  // The row pipeline and EXPLAIN both ask this.
  static std::optional<TopKPrefilter> for_sort(const std::vector<parser::SortItem>& sort,
                                               bool bounded,
                                               const std::vector<logical::ProjectionItem>& items,
                                               bool is_barrier, bool read_only);

  // Removes the projection's input rows that surely order after the
  // sorter's cut (ties included: a later row loses them). An evaluation
  // that fails keeps the row, so the projection and the sort meet the
  // failure as before.
  void drop_from(const expr::EvalContext& ctx, std::vector<Row>& rows,
                 const BoundedSorter& sorter) const;

 private:
  // Whether the row surely orders after the cut, its keys given (a key
  // that failed keeps it).
  bool drops(const Row& row, const std::vector<Value>& cut,
             const std::vector<expr::SortDirection>& directions,
             std::span<const expr::EvalResult> keys) const;

  // Per sort item, the expression giving its key on the input row.
  std::vector<parser::Expr> probes_;
  // Variables whose properties the probes or the items read; the row is
  // kept unless each holds a node, a relationship or null.
  std::vector<parser::Expr::Prop> entities_;
};

std::expected<std::vector<Row>, std::string> sort_rows(const expr::EvalContext& ctx,
                                                       std::vector<Row> rows,
                                                       const std::vector<parser::SortItem>& items,
                                                       std::optional<uint64_t> bound);

}  // namespace quilfen::read
