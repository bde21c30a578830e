#include "exec/vectorized/predicates.h"

#include <algorithm>
#include <unordered_set>

#include "base/interrupt.h"
#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/prepared.h"
#include "exec/expr/value_model.h"
#include "exec/vectorized/batch.h"
#include "exec/vectorized/distinct.h"
#include "graph/algo/neighbours.h"
#include "graph/stats/stats.h"

namespace quilfen::vectorized {
namespace {

using expr::Order;

constexpr const char* kUnbound = "vectorized: unbound stage variable";

// The op as seen with the property on the left (c > p is p < c).
uint8_t mirrored(uint8_t op) {
  switch (op) {
    case 2: return 3;
    case 3: return 2;
    case 4: return 5;
    case 5: return 4;
    default: return op;
  }
}

std::expected<uint64_t, std::string> label_count(const PipelineContext& ctx,
                                                 const std::string& label) {
  return read::with_read_txn<uint64_t>(ctx, [&](const lmdb::Txn& txn) -> graph::Result<uint64_t> {
    QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, ctx.graph.store->label_id(txn, label));
    if (!id) return uint64_t{0};
    return stats::label_count(*ctx.graph.store, txn, *id);
  });
}

// Per id, whether it is one of the members: through a bitmap over the
// members' id span when that costs at most 64 bits per member (ids come
// from counters, so a label's members are usually dense), else a hash set.
std::vector<uint8_t> membership_mask(const std::vector<uint64_t>& members,
                                     const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> keep(ids.size(), 0);
  if (members.empty()) return keep;
  const auto [lo, hi] = std::minmax_element(members.begin(), members.end());
  const uint64_t base = *lo;
  const uint64_t span = *hi - base + 1;
  if (span / 64 <= members.size()) {
    std::vector<uint64_t> bits(span / 64 + 1, 0);
    for (uint64_t m : members) bits[(m - base) >> 6] |= uint64_t{1} << ((m - base) & 63);
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t d = ids[i] - base;  // wraps above the span for ids below base
      keep[i] = d < span && ((bits[d >> 6] >> (d & 63)) & 1);
    }
    return keep;
  }
  std::unordered_set<uint64_t> set(members.begin(), members.end());
  for (size_t i = 0; i < ids.size(); ++i) keep[i] = set.contains(ids[i]);
  return keep;
}

std::expected<std::vector<uint8_t>, std::string> label_mask(const PipelineContext& ctx,
                                                            const StagePredicate& p,
                                                            const std::vector<uint64_t>& ids) {
  QF_ASSIGN_OR_RETURN(uint64_t count, label_count(ctx, p.label));
  std::vector<uint64_t> members;
  if (count <= ids.size()) {
    QF_ASSIGN_OR_RETURN(members, read::label_node_ids(ctx, p.label));
  } else {
    std::vector<uint64_t> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    QF_ASSIGN_OR_RETURN(members, read::filter_nodes_with_label(ctx, distinct, p.label));
  }
  return membership_mask(members, ids);
}

// Whether the histogram of the leaf column's property shows that no row can
// pass; every failure on the way answers false.
bool pruned_by_histogram(const PipelineContext& ctx, const StagePredicate& p,
                         const std::vector<std::string>& names) {
  if (p.left.is_property() == p.right.is_property()) return false;
  const bool property_left = p.left.is_property();
  const StageOperand& prop = property_left ? p.left : p.right;
  const StageOperand& constant = property_left ? p.right : p.left;
  if (prop.property.rel_column || prop.property.identity || prop.property.variable != names[0]) {
    return false;
  }
  auto range = columns::ColumnCache::value_range(ctx.graph, ctx.txn, prop.property.key);
  if (!range || !*range) return false;
  row::Row empty(ctx.layout);
  auto c = expr::eval<row::Row>(ctx.eval(), empty, *constant.expression);
  if (!c || c->is_null()) return false;
  const Order to_min = expr::compare_values(*c, (*range)->first);
  const Order to_max = expr::compare_values(*c, (*range)->second);
  if (to_min == Order::Incomparable || to_max == Order::Incomparable) return false;
  switch (property_left ? p.op : mirrored(p.op)) {
    case 0: return to_min == Order::Less || to_max == Order::Greater;
    case 2: return to_min != Order::Greater;  // p < c with c <= min
    case 3: return to_max != Order::Less;     // p > c with c >= max
    case 4: return to_min == Order::Less;
    case 5: return to_max == Order::Greater;
    default: return false;
  }
}

