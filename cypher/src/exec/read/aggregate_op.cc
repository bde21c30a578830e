#include "exec/read/aggregate_op.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/keyed_hash.h"
#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/batch_eval.h"
#include "exec/expr/id_map.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/expansion.h"
#include "exec/read/group_keys.h"
#include "exec/read/project_sort.h"
#include "parser/semantic_kinds.h"

namespace quilfen::read {

namespace {

// Whether the argument is a variable bound to a path a walk built: never
// null, so count() counts it without building the path's map.
bool binds_path(const Row& row, const parser::Expr& arg) {
  const auto* var = arg.as<parser::Expr::Prop>();
  if (!var || !var->key.empty()) return false;
  const row::RowSlot* slot = row.get(var->variable, var->slot);
  const row::PathRef* last = slot ? slot->path_link() : nullptr;
  return last && *last;
}

// Groups are found through their compact keys (exec/read/group_keys.h),
// whatever the number and kinds of the grouping items, and put in the
// order of their key texts once, at the end: a text is made per group, not
// per row. The states of a group sit together, so feeding a row touches
// its group's states and nothing else; they are made in chunks of groups
// that never move, since moving every state each time the table grows
// costs more than the grouping itself.
struct GroupTable {
  explicit GroupTable(size_t aggregations) : per_group(aggregations) {}

  static constexpr size_t kChunkGroups = 256;
  KeyIndex index;
  std::vector<Row> rows;
  std::vector<std::unique_ptr<AggregateState[]>> chunks;
  size_t per_group;

  AggregateState* states_of(size_t group) {
    return chunks[group / kChunkGroups].get() + (group % kChunkGroups) * per_group;
  }

  // Adds a group (the next position) with fresh states.
  size_t add(Row row) {
    const size_t at = rows.size();
    rows.push_back(std::move(row));
    if (at % kChunkGroups == 0) {
      chunks.push_back(std::make_unique<AggregateState[]>(kChunkGroups * per_group));
    }
    return at;
  }
};

// The group positions in the byte order of their key texts: the key texts
// of the items the group rows bind, joined by a zero byte. Groups without
// items (the one group of an ungrouped aggregation) keep their place.
std::vector<size_t> key_order(const std::vector<Row>& rows, const std::vector<std::string>& names,
                              const std::vector<base::SlotMemo>& name_slots) {
  std::vector<std::string> texts(names.empty() ? 0 : rows.size());
  for (size_t g = 0; g < texts.size(); ++g) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) texts[g].push_back('\0');
      expr::append_group_key(rows[g].get(names[i], name_slots[i]), texts[g]);
    }
  }
  std::vector<size_t> order(rows.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  if (!texts.empty()) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
  }
  return order;
}

// The group of an entity id, held by the variable that every grouping item
// reads alone (keys_entity), is remembered by that id, so that the items
// are evaluated and keyed only the first time the entity is seen.
struct EntityGroups {
  expr::IdMap<size_t> nodes;
  expr::IdMap<size_t> relationships;

  // The memo of the entity the slot holds, its id in `id`; null when the
  // slot holds none.
  expr::IdMap<size_t>* of_entity(const row::RowSlot* slot, uint64_t& id) {
    if (const uint64_t* n = slot ? slot->node_id() : nullptr) {
      id = *n;
      return &nodes;
    }
    if (const uint64_t* r = slot ? slot->relationship_id() : nullptr) {
      id = *r;
      return &relationships;
    }
    return nullptr;
  }
};

// Whether a bare variable's slot is keyed and bound as it stands, as
// evaluating the variable would give it: an entity held by id, or a value
// that is no map (a map may stand for an entity, which binding turns into
// its id).
bool keyed_as_held(const row::RowSlot& slot) {
  if (slot.node_id() || slot.relationship_id()) return true;
  const Value* v = std::get_if<Value>(&slot.v);
  return v && !v->is_map();
}

