// The simple aggregation of the column pipeline (aggregate.h): groups by
// dictionary codes of node keys (groups.h), every argument read once per
// distinct id of its column, and DISTINCT inputs taken once per (group,
// code) pair.
#include <deque>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/expansion.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/aggregate.h"
#include "exec/vectorized/aggregate_codes.h"
#include "exec/vectorized/distinct.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using read::Row;

// The node column a bare variable or id(v) argument reads, or null.
const std::vector<uint64_t>* node_argument(const ColumnPipelinePlan& plan, const ColumnBatch& batch,
                                           const Expr& arg) {
  const std::optional<NodeKey> key = node_key(arg);
  if (!key || key->kind == KeyKind::Property) return nullptr;
  return &batch.node_columns[name_index(plan.node_names, *key->variable)];
}

// The argument values of the distinct ids of a bare variable: the nodes'
// maps, as evaluation gives them; null for a row an optional hop left
// unextended.
std::expected<std::vector<Value>, std::string> node_maps(const PipelineContext& ctx,
                                                         const DistinctIds& ids) {
  std::vector<Value> values;
  values.reserve(ids.ids.size());
  for (uint64_t id : ids.ids) {
    if (id == kNoEntity) {
      values.push_back(Value::null());
      continue;
    }
    QF_ASSIGN_OR_RETURN(Value v, read::node_value(ctx, id));
    values.push_back(std::move(v));
  }
  return values;
}

// The argument of an aggregation, read once per distinct id of its column:
// values[positions[r]] is row r's value.
struct SimpleInput {
  const std::vector<uint32_t>* positions = nullptr;
  const std::vector<Value>* values = nullptr;
  // id(v): the values are v's distinct ids, each made when it is taken.
  const std::vector<uint64_t>* ids = nullptr;

  size_t size() const { return ids ? ids->size() : values->size(); }
  bool is_null(uint32_t i) const { return ids ? (*ids)[i] == kNoEntity : (*values)[i].is_null(); }
  Value value(uint32_t i) const {
    if (!ids) return (*values)[i];
    const uint64_t id = (*ids)[i];
    return id == kNoEntity ? Value::null() : Value::uint(id);
  }
};

// How the batch rows feed each aggregation's state, and the values read
// for it. The values are read once per column and key (min(b.k) and
// max(b.k) share b.k's); the key of a node's map is empty.
class SimpleInputs {
 public:
  SimpleInputs(const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch)
      : ctx_(ctx),
        plan_(plan),
        batch_(batch),
        distinct_(plan.node_names.size()),
        rel_distinct_(plan.rel_names.size()) {}

  std::expected<void, std::string> prepare(const std::vector<AggregationItem>& aggregations) {
    const size_t n = aggregations.size();
    inputs.resize(n);
    counted_nodes.assign(n, nullptr);
    distinct_nodes.assign(n, nullptr);
    keyed_by_id.assign(n, false);
    node_column.assign(n, SIZE_MAX);
    for (size_t a = 0; a < n; ++a) QF_TRY(prepare_one(a, aggregations[a]));
    return {};
  }

  // Per aggregation: the input (none: count the row).
  std::vector<std::optional<SimpleInput>> inputs;
  // count(v): v's column, whose kNoEntity rows (an optional hop left them
  // unextended) hold no node.
  std::vector<const std::vector<uint64_t>*> counted_nodes;
  // count(DISTINCT v) and count(DISTINCT id(v)): v's distinct ids, each
  // counted once per group (a node and its id are told apart by the id).
  std::vector<const DistinctIds*> distinct_nodes;
  // Every other DISTINCT aggregation takes an input once per group and
  // code: a repeated id repeats a value already taken, so the values are
  // read and coded once per distinct id. Where the id is the whole key (v,
  // id(v)) its position is the code.
  std::vector<bool> keyed_by_id;
  // The node column a bare v or id(v) argument reads (SIZE_MAX: none).
  std::vector<size_t> node_column;

 private:
  struct Read {
    size_t column;
    std::string key;
    std::vector<Value> values;
  };