// The comparison rules of the row pipeline's filters: only true keeps a row
// (nulls, NaN and incomparable pairs give null or false). `hint` 0 decides
// the null and NaN cases up front; the rows kept are the same.
bool keeps(uint8_t op, uint8_t hint, const Value& a, const Value& b) {
  const auto comparison = static_cast<expr::ComparisonOp>(op);
  if (a.is_integer() && b.is_integer()) {
    const std::optional<int64_t> x = a.as_i64(), y = b.as_i64();
    if (x && y) {
      switch (comparison) {
        case expr::ComparisonOp::Eq: return *x == *y;
        case expr::ComparisonOp::Ne: return *x != *y;
        case expr::ComparisonOp::Lt: return *x < *y;
        case expr::ComparisonOp::Gt: return *x > *y;
        case expr::ComparisonOp::Le: return *x <= *y;
        case expr::ComparisonOp::Ge: return *x >= *y;
      }
    }
  }
  if (hint == 0) {
    if (a.is_null() || b.is_null()) return false;
    const bool ordering =
        comparison != expr::ComparisonOp::Eq && comparison != expr::ComparisonOp::Ne;
    if (ordering && (expr::is_nan_marker(a) || expr::is_nan_marker(b))) return false;
  }
  const Value r = expr::eval_comparison(a, b, comparison);
  return r.is_bool() && r.as_bool();
}

// Each group's answer to a condition whose sides are prepared, decided a
// block of groups at a time: `fill(g, cells)` writes group g's inputs,
// `width` of them. A group keeps a boolean condition that is true, or two
// sides that pass the comparison. A group whose evaluation fails (the left
// side's error first) fails the rows that reach it; only the error of the
// failing group the rows reach first is kept (`reached(g)`: the first row
// of group g), as the rows stop there.
struct GroupAnswers {
  enum : uint8_t { kDrop, kKeep, kFail };
  std::vector<uint8_t> answer;
  std::string error;  // of the failing group reached first

  std::expected<bool, std::string> at(uint32_t g) const {
    if (answer[g] == kFail) return std::unexpected(error);
    return answer[g] == kKeep;
  }
};

template <class Fill, class Reached>
std::expected<GroupAnswers, std::string> answer_groups(
    const expr::EvalContext& ectx, const StagePredicate& p, const expr::PreparedExpr& left,
    const std::optional<expr::PreparedExpr>& right, size_t groups, size_t width, Fill fill,
    Reached reached) {
  constexpr size_t kGroupsAtOnce = 4096;
  GroupAnswers out;
  out.answer.resize(groups);
  size_t first_failing = SIZE_MAX;  // the row that reaches the kept error
  auto fail = [&](size_t g, const std::string& error) {
    out.answer[g] = GroupAnswers::kFail;
    if (reached(g) >= first_failing) return;
    first_failing = reached(g);
    out.error = error;
  };
  std::vector<expr::EvalResult> cells(std::min(groups, kGroupsAtOnce) * width);
  std::vector<expr::EvalResult> lefts, rights;
  // A constant side is read where it lies.
  const Value* fixed = right ? right->constant() : nullptr;
  for (size_t first = 0; first < groups; first += kGroupsAtOnce) {
    const size_t n = std::min(kGroupsAtOnce, groups - first);
    for (size_t g = 0; g < n; ++g) {
      fill(first + g, std::span<expr::EvalResult>(cells).subspan(g * width, width));
    }
    const std::span<const expr::EvalResult> inputs(cells.data(), n * width);
    lefts.resize(n);
    QF_TRY(left.eval_rows(ectx, inputs, width, {}, lefts));
    if (right && !fixed) {
      rights.resize(n);
      QF_TRY(right->eval_rows(ectx, inputs, width, {}, rights));
    }
    for (size_t g = 0; g < n; ++g) {
      const expr::EvalResult* other = right && !fixed ? &rights[g] : nullptr;
      bool kept = false;
      if (!lefts[g]) {
        fail(first + g, lefts[g].error());
        continue;
      }
      if (other && !*other) {
        fail(first + g, other->error());
        continue;
      }
      if (!right) {
        kept = lefts[g]->is_bool() && lefts[g]->as_bool();
      } else {
        kept = keeps(p.op, 1, *lefts[g], other ? **other : *fixed);
      }
      out.answer[first + g] = kept ? GroupAnswers::kKeep : GroupAnswers::kDrop;
    }
  }
  return out;
}

