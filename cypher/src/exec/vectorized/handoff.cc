#include "exec/vectorized/handoff.h"

#include <algorithm>
#include <optional>

#include "base/try.h"
#include "exec/read/execute.h"
#include "exec/read/pipeline.h"
#include "exec/vectorized/top_k.h"

namespace quilfen::vectorized {
namespace {

// The input of an operator that has one, else null.
read::ExecOp* input_of(read::ExecOp& op) {
  return std::visit(
      [](auto& node) -> read::ExecOp* {
        if constexpr (requires { node.input; }) {
          return node.input.get();
        } else {
          return nullptr;
        }
      },
      op.v);
}

// One name a handed row binds: the batch column it reads and where it goes.
struct RowBinding {
  std::string name;
  std::optional<size_t> slot;  // its layout slot, else it goes to the overlay
  const std::vector<uint64_t>* ids = nullptr;
  bool relationship = false;
  // A row an optional hop left unextended binds the name to null (the
  // names the optional hops' null_vars list), else leaves it unbound.
  bool null_when_absent = false;
};

// Makes the rows of a batch, a pull's worth at a time.
class HandedRows {
 public:
  HandedRows(const PipelineContext& ctx, const ColumnPipelinePlan& plan, ColumnBatch batch)
      : ctx_(ctx), batch_(std::move(batch)) {
    for (const std::string& name : plan.row_names) {
      RowBinding b;
      b.name = name;
      b.slot = ctx.layout ? ctx.layout->find(name) : std::nullopt;
      const size_t node = name_index(plan.node_names, name);
      if (node < plan.node_names.size()) {
        b.ids = &batch_.node_columns[node];
      } else {
        b.ids = &batch_.rel_columns[name_index(plan.rel_names, name)];
        b.relationship = true;
      }
      b.null_when_absent = is_name(plan.null_vars, name);
      if (b.slot) {
        window_ = window_ ? std::pair{std::min(window_->first, *b.slot),
                                      std::max(window_->second, *b.slot + 1)}
                          : std::pair{*b.slot, *b.slot + 1};
      }
      bindings_.push_back(std::move(b));
    }
  }

  std::expected<std::vector<read::Row>, std::string> next() {
    std::vector<read::Row> out;
    const size_t end = std::min(batch_.rows(), next_ + read::kBatchRows);
    out.reserve(end - next_);
    for (; next_ < end; ++next_) out.push_back(make(next_));
    return out;
  }

 private:
  read::Row make(size_t r) const {
    read::Row row(ctx_.layout);
    if (window_) row.clear_to(window_->first, window_->second);
    for (const RowBinding& b : bindings_) {
      const uint64_t id = (*b.ids)[r];
      row::RowSlot slot;
      if (id != kNoEntity) {
        slot = b.relationship ? row::RowSlot::relationship(id) : row::RowSlot::node(id);
      } else if (b.null_when_absent) {
        slot = row::RowSlot(Value::null());
      } else {
        continue;
      }
      if (b.slot) {
        row.set_slot(*b.slot, std::move(slot));
      } else {
        row.set(b.name, std::move(slot));
      }
    }
    return row;
  }

  const PipelineContext& ctx_;
  ColumnBatch batch_;
  std::vector<RowBinding> bindings_;
  std::optional<std::pair<size_t, size_t>> window_;
  size_t next_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<read::ExecOp>, std::string> operators_above(
    const LogicalPlan& root, const LogicalPlan& cut, read::ExecOp::Source source) {
  static const std::string kNotAbove = "vectorized: the hand-off point is not under the plan";
  size_t depth = 0;
  for (const LogicalPlan* at = &root; at != &cut; ++depth) {
    const std::vector<const LogicalPlan*> inputs = at->inputs();
    if (inputs.size() != 1) return std::unexpected(kNotAbove);
    at = inputs.front();
  }
  if (depth == 0) return std::unexpected(kNotAbove);
  // A copy of the operators above cut over a single row, so that building
  // them reads what lies below as nothing and fuses nothing with it.
  LogicalPlan top = root;
  LogicalPlan* at = &top;
  for (size_t d = 1; d < depth; ++d) at = at->inputs().front();
  **at->input_slots().front() = LogicalPlan{};
  std::unique_ptr<read::ExecOp> ops = read::instantiate_plan(top, {});
  read::ExecOp* bottom = ops.get();
  while (read::ExecOp* below = input_of(*bottom)) bottom = below;
  if (!std::holds_alternative<read::ExecOp::Leaf>(bottom->v)) return std::unexpected(kNotAbove);
  bottom->v = std::move(source);
  return ops;
}

std::expected<Records, std::string> run_handed_rows(const PipelineContext& ctx,
                                                    const ColumnPipelinePlan& plan,
                                                    ColumnBatch batch,
                                                    const std::vector<parser::ReturnItem>& items) {
  if (!plan.handed_sort_keys.empty() && batch.rows() > plan.handed_bound) {
    // The rows about to be dropped would have met these items too.
    QF_TRY(check_rows(ctx, plan.handed_checks, batch));
    QF_ASSIGN_OR_RETURN(std::vector<uint32_t> kept,
                        top_k_rows(ctx, plan.handed_sort_keys, batch,
                                   std::pair<uint64_t, uint64_t>{0, plan.handed_bound}));
    // In row order: the Sort above orders them, ties as they came.
    std::sort(kept.begin(), kept.end());
    permute_columns(batch, kept);
  }
  auto rows = std::make_shared<HandedRows>(ctx, plan, std::move(batch));
  QF_ASSIGN_OR_RETURN(std::unique_ptr<read::ExecOp> root,
                      operators_above(*plan.upper, *plan.handoff,
                                      read::ExecOp::Source{[rows] { return rows->next(); }}));
  return drain_to_records(ctx, *root, items);
}

std::expected<Records, std::string> drain_to_records(const PipelineContext& ctx, read::ExecOp& root,
                                                     const std::vector<parser::ReturnItem>& items) {
  // Rows wanted as rows go where they are wanted at once.
  std::vector<read::Row> own;
  std::vector<read::Row>& out = ctx.rows_out ? *ctx.rows_out : own;
  for (;;) {
    QF_ASSIGN_OR_RETURN(read::Batch next, read::next_batch(root, ctx));
    if (next.empty()) break;
    for (read::Row& r : next) out.push_back(std::move(r));
  }
  if (ctx.rows_out) return Records{};
  return read::rows_to_records(ctx, items, out);
}

std::expected<Records, std::string> drain_above(const PipelineContext& ctx, const LogicalPlan& root,
                                                const LogicalPlan& cut, std::vector<read::Row> rows,
                                                const std::vector<parser::ReturnItem>& items) {
  auto held = std::make_shared<std::vector<read::Row>>(std::move(rows));
  auto handed = std::make_shared<size_t>(0);
  read::ExecOp::Source source{[held, handed]() -> std::expected<read::Batch, std::string> {
    const size_t end = std::min(held->size(), *handed + read::kBatchRows);
    read::Batch out(std::make_move_iterator(held->begin() + *handed),
                    std::make_move_iterator(held->begin() + end));
    *handed = end;
    return out;
  }};
  QF_ASSIGN_OR_RETURN(std::unique_ptr<read::ExecOp> ops,
                      operators_above(root, cut, std::move(source)));
  return drain_to_records(ctx, *ops, items);
}

}  // namespace quilfen::vectorized
