// The hash join's run-time state and the pieces its two ways of joining
// share: the keyed join (exec/read/join.cc) and the cross product, a join
// without key (exec/read/cross_product.cc). Private to the row pipeline's
// joins.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/read/exec_op.h"
#include "exec/read/join_pairs.h"
#include "exec/read/pipeline.h"

namespace quilfen::read {

// Join key (join_keys.h) -> the build rows having it (their places in
// build order, ascending). The rows of a key are chained through one array
// of next places, so a table of n rows holds one entry per key and one
// array, not a list per key.
class KeyTable {
 public:
  static constexpr size_t kEnd = SIZE_MAX;

  // The places of one key's rows, ascending.
  class Partners {
   public:
    class Iterator {
     public:
      Iterator(const std::vector<size_t>* next, size_t at) : next_(next), at_(at) {}
      size_t operator*() const { return at_; }
      Iterator& operator++() {
        at_ = (*next_)[at_];
        return *this;
      }
      bool operator!=(const Iterator& o) const { return at_ != o.at_; }

     private:
      const std::vector<size_t>* next_;
      size_t at_;
    };
    Partners(const std::vector<size_t>* next, size_t first) : next_(next), first_(first) {}
    Iterator begin() const { return {next_, first_}; }
    Iterator end() const { return {next_, kEnd}; }

   private:
    const std::vector<size_t>* next_;
    size_t first_;
  };

  // Room for the keys of `rows` build rows.
  void reserve(size_t rows) {
    ends_.reserve(rows);
    next_.reserve(rows);
  }
  // Files the build row at `place` under the key; places come ascending.
  void add(std::string key, size_t place) {
    if (next_.size() <= place) next_.resize(place + 1, kEnd);
    auto [it, fresh] = ends_.try_emplace(std::move(key), place, place);
    if (!fresh) {
      next_[it->second.second] = place;
      it->second.second = place;
    }
  }
  // The rows of the key; nothing when no row has it.
  std::optional<Partners> find(const std::string& key) const {
    auto it = ends_.find(key);
    if (it == ends_.end()) return std::nullopt;
    return Partners(&next_, it->second.first);
  }

 private:
  std::unordered_map<std::string, std::pair<size_t, size_t>> ends_;  // first and last place
  std::vector<size_t> next_;  // per place, the next place of its key
};

// A cross product (a join without key) makes its pairs as they are pulled,
// so that it holds one block of rows, never the pairs. It first reads the
// build side, up to block_rows + 1 rows:
// - A build side that ends within the block is held whole, and each probe
//   row, in probe order, meets its rows in build order (the probe side
//   streams a batch at a time).
// - A longer one is never held whole: the probe side is read in blocks of
//   block_rows rows and the build side runs again for each block (the first
//   block meets the rows read so far and then the rest of that first run),
//   each build batch meeting every row of the block in turn. The build side
//   reads only, inside the statement's transaction, so each run gives the
//   same rows; a run costs a share of the pairs it makes.
// `outer` are the probe rows being paired: the probe batch, or the block;
// `inner` the build rows they meet: the whole build side, or one batch of
// the block's run. Pairing stops as soon as a batch of rows is queued and
// resumes at (at_outer, at_inner).
struct CrossState {
  bool blocked = false;
  std::vector<Row> outer;
  std::vector<Row> inner;
  size_t at_outer = 0;
  size_t at_inner = 0;
  // Of an optional join: per outer row, whether it met a partner.
  std::vector<bool> matched;
  // Blocked: the build side's run for the current block; null when it ended.
  std::unique_ptr<ExecOp> run;
  uint64_t pairs = 0;  // pairs looked at (every kPairsPerInterruptCheck-th asks)
  // Of a cross product with filters: its pair tests, and their inputs, made
  // once per row of a side (per outer row, none while `inputs_of` is
  // SIZE_MAX, and per inner row, none until first needed).
  std::unique_ptr<PairFilter> filter;
  SideInputs outer_inputs;
  size_t inputs_of = SIZE_MAX;
  SideInputs inner_inputs;
};

// The build rows of a keyed join, in build order. A deque grows by blocks:
// an array would be copied each time it outgrew itself, and the large
// arrays of a side of thousands of rows go back to the system after each
// statement, to be faulted in again by the next.
using BuildRows = std::deque<Row>;

struct JoinState {
  std::optional<CrossState> cross;
  BuildRows build_rows;
  // Join values alone (no shared name) file every row under the names'
  // empty key when one of them fails to evaluate.
  KeyTable table;
  bool by_values = false;  // the table's keys end with the keys of the join's values
  // The rows by the key of the join's names alone, for probe rows whose
  // values key nothing; made when the first such row comes.
  std::optional<KeyTable> by_names;
  // Of an inner join keyed by values or with Filters over it: the pair
  // tests and the join values, and their inputs per build row.
  std::unique_ptr<PairFilter> pairs;
  SideInputs build_inputs;
  // Of an optional join: its condition, decided on each joined row.
  std::vector<FilterCondition> condition;
  // The probe rows, when the probe side is drained before the build side
  // reads: a probe side that writes, or the outer side of an optional join
  // whose node ids narrow the optional side. `next_written` is the next to
  // probe.
  std::optional<std::vector<Row>> written;
  size_t next_written = 0;
};

// The row of a pair: the probe row merged with the build row, holding only
// the join's kept names when it has them.
Row pair_row(const ExecOp::HashJoin& op, const Row& probe, const Row& build);
// A joined row that passed the join's conditions, cut to the kept names.
Row kept_row(const ExecOp::HashJoin& op, Row joined);

// Every row of the operator, pulled to its end.
std::expected<std::vector<Row>, std::string> drain(ExecOp& op, const PipelineContext& ctx);

// Whether no relationship the build row binds to a build name of a list is
// bound by the probe row to a probe name of the same list.
bool rels_apart(const PipelineContext& ctx, const Row& probe, const Row& build,
                const std::vector<ExecOp::RelsApart>& lists);

// The context the build side runs in: the statement's transaction without
// its write scope.
PipelineContext build_context(const PipelineContext& ctx);

// The next batch of probe rows: from the drained probe side, or pulled.
BatchResult next_probe_batch(JoinState& state, ExecOp::HashJoin& op, const PipelineContext& ctx);

// The next batch of a join without key (builds its state on the first pull).
BatchResult cross_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx);

}  // namespace quilfen::read