std::expected<bool, std::string> evaluated_keeps(const expr::EvalContext& ectx,
                                                 const StagePredicate& p, const row::Row& row) {
  QF_ASSIGN_OR_RETURN(Value l, expr::eval<row::Row>(ectx, row, *p.condition));
  if (!p.condition_right) return l.is_bool() && l.as_bool();
  QF_ASSIGN_OR_RETURN(Value r, expr::eval<row::Row>(ectx, row, *p.condition_right));
  return keeps(p.op, 1, l, r);
}

// Per row, whether it is kept: the rows of a group (group_of(r), below
// `groups`) share the answer decide(r) gives at the group's first row, and
// groups are decided in the order rows first reach them, so the first
// failing row is the one the row pipeline meets first.
template <class GroupOf, class Decide>
std::expected<std::vector<uint8_t>, std::string> decided_per_group(const PipelineContext& ctx,
                                                                   size_t rows, size_t groups,
                                                                   GroupOf group_of,
                                                                   Decide decide) {
  enum : uint8_t { kOpen, kDrop, kKeep };
  std::vector<uint8_t> decided(groups, kOpen);
  std::vector<uint8_t> keep(rows);
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  for (size_t r = 0; r < rows; ++r) {
    // Each group is an evaluation, and a column may hold millions.
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    uint8_t& d = decided[group_of(r)];
    if (d == kOpen) {
      QF_ASSIGN_OR_RETURN(bool pass, decide(r));
      d = pass ? kKeep : kDrop;
    }
    keep[r] = d == kKeep;
  }
  return keep;
}

// A condition's inputs for one column: per row the index of its group
// (rows of a group see the same values), and per group the values of the
// referenced keys. A group is a distinct combination of the keys' values.
struct ConditionInputs {
  std::vector<std::string> keys;
  std::vector<uint32_t> positions;
  std::vector<std::vector<Value>> values;  // per key, per group
  size_t groups = 0;
  // Per group, the first row that reaches it; empty where the groups are
  // numbered as the rows first reach them.
  std::vector<uint32_t> first_row;
};

std::expected<ConditionInputs, std::string> condition_inputs(const PipelineContext& ctx,
                                                             const StagePredicate& p,
                                                             const std::vector<uint64_t>& column) {
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(*p.condition, refs);
  if (p.condition_right) collect_property_refs(*p.condition_right, refs);
  ConditionInputs in;
  for (auto& [variable, key] : refs) in.keys.push_back(std::move(key));
  if (in.keys.size() == 1) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g, gather_property_codes(ctx, column, in.keys[0]));
    in.positions = std::move(g.codes);
    in.groups = g.values.size();
    in.values.push_back(std::move(g.values));
    return in;
  }
  // Each key's dictionary codes; when their combinations are no more than
  // the rows, a row's group is its combination, numbered as the rows first
  // reach it. Else a group is a distinct node.
  std::vector<columns::GatheredColumn> coded;
  uint64_t combinations = 1;
  for (const std::string& key : in.keys) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g, gather_property_codes(ctx, column, key));
    combinations *= std::max<uint64_t>(g.values.size(), 1);
    coded.push_back(std::move(g));
    if (combinations > column.size()) break;
  }
  std::vector<uint32_t> first_row;
  if (combinations > column.size()) {
    // The keys not coded yet are read once per distinct node.
    DistinctIds distinct = distinct_ids(column);
    in.positions = std::move(distinct.positions);
    first_row.assign(distinct.ids.size(), 0);
    for (size_t r = column.size(); r-- > 0;) first_row[in.positions[r]] = static_cast<uint32_t>(r);
    in.groups = first_row.size();
    in.first_row = first_row;
    for (size_t k = 0; k < in.keys.size(); ++k) {
      std::vector<Value> values;
      if (k < coded.size()) {
        values.reserve(first_row.size());
        for (uint32_t r : first_row) values.push_back(coded[k].values[coded[k].codes[r]]);
      } else {
        QF_ASSIGN_OR_RETURN(values, gather_property_values(ctx, distinct.ids, in.keys[k]));
      }
      in.values.push_back(std::move(values));
    }
    return in;
  }
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> group_of(static_cast<size_t>(combinations), kUnseen);
  in.positions.resize(column.size());
  for (size_t r = 0; r < column.size(); ++r) {
    uint64_t combination = 0;
    for (const columns::GatheredColumn& g : coded) {
      combination = combination * std::max<size_t>(g.values.size(), 1) + g.codes[r];
    }
    uint32_t& group = group_of[combination];
    if (group == kUnseen) {
      group = static_cast<uint32_t>(first_row.size());
      first_row.push_back(static_cast<uint32_t>(r));
    }
    in.positions[r] = group;
  }
  in.groups = first_row.size();
  for (const columns::GatheredColumn& g : coded) {
    std::vector<Value> values;
    values.reserve(first_row.size());
    for (uint32_t r : first_row) values.push_back(g.values[g.codes[r]]);
    in.values.push_back(std::move(values));
  }
  return in;
}

