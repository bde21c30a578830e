#include "exec/read/aggregate_op.h"

#include <map>
#include <utility>

#include "base/try.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/project_sort.h"

namespace quilfen::read {

namespace {

struct Group {
  Row row;
  std::vector<AggregateState> states;
};

}  // namespace

std::expected<std::vector<Row>, std::string> aggregate_rows(
    const PipelineContext& ctx, ExecOp& input, const std::vector<logical::ProjectionItem>& group_by,
    const std::vector<logical::AggregationItem>& aggregations) {
  const expr::EvalContext ectx = ctx.eval();
  std::vector<std::string> names;
  names.reserve(group_by.size());
  for (const logical::ProjectionItem& item : group_by) names.push_back(column_name(item));

  std::map<std::string, Group> groups;
  if (group_by.empty()) {
    groups.emplace(std::string(), Group{Row(ctx.layout), std::vector<AggregateState>(aggregations.size())});
  }
  std::string key;
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(input, ctx));
    if (batch.empty()) break;
    for (const Row& in : batch) {
      Row group_row(in.layout());
      key.clear();
      for (size_t i = 0; i < group_by.size(); ++i) {
        if (i > 0) key.push_back('\0');
        const parser::Expr& e = group_by[i].expr;
        if (const auto* p = e.as<parser::Expr::Prop>(); p && p->key.empty()) {
          const expr::RowSlot* slot = in.get(p->variable);
          if (const uint64_t* id = slot ? slot->node_id() : nullptr) {
            key += "N" + std::to_string(*id);
            group_row.set(names[i], expr::RowSlot::node(*id));
            continue;
          }
          if (const uint64_t* id = slot ? slot->relationship_id() : nullptr) {
            key += "E" + std::to_string(*id);
            group_row.set(names[i], expr::RowSlot::relationship(*id));
            continue;
          }
        }
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, in, e));
        expr::append_value_group_key(v, key);
        group_row.set(names[i], std::move(v));
      }
      auto it = groups.find(key);
      if (it == groups.end()) {
        it = groups
                 .emplace(key, Group{std::move(group_row),
                                     std::vector<AggregateState>(aggregations.size())})
                 .first;
      }
      Group& g = it->second;
      for (size_t a = 0; a < aggregations.size(); ++a) {
        const logical::AggregationItem& agg = aggregations[a];
        if (agg.func.kind == parser::AggFunc::Kind::Count &&
            agg.arg.is<parser::Expr::CountStar>()) {
          g.states[a].count += 1;
          continue;
        }
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, in, agg.arg));
        update_aggregate(g.states[a], agg.func.kind, agg.func.distinct, std::move(v));
      }
    }
  }

  std::vector<Row> out;
  out.reserve(groups.size());
  for (auto& [k, g] : groups) {
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(Value v, finalize_aggregate(g.states[a], aggregations[a].func, ectx));
      g.row.set(aggregations[a].name, std::move(v));
    }
    out.push_back(std::move(g.row));
  }
  return out;
}

}  // namespace quilfen::read
