// The pull of every operator of the row pipeline.
#include <algorithm>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_op.h"
#include "exec/read/expand_filter.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
#include "exec/read/leaf.h"
#include "exec/read/pipeline.h"
#include "exec/read/project_sort.h"
#include "exec/read/slot.h"
#include "exec/read/unwind.h"
#include "exec/read/write_part.h"
#include "graph/index/index.h"
#include "graph/node_scan.h"

namespace quilfen::read {

namespace {

// Queue-based operators: fill the queue from whole input batches until it
// holds a row or the input ends, then hand out up to one batch.
template <class Process>
BatchResult pull_queued(ExecOp& input, std::deque<Row>& pending, const PipelineContext& ctx,
                        Process&& process) {
  while (pending.empty()) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(input, ctx));
    if (batch.empty()) return batch;
    QF_ASSIGN_OR_RETURN(std::vector<Row> rows, process(std::move(batch)));
    for (Row& r : rows) pending.push_back(std::move(r));
  }
  return drain_pending(pending);
}

}  // namespace

std::expected<void, std::string> list_scan_ids(ExecOp::LabelScan& op, const PipelineContext& ctx) {
  if (!op.ids.computed) {
    std::vector<uint64_t> ids;
    if (op.label) {
      QF_ASSIGN_OR_RETURN(ids, label_node_ids(ctx, *op.label));
      if (op.restriction) {
        std::erase_if(ids, [&](uint64_t id) { return !op.restriction->contains(id); });
      }
    } else if (op.restriction) {
      ids.assign(op.restriction->begin(), op.restriction->end());
      std::sort(ids.begin(), ids.end());
    } else {
      QF_ASSIGN_OR_RETURN(ids, scan_node_ids(ctx));
    }
    op.ids.items = std::move(ids);
    op.ids.computed = true;
  }
  return {};
}

namespace {

BatchResult pull(ExecOp::LabelScan& op, const PipelineContext& ctx) {
  QF_TRY(list_scan_ids(op, ctx));
  Batch out;
  const Slot slot(ctx, op.variable);
  for (uint64_t id : next_chunk(op.ids)) {
    Row r(ctx.layout);
    slot.set(r, row::RowSlot::node(id));
    out.push_back(std::move(r));
  }
  return out;
}

BatchResult pull(ExecOp::Leaf& op, const PipelineContext& ctx) {
  if (!op.rows.computed) {
    QF_ASSIGN_OR_RETURN(op.rows.items, eval_leaf(ctx, op.plan));
    op.rows.computed = true;
  }
  return next_chunk(op.rows);
}

BatchResult pull(ExecOp::Project& op, const PipelineContext& ctx) {
  QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
  if (batch.empty()) return batch;
  return project_rows(ctx.eval(), std::move(batch), op.items, op.is_barrier, op.name_slots);
}

std::expected<Batch, std::string> keep_with_label(const PipelineContext& ctx, Batch batch,
                                                  const logical::FilterPredicate::HasLabel& h) {
  std::vector<uint64_t> ids;
  for (const Row& r : batch) {
    const row::RowSlot* s = r.get(h.variable);
    if (const uint64_t* id = s ? s->node_id() : nullptr) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> with, filter_nodes_with_label(ctx, ids, h.label));
  std::sort(with.begin(), with.end());
  Batch out;
  for (Row& r : batch) {
    const row::RowSlot* s = r.get(h.variable);
    const uint64_t* id = s ? s->node_id() : nullptr;
    if (id && std::binary_search(with.begin(), with.end(), *id)) out.push_back(std::move(r));
  }
  return out;
}

// The rows of a batch on which the predicate holds.
BatchResult keep_satisfying(const PipelineContext& ctx, Batch batch,
                            const logical::FilterPredicate& predicate) {
  if (const auto* h = predicate.as<logical::FilterPredicate::HasLabel>()) {
    return keep_with_label(ctx, std::move(batch), *h);
  }
  QF_ASSIGN_OR_RETURN(FilterCondition cond, filter_expr_to_where_clause(predicate));
  const expr::EvalContext ectx = ctx.eval();
  const std::vector<FilterCondition> conds{cond};
  RowConditions tests(ectx, conds);
  QF_TRY(tests.read_rows(batch));
  // The kept rows move up in place of the dropped ones.
  size_t kept = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    QF_ASSIGN_OR_RETURN(bool keep, tests.passes_at(i, batch[i]));
    if (!keep) continue;
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  return batch;
}

BatchResult pull(ExecOp::Filter& op, const PipelineContext& ctx) {
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
    if (batch.empty()) return batch;
    QF_ASSIGN_OR_RETURN(Batch out, keep_satisfying(ctx, std::move(batch), op.predicate));
    if (!out.empty()) return out;
  }
}

