// The aggregation that stands over a grouping (WITH a, count(*) AS c
// RETURN sum(c); WITH a, count(b) AS d RETURN d, count(*)), fed from the
// groups where they lie (aggregate_above.h).
#include "exec/vectorized/aggregate_above.h"

#include <functional>
#include <unordered_map>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/prepared.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/grouping.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/handoff.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::ProjectionItem;

// The Aggregate of the upper operators that reads the grouping's rows
// through Projects of bare names alone, and what each name visible to it
// stands for: a column of the grouping (its keys, then its aggregations).
struct Above {
  const LogicalPlan* node = nullptr;
  const LogicalPlan::Aggregate* aggregate = nullptr;
  std::unordered_map<std::string, size_t> columns;
};

std::optional<Above> aggregate_above(const ColumnPipelinePlan& plan,
                                     const std::vector<std::string>& names) {
  if (!plan.upper || !plan.grouping) return std::nullopt;
  // The chain from the top down to the grouping: single inputs all along.
  std::vector<const LogicalPlan*> chain;
  for (const LogicalPlan* at = plan.upper; at != plan.grouping;) {
    chain.push_back(at);
    const std::vector<const LogicalPlan*> inputs = at->inputs();
    if (inputs.size() != 1) return std::nullopt;
    at = inputs[0];
  }
  Above out;
  for (size_t c = 0; c < names.size(); ++c) out.columns[names[c]] = c;
  // Upwards from the grouping; the Aggregate found must have operators
  // above it, which read its rows.
  for (size_t i = chain.size(); i-- > 1;) {
    const LogicalPlan* at = chain[i];
    if (const auto* agg = at->as<LogicalPlan::Aggregate>()) {
      out.node = at;
      out.aggregate = agg;
      return out;
    }
    const auto* project = at->as<LogicalPlan::Project>();
    if (!project) return std::nullopt;
    std::unordered_map<std::string, size_t> next;
    if (!project->is_barrier) next = out.columns;
    for (const ProjectionItem& item : project->items) {
      const Expr::Prop* p = item.expr.as<Expr::Prop>();
      if (!p || !p->key.empty()) return std::nullopt;
      const auto it = out.columns.find(p->variable);
      if (it == out.columns.end()) return std::nullopt;
      next[read::column_name(item)] = it->second;
    }
    out.columns = std::move(next);
  }
  return std::nullopt;
}

// The aggregation over the groups: its keys and arguments prepared over the
// grouping's columns, each group's values read where they lie.
class GroupsAggregation {
 public:
  // Reads column c of group g into `into`; false where the group row would
  // not bind it as a plain value.
  using Reader = std::function<bool(uint32_t g, size_t c, expr::EvalResult& into)>;

  // `readable`: per column, whether a value of it may be read at all.
  GroupsAggregation(const PipelineContext& ctx, const Above& above, std::vector<bool> readable)
      : ctx_(ctx),
        ectx_(ctx.eval()),
        above_(above),
        readable_(std::move(readable)),
        aggregations_(above.aggregate->aggregations) {}

  // False when an expression reads a name otherwise than as a value of a
  // column (a node key, a property of one) or takes a form left unprepared.
  bool prepare() {
    const expr::PreparedExpr::PlaceOf place_of =
        [&](const Expr::Prop& p) -> std::optional<expr::InputPlace> {
      if (!p.key.empty()) return std::nullopt;
      const auto it = above_.columns.find(p.variable);
      if (it == above_.columns.end()) return std::nullopt;
      const size_t c = it->second;
      if (!readable_[c]) return std::nullopt;
      if (std::find(read_.begin(), read_.end(), c) == read_.end()) read_.push_back(c);
      return expr::InputPlace{0, static_cast<uint32_t>(c)};
    };
    for (const ProjectionItem& k : above_.aggregate->group_by) {
      std::optional<expr::PreparedExpr> form = expr::PreparedExpr::prepare(ectx_, k.expr, place_of);
      if (!form) return false;
      keys_.push_back(std::move(*form));
      key_names_.push_back(read::column_name(k));
    }
    for (const AggregationItem& a : aggregations_) {
      if (a.arg.is<Expr::CountStar>()) {
        if (a.func.kind != parser::AggFunc::Kind::Count) return false;
        arguments_.emplace_back();
        continue;
      }
      std::optional<expr::PreparedExpr> form = expr::PreparedExpr::prepare(ectx_, a.arg, place_of);
      if (!form) return false;
      arguments_.push_back(std::move(*form));
    }
    seen_.resize(aggregations_.size());
    for (size_t a = 0; a < aggregations_.size(); ++a) {
      if (aggregations_[a].func.distinct) seen_[a].emplace();
    }
    return true;
  }