  std::expected<void, std::string> prepare_one(size_t a, const AggregationItem& agg) {
    const bool is_count = agg.func.kind == parser::AggFunc::Kind::Count;
    if (const std::optional<size_t> h = counted_relationship(agg.arg); h && is_count) {
      // count(r), count(id(r)) and their DISTINCT forms: r's ids alone.
      if (agg.func.distinct) {
        distinct_nodes[a] = &rel_distinct_of(*h);
      } else {
        counted_nodes[a] = &batch_.rel_columns[*h];
      }
      return {};
    }
    if (const std::vector<uint64_t>* column = node_argument(plan_, batch_, agg.arg)) {
      node_column[a] = static_cast<size_t>(column - batch_.node_columns.data());
      if (is_count && agg.func.distinct) {
        distinct_nodes[a] = &distinct_of(*column);
        return {};
      }
      if (is_count) {
        counted_nodes[a] = column;
        return {};
      }
      // Any other function of v or id(v): the nodes' maps or their ids.
      const DistinctIds& ids = distinct_of(*column);
      keyed_by_id[a] = true;
      if (node_key(agg.arg)->kind == KeyKind::NodeId) {
        inputs[a] = SimpleInput{&ids.positions, {}, &ids.ids};
        return {};
      }
      const size_t c = static_cast<size_t>(column - batch_.node_columns.data());
      QF_ASSIGN_OR_RETURN(const std::vector<Value>* maps, read_values(c, std::string(), ids));
      inputs[a] = SimpleInput{&ids.positions, maps};
      return {};
    }
    const Expr::Prop* p = property_access(agg.arg);
    if (!p) return {};
    if (is_name(plan_.rel_names, p->variable)) {
      // A relationship's property, read once per distinct relationship.
      const size_t h = name_index(plan_.rel_names, p->variable);
      const DistinctIds& ids = rel_distinct_of(h);
      const size_t column = plan_.node_names.size() + h;  // past the node columns
      for (const Read& r : reads_) {
        if (r.column == column && r.key == p->key) {
          inputs[a] = SimpleInput{&ids.positions, &r.values};
          return {};
        }
      }
      QF_ASSIGN_OR_RETURN(std::vector<Value> values,
                          gather_relationship_values(ctx_, ids.ids, p->key));
      reads_.push_back(Read{column, p->key, std::move(values)});
      inputs[a] = SimpleInput{&ids.positions, &reads_.back().values};
      return {};
    }
    const size_t c = name_index(plan_.node_names, p->variable);
    const DistinctIds& ids = distinct_of(batch_.node_columns[c]);
    QF_ASSIGN_OR_RETURN(const std::vector<Value>* values, read_values(c, p->key, ids));
    inputs[a] = SimpleInput{&ids.positions, values};
    return {};
  }

  std::expected<const std::vector<Value>*, std::string> read_values(size_t column,
                                                                    const std::string& key,
                                                                    const DistinctIds& ids) {
    for (const Read& r : reads_) {
      if (r.column == column && r.key == key) return &r.values;
    }
    std::vector<Value> values;
    if (key.empty()) {
      QF_ASSIGN_OR_RETURN(values, node_maps(ctx_, ids));
    } else {
      QF_ASSIGN_OR_RETURN(values, gather_property_values(ctx_, ids.ids, key));
    }
    reads_.push_back(Read{column, key, std::move(values)});
    return &reads_.back().values;
  }

  // The hop whose relationship a bare r or id(r) argument names, when the
  // batch holds that hop's relationship column.
  std::optional<size_t> counted_relationship(const Expr& arg) const {
    const std::optional<NodeKey> key = node_key(arg);
    if (!key || key->kind == KeyKind::Property || !is_name(plan_.rel_names, *key->variable)) {
      return std::nullopt;
    }
    const size_t h = name_index(plan_.rel_names, *key->variable);
    if (h >= batch_.rel_columns.size() || batch_.rel_columns[h].size() != batch_.rows()) {
      return std::nullopt;
    }
    return h;
  }

  const DistinctIds& rel_distinct_of(size_t h) {
    if (!rel_distinct_[h]) rel_distinct_[h] = distinct_ids(batch_.rel_columns[h]);
    return *rel_distinct_[h];
  }

  const DistinctIds& distinct_of(const std::vector<uint64_t>& column) {
    const size_t c = static_cast<size_t>(&column - batch_.node_columns.data());
    if (!distinct_[c]) distinct_[c] = distinct_ids(column);
    return *distinct_[c];
  }

  const PipelineContext& ctx_;
  const ColumnPipelinePlan& plan_;
  const ColumnBatch& batch_;
  std::deque<Read> reads_;  // stable addresses: the inputs point into it
  std::vector<std::optional<DistinctIds>> distinct_;
  std::vector<std::optional<DistinctIds>> rel_distinct_;
};