// A condition side prepared over one group's values of the keys (input k
// of side 0 is keys[k]); none when it reads the variable whole or another
// variable.
std::optional<expr::PreparedExpr> prepare_over_keys(const expr::EvalContext& ectx, const Expr& e,
                                                    const std::string& variable,
                                                    const std::vector<std::string>& keys) {
  return expr::PreparedExpr::prepare(
      ectx, e, [&](const Expr::Prop& prop) -> std::optional<expr::InputPlace> {
        if (prop.variable != variable || prop.key.empty()) return std::nullopt;
        auto at = std::find(keys.begin(), keys.end(), prop.key);
        if (at == keys.end()) return std::nullopt;
        return expr::InputPlace{0, static_cast<uint32_t>(at - keys.begin())};
      });
}

// A condition decided once per group, in the order the rows first reach
// each group, so the first failing row is the one the row pipeline meets
// first. The variable is bound to a map of the keys the condition reads;
// a condition that reads only those keys is prepared once and evaluated
// over each group's values, without the map.
std::expected<std::vector<uint8_t>, std::string> condition_mask(
    const PipelineContext& ctx, const StagePredicate& p, const std::vector<uint64_t>& column) {
  QF_ASSIGN_OR_RETURN(ConditionInputs in, condition_inputs(ctx, p, column));
  const expr::EvalContext ectx = ctx.eval();
  std::optional<expr::PreparedExpr> left =
      prepare_over_keys(ectx, *p.condition, p.variable, in.keys);
  std::optional<expr::PreparedExpr> right;
  if (left && p.condition_right) {
    right = prepare_over_keys(ectx, *p.condition_right, p.variable, in.keys);
    if (!right) left.reset();
  }
  if (left) {
    // Each group's values move into its inputs.
    QF_ASSIGN_OR_RETURN(
        const GroupAnswers answers,
        answer_groups(
            ectx, p, *left, right, in.groups, in.keys.size(),
            [&](size_t g, std::span<expr::EvalResult> cells) {
              for (size_t k = 0; k < cells.size(); ++k) {
                cells[k] = std::move(in.values[k][g]);
              }
            },
            [&](size_t g) -> size_t { return in.first_row.empty() ? g : in.first_row[g]; }));
    return decided_per_group(
        ctx, column.size(), in.groups, [&](size_t r) { return in.positions[r]; },
        [&](size_t r) { return answers.at(in.positions[r]); });
  }
  auto decide = [&](uint32_t group) -> std::expected<bool, std::string> {
    ValueMap m;
    for (size_t k = 0; k < in.keys.size(); ++k) m.set(in.keys[k], in.values[k][group]);
    row::Row row(ctx.layout);
    row.set(p.variable, Value::map(std::move(m)));
    return evaluated_keeps(ectx, p, row);
  };
  return decided_per_group(
      ctx, column.size(), in.groups, [&](size_t r) { return in.positions[r]; },
      [&](size_t r) { return decide(in.positions[r]); });
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> node_keep_mask(
    const PipelineContext& ctx, const std::vector<const StagePredicate*>& predicates,
    const std::string& variable, const std::vector<uint64_t>& ids) {
  DistinctIds distinct = distinct_ids(ids);
  const size_t n = distinct.ids.size();
  // The distinct ids and their positions, filtered together.
  ColumnBatch b;
  b.node_columns.push_back(std::move(distinct.ids));
  b.node_columns.emplace_back(n);
  for (size_t i = 0; i < n; ++i) b.node_columns[1][i] = i;
  const std::vector<std::string> names{variable};
  for (const StagePredicate* p : predicates) QF_TRY(apply_stage_predicate(ctx, *p, names, b));
  std::vector<uint8_t> kept(n, 0);
  for (uint64_t i : b.node_columns[1]) kept[i] = 1;
  std::vector<uint8_t> keep(ids.size());
  for (size_t r = 0; r < ids.size(); ++r) keep[r] = kept[distinct.positions[r]];
  return keep;
}

namespace {

// A comparison's operand over the batch: row r's value is
// values[codes[r]], a constant is the one value every row takes (no
// codes). A property is read once per distinct entity of its column; a
// node's values are then numbered by distinct value, so that a comparison
// of two columns can be decided once per pair of values.
struct CodedOperand {
  std::vector<uint32_t> codes;
  std::vector<Value> values;

  const Value& at(size_t r) const { return codes.empty() ? values[0] : values[codes[r]]; }
};

std::expected<CodedOperand, std::string> coded_operand(const PipelineContext& ctx,
                                                       const StageOperand& operand,
                                                       const std::vector<std::string>& names,
                                                       const ColumnBatch& batch) {
  CodedOperand out;
  if (!operand.is_property()) {
    row::Row empty(ctx.layout);
    QF_ASSIGN_OR_RETURN(Value v, expr::eval<row::Row>(ctx.eval(), empty, *operand.expression));
    out.values.push_back(std::move(v));
    return out;
  }
  if (const std::optional<size_t> rel = operand.property.rel_column) {
    if (*rel >= batch.rel_columns.size()) return std::unexpected(kUnbound);
    // Read per distinct relationship in id order (the columns' order): an
    // undirected hop meets each relationship twice, and rows reach them
    // in adjacency order. A few are read from their records, many from
    // the relationship property columns, as the row pipeline reads them.
    DistinctIds distinct = distinct_ids(batch.rel_columns[*rel]);
    QF_ASSIGN_OR_RETURN(out.values,
                        gather_relationship_values(ctx, distinct.ids, operand.property.key));
    out.codes = std::move(distinct.positions);
    return out;
  }
  const size_t column = name_index(names, operand.property.variable);
  if (column >= batch.node_columns.size()) return std::unexpected(kUnbound);
  DistinctIds distinct = distinct_ids(batch.node_columns[column]);
  if (operand.property.identity) {
    // The node's id, as id() gives it; null where an optional hop bound none.
    out.values.reserve(distinct.ids.size());
    for (uint64_t id : distinct.ids) {
      out.values.push_back(id == kNoEntity ? Value::null() : Value::uint(id));
    }
    out.codes = std::move(distinct.positions);
    return out;
  }
  QF_ASSIGN_OR_RETURN(columns::GatheredColumn g,
                      gather_property_codes(ctx, distinct.ids, operand.property.key));
  out.codes = std::move(distinct.positions);
  for (uint32_t& c : out.codes) c = g.codes[c];
  out.values = std::move(g.values);
  return out;
}

// A comparison of two nodes' identities (a <> b, id(a) < id(b)), decided on
// the id columns: ids compare as the integers id() gives, and a row whose
// optional hop bound no node (null) is not kept.
std::expected<std::vector<uint8_t>, std::string> identity_mask(
    const StagePredicate& p, const std::vector<std::string>& names, const ColumnBatch& batch) {
  const size_t l = name_index(names, p.left.property.variable);
  const size_t r = name_index(names, p.right.property.variable);
  if (l >= batch.node_columns.size() || r >= batch.node_columns.size()) {
    return std::unexpected(kUnbound);
  }
  const std::vector<uint64_t>& a = batch.node_columns[l];
  const std::vector<uint64_t>& b = batch.node_columns[r];
  const auto op = static_cast<expr::ComparisonOp>(p.op);
  std::vector<uint8_t> keep(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == kNoEntity || b[i] == kNoEntity) continue;
    switch (op) {
      case expr::ComparisonOp::Eq: keep[i] = a[i] == b[i]; break;
      case expr::ComparisonOp::Ne: keep[i] = a[i] != b[i]; break;
      case expr::ComparisonOp::Lt: keep[i] = a[i] < b[i]; break;
      case expr::ComparisonOp::Gt: keep[i] = a[i] > b[i]; break;
      case expr::ComparisonOp::Le: keep[i] = a[i] <= b[i]; break;
      case expr::ComparisonOp::Ge: keep[i] = a[i] >= b[i]; break;
    }
  }
  return keep;
}

// Pairs of values at most this many times the rows are decided once each
// and remembered; more are compared row by row.
constexpr size_t kRememberedPairsPerRow = 1;

// Per row, whether the comparison of the two operands keeps it.
std::expected<std::vector<uint8_t>, std::string> comparison_mask(const PipelineContext& ctx,
                                                                 const StagePredicate& p,
                                                                 const CodedOperand& left,
                                                                 const CodedOperand& right,
                                                                 size_t rows) {
  const size_t width = right.values.size();
  const size_t pairs = left.values.size() * width;
  if (pairs > kRememberedPairsPerRow * rows) {
    base::Interrupt* interrupt = ctx.query.statement.interrupt();
    std::vector<uint8_t> keep(rows);
    for (size_t r = 0; r < rows; ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      keep[r] = keeps(p.op, p.hint, left.at(r), right.at(r));
    }
    return keep;
  }
  return decided_per_group(
      ctx, rows, pairs,
      [&](size_t r) {
        const size_t l = left.codes.empty() ? 0 : left.codes[r];
        return l * width + (right.codes.empty() ? 0 : right.codes[r]);
      },
      [&](size_t r) -> std::expected<bool, std::string> {
        return keeps(p.op, p.hint, left.at(r), right.at(r));
      });
}

// A comparison of a relationship's property with a constant, decided for
// each distinct relationship as its value is read, without keeping the
// values.
std::expected<std::vector<uint8_t>, std::string> relationship_constant_mask(
    const PipelineContext& ctx, const StagePredicate& p, const ColumnBatch& batch) {
  const bool property_left = p.left.is_property();
  const StageOperand& prop = property_left ? p.left : p.right;
  row::Row empty(ctx.layout);
  const Expr& side = *(property_left ? p.right : p.left).expression;
  QF_ASSIGN_OR_RETURN(Value constant, expr::eval<row::Row>(ctx.eval(), empty, side));
  const DistinctIds distinct = distinct_ids(batch.rel_columns[*prop.property.rel_column]);
  std::vector<uint8_t> per_id(distinct.ids.size(), 0);
  std::optional<size_t> unknown;
  QF_TRY(expr::visit_relationship_property_values(
      ctx.caches(), ctx.graph, ctx.txn, distinct.ids, prop.property.key,
      ctx.query.statement.interrupt(), [&](size_t i, std::optional<Value>&& v) {
        if (!v) {
          if (!unknown || i < *unknown) unknown = i;
          return;
        }
        per_id[i] =
            property_left ? keeps(p.op, p.hint, *v, constant) : keeps(p.op, p.hint, constant, *v);
      }));
  if (unknown) return std::unexpected(expr::edge_not_found_error(distinct.ids[*unknown]));
  std::vector<uint8_t> keep(batch.rows());
  for (size_t r = 0; r < keep.size(); ++r) keep[r] = per_id[distinct.positions[r]];
  return keep;
}

// A condition over several nodes: each property it reads is coded over the
// batch as a comparison's operand.
// Rows whose codes combine alike are decided once when the combinations
// are no more than the rows, else each row is decided. Rows are decided in
// order, so the first failing row is the one the row pipeline meets first.
std::expected<std::vector<uint8_t>, std::string> spanning_condition_mask(
    const PipelineContext& ctx, const StagePredicate& p, const std::vector<std::string>& names,
    const ColumnBatch& batch) {
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(*p.condition, refs);
  if (p.condition_right) collect_property_refs(*p.condition_right, refs);
  const size_t rows = batch.rows();
  std::vector<CodedOperand> operands;
  uint64_t combinations = 1;
  for (const auto& [variable, key] : refs) {
    const StageOperand operand{nullptr, {variable, key, std::nullopt}};
    QF_ASSIGN_OR_RETURN(CodedOperand o, coded_operand(ctx, operand, names, batch));
    // Past the rows the product is not needed (and cannot overflow).
    if (combinations <= rows) combinations *= std::max<size_t>(o.values.size(), 1);
    operands.push_back(std::move(o));
  }
  const expr::EvalContext ectx = ctx.eval();
  const auto place_of = [&](const Expr::Prop& prop) -> std::optional<expr::InputPlace> {
    if (prop.key.empty()) return std::nullopt;
    for (size_t k = 0; k < refs.size(); ++k) {
      if (refs[k].first == prop.variable && refs[k].second == prop.key) {
        return expr::InputPlace{0, static_cast<uint32_t>(k)};
      }
    }
    return std::nullopt;
  };
  std::optional<expr::PreparedExpr> left =
      expr::PreparedExpr::prepare(ectx, *p.condition, place_of);
  std::optional<expr::PreparedExpr> right;
  if (left && p.condition_right) {
    right = expr::PreparedExpr::prepare(ectx, *p.condition_right, place_of);
    if (!right) left.reset();
  }
  if (left) {
    // Each group is answered at the first row that reaches it.
    std::vector<uint32_t> first_rows;
    std::vector<uint32_t> group_of;
    if (combinations <= rows) {
      constexpr uint32_t kUnseen = UINT32_MAX;
      std::vector<uint32_t> number(static_cast<size_t>(combinations), kUnseen);
      group_of.resize(rows);
      for (size_t r = 0; r < rows; ++r) {
        uint64_t c = 0;
        for (const CodedOperand& o : operands) {
          c = c * std::max<size_t>(o.values.size(), 1) + (o.codes.empty() ? 0 : o.codes[r]);
        }
        if (number[c] == kUnseen) {
          number[c] = static_cast<uint32_t>(first_rows.size());
          first_rows.push_back(static_cast<uint32_t>(r));
        }
        group_of[r] = number[c];
      }
    }
    const bool one_per_row = group_of.empty();
    const size_t groups = one_per_row ? rows : first_rows.size();
    QF_ASSIGN_OR_RETURN(const GroupAnswers answers,
                        answer_groups(
                            ectx, p, *left, right, groups, refs.size(),
                            [&](size_t g, std::span<expr::EvalResult> cells) {
                              const size_t r = one_per_row ? g : first_rows[g];
                              for (size_t k = 0; k < cells.size(); ++k)
                                cells[k] = operands[k].at(r);
                            },
                            [](size_t g) { return g; }));
    return decided_per_group(
        ctx, rows, groups, [&](size_t r) { return one_per_row ? r : group_of[r]; },
        [&](size_t r) { return answers.at(one_per_row ? r : group_of[r]); });
  }
  auto decide = [&](size_t r) -> std::expected<bool, std::string> {
    // Each variable bound to a map of the keys read.
    row::Row row(ctx.layout);
    for (const std::string& v : p.variables) {
      ValueMap m;
      for (size_t k = 0; k < refs.size(); ++k) {
        if (refs[k].first == v) m.set(refs[k].second, operands[k].at(r));
      }
      row.set(v, Value::map(std::move(m)));
    }
    return evaluated_keeps(ectx, p, row);
  };

  // Past the rows each row is its own group.
  if (combinations > rows) {
    return decided_per_group(
        ctx, rows, rows, [](size_t r) { return r; }, decide);
  }
  return decided_per_group(
      ctx, rows, combinations,
      [&](size_t r) {
        uint64_t c = 0;
        for (const CodedOperand& o : operands) {
          c = c * std::max<size_t>(o.values.size(), 1) + (o.codes.empty() ? 0 : o.codes[r]);
        }
        return c;
      },
      decide);
}

}  // namespace