  // The rows of the aggregation, in the order the row pipeline's Aggregate
  // gives them; none when a value read is not one a row binds as a value,
  // or an evaluation fails (the row pipeline then reports it).
  std::expected<std::optional<std::vector<read::Row>>, std::string> run(
      const std::vector<uint32_t>& order, const Reader& read) {
    using Answer = std::optional<std::vector<read::Row>>;
    inputs_.resize(readable_.size());
    if (keys_.empty()) add_group({});
    base::Interrupt* interrupt = ctx_.query.statement.interrupt();
    std::vector<Value> key_values(keys_.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (base::interrupted_at(interrupt, i)) return base::interrupted_error();
      for (size_t c : read_) {
        if (!read(order[i], c, inputs_[c])) return Answer();
      }
      size_t g = 0;
      if (!keys_.empty()) {
        text_.clear();
        for (size_t k = 0; k < keys_.size(); ++k) {
          if (k > 0) text_.push_back('\0');
          expr::EvalResult v = keys_[k].eval(ectx_, in());
          // A map may stand for an entity, which its row binds as one.
          if (!v || v->is_map()) return Answer();
          expr::append_value_group_key(*v, text_);
          key_values[k] = std::move(*v);
        }
        const auto [it, fresh] = by_text_.try_emplace(text_, texts_.size());
        if (fresh) add_group(key_values);
        g = it->second;
      }
      read::AggregateState* states = states_.data() + g * aggregations_.size();
      for (size_t a = 0; a < aggregations_.size(); ++a) {
        if (!arguments_[a]) {
          states[a].count += 1;
          continue;
        }
        // A bare name is its input, read where it lies.
        const expr::InputPlace* place = arguments_[a]->input();
        expr::EvalResult v = place ? inputs_[place->index] : arguments_[a]->eval(ectx_, in());
        if (!v) return Answer();
        if (seen_[a] && !seen_[a]->first_value(g, *v)) continue;
        read::update_aggregate(states[a], aggregations_[a].func.kind, std::move(*v));
      }
    }
    return rows();
  }

 private:
  expr::PreparedInputs in() const {
    expr::PreparedInputs out;
    out.side[0] = inputs_;
    return out;
  }

  void add_group(const std::vector<Value>& key_values) {
    texts_.push_back(text_);
    shown_.push_back(key_values);
    states_.resize(states_.size() + aggregations_.size());
  }

  // One row per group of the aggregation, in the order of its key texts.
  std::expected<std::optional<std::vector<read::Row>>, std::string> rows() {
    std::vector<uint32_t> order(texts_.size());
    for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    if (!keys_.empty()) {
      std::vector<const std::string*> texts;
      for (const std::string& t : texts_) texts.push_back(&t);
      order = read::key_text_order(texts);
    }
    std::vector<read::Row> out;
    out.reserve(order.size());
    for (uint32_t g : order) {
      read::Row row(ctx_.layout);
      for (size_t k = 0; k < keys_.size(); ++k) row.set(key_names_[k], row::RowSlot(shown_[g][k]));
      for (size_t a = 0; a < aggregations_.size(); ++a) {
        expr::EvalResult v = read::finalize_aggregate(
            std::move(states_[g * aggregations_.size() + a]), aggregations_[a].func, ectx_);
        if (!v) return std::optional<std::vector<read::Row>>();
        row.set(aggregations_[a].name, row::RowSlot(std::move(*v)));
      }
      out.push_back(std::move(row));
    }
    return std::optional<std::vector<read::Row>>(std::move(out));
  }

