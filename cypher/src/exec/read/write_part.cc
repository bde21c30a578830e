#include "exec/read/write_part.h"

#include <algorithm>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/entity_cache.h"
#include "exec/write/create.h"
#include "exec/write/delete.h"
#include "exec/write/merge.h"
#include "exec/write/set_remove.h"

namespace quilfen::read {

using parser::Clause;

namespace {

void bind_all(Row& row, const expr::VarMap& names) {
  names.for_each([&](std::string_view name, const row::RowSlot& slot) { row.set(name, slot); });
}

// Tested once per input row of CREATE and MERGE, whose rows cost far more
// than the test, and once per batch of SET, REMOVE and DELETE's gathering
// (the test reads the clock).
std::expected<void, std::string> not_interrupted(const PipelineContext& ctx) {
  if (ctx.query.statement.interrupted())
    return std::unexpected(std::string(base::kInterruptedMessage));
  return {};
}

}  // namespace

std::expected<std::vector<Batch>, std::string> run_write_part(const PipelineContext& ctx,
                                                              std::vector<Batch> batches,
                                                              const Clause& part,
                                                              bool output_read) {
  graph::WriteScope& scope = *ctx.scope;
  const expr::EvalContext ectx = ctx.eval();
  if (const auto* d = part.as<Clause::Delete>()) {
    // A deletion of millions of rows spends a noticeable time here alone:
    // the maps are made in place, and a stop is heard between batches.
    size_t rows = 0;
    for (const Batch& b : batches) rows += b.size();
    std::vector<expr::VarMap> bindings;
    bindings.reserve(rows);
    for (const Batch& b : batches) {
      QF_TRY(not_interrupted(ctx));
      for (const Row& r : b) bindings.push_back(expr::VarMap::over(r));
    }
    QF_TRY(write::delete_entities(scope, bindings, d->targets, d->detach, ectx, output_read));
    return batches;
  }
  // Each input row of CREATE and MERGE usually writes a node of its own:
  // the entity cache gets room for them up front (bounded, as rows may
  // repeat nodes).
  if (part.as<Clause::Create>() || part.as<Clause::Merge>()) {
    constexpr size_t kMaxReservedEntries = size_t{1} << 20;
    size_t rows = 0;
    for (const Batch& b : batches) rows += b.size();
    expr::reserve_node_entries(ctx.caches(), std::min(rows, kMaxReservedEntries));
  }
  // The input rows are consumed: each one becomes (the first of) its output
  // rows in place instead of being copied. The clauses read a row through a
  // map over it (VarMap::over), never a copy of all its names: a row is as
  // wide as the query, so a copy per clause would cost the clause count
  // squared.
  if (const auto* c = part.as<Clause::Create>()) {
    for (Batch& b : batches) {
      for (Row& r : b) {
        QF_TRY(not_interrupted(ctx));
        const expr::VarMap bindings = expr::VarMap::over(r);
        for (const parser::Pattern& p : c->patterns) {
          QF_ASSIGN_OR_RETURN(expr::VarMap created,
                              write::create_pattern(scope, p, bindings, ectx));
          bind_all(r, created);  // seen through `bindings` by the next pattern
        }
      }
    }
    return batches;
  }
  if (const auto* m = part.as<Clause::Merge>()) {
    std::vector<Batch> out(1);
    auto emit = [&](Row row) {
      if (out.back().size() == kBatchRows) out.emplace_back();
      out.back().push_back(std::move(row));
    };
    for (Batch& b : batches) {
      for (Row& r : b) {
        QF_TRY(not_interrupted(ctx));
        std::vector<Row> current;
        current.push_back(std::move(r));
        for (const parser::MergeStatement& merge : m->merges) {
          std::vector<Row> next;
          for (Row& c : current) {
            QF_ASSIGN_OR_RETURN(auto found,
                                write::merge_pattern(scope, merge, expr::VarMap::over(c), ectx));
            for (size_t i = 0; i < found.size(); ++i) {
              Row copy = i + 1 == found.size() ? std::move(c) : c;
              bind_all(copy, found[i]);
              next.push_back(std::move(copy));
            }
          }
          current = std::move(next);
        }
        for (Row& c : current) emit(std::move(c));
      }
      Batch().swap(b);
    }
    return out;
  }
  // One property writer serves all rows of a SET or REMOVE clause, and
  // SET's values read nodes through it (see EvalContext::node_writer).
  txn::NodePropertyWriter writer(scope.store(), scope.txn);
  if (const auto* s = part.as<Clause::Set>()) {
    expr::EvalContext set_ctx = ectx;
    set_ctx.node_writer = &writer;
    for (const Batch& b : batches) {
      QF_TRY(not_interrupted(ctx));
      for (const Row& r : b) {
        QF_TRY(write::apply_set_items(scope, expr::VarMap::over(r), s->items, set_ctx, &writer));
      }
    }
    return batches;
  }
  if (const auto* rm = part.as<Clause::Remove>()) {
    for (const Batch& b : batches) {
      QF_TRY(not_interrupted(ctx));
      for (const Row& r : b) {
        QF_TRY(write::apply_remove_items(scope, ctx.caches(), rm->items, expr::VarMap::over(r),
                                         writer));
      }
    }
    return batches;
  }
  return batches;
}

std::expected<void, std::string> run_set_over_targets(const PipelineContext& ctx,
                                                      std::vector<row::RowSlot> targets,
                                                      const Clause& part,
                                                      const std::string& variable) {
  graph::WriteScope& scope = *ctx.scope;
  txn::NodePropertyWriter writer(scope.store(), scope.txn);
  expr::EvalContext set_ctx = ctx.eval();
  set_ctx.node_writer = &writer;
  // One row of one name carries each target in turn.
  auto layout = std::make_shared<binding::SlotLayout>();
  layout->add(variable);
  Row row(layout);
  const auto& items = part.get<Clause::Set>().items;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i % kBatchRows == 0) QF_TRY(not_interrupted(ctx));
    row.set_slot(0, std::move(targets[i]));
    QF_TRY(write::apply_set_items(scope, expr::VarMap::over(row), items, set_ctx, &writer));
  }
  return {};
}

}  // namespace quilfen::read