BatchResult pull(ExecOp::Expand& op, const PipelineContext& ctx) {
  if (walks_trails(op)) return var_length_next(op, ctx);
  if (!op.filters.empty()) {
    return pull_queued(*op.input, op.pending, ctx,
                       [&](Batch b) { return expand_with_filter(ctx, std::move(b), op); });
  }
  return pull_queued(*op.input, op.pending, ctx,
                     [&](Batch b) { return expand_batch(ctx, std::move(b), op); });
}
BatchResult pull(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  return hash_join_next(op, ctx);
}
BatchResult pull(ExecOp::MultiwayJoin& op, const PipelineContext& ctx) {
  return pull_queued(*op.input, op.pending, ctx,
                     [&](Batch b) { return multiway_join_batch(ctx, std::move(b), op); });
}
BatchResult pull(ExecOp::ExpandIntersect& op, const PipelineContext& ctx) {
  return pull_queued(*op.input, op.pending, ctx,
                     [&](Batch b) { return expand_intersect_batch(ctx, std::move(b), op); });
}
BatchResult pull(ExecOp::ExpandChain& op, const PipelineContext& ctx) {
  return pull_queued(*op.input, op.pending, ctx,
                     [&](Batch b) { return expand_chain_batch(ctx, std::move(b), op); });
}
BatchResult pull(ExecOp::CorrelatedIndexSeek& op, const PipelineContext& ctx) {
  return pull_queued(*op.input, op.pending, ctx,
                     [&](Batch b) { return correlated_seek_batch(ctx, std::move(b), op); });
}

// A bounded sort over a projection, in a read-only statement, reads the
// projection's input itself and projects only the rows that may be kept.
std::expected<void, std::string> sort_projected(ExecOp::Project& project,
                                                const TopKPrefilter& prefilter,
                                                BoundedSorter& sorter, const PipelineContext& ctx) {
  const expr::EvalContext ectx = ctx.eval();
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*project.input, ctx));
    if (batch.empty()) return {};
    prefilter.drop_from(ectx, batch, sorter);
    if (batch.empty()) continue;
    QF_ASSIGN_OR_RETURN(Batch rows, project_rows(ectx, std::move(batch), project.items,
                                                 project.is_barrier, project.name_slots));
    QF_TRY(sorter.add_all(ectx, std::move(rows)));
  }
}

std::optional<TopKPrefilter> projected_top_k(const ExecOp::Sort& op, const PipelineContext& ctx) {
  const auto* project = std::get_if<ExecOp::Project>(&op.input->v);
  if (!project) return std::nullopt;
  return TopKPrefilter::for_sort(op.items, op.bound.has_value(), project->items,
                                 project->is_barrier, ctx.scope == nullptr && !ctx.writing());
}

BatchResult pull(ExecOp::Sort& op, const PipelineContext& ctx) {
  if (!op.rows.computed) {
    // Rows go into the sorter as they arrive, so a bounded sort never holds
    // more than twice its bound.
    BoundedSorter sorter(op.items, op.bound);
    if (std::optional<TopKPrefilter> prefilter = projected_top_k(op, ctx)) {
      QF_TRY(sort_projected(std::get<ExecOp::Project>(op.input->v), *prefilter, sorter, ctx));
    } else {
      const expr::EvalContext ectx = ctx.eval();
      for (;;) {
        QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
        if (batch.empty()) break;
        QF_TRY(sorter.add_all(ectx, std::move(batch)));
      }
    }
    op.rows.items = sorter.finish();
    op.rows.computed = true;
  }
  return next_chunk(op.rows);
}

std::string distinct_key(const Row& row, const std::optional<std::vector<std::string>>& keys) {
  std::string key;
  if (keys) {
    for (size_t i = 0; i < keys->size(); ++i) {
      if (i > 0) key.push_back('|');
      expr::append_group_key(row.get((*keys)[i]), key);
    }
    return key;
  }
  // The whole row is the names in scope: the hidden ones (anonymous
  // pattern elements) tell no two rows apart, as for RETURN DISTINCT *.
  bool first = true;
  auto part = [&](const std::string& name, const row::RowSlot& slot) {
    if (binding::is_hidden_name(name)) return;
    if (!first) key.push_back('|');
    first = false;
    key += name;
    key.push_back('=');
    expr::append_group_key(&slot, key);
  };
  const auto& names = row.layout()->names;
  for (size_t i = row.first_slot(); i < row.slot_count() && i < names.size(); ++i) {
    if (!row.slot(i).is_empty()) part(names[i], row.slot(i));
  }
  for (const Row::OverlayEntry& e : row.overlay()) part(e.first, e.second);
  return key;
}

