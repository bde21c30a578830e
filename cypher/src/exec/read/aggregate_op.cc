#include "exec/read/aggregate_op.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/project_sort.h"
#include "exec/row/keyed_hash.h"

namespace quilfen::read {

namespace {

struct Group {
  Row row;
  std::vector<AggregateState> states;
};

// Groups are found through a hash table on their key text and put in key
// order once, at the end: one hash lookup per input row instead of an
// ordered-map descent comparing key texts.
struct GroupTable {
  std::unordered_map<std::string, size_t, row::KeyedHash, row::NameEq> index;
  std::vector<Group> groups;

  // The group of `key`, or nullptr when there is none yet.
  Group* find(std::string_view key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &groups[it->second];
  }
  Group& add(const std::string& key, Row row, size_t aggregations) {
    index.emplace(key, groups.size());
    groups.push_back(Group{std::move(row), std::vector<AggregateState>(aggregations)});
    return groups.back();
  }
  // The group indices in the byte order of their keys.
  std::vector<size_t> key_order() const {
    std::vector<std::pair<std::string_view, size_t>> keyed;
    keyed.reserve(index.size());
    for (const auto& [k, i] : index) keyed.emplace_back(k, i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<size_t> order;
    order.reserve(keyed.size());
    for (const auto& [k, i] : keyed) order.push_back(i);
    return order;
  }
};

void append_id_key(char tag, uint64_t id, std::string& key) {
  char buf[21];
  buf[0] = tag;
  auto end = std::to_chars(buf + 1, buf + sizeof buf, id).ptr;
  key.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

std::expected<std::vector<Row>, std::string> aggregate_rows(
    const PipelineContext& ctx, ExecOp& input, const std::vector<logical::ProjectionItem>& group_by,
    const std::vector<logical::AggregationItem>& aggregations) {
  const expr::EvalContext ectx = ctx.eval();
  std::vector<std::string> names;
  names.reserve(group_by.size());
  for (const logical::ProjectionItem& item : group_by) names.push_back(column_name(item));
  // Bare variables key by their entity id when they hold one.
  std::vector<const std::string*> bare(group_by.size(), nullptr);
  for (size_t i = 0; i < group_by.size(); ++i) {
    const auto* p = group_by[i].expr.as<parser::Expr::Prop>();
    if (p && p->key.empty()) bare[i] = &p->variable;
  }

  GroupTable table;
  if (group_by.empty()) table.add(std::string(), Row(ctx.layout), aggregations.size());
  std::string key;
  // The grouping items' bindings of the current row; they become a group
  // row only when the key is new.
  std::vector<expr::RowSlot> bound(group_by.size());
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(input, ctx));
    if (batch.empty()) break;
    for (const Row& in : batch) {
      key.clear();
      for (size_t i = 0; i < group_by.size(); ++i) {
        if (i > 0) key.push_back('\0');
        if (bare[i]) {
          const expr::RowSlot* slot = in.get(*bare[i]);
          if (const uint64_t* id = slot ? slot->node_id() : nullptr) {
            append_id_key('N', *id, key);
            bound[i] = expr::RowSlot::node(*id);
            continue;
          }
          if (const uint64_t* id = slot ? slot->relationship_id() : nullptr) {
            append_id_key('E', *id, key);
            bound[i] = expr::RowSlot::relationship(*id);
            continue;
          }
        }
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, in, group_by[i].expr));
        expr::append_value_group_key(v, key);
        bound[i] = expr::RowSlot(std::move(v));
      }
      Group* g = table.find(key);
      if (!g) {
        Row group_row(in.layout());
        for (size_t i = 0; i < group_by.size(); ++i) group_row.set(names[i], std::move(bound[i]));
        g = &table.add(key, std::move(group_row), aggregations.size());
      }
      for (size_t a = 0; a < aggregations.size(); ++a) {
        const logical::AggregationItem& agg = aggregations[a];
        if (agg.func.kind == parser::AggFunc::Kind::Count &&
            agg.arg.is<parser::Expr::CountStar>()) {
          g->states[a].count += 1;
          continue;
        }
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, in, agg.arg));
        update_aggregate(g->states[a], agg.func.kind, agg.func.distinct, std::move(v));
      }
    }
  }

  std::vector<Row> out;
  out.reserve(table.groups.size());
  for (size_t i : table.key_order()) {
    Group& g = table.groups[i];
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(Value v, finalize_aggregate(g.states[a], aggregations[a].func, ectx));
      g.row.set(aggregations[a].name, std::move(v));
    }
    out.push_back(std::move(g.row));
  }
  return out;
}

}  // namespace quilfen::read