// Per DISTINCT aggregation, the (group, input code) pairs taken, as the
// ungrouped aggregation takes its codes: an input is coded by its id's
// position where the id is its whole key (v, id(v)), else by the canonical
// code of its value, read once per distinct id. Where the groups times the
// codes are few enough the pairs are bits of one bitmap, a bit per pair:
// at most 4 MiB, and no more bytes than a column of the batch's rows
// (fresh memory costs its pages however little of it is touched). Else,
// where each group's rows come in one run, each code holds the last group
// that took it: nothing is cleared as the next group begins.
struct Taken {
  static constexpr uint64_t kDenseBits = uint64_t{1} << 25;

  // `groups_in_runs` is asked only when the one bitmap is too large.
  template <class InRuns>
  Taken(uint64_t groups, uint64_t codes, uint64_t rows, InRuns&& groups_in_runs) : pairs(codes) {
    if (codes == 0) return;
    const uint64_t most = std::min(kDenseBits, 64 * rows + 4096);
    if (groups <= most / codes) {
      stride = codes;
      dense.assign((groups * codes + 63) / 64, 0);
    } else if (groups_in_runs()) {
      stamps.assign(codes, 0);
      in_runs = true;
    }
  }

  read::DistinctInputs pairs;
  std::vector<uint32_t> codes;  // per id position; empty: the position
  // A column without repeated ids (the distinct terminals) has each id on
  // one row alone: every row is the first of its id in its group.
  bool every_row = false;
  std::vector<uint64_t> dense;  // bit g * stride + code: the pair was taken
  uint64_t stride = 0;
  // In runs: per code, the group + 1 that took it last.
  bool in_runs = false;
  std::vector<uint32_t> stamps;
  // Per code, whether its value is null (with `codes`, for count() alone):
  // count() then reads the code it has just read, not the value.
  std::vector<uint8_t> null_code;

