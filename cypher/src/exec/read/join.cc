// Joins of the row pipeline: the hash join (inner, cross and the optional
// left outer join of OPTIONAL MATCH) and the correlated index seek.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "exec/expr/member_sets.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
#include "exec/read/leaf.h"

namespace quilfen::read {

struct KeyHash {
  size_t operator()(const std::vector<std::string>& key) const {
    size_t h = 0;
    for (const std::string& k : key) h = h * 1000003 ^ std::hash<std::string>{}(k);
    return h;
  }
};

// Join key -> the build rows having it (their places in build order,
// ascending).
using KeyTable = std::unordered_map<std::vector<std::string>, std::vector<size_t>, KeyHash>;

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
};

struct JoinState {
  std::optional<CrossState> cross;
  std::vector<Row> build_rows;  // in build order
  // Join values alone (no shared name) file every row under the names'
  // empty key when one of them fails to evaluate.
  KeyTable table;
  bool by_values = false;  // the table's keys end with the keys of the join's values
  // The rows by the key of the join's names alone, for probe rows whose
  // values key nothing; made when the first such row comes.
  std::optional<KeyTable> by_names;
  // The probe rows, when the probe side is drained before the build side
  // reads: a probe side that writes, or the outer side of an optional join
  // whose node ids narrow the optional side. `next_written` is the next to
  // probe.
  std::optional<std::vector<Row>> written;
  size_t next_written = 0;
};

void JoinStateDeleter::operator()(JoinState* s) const { delete s; }

namespace {

std::expected<std::vector<Row>, std::string> drain(ExecOp& op, const PipelineContext& ctx) {
  std::vector<Row> rows;
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
    if (batch.empty()) return rows;
    for (Row& r : batch) rows.push_back(std::move(r));
  }
}

// Per key name, the node ids the rows bind to it; a name no row binds to a
// node narrows nothing unless `keep_empty`.
IdRestrictions node_ids_of(const std::vector<std::string>& keys, const std::vector<Row>& rows,
                           bool keep_empty) {
  IdRestrictions restrictions;
  for (const std::string& key : keys) {
    std::unordered_set<uint64_t> ids;
    for (const Row& r : rows) {
      if (std::optional<uint64_t> id = bound_node(r.get(key))) ids.insert(*id);
    }
    if (keep_empty || !ids.empty()) restrictions.emplace(key, std::move(ids));
  }
  return restrictions;
}

// How a row's join values key it.
enum class ValueKeys { Keyed, Never, Failed };

// Appends the key of each of the row's join values: values that = calls
// equal get equal keys. A null value equals nothing (Never). Lists, maps
// and the non-finite markers share one key, so those pairs reach the Filter
// above the join, which compares them. A value that fails to evaluate keys
// nothing (Failed): its row meets every partner of its names' key, so the
// Filter meets the failure as it would without the keys.
ValueKeys append_value_keys(const expr::EvalContext& ectx, const Row& row,
                            const std::vector<parser::Expr>& values,
                            std::vector<std::string>& key) {
  for (const parser::Expr& e : values) {
    std::expected<Value, std::string> v = expr::eval(ectx, row, e);
    if (!v) return ValueKeys::Failed;
    if (v->is_null()) return ValueKeys::Never;
    std::string text;
    if (!expr::append_equality_key(*v, text)) text = "~";
    key.push_back(std::move(text));
  }
  return ValueKeys::Keyed;
}

KeyTable names_table(const std::vector<std::string>& names, const std::vector<Row>& rows) {
  KeyTable table;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::optional<std::vector<std::string>> key = row_join_key(names, rows[i])) {
      table[std::move(*key)].push_back(i);
    }
  }
  return table;
}

