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

// Tested once per input row: writing a row costs far more than the test.
std::expected<void, std::string> not_interrupted() {
  if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
  return {};
}

}  // namespace

std::expected<std::vector<Row>, std::string> run_write_part(const PipelineContext& ctx,
                                                            std::vector<Row> rows,
                                                            const Clause& part) {
  graph::WriteScope& scope = *ctx.scope;
  const expr::EvalContext ectx = ctx.eval();
  if (const auto* d = part.as<Clause::Delete>()) {
    std::vector<expr::VarMap> bindings;
    bindings.reserve(rows.size());
    for (const Row& r : rows) bindings.push_back(expr::VarMap::over(r));
    QF_TRY(write::delete_entities(scope, bindings, d->targets, d->detach, ectx));
    return rows;
  }
  // Each input row of CREATE, MERGE and SET usually writes a node of its
  // own: the entity cache gets room for them up front (bounded, as rows may
  // repeat nodes).
  if (part.as<Clause::Create>() || part.as<Clause::Merge>() || part.as<Clause::Set>()) {
    constexpr size_t kMaxReservedEntries = size_t{1} << 20;
    expr::reserve_node_entries(std::min(rows.size(), kMaxReservedEntries));
  }
  // The input rows are consumed: each one becomes (the first of) its output
  // rows in place instead of being copied. The clauses read a row through a
  // map over it (VarMap::over), never a copy of all its names: a row is as
  // wide as the query, so a copy per clause would cost the clause count
  // squared.
  if (const auto* c = part.as<Clause::Create>()) {
    for (Row& r : rows) {
      QF_TRY(not_interrupted());
      const expr::VarMap bindings = expr::VarMap::over(r);
      for (const parser::Pattern& p : c->patterns) {
        QF_ASSIGN_OR_RETURN(expr::VarMap created, write::create_pattern(scope, p, bindings, ectx));
        bind_all(r, created);  // seen through `bindings` by the next pattern
      }
    }
    return rows;
  }
  std::vector<Row> out;
  if (const auto* m = part.as<Clause::Merge>()) {
    out.reserve(rows.size());
    for (Row& r : rows) {
      QF_TRY(not_interrupted());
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
      for (Row& c : current) out.push_back(std::move(c));
    }
    return out;
  }
  if (const auto* s = part.as<Clause::Set>()) {
    for (const Row& r : rows) {
      QF_TRY(not_interrupted());
      QF_TRY(write::apply_set_items(scope, expr::VarMap::over(r), s->items, ectx));
    }
    return rows;
  }
  if (const auto* rm = part.as<Clause::Remove>()) {
    for (const Row& r : rows) {
      QF_TRY(not_interrupted());
      const expr::VarMap bindings = expr::VarMap::over(r);
      for (const parser::RemoveItem& item : rm->items) {
        QF_TRY(write::apply_remove_item(scope, item, bindings));
      }
    }
    return rows;
  }
  return rows;
}

}  // namespace quilfen::read