// count(v) of a variable the row binds to a node or relationship id, or to
// a variable-length step's list of ids: it is counted without being read
// (none of them is ever null). A writing statement evaluates it, so that
// an entity it deleted is reported as evaluation reports it.
bool counts_entity(const PipelineContext& ctx, const logical::AggregationItem& agg,
                   const Row& row) {
  if (agg.func.kind != parser::AggFunc::Kind::Count || agg.func.distinct || ctx.writing()) {
    return false;
  }
  const auto* p = agg.arg.as<parser::Expr::Prop>();
  if (!p || !p->key.empty()) return false;
  const row::RowSlot* slot = row.get(p->variable, p->slot);
  return slot && (slot->node_id() || slot->relationship_id() || slot->relationship_list());
}

// The one variable an argument reads, when it reads one alone and calls
// nothing whose answer changes between calls, so that two rows holding the
// same entity there give it the same value; else null. Walked with a work
// list: a user can nest an expression deeply.
const parser::Expr::Prop* sole_variable(const parser::Expr& arg) {
  using parser::Expr;
  const Expr::Prop* found = nullptr;
  std::vector<std::string_view> labelled;  // variables of label tests
  std::vector<const Expr*> work{&arg};
  auto push = [&](const base::Box<Expr>& e) {
    if (e) work.push_back(&*e);
  };
  while (!work.empty()) {
    const Expr& e = *work.back();
    work.pop_back();
    if (const auto* p = e.as<Expr::Prop>()) {
      if (found && found->variable != p->variable) return nullptr;
      found = p;
    } else if (const auto* h = e.as<Expr::HasLabel>()) {
      labelled.push_back(h->variable);
    } else if (const auto* c = e.as<Expr::FunctionCall>()) {
      if (parser::is_nondeterministic_function(c->name)) return nullptr;
      for (const Expr& a : c->args) work.push_back(&a);
    } else if (const auto* b = e.as<Expr::BinaryOp>()) {
      push(b->left);
      push(b->right);
    } else if (const auto* n = e.as<Expr::IsNull>()) {
      push(n->operand);
    } else if (const auto* n = e.as<Expr::IsNotNull>()) {
      push(n->operand);
    } else if (const auto* n = e.as<Expr::Not>()) {
      push(n->operand);
    } else if (const auto* c = e.as<Expr::Case>()) {
      push(c->subject);
      for (const parser::CaseArm& arm : c->arms) {
        work.push_back(&arm.when);
        work.push_back(&arm.then);
      }
      push(c->else_expr);
    } else if (const auto* s = e.as<Expr::Subscript>()) {
      push(s->expr);
      push(s->index);
    } else if (const auto* s = e.as<Expr::Slice>()) {
      push(s->expr);
      push(s->start);
      push(s->end);
    } else if (!e.is<Expr::Literal>() && !e.is<Expr::Param>()) {
      // Comprehensions, quantifiers, REDUCE and the rest bind names of
      // their own: not looked into.
      return nullptr;
    }
  }
  for (std::string_view v : labelled) {
    if (!found || found->variable != v) return nullptr;
  }
  return found;
}

// The one variable every grouping item reads alone (a, a.k, a.k % 10,
// labels(a)), so that two rows holding the same entity there fall into the
// same group: the group is then remembered by the entity's id and the items
// are evaluated once per entity. Null when the items read anything else,
// or in a writing statement, where an entity may change between rows.
const parser::Expr::Prop* keys_entity(const PipelineContext& ctx,
                                      const std::vector<logical::ProjectionItem>& group_by) {
  if (group_by.empty() || ctx.writing()) return nullptr;
  const parser::Expr::Prop* found = nullptr;
  for (const logical::ProjectionItem& item : group_by) {
    const parser::Expr::Prop* v = sole_variable(item.expr);
    if (!v || (found && found->variable != v->variable)) return nullptr;
    found = v;
  }
  return found;
}