// Files the build rows by their join keys; a build row without a key joins
// nothing. When some build row's value fails to evaluate, the rows are
// filed by their names alone.
void file_build_rows(JoinState& state, const ExecOp::HashJoin& op, const expr::EvalContext& ectx) {
  state.by_values = !op.build_values.empty();
  if (state.by_values) {
    std::vector<std::pair<std::vector<std::string>, size_t>> filed;
    for (size_t i = 0; i < state.build_rows.size(); ++i) {
      std::optional<std::vector<std::string>> key = row_join_key(op.keys, state.build_rows[i]);
      if (!key) continue;
      ValueKeys k = append_value_keys(ectx, state.build_rows[i], op.build_values, *key);
      if (k == ValueKeys::Failed) {
        state.by_values = false;
        break;
      }
      if (k == ValueKeys::Keyed) filed.emplace_back(std::move(*key), i);
    }
    if (state.by_values) {
      for (auto& [key, i] : filed) state.table[std::move(key)].push_back(i);
      return;
    }
  }
  state.table = names_table(op.keys, state.build_rows);
}

std::expected<std::unique_ptr<JoinState>, std::string> start_join(ExecOp::HashJoin& op,
                                                                  const PipelineContext& ctx) {
  auto state = std::make_unique<JoinState>();
  // Clauses after a write read what it wrote (CREATE (:B) MATCH (b:B)): the
  // writing side finishes, inside the statement's transaction, before the
  // other side reads anything.
  if (op.probe_writes) {
    QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
  } else if (op.null_vars && !op.keys.empty() && scans_any_of(*op.build, op.keys)) {
    // OPTIONAL MATCH from bound nodes: the optional side starts from the
    // outer rows' nodes only. A build row whose node no outer row holds
    // never joins, so the narrowed side gives the same answer.
    QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
    restrict_label_scans(*op.build, node_ids_of(op.keys, *state->written, true));
  }
  // The build side runs to completion in the statement's transaction but
  // without its write scope: a write clause there fails (the plan never puts
  // one there).
  QF_ASSIGN_OR_RETURN(
      state->build_rows,
      drain(*op.build, PipelineContext(ctx.query, ctx.params, ctx.layout, nullptr, ctx.txn)));
  if (!op.keys.empty() && !op.null_vars && !state->written) {
    restrict_label_scans(*op.probe, node_ids_of(op.keys, state->build_rows, false));
  }
  file_build_rows(*state, op, ctx.eval());
  return state;
}

// Whether no relationship the build row binds to a build name of a list is
// bound by the probe row to a probe name of the same list.
bool rels_apart(const Row& probe, const Row& build, const std::vector<ExecOp::RelsApart>& lists) {
  for (const ExecOp::RelsApart& list : lists) {
    for (const std::string& name : list.build) {
      const row::RowSlot* slot = build.get(name);
      if (!slot) continue;
      if (const uint64_t* id = slot->relationship_id()) {
        if (holds_rel_id(probe, list.probe, *id)) return false;
      } else if (const std::vector<uint64_t>* ids = slot->relationship_ids()) {
        for (uint64_t id : *ids) {
          if (holds_rel_id(probe, list.probe, id)) return false;
        }
      }
    }
  }
  return true;
}

// Joins one probe row with its partners; an optional join keeps a row that
// has none (or none satisfying its condition) once, with nulls.
std::expected<void, std::string> probe_row(JoinState& state, const ExecOp::HashJoin& op,
                                           const PipelineContext& ctx, Row row,
                                           std::deque<Row>& out) {
  auto emit_unmatched = [&]() -> std::expected<void, std::string> {
    if (!op.null_vars) return {};
    bind_nulls(row, *op.null_vars);
    out.push_back(std::move(row));
    return {};
  };
  const expr::EvalContext ectx = ctx.eval();
  std::optional<std::vector<std::string>> key = row_join_key(op.keys, row);
  // An outer row whose key is unbound has no partner; OPTIONAL MATCH
  // still keeps it, with nulls.
  if (!key) return emit_unmatched();
  const KeyTable* table = &state.table;
  if (state.by_values) {
    switch (append_value_keys(ectx, row, op.probe_values, *key)) {
      case ValueKeys::Keyed: break;
      case ValueKeys::Never: return emit_unmatched();
      case ValueKeys::Failed:
        key->resize(op.keys.size());
        if (!state.by_names) state.by_names = names_table(op.keys, state.build_rows);
        table = &*state.by_names;
        break;
    }
  }
  auto it = table->find(*key);
  if (it == table->end()) return emit_unmatched();
  const std::vector<size_t>& partners = it->second;
  if (!op.condition) {
    // The last partner takes the probe row itself: a row may be as wide as
    // a long chain of joins, and a copy per join would cost its square.
    const Row* last = nullptr;
    for (size_t i : partners) {
      const Row& b = state.build_rows[i];
      if (!rels_apart(row, b, op.rels_apart)) continue;
      if (last) {
        Row joined = row;
        merge_rows(joined, *last);
        out.push_back(std::move(joined));
      }
      last = &b;
    }
    if (!last) return emit_unmatched();
    merge_rows(row, *last);
    out.push_back(std::move(row));
    return {};
  }
  QF_ASSIGN_OR_RETURN(FilterCondition condition, filter_expr_to_where_clause(*op.condition));
  bool matched = false;
  for (size_t i : partners) {
    const Row& b = state.build_rows[i];
    if (!rels_apart(row, b, op.rels_apart)) continue;
    Row copy = row;
    merge_rows(copy, b);
    QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ectx, copy, condition));
    if (!keep) continue;
    matched = true;
    out.push_back(std::move(copy));
  }
  if (!matched) return emit_unmatched();
  return {};
}