  [[gnu::always_inline]] bool take_bit(uint64_t bit) {
    uint64_t& word = dense[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

  [[gnu::always_inline]] bool take_in_run(size_t g, uint32_t code) {
    uint32_t& last = stamps[code];
    if (last == g + 1) return false;
    last = static_cast<uint32_t>(g + 1);
    return true;
  }
};

std::vector<std::optional<Taken>> distinct_takers(const std::vector<AggregationItem>& aggregations,
                                                  const SimpleInputs& in, size_t rows,
                                                  const std::vector<uint32_t>& group_of_row,
                                                  size_t groups, size_t once_column) {
  // Groups are numbered as rows first reach them: each comes in one run
  // when every row's group is its predecessor's or the next number.
  std::optional<bool> in_runs;
  auto groups_in_runs = [&] {
    if (!in_runs) {
      in_runs = true;
      for (size_t r = 1; r < group_of_row.size() && *in_runs; ++r) {
        in_runs = group_of_row[r] - group_of_row[r - 1] <= 1;
      }
    }
    return *in_runs;
  };
  std::vector<std::optional<Taken>> taken(aggregations.size());
  for (size_t a = 0; a < aggregations.size(); ++a) {
    if (!aggregations[a].func.distinct) continue;
    // A column of the terminal the walk for distinct terminals left once
    // per group holds each id once in each group.
    const bool once = once_column != SIZE_MAX && in.node_column[a] == once_column;
    if (const DistinctIds* ids = in.distinct_nodes[a]) {
      taken[a].emplace(groups, once ? 0 : ids->ids.size(), rows, groups_in_runs);
      taken[a]->every_row = once || ids->ids.size() == rows;
    } else if (in.inputs[a] && in.keyed_by_id[a]) {
      taken[a].emplace(groups, once ? 0 : in.inputs[a]->size(), rows, groups_in_runs);
      taken[a]->every_row = once || in.inputs[a]->size() == rows;
    } else if (in.inputs[a]) {
      uint32_t count = 0;
      std::vector<uint32_t> codes = read::distinct_codes(*in.inputs[a]->values, count);
      taken[a].emplace(groups, count, rows, groups_in_runs);
      if (aggregations[a].func.kind == parser::AggFunc::Kind::Count) {
        taken[a]->null_code.assign(count, 0);
        const std::vector<Value>& values = *in.inputs[a]->values;
        for (size_t i = 0; i < values.size(); ++i) {
          if (values[i].is_null()) taken[a]->null_code[codes[i]] = 1;
        }
      }
      taken[a]->codes = std::move(codes);
    }
  }
  return taken;
}

// Each row's group (empty without keys: one group), and in `first_rows`
// the first row of each group in order of first appearance.
std::expected<std::vector<uint32_t>, std::string> row_groups(const PipelineContext& ctx,
                                                             const KeyColumns& keys, size_t rows,
                                                             std::vector<size_t>& first_rows) {
  if (keys.columns.empty()) {
    first_rows.push_back(0);
    return std::vector<uint32_t>();
  }
  const uint64_t codes = keys.multipliers[0] * std::max<uint64_t>(1, keys.columns[0].values.size());
  GroupIndex index(codes, rows);
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  std::vector<uint32_t> groups(rows);
  for (size_t r = 0; r < rows; ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    const size_t g = index.find_or_add(row_code(keys, r), first_rows.size());
    if (g == first_rows.size()) first_rows.push_back(r);
    groups[r] = static_cast<uint32_t>(g);
  }
  return groups;
}

// Calls take(g, at, r) for every row r whose input (at, its id's
// position; 0 without one) is the first of its code in its group g, every
// row where nothing is taken apart. The test is chosen once for the loop.
template <class Take>
std::expected<void, std::string> for_each_first(const PipelineContext& ctx, Taken* t,
                                                const std::vector<uint32_t>* positions,
                                                const std::vector<uint32_t>& groups, size_t rows,
                                                Take&& take) {
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  auto loop = [&](auto first) -> std::expected<void, std::string> {
    for (size_t r = 0; r < rows; ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      const size_t g = groups.empty() ? 0 : groups[r];
      const uint32_t at = positions ? (*positions)[r] : 0;
      if (first(g, at)) take(g, at, r);
    }
    return {};
  };
  if (!t || t->every_row) return loop([](size_t, uint32_t) { return true; });
  if (t->in_runs) {
    if (t->codes.empty()) {
      return loop([t](size_t g, uint32_t at) { return t->take_in_run(g, at); });
    }
    return loop([t](size_t g, uint32_t at) { return t->take_in_run(g, t->codes[at]); });
  }
  if (!t->dense.empty()) {
    if (t->codes.empty()) {
      return loop([t](size_t g, uint32_t at) { return t->take_bit(g * t->stride + at); });
    }
    return loop([t](size_t g, uint32_t at) { return t->take_bit(g * t->stride + t->codes[at]); });
  }
  return loop([t](size_t g, uint32_t at) {
    return t->pairs.first_code(g, t->codes.empty() ? at : t->codes[at]);
  });
}

// Feeds every row to its group's states (group after group in `states`),
// one aggregation after the other: each aggregation's loop over the rows
// is chosen once for the kind of its input.
std::expected<void, std::string> feed_groups(const PipelineContext& ctx,
                                             const std::vector<AggregationItem>& aggregations,
                                             const SimpleInputs& in,
                                             std::vector<std::optional<Taken>>& taken,
                                             const std::vector<uint32_t>& groups, size_t rows,
                                             std::vector<read::AggregateState>& states) {
  const size_t per_group = aggregations.size();
  for (size_t a = 0; a < per_group; ++a) {
    read::AggregateState* const own = states.data() + a;  // group g's at own[g * per_group]
    Taken* const t = taken[a] ? &*taken[a] : nullptr;
    if (const DistinctIds* ids = in.distinct_nodes[a]) {
      QF_TRY(
          for_each_first(ctx, t, &ids->positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
            if (ids->ids[at] != kNoEntity) own[g * per_group].count += 1;
          }));
      continue;
    }
    if (!in.inputs[a]) {
      const std::vector<uint64_t>* counted = in.counted_nodes[a];
      QF_TRY(for_each_first(ctx, nullptr, nullptr, groups, rows, [&](size_t g, uint32_t, size_t r) {
        if (!counted || (*counted)[r] != kNoEntity) own[g * per_group].count += 1;
      }));
      continue;
    }
    const SimpleInput& input = *in.inputs[a];
    const parser::AggFunc::Kind kind = aggregations[a].func.kind;
    if (kind == parser::AggFunc::Kind::Sum && input.values) {
      // An integer input adds to an integer sum in place, while it does not
      // overflow; every other input takes the general update.
      const std::vector<Value>& values = *input.values;
      std::vector<int64_t> integers(values.size());
      std::vector<uint8_t> is_integer(values.size(), 0);
      for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].is_integer()) continue;
        if (const std::optional<int64_t> v = values[i].as_i64()) {
          integers[i] = *v;
          is_integer[i] = 1;
        }
      }
      QF_TRY(
          for_each_first(ctx, t, input.positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
            read::AggregateState& state = own[g * per_group];
            int64_t sum = 0;
            if (is_integer[at] != 0 && !state.sum_is_float &&
                !__builtin_add_overflow(state.int_sum, integers[at], &sum)) {
              state.int_sum = sum;
              return;
            }
            read::update_aggregate(state, kind, values[at]);
          }));
      continue;
    }
    if (kind != parser::AggFunc::Kind::Count && input.values) {
      const std::vector<Value>& values = *input.values;
      QF_TRY(
          for_each_first(ctx, t, input.positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
            read::update_aggregate(own[g * per_group], kind, values[at]);
          }));
      continue;
    }
    if (kind != parser::AggFunc::Kind::Count) {
      QF_TRY(
          for_each_first(ctx, t, input.positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
            read::update_aggregate(own[g * per_group], kind, input.value(at));
          }));
      continue;
    }
    // count() reads only whether the input is null.
    if (t && !t->codes.empty()) {
      QF_TRY(
          for_each_first(ctx, t, input.positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
            if (t->null_code[t->codes[at]] == 0) own[g * per_group].count += 1;
          }));
      continue;
    }
    QF_TRY(
        for_each_first(ctx, t, input.positions, groups, rows, [&](size_t g, uint32_t at, size_t) {
          if (!input.is_null(at)) own[g * per_group].count += 1;
        }));
  }
  return {};
}