// Keeps the rows whose node's degree passes the comparison: one count per
// distinct node on the adjacency snapshot (an undirected hop's in both
// directions, a self-loop once).
std::expected<std::vector<uint8_t>, std::string> degree_mask(const PipelineContext& ctx,
                                                             const StagePredicate& p,
                                                             const std::vector<uint64_t>& ids) {
  row::Row empty(ctx.layout);
  auto constant = expr::eval<row::Row>(ctx.eval(), empty, *p.right.expression);
  if (!constant) return std::unexpected(std::move(constant.error()));
  const DistinctIds distinct = distinct_ids(ids);
  algo::NeighbourCountOptions options;
  options.type = p.degree.rel_type;
  options.target_labels = p.degree.end_labels;
  options.incoming = p.degree.incoming;
  options.both = p.degree.undirected;
  auto counts = algo::batch_neighbour_counts(ctx.query.statement, ctx.txn, distinct.ids, options);
  if (!counts) return std::unexpected(storage_error_message(std::move(counts.error())));
  ctx.counters().snapshot_collapses.fetch_add(1, std::memory_order_relaxed);
  std::vector<uint8_t> per_id(counts->size());
  for (size_t i = 0; i < per_id.size(); ++i) {
    const Value degree = Value::integer(static_cast<int64_t>((*counts)[i].first));
    per_id[i] = p.degree_on_right ? keeps(p.op, p.hint, *constant, degree)
                                  : keeps(p.op, p.hint, degree, *constant);
  }
  std::vector<uint8_t> keep(ids.size());
  for (size_t r = 0; r < keep.size(); ++r) keep[r] = per_id[distinct.positions[r]];
  return keep;
}