// Pairs looked at between two looks at the interrupt: a condition or a
// uniqueness list may refuse every pair, so no row leaves to be counted by
// the pulls above.
constexpr uint64_t kPairsPerInterruptCheck = 4096;

PipelineContext build_context(const PipelineContext& ctx) {
  return PipelineContext(ctx.query, ctx.params, ctx.layout, nullptr, ctx.txn);
}

// The next batch of probe rows: from the drained probe side, or pulled.
BatchResult next_probe_batch(JoinState& state, ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (!state.written) return next_batch(*op.probe, ctx);
  std::vector<Row>& rows = *state.written;
  size_t& next = state.next_written;
  const size_t n = std::min(kBatchRows, rows.size() - next);
  Batch out(std::make_move_iterator(rows.begin() + next),
            std::make_move_iterator(rows.begin() + next + n));
  next += n;
  if (next == rows.size()) {
    std::vector<Row>().swap(rows);
    next = 0;
  }
  return out;
}

// Reads the build side up to one row past the block: held whole when it
// ends within it, else the first rows of a blocked join whose first run
// goes on.
std::expected<void, std::string> start_cross(JoinState& state, ExecOp::HashJoin& op,
                                             const PipelineContext& ctx) {
  CrossState& c = state.cross.emplace();
  const PipelineContext build_ctx = build_context(ctx);
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.build, build_ctx));
    if (batch.empty()) return {};
    for (Row& r : batch) c.inner.push_back(std::move(r));
    if (c.inner.size() > op.block_rows && op.build_plan) break;
  }
  c.blocked = true;
  c.run = std::move(op.build);
  return {};
}

// Queues the pair of a probe and a build row when no uniqueness list keeps
// them apart and the optional join's condition holds; returns whether it
// did. `last` lets the pair take the probe row itself.
std::expected<bool, std::string> pair_rows(const ExecOp::HashJoin& op, const PipelineContext& ctx,
                                           const std::optional<FilterCondition>& condition,
                                           Row& probe, const Row& build, bool last,
                                           std::deque<Row>& out) {
  if (!rels_apart(probe, build, op.rels_apart)) return false;
  if (last && !condition) {
    merge_rows(probe, build);
    out.push_back(std::move(probe));
    return true;
  }
  Row joined = probe;
  merge_rows(joined, build);
  if (condition) {
    QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ctx.eval(), joined, *condition));
    if (!keep) return false;
  }
  out.push_back(std::move(joined));
  return true;
}

