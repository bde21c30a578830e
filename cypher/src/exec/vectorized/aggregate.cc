#include "exec/vectorized/aggregate.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/id_map.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/aggregate_op.h"
#include "exec/read/expansion.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/groups.h"
#include "exec/vectorized/top_k.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::ProjectionItem;
using read::Row;

// ---- General aggregation's property references.

// Mixed-radix multipliers for digits of the given sizes (each counted as at
// least 1), the last digit lowest; none when a code could pass 64 bits.
std::optional<std::vector<uint64_t>> radix_multipliers(const std::vector<size_t>& sizes) {
  std::vector<uint64_t> multipliers(sizes.size(), 1);
  uint64_t product = 1;
  for (size_t i = sizes.size(); i-- > 0;) {
    multipliers[i] = product;
    const uint64_t size = std::max<size_t>(1, sizes[i]);
    if (product > UINT64_MAX / size) return std::nullopt;
    product *= size;
  }
  return multipliers;
}

// Positions (of groups, of argument values) by mixed-radix codes. Where the
// codes span no more than a few times the batch's rows (a key over node ids
// or a small dictionary) a position is found by indexing an array with its
// code, else through a hash map.
class GroupIndex {
 public:
  GroupIndex(uint64_t codes, size_t rows) {
    if (codes <= 4 * static_cast<uint64_t>(rows) + 4096) dense_.assign(codes, kNone);
  }
  // The position of `code`, or `fresh` (then the position of the code).
  size_t find_or_add(uint64_t code, size_t fresh) {
    if (!dense_.empty()) {
      uint32_t& at = dense_[code];
      if (at == kNone) at = static_cast<uint32_t>(fresh);
      return at;
    }
    if (const size_t* at = sparse_.find(code)) return *at;
    sparse_.insert_or_assign(code, fresh);
    return fresh;
  }
  void assign(uint64_t code, size_t at) {
    if (!dense_.empty()) {
      dense_[code] = static_cast<uint32_t>(at);
    } else {
      sparse_.insert_or_assign(code, at);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> dense_;
  expr::IdMap<size_t> sparse_;
};

// ---- General aggregation by combinations of the referenced values.

// One referenced node property, dictionary-encoded over its column; or,
// with an empty key, the node itself, coded by its place among the
// column's distinct ids.
struct CodedRef {
  size_t column = 0;
  std::string key;
  columns::GatheredColumn gathered;
  std::vector<uint64_t> ids;  // the node itself: the id of each code

  size_t codes() const { return key.empty() ? ids.size() : gathered.values.size(); }
};

// The node variables among `node_names` that an expression reads bare (v,
// or v inside id(v)), each once. Walked with a work list: a user can make
// an expression deep.
void collect_bare_nodes(const Expr& e, const std::vector<std::string>& node_names,
                        std::vector<std::string>& out) {
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* at = work.back();
    work.pop_back();
    if (const auto* p = at->as<Expr::Prop>()) {
      if (p->key.empty() && is_name(node_names, p->variable) && !is_name(out, p->variable)) {
        out.push_back(p->variable);
      }
      continue;
    }
    parser::for_each_operand(*at, [&](const Expr& x) { work.push_back(&x); });
  }
}

// A node read bare is bound as the row pipeline binds it: its id, or null
// on a row an optional hop left unextended.
row::RowSlot node_slot(uint64_t id) {
  return id == kNoEntity ? row::RowSlot(Value::null()) : row::RowSlot::node(id);
}

struct GeneralGroup {
  Row row;
  std::vector<read::AggregateState> states;
  uint32_t position = 0;  // in the order groups were met
};

// The row of a combination: each node variable bound to a map of its
// referenced properties' values, or, where it is read bare too, to its id
// (its properties are then read through the caches).
Row combination_row(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                    const std::vector<CodedRef>& refs, size_t r) {
  Row row(ctx.layout);
  for (size_t c = 0; c < plan.node_names.size(); ++c) {
    ValueMap m;
    bool any = false;
    const CodedRef* bare = nullptr;
    for (const CodedRef& ref : refs) {
      if (ref.column != c) continue;
      if (ref.key.empty()) {
        bare = &ref;
        break;
      }
      m.set(ref.key, ref.gathered.values[ref.gathered.codes[r]]);
      any = true;
    }
    if (bare) {
      row.set(plan.node_names[c], node_slot(bare->ids[bare->gathered.codes[r]]));
    } else if (any) {
      row.set(plan.node_names[c], Value::map(std::move(m)));
    }
  }
  return row;
}

// The combination of the references some expressions read, at a row: a
// mixed-radix number over those references' dictionary codes. Expressions
// that read the same combination have the same values.
struct RefCode {
  std::vector<size_t> refs;  // positions in the coded references
  std::vector<uint64_t> multipliers;
  uint64_t span = 1;  // every code lies below it

