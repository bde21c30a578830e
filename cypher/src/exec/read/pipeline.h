// What every pull of the row pipeline runs with, and the pull itself.
//
// next_batch returns at most kBatchRows rows; an empty batch means the
// operator is exhausted (and stays so). Operators that can discard rows keep
// pulling their input until they have a row or the input ends, so an empty
// batch never comes early. An error is returned at once and unchanged; the
// caller then drops the whole tree.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/query_context.h"
#include "exec/read/exec_op.h"
#include "exec/row/row.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "lmdb/txn.h"

namespace quilfen::graph {
struct WriteScope;
}

namespace quilfen::read {

inline constexpr size_t kBatchRows = 256;

using Batch = std::vector<Row>;
using BatchResult = std::expected<Batch, std::string>;

// What the operators of one pipeline run with: a view of the statement's
// QueryContext with the slot layout and write scope of the pipeline.
struct PipelineContext {
  PipelineContext(const exec::QueryContext& q, std::shared_ptr<const binding::SlotLayout> l,
                  graph::WriteScope* s = nullptr, const lmdb::Txn* t = nullptr)
      : PipelineContext(q, q.params(), std::move(l), s, t) {}
  PipelineContext(const exec::QueryContext& q, const ValueMap& p,
                  std::shared_ptr<const binding::SlotLayout> l, graph::WriteScope* s = nullptr,
                  const lmdb::Txn* t = nullptr)
      : query(q),
        graph(q.graph()),
        params(p),
        layout(std::move(l)),
        scope(s),
        txn(t   ? t
            : s ? &s->txn
                : q.statement.txn_or_null()) {}

  const exec::QueryContext& query;
  const graph::Graph& graph;
  const ValueMap& params;
  std::shared_ptr<const binding::SlotLayout> layout;
  // The statement's open write scope; null for a read-only statement.
  graph::WriteScope* scope = nullptr;
  // The transaction the pipeline reads in: by default the write scope's
  // while the statement writes, else the statement's transaction (null only
  // outside a statement, where reads begin their own).
  const lmdb::Txn* txn = nullptr;
  // Whether the pipeline reads inside a write transaction (it then sees
  // the statement's own uncommitted writes, which no snapshot or column
  // set shows).
  bool writing() const { return txn != nullptr && !txn->read_only(); }
  // When set, rows_to_records appends here, per record it makes, the key
  // DISTINCT gives the row's returned slots (entities by id), which the
  // record's rendered values no longer hold.
  std::vector<std::string>* record_keys = nullptr;
  // When set, the column pipeline hands the rows its plan's top makes here
  // instead of making records of them (vectorized::column_rows).
  std::vector<Row>* rows_out = nullptr;

  expr::EvalContext eval() const { return query.eval_context(params, txn); }
  expr::StatementCaches* caches() const { return &query.caches; }
  graph::StatementCounters& counters() const { return query.statement.counters(); }
};

BatchResult next_batch(ExecOp& op, const PipelineContext& ctx);

// Runs fn(const lmdb::Txn&) inside the statement's transaction, or inside a
// read transaction of its own that ends with the call. Storage failures
// become their display text.
template <class T>
std::expected<T, std::string> with_read_txn(
    const PipelineContext& ctx, const std::function<graph::Result<T>(const lmdb::Txn&)>& fn) {
  graph::Result<T> r = [&]() -> graph::Result<T> {
    if (ctx.txn) return fn(*ctx.txn);
    auto txn = ctx.graph.store->begin_read();
    if (!txn) return std::unexpected(std::move(txn.error()));
    return fn(*txn);
  }();
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Node ids: every stored node, or those carrying a label (ascending).
std::expected<std::vector<uint64_t>, std::string> scan_node_ids(const PipelineContext& ctx);
std::expected<std::vector<uint64_t>, std::string> label_node_ids(const PipelineContext& ctx,
                                                                 const std::string& label);
// A label scan's ids, listed (ascending, within its restriction) on its
// first call and kept in the operator.
std::expected<void, std::string> list_scan_ids(ExecOp::LabelScan& op, const PipelineContext& ctx);
// Those of the ids that carry the label, in input order.
std::expected<std::vector<uint64_t>, std::string> filter_nodes_with_label(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& label);

// Hands out the next up to kBatchRows items of a finished list.
template <class T>
std::vector<T> next_chunk(Materialized<T>& m) {
  size_t n = std::min(kBatchRows, m.items.size() - m.cursor);
  std::vector<T> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(m.items[m.cursor + i]));
  m.cursor += n;
  if (m.cursor == m.items.size()) {
    m.items.clear();
    m.items.shrink_to_fit();
    m.cursor = 0;
  }
  return out;
}

// Removes and returns the first min(size, kBatchRows) rows of a queue.
Batch drain_pending(std::deque<Row>& pending);

}  // namespace quilfen::read