// Pairs the outer rows with the inner rows, outer-major, until a batch of
// rows is queued or every pair is made. Holding the whole build side, an
// optional join answers an outer row without partner as soon as its pairs
// are done; a blocked one answers them when the block's run ends.
std::expected<void, std::string> pair_up(CrossState& c, const ExecOp::HashJoin& op,
                                         const PipelineContext& ctx, std::deque<Row>& out) {
  std::optional<FilterCondition> condition;
  if (op.condition) {
    QF_ASSIGN_OR_RETURN(condition, filter_expr_to_where_clause(*op.condition));
  }
  while (out.size() < kBatchRows && c.at_outer < c.outer.size()) {
    Row& probe = c.outer[c.at_outer];
    if (c.at_inner < c.inner.size()) {
      if (base::interrupted_at(ctx.query.statement.interrupt(), c.pairs++, kPairsPerInterruptCheck))
        return base::interrupted_error();
      const bool last = !c.blocked && c.at_inner + 1 == c.inner.size();
      QF_ASSIGN_OR_RETURN(bool joined,
                          pair_rows(op, ctx, condition, probe, c.inner[c.at_inner++], last, out));
      if (joined && op.null_vars) c.matched[c.at_outer] = true;
      continue;
    }
    if (!c.blocked && op.null_vars && !c.matched[c.at_outer]) {
      bind_nulls(probe, *op.null_vars);
      out.push_back(std::move(probe));
    }
    ++c.at_outer;
    c.at_inner = 0;
  }
  return {};
}

// Starts the pairs of new outer rows.
void take_outer(CrossState& c, std::vector<Row> rows) {
  c.outer = std::move(rows);
  c.at_outer = 0;
  c.at_inner = 0;
  c.matched.assign(c.outer.size(), false);
}

// Blocked: reads the next block of probe rows (empty when the probe side
// is done).
std::expected<std::vector<Row>, std::string> next_block(JoinState& state, ExecOp::HashJoin& op,
                                                        const PipelineContext& ctx) {
  std::vector<Row> block;
  while (block.size() < op.block_rows) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_probe_batch(state, op, ctx));
    if (batch.empty()) break;
    for (Row& r : batch) block.push_back(std::move(r));
  }
  return block;
}

// Blocked: moves on to the next build batch of the block's run, or, when
// the run ended, answers the block's rows without partner and starts the
// next block with a new run. False when the probe side is done.
std::expected<bool, std::string> advance_blocked(JoinState& state, ExecOp::HashJoin& op,
                                                 const PipelineContext& ctx) {
  CrossState& c = *state.cross;
  if (c.run) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*c.run, build_context(ctx)));
    if (!batch.empty()) {
      c.inner = std::move(batch);
      c.at_outer = 0;
      c.at_inner = 0;
      return true;
    }
    c.run.reset();
    c.inner.clear();
    if (op.null_vars) {
      for (size_t i = 0; i < c.outer.size(); ++i) {
        if (c.matched[i]) continue;
        bind_nulls(c.outer[i], *op.null_vars);
        op.pending.push_back(std::move(c.outer[i]));
      }
    }
  }
  QF_ASSIGN_OR_RETURN(std::vector<Row> block, next_block(state, op, ctx));
  if (block.empty()) return false;
  take_outer(c, std::move(block));
  // Nothing to pair until the run's first batch comes.
  c.at_outer = c.outer.size();
  c.run = instantiate_plan(*op.build_plan, IdRestrictions{});
  return true;
}

BatchResult cross_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (!op.state) {
    auto state = std::make_unique<JoinState>();
    // A probe side that writes finishes before the build side reads.
    if (op.probe_writes) {
      QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
    }
    QF_TRY(start_cross(*state, op, ctx));
    if (state->cross->blocked) {
      // The first block meets the build rows read so far, then the rest of
      // the first run.
      QF_ASSIGN_OR_RETURN(std::vector<Row> block, next_block(*state, op, ctx));
      CrossState& c = *state->cross;
      if (block.empty()) {
        // No probe row: the rest of the build side is not read.
        c.run.reset();
        c.inner.clear();
      }
      take_outer(c, std::move(block));
    }
    op.state.reset(state.release());
  }
  JoinState& state = *op.state;
  CrossState& c = *state.cross;
  for (;;) {
    QF_TRY(pair_up(c, op, ctx, op.pending));
    if (op.pending.size() >= kBatchRows) break;
    if (c.blocked) {
      QF_ASSIGN_OR_RETURN(bool more, advance_blocked(state, op, ctx));
      if (!more) break;
      continue;
    }
    QF_ASSIGN_OR_RETURN(Batch batch, next_probe_batch(state, op, ctx));
    if (batch.empty()) break;
    take_outer(c, std::move(batch));
  }
  return drain_pending(op.pending);
}