namespace {

// A row whose DISTINCT key text would be made of one slot holding a node
// id, a relationship id or an integer-valued number (the one key, or the
// row's one bound slot) is told apart by that number instead: (set, number),
// the set telling the slot's position and the kind apart, so two rows share
// a set and number exactly when their key texts would be equal. Any other
// row gives none and is keyed by its text, which no row given a set has.
std::optional<std::pair<size_t, uint64_t>> distinct_key_id(
    const Row& row, const std::optional<std::vector<std::string>>& keys) {
  const row::RowSlot* slot = nullptr;
  size_t position = 0;
  if (keys) {
    if (keys->size() != 1) return std::nullopt;
    slot = row.get((*keys)[0]);
  } else {
    if (!row.overlay().empty()) return std::nullopt;
    const size_t names = row.layout()->names.size();
    for (size_t i = row.first_slot(); i < row.slot_count() && i < names; ++i) {
      if (row.slot(i).is_empty() || binding::is_hidden_name(row.layout()->names[i])) continue;
      if (slot) return std::nullopt;
      slot = &row.slot(i);
      position = i;
    }
  }
  if (!slot) return std::nullopt;
  if (const uint64_t* n = slot->node_id()) return std::pair{position * 3, *n};
  if (const uint64_t* r = slot->relationship_id()) return std::pair{position * 3 + 1, *r};
  const Value* v = slot->value();
  if (!v) return std::nullopt;
  std::optional<int64_t> i = expr::integer_group_key(*v);
  if (!i) return std::nullopt;
  return std::pair{position * 3 + 2, static_cast<uint64_t>(*i)};
}

std::expected<bool, std::string> first_distinct_row(ExecOp::Distinct& op,
                                                    const PipelineContext& ctx, const Row& row) {
  if (std::optional<std::pair<size_t, uint64_t>> id = distinct_key_id(row, op.keys)) {
    if (op.seen_ids.size() <= id->first) op.seen_ids.resize(id->first + 1);
    return op.seen_ids[id->first].insert(id->second);
  }
  if (op.keys) {
    for (const std::string& k : *op.keys) QF_TRY(build_path_map(ctx, row.get(k)));
  } else {
    QF_TRY(build_path_maps(ctx, row));
  }
  return op.seen.insert(distinct_key(row, op.keys)).second;
}

}  // namespace

BatchResult pull(ExecOp::Distinct& op, const PipelineContext& ctx) {
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
    if (batch.empty()) return batch;
    Batch out;
    for (Row& r : batch) {
      QF_ASSIGN_OR_RETURN(bool first, first_distinct_row(op, ctx, r));
      if (first) out.push_back(std::move(r));
    }
    if (!out.empty()) return out;
  }
}

BatchResult pull(ExecOp::Aggregate& op, const PipelineContext& ctx) {
  if (!op.rows.computed) {
    QF_ASSIGN_OR_RETURN(op.rows.items,
                        aggregate_rows(ctx, *op.input, op.group_by, op.aggregations));
    op.rows.computed = true;
  }
  return next_chunk(op.rows);
}

BatchResult pull(ExecOp::OptionalMatch& op, const PipelineContext& ctx) {
  Batch batch;
  do {
    QF_ASSIGN_OR_RETURN(Batch next, next_batch(*op.input, ctx));
    if (next.empty()) break;
    batch = std::move(next);
    if (op.condition) {
      QF_ASSIGN_OR_RETURN(batch, keep_satisfying(ctx, std::move(batch), *op.condition));
    }
  } while (batch.empty());
  if (!batch.empty()) {
    op.matched = true;
    return batch;
  }
  if (op.matched || op.null_row_emitted) return batch;
  op.null_row_emitted = true;
  Row r(ctx.layout);
  for (const std::string& name : op.null_vars) r.set(name, row::RowSlot(Value::null()));
  batch.push_back(std::move(r));
  return batch;
}

BatchResult pull(ExecOp::Unwind& op, const PipelineContext& ctx) { return unwind_next(op, ctx); }