// A DISTINCT aggregation whose argument depends on one variable alone:
// rows holding an entity already taken are told apart by its id, without
// evaluating the argument or reading the entity, as count(DISTINCT v)
// does. A writing statement evaluates every row, so that an entity it
// changed or deleted reads as evaluation reads it.
struct EntityArgument {
  const parser::Expr::Prop* variable = nullptr;
  bool bare = false;  // the argument is the variable itself
  // The argument is one property of the variable (v.k): its nodes' values
  // are read together once the input is exhausted (read_later).
  bool property = false;
};

// The inputs of an aggregation whose nodes' property values are read
// together, fed in the order the rows came: per input its group and a node
// id whose value is still to be read, or the place of a value already
// evaluated. The values sit apart, so that the list of inputs grows by
// copying plain numbers.
struct LaterInputs {
  struct Input {
    size_t group = 0;
    uint64_t at = 0;  // the node id, or the place in `values`
    bool evaluated = false;
  };
  std::vector<Input> inputs;
  std::vector<Value> values;

  void add_node(size_t group, uint64_t node) { inputs.push_back(Input{group, node, false}); }
  void add_value(size_t group, Value v) {
    inputs.push_back(Input{group, values.size(), true});
    values.push_back(std::move(v));
  }
};

std::optional<EntityArgument> entity_argument(const PipelineContext& ctx,
                                              const logical::AggregationItem& agg) {
  if (!agg.func.distinct || ctx.writing() || agg.arg.is<parser::Expr::CountStar>()) {
    return std::nullopt;
  }
  const parser::Expr::Prop* v = sole_variable(agg.arg);
  if (!v) return std::nullopt;
  const auto* p = agg.arg.as<parser::Expr::Prop>();
  return EntityArgument{v, p && p->key.empty(), p && !p->key.empty()};
}

// A DISTINCT aggregation of a row whose variable holds an entity id: a row
// repeating an entity already taken is dropped by the id; the first one
// feeds the state (a bare variable's id is its whole DISTINCT key). False
// when the row holds no entity id there: it is fed as any other.
std::expected<bool, std::string> feed_by_entity(const expr::EvalContext& ectx,
                                                const logical::AggregationItem& agg,
                                                const EntityArgument& arg, const Row& row,
                                                AggregateState& state, DistinctInputs& seen,
                                                LaterInputs* later, size_t group) {
  const row::RowSlot* slot = row.get(arg.variable->variable, arg.variable->slot);
  if (!slot) return false;
  const uint64_t* node = slot->node_id();
  const uint64_t* rel = node ? nullptr : slot->relationship_id();
  if (!node && !rel) return false;
  const uint64_t id = node ? *node : *rel;
  if (arg.bare) {
    if (!seen.first_entity(group, node != nullptr, id)) return true;
    // An entity is never null: count() takes it without reading it.
    if (agg.func.kind == parser::AggFunc::Kind::Count) {
      state.count += 1;
      return true;
    }
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, agg.arg));
    update_aggregate(state, agg.func.kind, std::move(v));
    return true;
  }
  if (!seen.first_argument(group, node != nullptr, id)) return true;
  if (later && node) {
    later->add_node(group, id);
    return true;
  }
  QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, agg.arg));
  if (later) {
    later->add_value(group, std::move(v));
    return true;
  }
  if (seen.first_value(group, v)) update_aggregate(state, agg.func.kind, std::move(v));
  return true;
}