// Each group's final values, group after group as made.
std::expected<std::vector<Value>, std::string> final_values(
    const PipelineContext& ctx, const std::vector<AggregationItem>& aggregations,
    std::vector<read::AggregateState>& states) {
  const expr::EvalContext ectx = ctx.eval();
  const size_t per_group = aggregations.size();
  std::vector<Value> out;
  out.reserve(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    QF_ASSIGN_OR_RETURN(Value v, read::finalize_aggregate(std::move(states[i]),
                                                          aggregations[i % per_group].func, ectx));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

MaybeRecords run_simple_aggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                    const ColumnBatch& batch,
                                    const std::vector<parser::ReturnItem>& items) {
  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  const auto& aggregations = *plan.aggregation->aggregations;
  const size_t per_group = aggregations.size();
  SimpleInputs in(ctx, plan, batch);
  QF_TRY(in.prepare(aggregations));
  // The rows' groups first, so that every group's states are made at once
  // (growing the array group by group would move them each time).
  std::vector<size_t> first_rows;
  QF_ASSIGN_OR_RETURN(std::vector<uint32_t> groups,
                      row_groups(ctx, *keys, batch.rows(), first_rows));
  const size_t once_column = batch.terminals_once_per_group ? plan.node_names.size() - 1 : SIZE_MAX;
  std::vector<std::optional<Taken>> taken =
      distinct_takers(aggregations, in, batch.rows(), groups, first_rows.size(), once_column);
  std::vector<read::AggregateState> states(first_rows.size() * per_group);
  if (keys->columns.empty()) {
    // The one group's DISTINCT collect of v or id(v) takes at most one
    // value per distinct id: its list is made at its full size at once.
    for (size_t a = 0; a < per_group; ++a) {
      const parser::AggFunc& func = aggregations[a].func;
      if (in.inputs[a] && in.keyed_by_id[a] && func.distinct &&
          func.kind == parser::AggFunc::Kind::Collect) {
        states[a].collected.reserve(in.inputs[a]->size());
      }
    }
  }
  QF_TRY(feed_groups(ctx, aggregations, in, taken, groups, batch.rows(), states));
  MadeGroups made;
  made.first_rows = std::move(first_rows);
  QF_ASSIGN_OR_RETURN(made.values, final_values(ctx, aggregations, states));
  QF_ASSIGN_OR_RETURN(Records records,
                      finish_made_groups(ctx, plan, *keys, std::move(made), items));
  return std::optional<Records>(std::move(records));
}

}  // namespace quilfen::vectorized