BatchResult pull(ExecOp::WritePart& op, const PipelineContext& ctx) {
  return write_part_next(op, ctx);
}

BatchResult pull(ExecOp::Argument& op, const PipelineContext&) {
  Batch out = std::move(op.rows);
  op.rows.clear();
  return out;
}

BatchResult pull(ExecOp::Source& op, const PipelineContext&) { return op.next(); }

// The input row at `at` of the batch being extended, with its nulls.
Row unmatched(ExecOp::OptionalExpand& op, size_t at) {
  Row row = std::move(op.outer[at]);
  bind_nulls(row, op.null_vars);
  return row;
}

// Feeds the next input batch to the branch, each row marked with its
// position; false when the input is exhausted.
std::expected<bool, std::string> extend_next_batch(ExecOp::OptionalExpand& op,
                                                   const PipelineContext& ctx, const Slot& origin) {
  QF_ASSIGN_OR_RETURN(op.outer, next_batch(*op.input, ctx));
  if (op.outer.empty()) return false;
  std::vector<Row> fed;
  fed.reserve(op.outer.size());
  for (size_t i = 0; i < op.outer.size(); ++i) {
    Row copy = op.outer[i];
    origin.set(copy, row::RowSlot(Value::uint(i)));
    fed.push_back(std::move(copy));
  }
  op.argument->rows = std::move(fed);
  rewind_branch(*op.branch);
  op.next = 0;
  op.extending = true;
  return true;
}

BatchResult pull(ExecOp::OptionalExpand& op, const PipelineContext& ctx) {
  const Slot origin(ctx, op.origin);
  while (op.pending.empty()) {
    if (!op.extending) {
      QF_ASSIGN_OR_RETURN(bool fed, extend_next_batch(op, ctx, origin));
      if (!fed) break;
    }
    QF_ASSIGN_OR_RETURN(Batch extended, next_batch(*op.branch, ctx));
    if (extended.empty()) {
      for (; op.next < op.outer.size(); ++op.next) op.pending.push_back(unmatched(op, op.next));
      op.outer.clear();
      op.extending = false;
      continue;
    }
    for (Row& row : extended) {
      const row::RowSlot* mark = origin.get(row);
      const Value* position = mark ? mark->value() : nullptr;
      if (!position || !position->is_integer()) {
        return std::unexpected(std::string("internal error: an optional expansion lost its row"));
      }
      const size_t at = position->as_uint();
      for (; op.next < at; ++op.next) op.pending.push_back(unmatched(op, op.next));
      op.next = std::max(op.next, at + 1);
      origin.set(row, row::RowSlot());
      op.pending.push_back(std::move(row));
    }
  }
  return drain_pending(op.pending);
}

// Whether a projection makes one row of each input row without failing:
// its items only copy slots (bare variables, aggregates' columns).
bool projects_without_failing(const ExecOp::Project& op) {
  for (const logical::ProjectionItem& item : op.items) {
    const parser::Expr& e = item.expr;
    if (e.is_call("__star__") || e.is<parser::Expr::CountStar>() || e.is<parser::Expr::Agg>()) {
      continue;
    }
    const auto* p = e.as<parser::Expr::Prop>();
    if (!p || !p->key.empty()) return false;
  }
  return true;
}