  uint64_t at(const std::vector<CodedRef>& coded, size_t r) const {
    uint64_t code = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
      const CodedRef& ref = coded[refs[i]];
      code += multipliers[i] * ref.gathered.codes[r];
    }
    return code;
  }
};

// The code of the references `exprs` read; none when it could pass 64 bits.
std::optional<RefCode> ref_code(const std::vector<const Expr*>& exprs,
                                const ColumnPipelinePlan& plan,
                                const std::vector<CodedRef>& coded) {
  std::vector<std::pair<std::string, std::string>> read;
  for (const Expr* e : exprs) collect_property_refs(*e, read);
  std::vector<std::string> bare;
  for (const Expr* e : exprs) collect_bare_nodes(*e, plan.node_names, bare);
  for (std::string& v : bare) read.emplace_back(std::move(v), std::string());
  RefCode out;
  std::vector<size_t> sizes;
  for (const auto& [variable, key] : read) {
    if (!is_name(plan.node_names, variable)) continue;
    const size_t column = name_index(plan.node_names, variable);
    for (size_t i = 0; i < coded.size(); ++i) {
      if (coded[i].column != column || coded[i].key != key) continue;
      out.refs.push_back(i);
      sizes.push_back(coded[i].codes());
      break;
    }
  }
  std::optional<std::vector<uint64_t>> multipliers = radix_multipliers(sizes);
  if (!multipliers) return std::nullopt;
  out.multipliers = std::move(*multipliers);
  if (!sizes.empty()) out.span = out.multipliers[0] * std::max<size_t>(1, sizes[0]);
  return out;
}

// The node id a row binds to an expression that is a bare variable, or null.
const row::RowSlot* bare_node(const Row& row, const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  if (!p || !p->key.empty()) return nullptr;
  const row::RowSlot* slot = row.get(p->variable, p->slot);
  return slot && slot->node_id() ? slot : nullptr;
}

// The node variables the group keys and aggregation arguments read bare.
std::vector<std::string> bare_nodes(const ColumnPipelinePlan& plan) {
  std::vector<std::string> out;
  for (const ProjectionItem& k : *plan.aggregation->group_by) {
    collect_bare_nodes(k.expr, plan.node_names, out);
  }
  for (const AggregationItem& a : *plan.aggregation->aggregations) {
    collect_bare_nodes(a.arg, plan.node_names, out);
  }
  return out;
}

