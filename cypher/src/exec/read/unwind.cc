// The UNWIND operator of the row pipeline (see unwind.h).
#include "exec/read/unwind.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/batch_eval.h"
#include "exec/read/filter.h"

namespace quilfen::read {

namespace {

// The conditions fused into an UNWIND, decided on its elements' rows: those
// straight above it, then those above the projection over it.
class UnwoundConditions {
 public:
  static std::expected<UnwoundConditions, std::string> of(const ExecOp::Unwind& op) {
    UnwoundConditions c;
    QF_ASSIGN_OR_RETURN(c.below_, filter_conditions(op.filters));
    QF_ASSIGN_OR_RETURN(c.above_, filter_conditions(op.filters_above));
    return c;
  }
  // The tests over the conditions (which must stay where they are).
  struct Tests {
    RowConditions below, above;
    bool empty() const { return below.empty() && above.empty(); }
    bool reads_element_row() const {
      return below.reads_element_row() || above.reads_element_row();
    }
    void begin_row(const Row& r) {
      below.begin_row(r);
      above.begin_row(r);
    }
    std::expected<bool, std::string> passes_element(const Row& r, const Value& element) {
      QF_ASSIGN_OR_RETURN(bool pass, below.passes_element(r, element));
      if (!pass) return false;
      return above.passes_element(r, element);
    }
    std::expected<bool, std::string> passes(const Row& r) {
      QF_ASSIGN_OR_RETURN(bool pass, below.passes(r));
      if (!pass) return false;
      return above.passes(r);
    }
  };
  Tests tests(const expr::EvalContext& ectx, const ExecOp::Unwind& op) const {
    return Tests{RowConditions(ectx, below_, &op.variable),
                 RowConditions(ectx, above_, &op.variable, &op.through)};
  }

 private:
  std::vector<FilterCondition> below_, above_;
};

// Whether the UNWIND's expression reads no variable and calls nothing that
// answers differently per call (range(1, n), a list literal, a parameter):
// it has one value for every row, computed for the first row and shared by
// the rest.
bool shared_value(const ExecOp::Unwind& op) {
  return reads_only_properties(op.expr, [](const parser::Expr::Prop&) { return false; });
}

// The values of the expression for a batch of rows, read for all of them at
// once (exec/expr/batch_eval.h); none when one value serves every row.
std::expected<std::vector<expr::EvalResult>, std::string> batch_values(
    const ExecOp::Unwind& op, const expr::EvalContext& ectx, std::span<const Row> rows,
    bool shared) {
  if (shared || rows.empty()) return std::vector<expr::EvalResult>();
  const expr::BatchEval values(ectx, {&op.expr});
  return values.eval(ectx, rows);
}

// The value an UNWIND unwinds for row `at` of its batch: its batch value,
// or the value shared by every row.
expr::EvalResult unwound_value(ExecOp::Unwind& op, const expr::EvalContext& ectx, const Row& r,
                               std::vector<expr::EvalResult>& values, size_t at) {
  if (!values.empty()) return std::move(values[at]);
  if (op.shared_list) return *op.shared_list;
  QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, r, op.expr));
  if (!op.shared_checked) {
    op.shared_checked = true;
    if (shared_value(op)) op.shared_list = v;
  }
  return v;
}

}  // namespace

BatchResult unwind_next(ExecOp::Unwind& op, const PipelineContext& ctx) {
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(const UnwoundConditions conds, UnwoundConditions::of(op));
  UnwoundConditions::Tests tests = conds.tests(ectx, op);
  const bool shared = shared_value(op);
  if (op.pending.capacity() == 0) op.pending.reserve(kBatchRows);
  while (op.pending.size() < kBatchRows) {
    // The rest of the list being unwound; its row is the last one taken.
    if (op.list.is_list() && op.list_pos < op.list.as_list().size()) {
      Row& r = op.source[op.source_pos - 1];
      const auto& items = op.list.as_list();
      // The copies are made with room for the variable's slot.
      const std::optional<size_t> at =
          r.layout() ? r.layout()->find(op.variable, op.variable_slot) : std::nullopt;
      if (!tests.empty()) tests.begin_row(r);
      while (op.list_pos < items.size() && op.pending.size() < kBatchRows) {
        if (!tests.empty()) {
          // The element is decided before its row is made; the row itself
          // binds it only when the conditions read the row.
          if (tests.reads_element_row()) r.set(op.variable, op.variable_slot, items[op.list_pos]);
          QF_ASSIGN_OR_RETURN(bool keep, tests.passes_element(r, items[op.list_pos]));
          if (!keep) {
            ++op.list_pos;
            continue;
          }
        }
        // The last item takes the row itself: a row as wide as a long chain
        // of UNWINDs over one-item lists moves up the chain, never copied.
        Row next = op.list_pos + 1 == items.size() ? std::move(r) : at ? r.copy_widened(*at) : r;
        next.set(op.variable, op.variable_slot, items[op.list_pos++]);
        op.pending.push_back(std::move(next));
      }
      continue;
    }
    op.list = Value::null();
    op.list_pos = 0;
    if (op.source_pos == op.source.size()) {
      if (!op.pending.empty()) break;
      QF_ASSIGN_OR_RETURN(op.source, next_batch(*op.input, ctx));
      op.source_pos = 0;
      if (op.source.empty()) return Batch{};
      QF_ASSIGN_OR_RETURN(op.source_values, batch_values(op, ectx, op.source, shared));
    }
    const size_t at = op.source_pos++;
    Row& r = op.source[at];
    QF_ASSIGN_OR_RETURN(Value v, unwound_value(op, ectx, r, op.source_values, at));
    if (v.is_null()) continue;
    if (!v.is_list()) {
      Row next = std::move(r);
      next.set(op.variable, op.variable_slot, std::move(v));
      QF_ASSIGN_OR_RETURN(bool keep, tests.passes(next));
      if (keep) op.pending.push_back(std::move(next));
      continue;
    }
    op.list = std::move(v);
  }
  return std::exchange(op.pending, Batch{});
}

std::expected<uint64_t, std::string> count_unwound(ExecOp::Unwind& op, const PipelineContext& ctx) {
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(const UnwoundConditions conds, UnwoundConditions::of(op));
  UnwoundConditions::Tests tests = conds.tests(ectx, op);
  const bool shared = shared_value(op);
  uint64_t n = 0, step = 0;
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
    if (batch.empty()) break;
    QF_ASSIGN_OR_RETURN(std::vector<expr::EvalResult> values,
                        batch_values(op, ectx, batch, shared));
    for (size_t at = 0; at < batch.size(); ++at) {
      Row& r = batch[at];
      QF_ASSIGN_OR_RETURN(Value v, unwound_value(op, ectx, r, values, at));
      if (v.is_null()) continue;
      if (!v.is_list()) {
        r.set(op.variable, op.variable_slot, std::move(v));
        QF_ASSIGN_OR_RETURN(bool keep, tests.passes(r));
        n += keep ? 1 : 0;
        continue;
      }
      const ValueList& items = v.as_list();
      if (tests.empty()) {
        n += items.size();
        continue;
      }
      tests.begin_row(r);
      for (const Value& item : items) {
        if (base::interrupted_at(ectx.interrupt(), step++)) return base::interrupted_error();
        if (tests.reads_element_row()) r.set(op.variable, op.variable_slot, item);
        QF_ASSIGN_OR_RETURN(bool keep, tests.passes_element(r, item));
        n += keep ? 1 : 0;
      }
    }
  }
  return n;
}

}  // namespace quilfen::read