// Feeds the inputs of a DISTINCT aggregation of v.k that waited: the nodes'
// values of k are read in one pass over the property columns (a node's
// stored map decoded per row costs far more), then every input goes to
// its group's state in the order the rows came.
std::expected<void, std::string> read_later(const PipelineContext& ctx, GroupTable& table, size_t a,
                                            const logical::AggregationItem& agg,
                                            DistinctInputs& seen, LaterInputs& later) {
  std::vector<uint64_t> ids;
  for (const LaterInputs::Input& in : later.inputs) {
    if (!in.evaluated) ids.push_back(in.at);
  }
  std::vector<Value> values;
  if (!ids.empty()) {
    ctx.counters().property_reads.fetch_add(ids.size(), std::memory_order_relaxed);
    auto read = columns::ColumnCache::gather_for_filter(ctx.graph, ctx.txn, ids,
                                                        agg.arg.get<parser::Expr::Prop>().key,
                                                        ctx.query.statement.interrupt());
    if (!read) {
      const graph::GraphError& e = read.error();
      if (e.kind() == graph::GraphError::Kind::NodeNotFound) {
        return std::unexpected(expr::node_not_found_error(e.id()));
      }
      return std::unexpected(e.to_string());
    }
    values = std::move(*read);
  }
  size_t next = 0;
  for (const LaterInputs::Input& in : later.inputs) {
    Value v = in.evaluated ? std::move(later.values[in.at]) : std::move(values[next++]);
    if (!seen.first_value(in.group, v)) continue;
    update_aggregate(table.states_of(in.group)[a], agg.func.kind, std::move(v));
  }
  return {};
}

// The grouping items and aggregate arguments of an aggregation that every
// row evaluates, evaluated for each input batch at once. The others (and
// every one, when none is batched) are evaluated over the row when asked.
class BatchedItems {
 public:
  BatchedItems(const expr::EvalContext& ctx, const std::vector<logical::ProjectionItem>& group_by,
               const std::vector<const parser::Expr::Prop*>& bare, bool keys_remembered,
               const std::vector<logical::AggregationItem>& aggregations,
               const std::vector<std::optional<EntityArgument>>& by_entity)
      : group_by_(group_by), aggregations_(aggregations) {
    std::vector<const parser::Expr*> exprs;
    key_at_.assign(group_by.size(), SIZE_MAX);
    arg_at_.assign(aggregations.size(), SIZE_MAX);
    for (size_t i = 0; i < group_by.size() && !keys_remembered; ++i) {
      if (bare[i]) continue;
      key_at_[i] = exprs.size();
      exprs.push_back(&group_by[i].expr);
    }
    for (size_t a = 0; a < aggregations.size(); ++a) {
      const parser::Expr& arg = aggregations[a].arg;
      const auto* p = arg.as<parser::Expr::Prop>();
      if (by_entity[a] || arg.is<parser::Expr::CountStar>() || (p && p->key.empty())) continue;
      arg_at_[a] = exprs.size();
      exprs.push_back(&arg);
    }
    if (!exprs.empty()) batch_.emplace(ctx, std::move(exprs));
  }

  std::expected<void, std::string> evaluate(const expr::EvalContext& ctx, const Batch& rows) {
    if (!batch_) return {};
    QF_ASSIGN_OR_RETURN(values_, batch_->eval(ctx, rows));
    return {};
  }
  // Grouping item i over row r of the batch (`row`).
  expr::EvalResult key(const expr::EvalContext& ctx, const Row& row, size_t r, size_t i) {
    return take(ctx, row, r, key_at_[i], group_by_[i].expr);
  }
  // The argument of aggregation a over row r of the batch.
  expr::EvalResult argument(const expr::EvalContext& ctx, const Row& row, size_t r, size_t a) {
    return take(ctx, row, r, arg_at_[a], aggregations_[a].arg);
  }

 private:
  expr::EvalResult take(const expr::EvalContext& ctx, const Row& row, size_t r, size_t at,
                        const parser::Expr& e) {
    if (at == SIZE_MAX) {
      // A variable bound to a plain value is that value, read from its
      // slot; an entity or an unbound name goes through the evaluator.
      if (const auto* p = e.as<parser::Expr::Prop>(); p && p->key.empty()) {
        const row::RowSlot* slot = row.get(p->variable, p->slot);
        if (const Value* v = slot ? std::get_if<Value>(&slot->v) : nullptr) return *v;
      }
      return expr::eval(ctx, row, e);
    }
    return std::move(values_[r * batch_->size() + at]);
  }