// The general aggregation when every reference is a node property (else
// none): the group keys are evaluated once per combination of the
// references they read, and each aggregation's argument once per
// combination of its own, at its first row in batch order; every row then
// feeds its group the argument values in batch order. A DISTINCT
// aggregation takes a group's value of one combination once, as
// count(DISTINCT v) takes an id once. The aggregates thus see the inputs of
// the row-by-row evaluation in the same order, and the first failing row
// fails as it would there: an expression fails on every row of a
// combination or on none.
std::expected<std::optional<std::vector<Row>>, std::string> aggregate_by_combination(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<std::pair<std::string, std::string>>& property_refs) {
  using Answer = std::optional<std::vector<Row>>;
  const AggregationStep& agg = *plan.aggregation;
  std::vector<CodedRef> refs;
  for (const auto& [variable, key] : property_refs) {
    if (is_name(plan.rel_names, variable) && !is_name(plan.node_names, variable)) return Answer();
    if (!is_name(plan.node_names, variable)) continue;
    const size_t c = name_index(plan.node_names, variable);
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g,
                        gather_property_codes(ctx, batch.node_columns[c], key));
    refs.push_back({c, key, std::move(g), {}});
  }
  const auto& group_by = *agg.group_by;
  const auto& aggregations = *agg.aggregations;
  for (const std::string& v : bare_nodes(plan)) {
    const size_t c = name_index(plan.node_names, v);
    DistinctIds d = distinct_ids(batch.node_columns[c]);
    refs.push_back({c, std::string(), {std::move(d.positions), {}}, std::move(d.ids)});
  }
  const expr::EvalContext ectx = ctx.eval();
  std::vector<const Expr*> key_exprs;
  for (const ProjectionItem& k : group_by) key_exprs.push_back(&k.expr);
  const std::optional<RefCode> key_code = ref_code(key_exprs, plan, refs);
  if (!key_code) return Answer();
  // Per aggregation (none for count(*)): its argument's code, the values
  // of the combinations met so far and where each code's value is; of a
  // DISTINCT one, each value's canonical code and the (group, code) pairs
  // taken, as an ungrouped aggregation takes them.
  struct Argument {
    RefCode code;
    GroupIndex value_of;
    std::vector<Value> values;
    std::vector<uint32_t> value_codes;
    read::DistinctCodes coder;
    std::optional<read::DistinctInputs> taken;
    const std::vector<uint64_t>* ids = nullptr;  // id(v): v's column
  };
  std::vector<std::optional<Argument>> args(aggregations.size());
  for (size_t a = 0; a < aggregations.size(); ++a) {
    const AggregationItem& item = aggregations[a];
    if (item.func.kind == parser::AggFunc::Kind::Count && item.arg.is<Expr::CountStar>()) continue;
    std::optional<RefCode> code = ref_code({&item.arg}, plan, refs);
    if (!code) return Answer();
    const uint64_t span = code->span;
    args[a].emplace(std::move(*code), GroupIndex(span, batch.rows()));
    // At most one value code per combination.
    if (item.func.distinct) args[a]->taken.emplace(span);
    const std::optional<NodeKey> key = node_key(item.arg);
    if (key && key->kind == KeyKind::NodeId) {
      args[a]->ids = &batch.node_columns[name_index(plan.node_names, *key->variable)];
    }
  }
  std::vector<std::string> names;
  for (const ProjectionItem& k : group_by) names.push_back(read::column_name(k));

  std::map<std::string, GeneralGroup> groups;
  std::vector<GeneralGroup*> group_list;
  if (group_by.empty()) {
    auto g = groups.emplace(
        std::string(),
        GeneralGroup{Row(ctx.layout), std::vector<read::AggregateState>(aggregations.size())});
    group_list.push_back(&g.first->second);
  }
  GroupIndex group_of(key_code->span, batch.rows());  // key code -> position in group_list
  std::string text;
  // A batch may hold millions of rows, each a few evaluations: the loops
  // below ask for the stop as they go.
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  for (size_t r = 0; r < batch.rows(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    // The row's bindings, made when something is evaluated at it.
    std::optional<Row> row;
    auto bound = [&]() -> const Row& {
      if (!row) row.emplace(combination_row(ctx, plan, refs, r));
      return *row;
    };
    uint32_t g = 0;
    if (!group_by.empty()) {
      const uint64_t code = key_code->at(refs, r);
      g = static_cast<uint32_t>(group_of.find_or_add(code, group_list.size()));
      if (g == group_list.size()) {
        Row group_row(ctx.layout);
        text.clear();
        for (size_t k = 0; k < group_by.size(); ++k) {
          if (k > 0) text.push_back('\0');
          // A node key stays the node's id, as the row pipeline keeps it.
          if (const row::RowSlot* slot = bare_node(bound(), group_by[k].expr)) {
            expr::append_group_key(slot, text);
            group_row.set(names[k], *slot);
            continue;
          }
          QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, bound(), group_by[k].expr));
          expr::append_value_group_key(v, text);
          group_row.set(names[k], std::move(v));
        }
        auto it = groups.find(text);
        if (it == groups.end()) {
          const auto position = static_cast<uint32_t>(group_list.size());
          it = groups
                   .emplace(text,
                            GeneralGroup{std::move(group_row),
                                         std::vector<read::AggregateState>(aggregations.size()),
                                         position})
                   .first;
          group_list.push_back(&it->second);
        }
        g = it->second.position;
        group_of.assign(code, g);
      }
    }
    GeneralGroup& group = *group_list[g];
    for (size_t a = 0; a < aggregations.size(); ++a) {
      read::AggregateState& state = group.states[a];
      if (!args[a]) {
        state.count += 1;
        continue;
      }
      Argument& arg = *args[a];
      const size_t at = arg.value_of.find_or_add(arg.code.at(refs, r), arg.values.size());
      if (at == arg.values.size()) {
        Value v;
        if (arg.ids) {
          // id(v) is v's id: nothing to bind or evaluate.
          const uint64_t id = (*arg.ids)[r];
          v = id == kNoEntity ? Value::null() : Value::uint(id);
        } else {
          QF_ASSIGN_OR_RETURN(v, expr::eval(ectx, bound(), aggregations[a].arg));
        }
        if (arg.taken) arg.value_codes.push_back(arg.coder.code(v));
        arg.values.push_back(std::move(v));
      }
      if (arg.taken && !arg.taken->first_code(g, arg.value_codes[at])) continue;
      read::update_aggregate(state, aggregations[a].func.kind, arg.values[at]);
    }
  }
  std::vector<Row> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(
          Value v, read::finalize_aggregate(std::move(g.states[a]), aggregations[a].func, ectx));
      g.row.set(aggregations[a].name, std::move(v));
    }
    out.push_back(std::move(g.row));
  }
  return Answer(std::move(out));
}