// Whether the join's rows are counted from its sides: the plan marks a
// cross product whose pairs all count, and the join is not pulled yet.
bool pairs_all_count(const ExecOp::HashJoin& op) { return op.pairs_counted && !op.state; }

std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx);

// The rows of a cross product whose pairs all count: the product of its
// sides' rows (an optional join keeps each probe row once when the build
// side is empty).
std::expected<uint64_t, std::string> count_pairs(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  // Both sides run whole, as pairing them would, so that a failure on
  // either side still ends the statement.
  QF_ASSIGN_OR_RETURN(uint64_t build, count_rows(*op.build, build_context(ctx)));
  QF_ASSIGN_OR_RETURN(uint64_t probe, count_rows(*op.probe, ctx));
  if (build == 0 && !op.null_vars) return 0;
  uint64_t pairs;
  if (__builtin_mul_overflow(probe, std::max<uint64_t>(build, 1), &pairs) ||
      pairs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(std::string("integer overflow: count(*) of a cross product"));
  }
  return pairs;
}

// The rows an operator hands out, pulled and dropped batch by batch (a
// cross product's counted from its sides).
std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx) {
  return base::with_stack_guard([&]() -> std::expected<uint64_t, std::string> {
    if (auto* join = std::get_if<ExecOp::HashJoin>(&op.v); join && pairs_all_count(*join)) {
      return count_pairs(*join, ctx);
    }
    uint64_t n = 0;
    for (;;) {
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
      if (batch.empty()) return n;
      n += batch.size();
    }
  });
}

}  // namespace

std::optional<std::expected<uint64_t, std::string>> count_cross_pairs(ExecOp& op,
                                                                      const PipelineContext& ctx) {
  auto* join = std::get_if<ExecOp::HashJoin>(&op.v);
  if (!join || !pairs_all_count(*join)) return std::nullopt;
  return count_pairs(*join, ctx);
}

BatchResult hash_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (op.keys.empty() && op.build_values.empty()) return cross_join_next(op, ctx);
  if (!op.state) {
    QF_ASSIGN_OR_RETURN(std::unique_ptr<JoinState> state, start_join(op, ctx));
    op.state.reset(state.release());
  }
  if (std::optional<std::vector<Row>>& written = op.state->written) {
    size_t& next = op.state->next_written;
    while (op.pending.empty() && next < written->size()) {
      QF_TRY(probe_row(*op.state, op, ctx, std::move((*written)[next++]), op.pending));
    }
    return drain_pending(op.pending);
  }
  while (op.pending.empty()) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.probe, ctx));
    if (batch.empty()) return batch;
    for (Row& r : batch) QF_TRY(probe_row(*op.state, op, ctx, std::move(r), op.pending));
  }
  return drain_pending(op.pending);
}

RowsResult correlated_seek_batch(const PipelineContext& ctx, Rows rows,
                                 const ExecOp::CorrelatedIndexSeek& op) {
  static const std::string kKey = "__seek_key__";
  const expr::EvalContext ectx = ctx.eval();
  Rows out;
  for (Row& row : rows) {
    QF_ASSIGN_OR_RETURN(Value key, expr::eval(ectx, row, op.key));
    if (key.is_null()) continue;
    // The leaf seeks evaluate their key as a parameter of a context of
    // their own.
    ValueMap params;
    params.push_back_sorted(kKey, std::move(key));
    PipelineContext seek(ctx.query, params, ctx.layout, nullptr, ctx.txn);
    parser::Expr param = parser::Expr::Param{kKey};
    logical::LogicalPlan leaf = op.property
                                    ? logical::LogicalPlan(logical::LogicalPlan::NodeIndexScan{
                                          op.variable, op.label.value_or(""), *op.property, param})
                                    : logical::LogicalPlan(logical::LogicalPlan::NodeByIdSeek{
                                          op.variable, op.label, param});
    QF_ASSIGN_OR_RETURN(std::vector<Row> found, eval_leaf(seek, leaf));
    for (const Row& f : found) {
      const row::RowSlot* s = f.get(op.variable);
      if (!s) continue;
      Row copy = row;
      copy.set(op.variable, *s);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace quilfen::read