  const std::vector<logical::ProjectionItem>& group_by_;
  const std::vector<logical::AggregationItem>& aggregations_;
  std::vector<size_t> key_at_, arg_at_;  // place in the batch's expressions, or SIZE_MAX
  std::optional<expr::BatchEval> batch_;
  std::vector<expr::EvalResult> values_;
};

// The group rows in key order, each with its aggregations' values.
std::expected<std::vector<Row>, std::string> finish_groups(
    GroupTable& table, const std::vector<size_t>& order,
    const std::vector<logical::AggregationItem>& aggregations, const expr::EvalContext& ectx) {
  std::vector<Row> out;
  out.reserve(table.rows.size());
  for (size_t i : order) {
    Row& row = table.rows[i];
    AggregateState* states = table.states_of(i);
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(Value v,
                          finalize_aggregate(std::move(states[a]), aggregations[a].func, ectx));
      row.set(aggregations[a].name, std::move(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Row>, std::string> aggregate_rows(
    const PipelineContext& ctx, ExecOp& input, const std::vector<logical::ProjectionItem>& group_by,
    const std::vector<logical::AggregationItem>& aggregations) {
  const expr::EvalContext ectx = ctx.eval();
  std::vector<std::string> names;
  names.reserve(group_by.size());
  for (const logical::ProjectionItem& item : group_by) names.push_back(column_name(item));
  // Bare variables are keyed by their slot where it holds an entity id or
  // a plain value (keyed_as_held), without evaluating them.
  std::vector<const parser::Expr::Prop*> bare(group_by.size(), nullptr);
  for (size_t i = 0; i < group_by.size(); ++i) {
    const auto* p = group_by[i].expr.as<parser::Expr::Prop>();
    if (p && p->key.empty()) bare[i] = p;
  }
  std::vector<base::SlotMemo> name_slots(group_by.size());
  // Items that must be evaluated, all of one variable: their group is
  // remembered per entity of that variable.
  EntityGroups memo;
  const parser::Expr::Prop* key_entity = std::find(bare.begin(), bare.end(), nullptr) == bare.end()
                                             ? nullptr
                                             : keys_entity(ctx, group_by);
  std::vector<std::optional<EntityArgument>> by_entity;
  by_entity.reserve(aggregations.size());
  // The inputs that wait for their nodes' values, per aggregation of v.k.
  std::vector<std::optional<LaterInputs>> later(aggregations.size());
  // The inputs each DISTINCT aggregation took, for all its groups.
  std::vector<std::optional<DistinctInputs>> seen(aggregations.size());
  for (size_t a = 0; a < aggregations.size(); ++a) {
    if (aggregations[a].func.distinct) seen[a].emplace();
    by_entity.push_back(entity_argument(ctx, aggregations[a]));
    if (by_entity.back() && by_entity.back()->property) later[a].emplace();
  }

  GroupTable table(aggregations.size());
  if (group_by.empty()) table.add(Row(ctx.layout));
  const std::vector<size_t> one_group{0};
  // count(*) alone, without grouping: the input's rows are counted where
  // they need not be made (an UNWIND's elements, a cross product's pairs).
  const bool counts_rows_only =
      std::all_of(aggregations.begin(), aggregations.end(), [](const logical::AggregationItem& a) {
        return a.func.kind == parser::AggFunc::Kind::Count && a.arg.is<parser::Expr::CountStar>();
      });
  if (group_by.empty() && counts_rows_only) {
    QF_ASSIGN_OR_RETURN(uint64_t n, count_rows(input, ctx));
    for (size_t a = 0; a < aggregations.size(); ++a)
      table.states_of(0)[a].count = static_cast<int64_t>(n);
    return finish_groups(table, one_group, aggregations, ectx);
  }
  // count(*) alone over a cross product whose pairs the plan counts: the
  // product of its sides' rows, without making the pairs.
  if (group_by.empty()) {
    if (auto pairs = count_cross_pairs(input, ctx)) {
      QF_ASSIGN_OR_RETURN(uint64_t n, std::move(*pairs));
      for (size_t a = 0; a < aggregations.size(); ++a)
        table.states_of(0)[a].count = static_cast<int64_t>(n);
      return finish_groups(table, one_group, aggregations, ectx);
    }
  }
  // The grouping items and arguments every row evaluates are evaluated for
  // a whole batch at once (expr::BatchEval): their property reads go over
  // the rows together. Items remembered per entity, arguments told apart
  // by entity and bare variables are left to the rows that need them.
  BatchedItems batched(ectx, group_by, bare, key_entity != nullptr, aggregations, by_entity);
  CompactKey key;
  // Each grouping item at the current row: the input row's slot it keys
  // as it stands, else (null) its value evaluated into `values`. They
  // become a group row only when the key is new.
  std::vector<const row::RowSlot*> held(group_by.size());
  std::vector<Value> values(group_by.size());
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(input, ctx));
    if (batch.empty()) break;
    QF_TRY(batched.evaluate(ectx, batch));
    for (size_t r = 0; r < batch.size(); ++r) {
      const Row& in = batch[r];
      expr::IdMap<size_t>* ids = nullptr;
      uint64_t id = 0;
      if (key_entity) {
        ids = memo.of_entity(in.get(key_entity->variable, key_entity->slot), id);
      }
      const size_t* known = ids ? ids->find(id) : nullptr;
      size_t at = known ? *known : 0;
      // Without grouping items every row feeds the one group.
      if (!known && !group_by.empty()) {
        key.clear();
        for (size_t i = 0; i < group_by.size(); ++i) {
          const row::RowSlot* slot = bare[i] ? in.get(bare[i]->variable, bare[i]->slot) : nullptr;
          held[i] = slot && keyed_as_held(*slot) ? slot : nullptr;
          if (held[i]) {
            key.add_slot(held[i]);
          } else {
            QF_ASSIGN_OR_RETURN(values[i], batched.key(ectx, in, r, i));
            key.add_value(values[i]);
          }
        }
        auto [group, fresh] = table.index.insert(key.key());
        if (fresh) {
          Row group_row(in.layout());
          for (size_t i = 0; i < group_by.size(); ++i) {
            // A node or relationship made by the expression binds, as it
            // keys, as that entity does when a pattern binds it.
            group_row.set(names[i], name_slots[i],
                          held[i] ? *held[i] : row::RowSlot(std::move(values[i])));
          }
          table.add(std::move(group_row));
        }
        at = group;
        if (ids) ids->insert_or_assign(id, at);
      }
      AggregateState* states = table.states_of(at);
      for (size_t a = 0; a < aggregations.size(); ++a) {
        const logical::AggregationItem& agg = aggregations[a];
        if (agg.func.kind == parser::AggFunc::Kind::Count &&
            (agg.arg.is<parser::Expr::CountStar>() ||
             (!agg.func.distinct && binds_path(in, agg.arg)))) {
          states[a].count += 1;
          continue;
        }
        if (counts_entity(ctx, agg, in)) {
          states[a].count += 1;
          continue;
        }
        LaterInputs* waiting = later[a] ? &*later[a] : nullptr;
        if (by_entity[a]) {
          QF_ASSIGN_OR_RETURN(bool fed, feed_by_entity(ectx, agg, *by_entity[a], in, states[a],
                                                       *seen[a], waiting, at));
          if (fed) continue;
        }
        QF_ASSIGN_OR_RETURN(Value v, batched.argument(ectx, in, r, a));
        if (waiting) {
          waiting->add_value(at, std::move(v));
          continue;
        }
        if (seen[a] && !seen[a]->first_value(at, v)) continue;
        update_aggregate(states[a], agg.func.kind, std::move(v));
      }
    }
  }

  for (size_t a = 0; a < aggregations.size(); ++a) {
    if (later[a]) QF_TRY(read_later(ctx, table, a, aggregations[a], *seen[a], *later[a]));
  }
  return finish_groups(table, key_order(table.rows, names, name_slots), aggregations, ectx);
}

}  // namespace quilfen::read