// Per column, its keys and their fetched values (values[key][row]).
struct FetchedColumn {
  std::vector<std::string> keys;
  std::vector<std::vector<Value>> values;
};

// The values of the items over the batch rows that are the first of their
// distinct texts (per item the canonical key of its value, then a NUL), in
// batch order; `values` gets those rows' item values. Rows compare through
// dictionary codes, merged where canonical keys are equal (1 and 1.0), and
// through the texts themselves only when the code combinations could pass
// 64 bits.
std::expected<std::vector<uint32_t>, std::string> first_occurrences(
    const PipelineContext& ctx, const std::vector<std::pair<size_t, std::string>>& sources,
    const ColumnBatch& batch, std::vector<std::vector<Value>>& values) {
  std::vector<columns::GatheredColumn> coded;
  std::vector<std::vector<uint32_t>> canonical;  // per item: code -> canonical code
  std::vector<size_t> sizes;
  for (const auto& [column, key] : sources) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g,
                        gather_property_codes(ctx, batch.node_columns[column], key));
    std::unordered_map<std::string, uint32_t> first;
    std::vector<uint32_t> remap(g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
      remap[i] =
          first.emplace(expr::value_group_key(g.values[i]), static_cast<uint32_t>(first.size()))
              .first->second;
    }
    sizes.push_back(first.size());
    canonical.push_back(std::move(remap));
    coded.push_back(std::move(g));
  }
  std::vector<uint32_t> kept;
  const std::optional<std::vector<uint64_t>> radix = radix_multipliers(sizes);
  if (radix) {
    std::unordered_set<uint64_t> seen;
    for (size_t r = 0; r < batch.rows(); ++r) {
      uint64_t code = 0;
      for (size_t i = 0; i < coded.size(); ++i)
        code += (*radix)[i] * canonical[i][coded[i].codes[r]];
      if (seen.insert(code).second) kept.push_back(static_cast<uint32_t>(r));
    }
  } else {
    std::unordered_set<std::string> seen;
    std::string text;
    for (size_t r = 0; r < batch.rows(); ++r) {
      text.clear();
      for (const columns::GatheredColumn& g : coded) {
        expr::append_value_group_key(g.values[g.codes[r]], text);
        text.push_back('\0');
      }
      if (seen.insert(text).second) kept.push_back(static_cast<uint32_t>(r));
    }
  }
  values.assign(coded.size(), {});
  for (size_t i = 0; i < coded.size(); ++i) {
    values[i].reserve(kept.size());
    for (uint32_t r : kept) values[i].push_back(coded[i].values[coded[i].codes[r]]);
  }
  return kept;
}

}  // namespace