  const PipelineContext& ctx_;
  const expr::EvalContext ectx_;
  const Above& above_;
  const std::vector<bool> readable_;
  const std::vector<AggregationItem>& aggregations_;
  std::vector<size_t> read_;  // the grouping columns the expressions read
  std::vector<expr::PreparedExpr> keys_;
  std::vector<std::string> key_names_;
  std::vector<std::optional<expr::PreparedExpr>> arguments_;  // none: count(*)
  std::vector<std::optional<read::DistinctInputs>> seen_;
  std::vector<expr::EvalResult> inputs_;
  std::string text_;
  std::unordered_map<std::string, size_t> by_text_;
  std::vector<std::string> texts_;
  std::vector<std::vector<Value>> shown_;  // per group, its first keys
  std::vector<read::AggregateState> states_;
};

// The aggregation's records over the groups read through `read`, or none.
std::expected<std::optional<Records>, std::string> aggregate_over(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const Above& above,
    std::vector<bool> readable, const std::vector<uint32_t>& order,
    const GroupsAggregation::Reader& read, const std::vector<parser::ReturnItem>& items) {
  using Answer = std::optional<Records>;
  GroupsAggregation aggregation(ctx, above, std::move(readable));
  if (!aggregation.prepare()) return Answer();
  QF_ASSIGN_OR_RETURN(std::optional<std::vector<read::Row>> rows, aggregation.run(order, read));
  if (!rows) return Answer();
  QF_ASSIGN_OR_RETURN(Records records,
                      drain_above(ctx, *plan.upper, *above.node, std::move(*rows), items));
  return Answer(std::move(records));
}

// The grouping's columns: its keys' names, then its aggregations'.
std::vector<std::string> grouping_names(const ColumnPipelinePlan& plan) {
  std::vector<std::string> out;
  for (const ProjectionItem& k : *plan.aggregation->group_by) out.push_back(read::column_name(k));
  for (const AggregationItem& a : *plan.aggregation->aggregations) out.push_back(a.name);
  return out;
}

// A value as a row binds it: a map that stands for an entity becomes one,
// which no input holds.
bool bound_as_value(const Value& v, expr::EvalResult& into) {
  if (v.is_map()) {
    row::RowSlot slot(v);
    if (!std::holds_alternative<Value>(slot.v)) return false;
  }
  into = v;
  return true;
}

}  // namespace

std::expected<std::optional<Records>, std::string> aggregate_above_groups(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const GroupRows& maker,
    const MadeGroups& groups, const std::vector<uint32_t>& order,
    const std::vector<parser::ReturnItem>& items) {
  const std::optional<Above> above = aggregate_above(plan, grouping_names(plan));
  if (!above) return std::optional<Records>();
  const size_t keys = maker.key_count();
  const size_t per_group = maker.aggregate_names().size();
  std::vector<bool> readable(keys + per_group, true);
  for (size_t k = 0; k < keys; ++k) readable[k] = !maker.key_is_node(k);
  const GroupsAggregation::Reader read = [&](uint32_t g, size_t c, expr::EvalResult& into) {
    if (c >= keys) return bound_as_value(groups.values[g * per_group + (c - keys)], into);
    const row::RowSlot slot = maker.key_slot(groups.first_rows[g], c);
    const Value* v = std::get_if<Value>(&slot.v);
    if (!v) return false;
    into = *v;
    return true;
  };
  return aggregate_over(ctx, plan, *above, std::move(readable), order, read, items);
}

std::expected<std::optional<Records>, std::string> aggregate_above_rows(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const std::vector<read::Row>& rows,
    const std::vector<parser::ReturnItem>& items) {
  const std::vector<std::string> names = grouping_names(plan);
  const std::optional<Above> above = aggregate_above(plan, names);
  if (!above) return std::optional<Records>();
  std::vector<base::SlotMemo> memos(names.size());
  const GroupsAggregation::Reader read = [&](uint32_t g, size_t c, expr::EvalResult& into) {
    const row::RowSlot* slot = rows[g].get(names[c], memos[c]);
    const Value* v = slot ? std::get_if<Value>(&slot->v) : nullptr;
    if (!v) return false;
    into = *v;
    return true;
  };
  std::vector<uint32_t> order(rows.size());
  for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  return aggregate_over(ctx, plan, *above, std::vector<bool>(names.size(), true), order, read,
                        items);
}

}  // namespace quilfen::vectorized
