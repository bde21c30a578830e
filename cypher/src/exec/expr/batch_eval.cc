#include "exec/expr/batch_eval.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/entity_cache.h"
#include "graph/error.h"
#include "lmdb/txn.h"

namespace quilfen::expr {

using parser::Expr;

namespace {

// Whether the columns show what the statement reads: it holds a read
// transaction and writes nothing.
bool columns_serve(const EvalContext& ctx) {
  return ctx.graph && ctx.txn && ctx.txn->read_only() && !ctx.property_writer;
}

// The property of the ids from the columns, one answer per id; an absent
// answer (or a failed read) is read again per row. Fails only on a stop.
template <class Values>
std::expected<std::optional<Values>, std::string> from_columns(
    std::expected<Values, graph::GraphError> read) {
  if (read) return std::optional<Values>(std::move(*read));
  if (read.error().kind() == graph::GraphError::Kind::Interrupted) {
    return std::unexpected(base::interrupted_error());
  }
  return std::optional<Values>();
}

}  // namespace

BatchEval::BatchEval(const EvalContext& ctx, std::vector<const Expr*> exprs)
    : exprs_(std::move(exprs)) {
  // Each access is read through its own place in the expressions, which
  // keeps where its variable lies in the rows' layout from one batch (and
  // one BatchEval) to the next.
  std::unordered_map<const Expr::Prop*, const Expr*> access_of;
  for (const Expr* e : exprs_) note_accesses(*e, access_of);
  auto place_of = [&](const Expr::Prop& p) -> std::optional<InputPlace> {
    // A variable read whole may be bound to an entity or a walk, which the
    // tree walker reads in place.
    if (p.key.empty()) return std::nullopt;
    for (size_t j = 0; j < reads_.size(); ++j) {
      const auto* q = reads_[j]->as<Expr::Prop>();
      if (q && q->variable == p.variable && q->key == p.key) {
        return InputPlace{0, static_cast<uint32_t>(j)};
      }
    }
    auto it = access_of.find(&p);
    reads_.push_back(it != access_of.end() ? it->second
                                           : &own_.emplace_back(Expr::Prop{p.variable, p.key}));
    return InputPlace{0, static_cast<uint32_t>(reads_.size() - 1)};
  };
  // size() of a pattern comprehension is an input too, when the statement
  // can count it for many rows at once.
  const PreparedExpr::SubtreePlaceOf counted = [&](const Expr& e) -> std::optional<InputPlace> {
    if (!counted_size(ctx, e)) return std::nullopt;
    const size_t at = std::find(reads_.begin(), reads_.end(), &e) - reads_.begin();
    if (at == reads_.size()) reads_.push_back(&e);
    return InputPlace{0, static_cast<uint32_t>(at)};
  };
  prepared_.reserve(exprs_.size());
  for (const Expr* e : exprs_) {
    // Over rows every expression is prepared.
    prepared_.push_back(*PreparedExpr::prepare(ctx, *e, place_of, true, &counted));
  }
}

const Expr::PatternComprehension* BatchEval::counted_size(const EvalContext& ctx, const Expr& e) {
  const auto* f = e.as<Expr::FunctionCall>();
  if (!f || !ctx.patterns || !ctx.patterns->counts) return nullptr;
  return parser::sized_comprehension(*f);
}

std::expected<void, std::string> BatchEval::read_count(const EvalContext& ctx,
                                                       std::span<const row::Row> rows, size_t j,
                                                       std::vector<EvalResult>& reads) const {
  const Expr& read = *reads_[j];
  const size_t m = reads_.size();
  std::vector<std::optional<uint64_t>> counts;
  QF_ASSIGN_OR_RETURN(bool counted,
                      ctx.patterns->counts(ctx, *counted_size(ctx, read), rows, counts));
  for (size_t r = 0; r < rows.size(); ++r) {
    reads[r * m + j] =
        counted && counts[r] ? EvalResult(Value::uint(*counts[r])) : expr::eval(ctx, rows[r], read);
  }
  return {};
}

void BatchEval::note_accesses(const Expr& e,
                              std::unordered_map<const Expr::Prop*, const Expr*>& out) {
  base::with_stack_guard([&] {
    if (const auto* p = e.as<Expr::Prop>()) out.emplace(p, &e);
    parser::for_each_operand(e, [&](const Expr& x) { note_accesses(x, out); });
  });
}

std::expected<void, std::string> BatchEval::read_access(const EvalContext& ctx,
                                                        std::span<const row::Row> rows, size_t j,
                                                        std::vector<EvalResult>& reads) const {
  const Expr& read = *reads_[j];
  if (!read.is<Expr::Prop>()) return read_count(ctx, rows, j, reads);
  const auto& p = read.get<Expr::Prop>();
  const size_t m = reads_.size();
  const bool columns = columns_serve(ctx);
  std::vector<uint64_t> nodes, rels;
  std::vector<size_t> node_rows, rel_rows;
  for (size_t r = 0; r < rows.size(); ++r) {
    const row::RowSlot* slot = columns ? rows[r].get(p.variable, p.slot) : nullptr;
    if (const uint64_t* id = slot ? slot->node_id() : nullptr) {
      nodes.push_back(*id);
      node_rows.push_back(r);
    } else if (const uint64_t* rel = slot ? slot->relationship_id() : nullptr) {
      rels.push_back(*rel);
      rel_rows.push_back(r);
    } else {
      reads[r * m + j] = expr::eval(ctx, rows[r], read);
    }
  }
  if (!nodes.empty()) {
    QF_ASSIGN_OR_RETURN(auto values, from_columns(columns::ColumnCache::gather_for_filter(
                                         *ctx.graph, ctx.txn, nodes, p.key, ctx.interrupt())));
    for (size_t k = 0; k < nodes.size(); ++k) {
      const size_t r = node_rows[k];
      reads[r * m + j] =
          values ? EvalResult(std::move((*values)[k])) : expr::eval(ctx, rows[r], read);
    }
  }
  if (!rels.empty()) {
    // Relationships go over to their columns as single reads do: a few are
    // read from their records. A failed read is read again per row, which
    // gives its error.
    auto values =
        relationship_property_values(ctx.caches, *ctx.graph, ctx.txn, rels, p.key, ctx.interrupt());
    for (size_t k = 0; k < rels.size(); ++k) {
      const size_t r = rel_rows[k];
      if (values && (*values)[k]) {
        reads[r * m + j] = std::move(*(*values)[k]);
      } else {
        reads[r * m + j] = expr::eval(ctx, rows[r], read);
      }
    }
  }
  return {};
}

std::expected<std::vector<EvalResult>, std::string> BatchEval::eval(
    const EvalContext& ctx, std::span<const row::Row> rows) const {
  const size_t n = rows.size(), k = exprs_.size(), m = reads_.size();
  std::vector<EvalResult> reads(n * m);
  for (size_t j = 0; j < m; ++j) QF_TRY(read_access(ctx, rows, j, reads));
  std::vector<EvalResult> out(n * k);
  std::vector<EvalResult> column(n);
  for (size_t i = 0; i < k; ++i) {
    QF_TRY(prepared_[i].eval_rows(ctx, reads, m, rows, column));
    for (size_t r = 0; r < n; ++r) out[r * k + i] = std::move(column[r]);
  }
  return out;
}

}  // namespace quilfen::expr