// ---- Projection mode.

std::expected<Records, std::string> run_projection(const PipelineContext& ctx,
                                                   const ColumnPipelinePlan& plan,
                                                   ColumnBatch& batch) {
  const auto& items = *plan.projections[0].items;
  std::vector<std::pair<size_t, std::string>> sources;
  for (const ProjectionItem& item : items)
    sources.push_back(*output_column_index(item, plan.node_names));
  auto fetch =
      [&](const ColumnBatch& b) -> std::expected<std::vector<std::vector<Value>>, std::string> {
    std::vector<std::vector<Value>> out;
    for (const auto& [column, key] : sources) {
      QF_ASSIGN_OR_RETURN(std::vector<Value> v,
                          gather_property_values(ctx, b.node_columns[column], key));
      out.push_back(std::move(v));
    }
    return out;
  };
  std::vector<std::vector<Value>> values;
  if (plan.distinct_under_limit) {
    // First occurrences in batch order, then the order over those only.
    QF_ASSIGN_OR_RETURN(std::vector<uint32_t> kept, first_occurrences(ctx, sources, batch, values));
    permute_columns(batch, kept);
  }
  if (plan.sort) {
    QF_ASSIGN_OR_RETURN(KeyTable keys, sort_key_columns(ctx, plan.sort_keys, batch));
    std::vector<uint32_t> order = select_top_k(keys, batch.rows(), plan.bound);
    if (plan.distinct_under_limit) {
      for (auto& column : values) {
        std::vector<Value> picked;
        picked.reserve(order.size());
        for (uint32_t r : order) picked.push_back(std::move(column[r]));
        column = std::move(picked);
      }
    }
    permute_columns(batch, order);
  }
  // Without DISTINCT the values are read only for the rows that remain.
  if (!plan.distinct_under_limit) {
    QF_ASSIGN_OR_RETURN(values, fetch(batch));
  }
  Records records(batch.rows());
  for (size_t r = 0; r < records.size(); ++r) {
    records[r].reserve(values.size());
    for (auto& column : values) records[r].push_back(std::move(column[r]));
  }
  return records;
}

// ---- Simple aggregation.

namespace {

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

}  // namespace