// Every input row joined with every procedure row, a batch at a time: a
// procedure's rows can be many (one per node), so they are not queued.
BatchResult pull(ExecOp::ProcedureCall& op, const PipelineContext& ctx) {
  const std::vector<std::vector<Value>>& rows = *op.rows;
  // The output names' slots, looked up once per batch instead of per value.
  std::vector<std::optional<size_t>> slots;
  slots.reserve(op.output_vars.size());
  for (const std::string& name : op.output_vars)
    slots.push_back(ctx.layout ? ctx.layout->find(name) : std::nullopt);
  Batch out;
  while (out.size() < kBatchRows) {
    if (op.next_input == op.joining.size()) {
      if (!out.empty()) break;
      QF_ASSIGN_OR_RETURN(op.joining, next_batch(*op.input, ctx));
      op.next_input = 0;
      op.next_row = 0;
      if (op.joining.empty()) break;  // the input is exhausted
      continue;
    }
    if (op.next_row == rows.size()) {
      ++op.next_input;
      op.next_row = 0;
      continue;
    }
    const std::vector<Value>& values = rows[op.next_row++];
    Row copy = op.joining[op.next_input];
    const size_t n = std::min(op.output_vars.size(), values.size());
    for (size_t i = 0; i < n; ++i) {
      if (slots[i] && *slots[i] < copy.slot_count()) {
        copy.set_slot(*slots[i], values[i]);
      } else {
        copy.set(op.output_vars[i], values[i]);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

BatchResult pull(ExecOp::Limit& op, const PipelineContext& ctx) {
  if (!op.skip_checked) {
    if (op.skip > 1'000'000'000) {
      return std::unexpected("SKIP value too large: " + std::to_string(op.skip));
    }
    op.skip_checked = true;
    // LIMIT 0 keeps no row but must not skip the writes below it: one pull
    // runs every write part underneath, as they gather all their input on
    // their first pull.
    if (op.count == 0 && ctx.scope != nullptr) {
      QF_ASSIGN_OR_RETURN(Batch ignored, next_batch(*op.input, ctx));
    }
  }
  while (op.emitted < op.count) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
    if (batch.empty()) return batch;
    Batch out;
    for (Row& r : batch) {
      if (op.skipped < op.skip) {
        ++op.skipped;
        continue;
      }
      if (op.emitted >= op.count) break;
      ++op.emitted;
      out.push_back(std::move(r));
    }
    if (!out.empty()) return out;
  }
  return Batch{};
}

}  // namespace

// Operators pull their inputs recursively, one level per operator: a long
// clause chain makes a deep tree, which the guard moves onto fresh stack.
BatchResult next_batch(ExecOp& op, const PipelineContext& ctx) {
  // Every operator pulls its input through here, so one test per batch
  // reaches the deepest loop of any plan.
  if (ctx.query.statement.interrupted())
    return std::unexpected(std::string(base::kInterruptedMessage));
  if (op.exhausted) return Batch{};
  BatchResult out = base::with_stack_guard(
      [&] { return std::visit([&](auto& node) { return pull(node, ctx); }, op.v); });
  if (out && out->empty()) op.exhausted = true;
  return out;
}

std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx) {
  return base::with_stack_guard([&]() -> std::expected<uint64_t, std::string> {
    if (ctx.query.statement.interrupted()) return base::interrupted_error();
    if (op.exhausted) return 0;
    if (auto pairs = count_cross_pairs(op, ctx)) return std::move(*pairs);
    if (auto* u = std::get_if<ExecOp::Unwind>(&op.v);
        u && u->pending.empty() && u->source.empty() && u->list.is_null()) {
      QF_ASSIGN_OR_RETURN(uint64_t n, count_unwound(*u, ctx));
      op.exhausted = true;
      return n;
    }
    if (auto* p = std::get_if<ExecOp::Project>(&op.v); p && projects_without_failing(*p)) {
      QF_ASSIGN_OR_RETURN(uint64_t n, count_rows(*p->input, ctx));
      op.exhausted = true;
      return n;
    }
    uint64_t n = 0;
    for (;;) {
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
      if (batch.empty()) return n;
      n += batch.size();
    }
  });
}

Batch drain_pending(std::deque<Row>& pending) {
  size_t n = std::min(kBatchRows, pending.size());
  Batch out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(pending.front()));
    pending.pop_front();
  }
  return out;
}

std::expected<std::vector<uint64_t>, std::string> label_node_ids(const PipelineContext& ctx,
                                                                 const std::string& label) {
  return with_read_txn<std::vector<uint64_t>>(ctx, [&](const lmdb::Txn& txn) {
    return index::label_node_ids(*ctx.graph.store, txn, label);
  });
}

std::expected<std::vector<uint64_t>, std::string> scan_node_ids(const PipelineContext& ctx) {
  return with_read_txn<std::vector<uint64_t>>(
      ctx, [&](const lmdb::Txn& txn) { return graph::scan_node_ids_in(*ctx.graph.store, txn); });
}

std::expected<std::vector<uint64_t>, std::string> filter_nodes_with_label(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& label) {
  auto answer = [&](const lmdb::Txn& txn) -> std::expected<std::vector<uint64_t>, std::string> {
    auto label_id = ctx.graph.store->label_id(txn, label);
    if (!label_id) return std::unexpected(label_id.error().to_string());
    if (!*label_id) return std::vector<uint64_t>();
    return expr::nodes_with_label_among(ctx.caches(), *ctx.graph.store, txn, **label_id, ids);
  };
  if (ctx.txn) return answer(*ctx.txn);
  auto txn = ctx.graph.store->begin_read();
  if (!txn) return std::unexpected(txn.error().to_string());
  return answer(*txn);
}

}  // namespace quilfen::read
