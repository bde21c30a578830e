#include "exec/read/write_part.h"

#include <algorithm>
#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/entity_cache.h"
#include "exec/read/filter.h"
#include "exec/read/slot.h"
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
  // The clause's expressions are prepared once for all its rows.
  expr::BindingExprs prepared;
  expr::EvalContext ectx = ctx.eval();
  ectx.bound_exprs = &prepared;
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
  // SET's values read nodes through it (see EvalContext::property_writer).
  txn::PropertyWriter writer(scope.store(), scope.txn);
  if (const auto* s = part.as<Clause::Set>()) {
    expr::EvalContext set_ctx = ectx;
    set_ctx.property_writer = &writer;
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

void SetTargets::add(const row::RowSlot* slot) {
  const uint64_t* node = slot ? slot->node_id() : nullptr;
  const uint64_t* rel = slot ? slot->relationship_id() : nullptr;
  if (kind_ == Kind::None && (node || rel)) kind_ = node ? Kind::Nodes : Kind::Relationships;
  if (kind_ == Kind::Nodes && node) return ids_.push_back(*node);
  if (kind_ == Kind::Relationships && rel) return ids_.push_back(*rel);
  if (kind_ != Kind::Slots) {
    // The first binding of another kind: every target becomes a slot.
    slots_.reserve(ids_.size() + 1);
    for (uint64_t id : ids_) {
      slots_.push_back(kind_ == Kind::Nodes ? row::RowSlot::node(id)
                                            : row::RowSlot::relationship(id));
    }
    release_ids();
    kind_ = Kind::Slots;
  }
  slots_.push_back(slot ? *slot : row::RowSlot());
}

row::RowSlot SetTargets::take(size_t i) {
  switch (kind_) {
    case Kind::Nodes: return row::RowSlot::node(ids_[i]);
    case Kind::Relationships: return row::RowSlot::relationship(ids_[i]);
    default: return std::move(slots_[i]);
  }
}

namespace {

// Whether every item sets a property of `variable` to a value read from
// that variable's own properties (or constants) alone: then a row's write
// depends on nothing but its own relationship's state, and rows of
// different relationships may be written in any order.
bool reads_only_own_properties(const std::vector<parser::SetItem>& items,
                               const std::string& variable) {
  return std::all_of(items.begin(), items.end(), [&](const parser::SetItem& item) {
    const auto* prop = item.as<parser::SetItem::Property>();
    return prop && reads_only_properties(prop->expr, [&](const parser::Expr::Prop& p) {
             return p.variable == variable;
           });
  });
}

// Sorts the (id, row position) pairs by id: a radix sort of the id's
// bytes below its highest set one, each pass stable, so that pairs of one
// id keep their row order. Ids are dense from zero, so a few passes do.
void sort_by_id(std::vector<std::pair<uint64_t, uint32_t>>& keyed) {
  uint64_t top = 0;
  for (const auto& k : keyed) top |= k.first;
  std::vector<std::pair<uint64_t, uint32_t>> spare(keyed.size());
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<size_t> counts(kBuckets);
  for (unsigned shift = 0; shift < 64 && (top >> shift) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const auto& k : keyed) ++counts[(k.first >> shift) & (kBuckets - 1)];
    size_t at = 0;
    for (size_t& c : counts) at += std::exchange(c, at);
    for (const auto& k : keyed) spare[counts[(k.first >> shift) & (kBuckets - 1)]++] = k;
    keyed.swap(spare);
  }
}

// The (id, row position) pairs of the targets in the order of the ids when
// every target is a relationship (or every one a node), the clause's rows
// are `independent` of each other (each row's write depends on its own
// entity alone) and no relationship type (no node label) declares an index
// or a constraint (so no write can fail but for a storage fault, and none
// depends on another entity's value): then the records are visited as they
// lie in storage instead of at random (a relationship's id says nothing of
// its endpoints' ids, and the rows come in the order of those; nodes
// reached through a hop come in the order of their neighbours). The sort
// keeps the rows of one id in order. Empty: the targets are written in
// their own order.
std::expected<std::vector<std::pair<uint64_t, uint32_t>>, std::string> storage_order(
    const SetTargets& targets, bool independent, txn::PropertyWriter& writer) {
  const std::vector<uint64_t>* rels = targets.relationship_ids();
  const std::vector<uint64_t>* ids = rels ? rels : targets.node_ids();
  if (!ids || ids->size() < 2 || ids->size() > UINT32_MAX) return {};
  if (std::is_sorted(ids->begin(), ids->end())) return {};  // a scan's order already
  if (!independent) return {};
  auto plain = rels ? writer.edge_types_declare_nothing() : writer.node_labels_declare_nothing();
  if (!plain) return std::unexpected(plain.error().to_string());
  if (!*plain) return {};
  std::vector<std::pair<uint64_t, uint32_t>> keyed(ids->size());
  for (uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {(*ids)[i], i};
  sort_by_id(keyed);
  return keyed;
}

// Adds the names an expression reads to `out`, in first-met order.
void add_names(const parser::Expr& e, std::vector<std::string>& out) {
  binding::VariableSet read;
  binding::collect_variables(e, read);
  for (const std::string& name : read) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
}

void add_name(const std::string& name, std::vector<std::string>& out) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

// The one variable every DELETE target names bare (`DELETE r`, `DETACH
// DELETE n`), if there is one.
std::optional<std::string> bare_delete_variable(const std::vector<parser::Expr>& targets) {
  std::optional<std::string> name;
  for (const parser::Expr& e : targets) {
    const auto* prop = e.as<parser::Expr::Prop>();
    if (!prop || !prop->key.empty() || (name && *name != prop->variable)) return std::nullopt;
    name = prop->variable;
  }
  return name;
}

}  // namespace

std::optional<BulkWrite> BulkWrite::of(const Clause& part) {
  BulkWrite bulk(part);
  if (const auto* d = part.as<Clause::Delete>()) {
    if (auto name = bare_delete_variable(d->targets)) bulk.variables_.push_back(std::move(*name));
    return bulk;
  }
  if (const auto* s = part.as<Clause::Set>()) {
    if (s->items.empty()) return std::nullopt;
    for (const parser::SetItem& item : s->items) {
      if (const auto* labels = item.as<parser::SetItem::Labels>()) {
        add_name(labels->variable, bulk.variables_);
        continue;
      }
      const auto& prop = *item.as<parser::SetItem::Property>();
      add_name(prop.variable, bulk.variables_);
      add_names(prop.expr, bulk.variables_);
    }
  } else if (const auto* r = part.as<Clause::Remove>()) {
    if (r->items.empty()) return std::nullopt;
    for (const parser::RemoveItem& item : r->items) {
      const auto* prop = item.as<parser::RemoveItem::Property>();
      add_name(prop ? prop->variable : item.as<parser::RemoveItem::Label>()->variable,
               bulk.variables_);
    }
  } else {
    return std::nullopt;
  }
  bulk.columns_.resize(bulk.variables_.size());
  return bulk;
}

std::expected<void, std::string> BulkWrite::add(const PipelineContext& ctx, const Batch& rows) {
  if (const auto* d = part_->as<Clause::Delete>()) {
    expr::EvalContext ectx = ctx.eval();
    ectx.bound_exprs = &prepared_;
    for (const Row& r : rows) QF_TRY(deleted_.add(ectx, expr::VarMap::over(r), d->targets));
    return {};
  }
  for (size_t k = 0; k < variables_.size(); ++k) {
    const Slot name(ctx, variables_[k]);
    for (const Row& r : rows) columns_[k].add(name.get(r));
  }
  return {};
}

void BulkWrite::add_node(uint64_t id) {
  if (part_->as<Clause::Delete>()) return deleted_.add_node(id);
  const row::RowSlot slot = row::RowSlot::node(id);
  columns_[0].add(&slot);
}

size_t BulkWrite::size() const {
  if (part_->as<Clause::Delete>()) return deleted_.size();
  return columns_.empty() ? 0 : columns_[0].size();
}

std::expected<void, std::string> BulkWrite::apply(const PipelineContext& ctx) {
  graph::WriteScope& scope = *ctx.scope;
  if (const auto* d = part_->as<Clause::Delete>()) {
    return deleted_.apply(scope, d->detach, ctx.eval());
  }
  txn::PropertyWriter writer(scope.store(), scope.txn);
  expr::BindingExprs prepared;
  expr::EvalContext ectx = ctx.eval();
  ectx.bound_exprs = &prepared;
  const auto* set = part_->as<Clause::Set>();
  // SET's values read nodes through the writer (see
  // EvalContext::property_writer).
  if (set) ectx.property_writer = &writer;
  auto write_row = [&](const Row& row) -> std::expected<void, std::string> {
    const expr::VarMap bindings = expr::VarMap::over(row);
    if (set) return write::apply_set_items(scope, bindings, set->items, ectx, &writer);
    return write::apply_remove_items(scope, ctx.caches(), part_->get<Clause::Remove>().items,
                                     bindings, writer);
  };
  // One row of the kept names carries each kept row in turn.
  auto layout = std::make_shared<binding::SlotLayout>();
  for (const std::string& name : variables_) layout->add(name);
  Row row(layout);
  // A REMOVE reads nothing; a SET of one name's properties from its own
  // properties writes what depends on that entity alone.
  const bool independent =
      variables_.size() == 1 && (!set || reads_only_own_properties(set->items, variables_[0]));
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  if (variables_.size() == 1) {
    QF_ASSIGN_OR_RETURN(keyed, storage_order(columns_[0], independent, writer));
  }
  const size_t rows = size();
  if (keyed.empty()) {
    for (size_t i = 0; i < rows; ++i) {
      if (i % kBatchRows == 0) QF_TRY(not_interrupted(ctx));
      for (size_t k = 0; k < columns_.size(); ++k) row.set_slot(k, columns_[k].take(i));
      QF_TRY(write_row(row));
    }
    return {};
  }
  const bool nodes = columns_[0].node_ids() != nullptr;
  columns_[0].release_ids();  // the pairs hold them
  // In storage order, the statement reports the error the rows' own order
  // would meet first: that of the earliest failing row. A row sees its
  // entity as the rows before it in their own order left it (the sort
  // keeps an entity's rows in order) as long as none of those failed, so
  // after a failure only earlier rows still run. A failure that left the
  // transaction unusable (a storage fault: every later read fails too)
  // ends the statement with its own error at once.
  size_t first_failed = keyed.size();
  std::string failure;
  for (size_t k = 0; k < keyed.size(); ++k) {
    if (k % kBatchRows == 0) QF_TRY(not_interrupted(ctx));
    const auto [id, i] = keyed[k];
    if (i > first_failed) continue;
    row.set_slot(0, nodes ? row::RowSlot::node(id) : row::RowSlot::relationship(id));
    auto r = write_row(row);
    if (r) continue;
    const bool usable = nodes ? writer.node(id).has_value() : writer.edge(id).has_value();
    if (!usable) return std::unexpected(std::move(r.error()));
    first_failed = i;
    failure = std::move(r.error());
  }
  if (first_failed < keyed.size()) return std::unexpected(std::move(failure));
  return {};
}

}  // namespace quilfen::read