MaybeRecords run_simple_aggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                    const ColumnBatch& batch,
                                    const std::vector<parser::ReturnItem>& items) {
  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  const auto& aggregations = *plan.aggregation->aggregations;
  const size_t per_group = aggregations.size();
  // The argument of each aggregation (none: count the row), read once per
  // distinct id of its column: values[positions[r]] is row r's value.
  struct Input {
    const std::vector<uint32_t>* positions = nullptr;
    const std::vector<Value>* values = nullptr;
    // id(v): the values are v's distinct ids, each made when it is taken.
    const std::vector<uint64_t>* ids = nullptr;

    size_t size() const { return ids ? ids->size() : values->size(); }
    Value value(uint32_t i) const {
      if (!ids) return (*values)[i];
      const uint64_t id = (*ids)[i];
      return id == kNoEntity ? Value::null() : Value::uint(id);
    }
  };
  // The values read for the inputs, once per column and key (min(b.k) and
  // max(b.k) share b.k's); the key of a node's map is empty.
  struct Read {
    size_t column;
    std::string key;
    std::vector<Value> values;
  };
  std::deque<Read> reads;
  auto read_values =
      [&](size_t column, const std::string& key,
          const DistinctIds& ids) -> std::expected<const std::vector<Value>*, std::string> {
    for (const Read& r : reads) {
      if (r.column == column && r.key == key) return &r.values;
    }
    std::vector<Value> values;
    if (key.empty()) {
      QF_ASSIGN_OR_RETURN(values, node_maps(ctx, ids));
    } else {
      QF_ASSIGN_OR_RETURN(values, gather_property_values(ctx, ids.ids, key));
    }
    reads.push_back(Read{column, key, std::move(values)});
    return &reads.back().values;
  };
  std::vector<std::optional<DistinctIds>> distinct(plan.node_names.size());
  auto distinct_of = [&](const std::vector<uint64_t>& column) -> const DistinctIds& {
    const size_t c = static_cast<size_t>(&column - batch.node_columns.data());
    if (!distinct[c]) distinct[c] = distinct_ids(column);
    return *distinct[c];
  };
  std::vector<std::optional<Input>> inputs(per_group);
  // count(v): v's column, whose kNoEntity rows (an optional hop left them
  // unextended) hold no node.
  std::vector<const std::vector<uint64_t>*> counted_nodes(per_group, nullptr);
  // count(DISTINCT v) and count(DISTINCT id(v)): v's distinct ids, each
  // counted once per group (a node and its id are told apart by the id).
  std::vector<const DistinctIds*> distinct_nodes(per_group, nullptr);
  // Every other DISTINCT aggregation takes an input once per group and
  // code (Taken below): a repeated id repeats a value already taken, so the
  // values are read and coded once per distinct id. Where the id is the
  // whole key (v, id(v)) its position is the code.
  std::vector<bool> keyed_by_id(per_group, false);
  for (size_t a = 0; a < per_group; ++a) {
    const AggregationItem& agg = aggregations[a];
    if (const std::vector<uint64_t>* column = node_argument(plan, batch, agg.arg)) {
      const bool is_count = agg.func.kind == parser::AggFunc::Kind::Count;
      if (is_count && agg.func.distinct) {
        distinct_nodes[a] = &distinct_of(*column);
        continue;
      }
      if (is_count) {
        counted_nodes[a] = column;
        continue;
      }
      // Any other function of v or id(v): the nodes' maps or their ids.
      const DistinctIds& ids = distinct_of(*column);
      keyed_by_id[a] = true;
      if (node_key(agg.arg)->kind == KeyKind::NodeId) {
        inputs[a] = Input{&ids.positions, {}, &ids.ids};
        continue;
      }
      const size_t c = static_cast<size_t>(column - batch.node_columns.data());
      QF_ASSIGN_OR_RETURN(const std::vector<Value>* maps, read_values(c, std::string(), ids));
      inputs[a] = Input{&ids.positions, maps};
      continue;
    }
    const Expr::Prop* p = property_access(agg.arg);
    if (!p) continue;
    const size_t c = name_index(plan.node_names, p->variable);
    const DistinctIds& ids = distinct_of(batch.node_columns[c]);
    QF_ASSIGN_OR_RETURN(const std::vector<Value>* values, read_values(c, p->key, ids));
    inputs[a] = Input{&ids.positions, values};
  }
  // The states of all groups in one array, group after group.
  std::vector<size_t> first_rows;
  std::vector<read::AggregateState> states;
  // Per DISTINCT aggregation, the (group, input code) pairs taken, as the
  // ungrouped aggregation takes its codes: an input is coded by its id's
  // position where the id is its whole key (v, id(v)), else by the
  // canonical code of its value, read once per distinct id.
  struct Taken {
    read::DistinctInputs pairs;
    std::vector<uint32_t> codes;  // per id position; empty: the position
    // A column without repeated ids (the distinct terminals) has each id on
    // one row alone: every row is the first of its id in its group.
    bool every_row = false;
  };
  std::vector<std::optional<Taken>> taken(per_group);
  for (size_t a = 0; a < per_group; ++a) {
    if (!aggregations[a].func.distinct) continue;
    if (const DistinctIds* ids = distinct_nodes[a]) {
      taken[a].emplace(read::DistinctInputs(ids->ids.size()));
      taken[a]->every_row = ids->ids.size() == batch.rows();
    } else if (inputs[a] && keyed_by_id[a]) {
      taken[a].emplace(read::DistinctInputs(inputs[a]->size()));
      taken[a]->every_row = inputs[a]->size() == batch.rows();
    } else if (inputs[a]) {
      uint32_t count = 0;
      std::vector<uint32_t> codes = read::distinct_codes(*inputs[a]->values, count);
      taken[a].emplace(read::DistinctInputs(count));
      taken[a]->codes = std::move(codes);
    }
  }
  auto first_in_group = [&](size_t a, size_t g, uint32_t at) {
    Taken& t = *taken[a];
    if (t.every_row) return true;
    return t.pairs.first_code(g, t.codes.empty() ? at : t.codes[at]);
  };
  uint64_t codes = 1;
  if (!keys->columns.empty()) {
    codes = keys->multipliers[0] * std::max<uint64_t>(1, keys->columns[0].values.size());
  }
  GroupIndex index(codes, batch.rows());
  if (keys->columns.empty()) {
    first_rows.push_back(0);
    states.resize(per_group);
    // The one group's DISTINCT collect of v or id(v) takes at most one
    // value per distinct id: its list is made at its full size at once.
    for (size_t a = 0; a < per_group; ++a) {
      const parser::AggFunc& func = aggregations[a].func;
      if (inputs[a] && keyed_by_id[a] && func.distinct &&
          func.kind == parser::AggFunc::Kind::Collect) {
        states[a].collected.reserve(inputs[a]->size());
      }
    }
  }
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  // The rows' groups first, so that every group's states are made at once
  // (growing the array group by group would move them each time).
  std::vector<uint32_t> row_groups;
  if (!keys->columns.empty()) {
    row_groups.resize(batch.rows());
    for (size_t r = 0; r < batch.rows(); ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      const size_t g = index.find_or_add(row_code(*keys, r), first_rows.size());
      if (g == first_rows.size()) first_rows.push_back(r);
      row_groups[r] = static_cast<uint32_t>(g);
    }
    states.resize(first_rows.size() * per_group);
  }
  for (size_t r = 0; r < batch.rows(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    const size_t g = row_groups.empty() ? 0 : row_groups[r];
    read::AggregateState* group_states = states.data() + g * per_group;
    for (size_t a = 0; a < per_group; ++a) {
      read::AggregateState& s = group_states[a];
      if (const DistinctIds* ids = distinct_nodes[a]) {
        const uint32_t at = ids->positions[r];
        if (ids->ids[at] == kNoEntity) continue;
        if (first_in_group(a, g, at)) s.count += 1;
      } else if (!inputs[a]) {
        if (!counted_nodes[a] || (*counted_nodes[a])[r] != kNoEntity) s.count += 1;
      } else {
        const Input& in = *inputs[a];
        const uint32_t at = (*in.positions)[r];
        const parser::AggFunc& func = aggregations[a].func;
        if (taken[a] && !first_in_group(a, g, at)) continue;
        read::update_aggregate(s, func.kind, in.value(at));
      }
    }
  }
  const expr::EvalContext ectx = ctx.eval();
  std::vector<GroupRow> rows;
  rows.reserve(first_rows.size());
  const GroupRows maker(ctx, plan, *keys);
  for (size_t g = 0; g < first_rows.size(); ++g) {
    // A WITH DISTINCT keeps its rows in order of first appearance: no text.
    auto row = maker.make(first_rows[g], !plan.distinct_grouping);
    for (size_t a = 0; a < per_group; ++a) {
      QF_ASSIGN_OR_RETURN(Value v, read::finalize_aggregate(std::move(states[g * per_group + a]),
                                                            aggregations[a].func, ectx));
      row.first.set(aggregations[a].name, std::move(v));
    }
    rows.push_back(std::move(row));
  }
  // A WITH DISTINCT keeps its rows in order of first appearance.
  std::vector<Row> ordered;
  if (plan.distinct_grouping) {
    ordered.reserve(rows.size());
    for (GroupRow& r : rows) ordered.push_back(std::move(r.first));
  } else {
    ordered = read::rows_in_key_order(std::move(rows));
  }
  QF_ASSIGN_OR_RETURN(Records records, finish_group_rows(ctx, plan, std::move(ordered), items));
  return std::optional<Records>(std::move(records));
}

// ---- General aggregation.

std::expected<Records, std::string> run_general_aggregation(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<parser::ReturnItem>& items) {
  const AggregationStep& agg = *plan.aggregation;
  std::vector<std::pair<std::string, std::string>> refs;
  for (const ProjectionItem& k : *agg.group_by) collect_property_refs(k.expr, refs);
  for (const AggregationItem& a : *agg.aggregations) collect_property_refs(a.arg, refs);
  QF_ASSIGN_OR_RETURN(std::optional<std::vector<Row>> grouped,
                      aggregate_by_combination(ctx, plan, batch, refs));
  if (grouped) return finish_group_rows(ctx, plan, std::move(*grouped), items);
  std::vector<FetchedColumn> nodes(plan.node_names.size());
  std::vector<FetchedColumn> rels(plan.rel_names.size());
  for (const auto& [variable, key] : refs) {
    if (is_name(plan.node_names, variable)) {
      const size_t c = name_index(plan.node_names, variable);
      QF_ASSIGN_OR_RETURN(std::vector<Value> v,
                          gather_property_values(ctx, batch.node_columns[c], key));
      nodes[c].keys.push_back(key);
      nodes[c].values.push_back(std::move(v));
    } else if (is_name(plan.rel_names, variable)) {
      const size_t c = name_index(plan.rel_names, variable);
      QF_ASSIGN_OR_RETURN(std::vector<Value> v,
                          gather_relationship_values(ctx, batch.rel_columns[c], key));
      rels[c].keys.push_back(key);
      rels[c].values.push_back(std::move(v));
    }
  }
  // One row per batch row, each variable bound to a map of its fetched
  // values, or, where it is read bare, to its id.
  std::vector<bool> bare(plan.node_names.size(), false);
  for (const std::string& v : bare_nodes(plan)) bare[name_index(plan.node_names, v)] = true;
  std::vector<Row> rows;
  rows.reserve(batch.rows());
  auto bind = [](Row& row, const std::string& name, const FetchedColumn& f, size_t r) {
    if (f.keys.empty()) return;
    ValueMap m;
    for (size_t k = 0; k < f.keys.size(); ++k) m.set(f.keys[k], f.values[k][r]);
    row.set(name, Value::map(std::move(m)));
  };
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  for (size_t r = 0; r < batch.rows(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    Row row(ctx.layout);
    for (size_t c = 0; c < nodes.size(); ++c) {
      if (bare[c]) {
        row.set(plan.node_names[c], node_slot(batch.node_columns[c][r]));
      } else {
        bind(row, plan.node_names[c], nodes[c], r);
      }
    }
    for (size_t c = 0; c < rels.size(); ++c) bind(row, plan.rel_names[c], rels[c], r);
    rows.push_back(std::move(row));
  }
  // The row pipeline's Aggregate over those rows.
  read::ExecOp source(read::ExecOp::Leaf{});
  auto& leaf = std::get<read::ExecOp::Leaf>(source.v);
  leaf.rows.items = std::move(rows);
  leaf.rows.computed = true;
  QF_ASSIGN_OR_RETURN(std::vector<Row> groups,
                      read::aggregate_rows(ctx, source, *agg.group_by, *agg.aggregations));
  return finish_group_rows(ctx, plan, std::move(groups), items);
}

}  // namespace quilfen::vectorized