std::expected<void, std::string> apply_stage_predicate(const PipelineContext& ctx,
                                                       const StagePredicate& p,
                                                       const std::vector<std::string>& names,
                                                       ColumnBatch& batch) {
  if (batch.node_columns.empty() || batch.node_columns[0].empty()) return {};
  // Each predicate passes over a whole column (a hub's hop makes one of
  // millions of rows): a stop is heard between them and between operands.
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  if (base::interrupted_at(interrupt, 0)) return base::interrupted_error();
  const size_t n = batch.rows();
  std::vector<uint8_t> keep;
  if (p.kind == StagePredicate::Kind::HasLabel) {
    const size_t column = name_index(names, p.variable);
    if (column >= batch.node_columns.size()) return std::unexpected(kUnbound);
    QF_ASSIGN_OR_RETURN(keep, label_mask(ctx, p, batch.node_columns[column]));
  } else if (p.kind == StagePredicate::Kind::Condition && p.variables.size() > 1) {
    QF_ASSIGN_OR_RETURN(keep, spanning_condition_mask(ctx, p, names, batch));
  } else if (p.kind == StagePredicate::Kind::Condition) {
    const size_t column = name_index(names, p.variable);
    if (column >= batch.node_columns.size()) return std::unexpected(kUnbound);
    QF_ASSIGN_OR_RETURN(keep, condition_mask(ctx, p, batch.node_columns[column]));
  } else if (p.kind == StagePredicate::Kind::Degree) {
    const size_t column = name_index(names, p.variable);
    if (column >= batch.node_columns.size()) return std::unexpected(kUnbound);
    QF_ASSIGN_OR_RETURN(keep, degree_mask(ctx, p, batch.node_columns[column]));
  } else if (pruned_by_histogram(ctx, p, names)) {
    keep.assign(n, 0);
  } else if (p.left.is_property() != p.right.is_property() &&
             (p.left.is_property() ? p.left : p.right).property.rel_column) {
    if (*(p.left.is_property() ? p.left : p.right).property.rel_column >= batch.rel_columns.size())
      return std::unexpected(kUnbound);
    QF_ASSIGN_OR_RETURN(keep, relationship_constant_mask(ctx, p, batch));
  } else if (p.left.property.identity && p.right.property.identity) {
    QF_ASSIGN_OR_RETURN(keep, identity_mask(p, names, batch));
  } else {
    QF_ASSIGN_OR_RETURN(CodedOperand left, coded_operand(ctx, p.left, names, batch));
    if (base::interrupted_at(interrupt, 0)) return base::interrupted_error();
    QF_ASSIGN_OR_RETURN(CodedOperand right, coded_operand(ctx, p.right, names, batch));
    QF_ASSIGN_OR_RETURN(keep, comparison_mask(ctx, p, left, right, n));
  }
  compact(batch, keep);
  return {};
}

}  // namespace quilfen::vectorized
