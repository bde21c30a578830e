// Joins of the row pipeline: the hash join (inner, and the optional left
// outer join of OPTIONAL MATCH; a join without key is the cross product of
// exec/read/cross_product.cc) and the correlated index seek.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/stack_guard.h"
#include "base/try.h"
#include "exec/expr/batch_eval.h"
#include "exec/expr/member_sets.h"
#include "exec/expr/value_model.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
#include "exec/read/join_state.h"
#include "exec/read/leaf.h"
#include "exec/row/entity_maps.h"
#include "json/writer.h"

namespace quilfen::read {

void JoinStateDeleter::operator()(JoinState* s) const { delete s; }

std::expected<std::vector<Row>, std::string> drain(ExecOp& op, const PipelineContext& ctx) {
  std::vector<Row> rows;
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
    if (batch.empty()) return rows;
    for (Row& r : batch) rows.push_back(std::move(r));
  }
}

bool rels_apart(const PipelineContext& ctx, const Row& probe, const Row& build,
                const std::vector<ExecOp::RelsApart>& lists) {
  for (const ExecOp::RelsApart& list : lists) {
    for (const std::string& name : list.build) {
      const row::RowSlot* slot = build.get(name);
      if (!slot) continue;
      if (const uint64_t* id = slot->relationship_id()) {
        if (holds_rel_id(ctx, probe, list.probe, *id)) return false;
      } else if (const std::vector<uint64_t>* ids = slot->relationship_ids()) {
        for (uint64_t id : *ids) {
          if (holds_rel_id(ctx, probe, list.probe, id)) return false;
        }
      }
    }
  }
  return true;
}

namespace {

// The kept names' bindings, each from the first row that binds it.
Row kept_bindings(const std::vector<std::string>& kept, const Row& first, const Row* second) {
  Row out(first.layout());
  for (const std::string& name : kept) {
    const row::RowSlot* slot = first.get(name);
    if (!slot && second) slot = second->get(name);
    if (slot) out.set(name, *slot);
  }
  return out;
}

}  // namespace

Row pair_row(const ExecOp::HashJoin& op, const Row& probe, const Row& build) {
  // The build row's binding wins, as merge_rows has it.
  return op.kept ? kept_bindings(*op.kept, build, &probe) : joined_row(probe, build);
}

Row kept_row(const ExecOp::HashJoin& op, Row joined) {
  return op.kept ? kept_bindings(*op.kept, joined, nullptr) : std::move(joined);
}

PipelineContext build_context(const PipelineContext& ctx) {
  return PipelineContext(ctx.query, ctx.params, ctx.layout, nullptr, ctx.txn);
}

BatchResult next_probe_batch(JoinState& state, ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (!state.written) return next_batch(*op.probe, ctx);
  std::vector<Row>& rows = *state.written;
  size_t& next = state.next_written;
  const size_t n = std::min(kBatchRows, rows.size() - next);
  Batch out(std::make_move_iterator(rows.begin() + next),
            std::make_move_iterator(rows.begin() + next + n));
  next += n;
  if (next == rows.size()) {
    std::vector<Row>().swap(rows);
    next = 0;
  }
  return out;
}

namespace {

// Per key name, the node ids the rows bind to it; a name no row binds to a
// node narrows nothing unless `keep_empty`.
template <class Rows>
IdRestrictions node_ids_of(const std::vector<std::string>& keys, const Rows& rows,
                           bool keep_empty) {
  IdRestrictions restrictions;
  for (const std::string& key : keys) {
    std::unordered_set<uint64_t> ids;
    for (const Row& r : rows) {
      if (std::optional<uint64_t> id = bound_node(r.get(key))) ids.insert(*id);
    }
    if (keep_empty || !ids.empty()) restrictions.emplace(key, std::move(ids));
  }
  return restrictions;
}

// How a row's join values key it.
enum class ValueKeys { Keyed, Never, Failed };

// How one value keys: by a text that two values share exactly when = calls
// them equal, never (= is never true of it), or by the key all such values
// share (the Filter above the join compares them).
enum class KeyOf { Keyed, Never, Shared };

// A scalar keys as equality sets key it (1 and 1.0 alike); a list by its
// elements' keys, each after its length, so a list holding null equals
// nothing. Maps, the non-finite markers and entities share one key.
KeyOf append_join_key(const Value& v, std::string& out) {
  if (v.is_null()) return KeyOf::Never;
  if (expr::append_equality_key(v, out)) return KeyOf::Keyed;
  if (!v.is_list()) return KeyOf::Shared;
  out.push_back('L');
  for (const Value& item : v.as_list()) {
    const KeyOf k = append_key_part(out, [&](std::string& part) {
      return base::with_stack_guard([&] { return append_join_key(item, part); });
    });
    if (k != KeyOf::Keyed) return k;
  }
  out.push_back('l');
  return KeyOf::Keyed;
}

// Appends the key of each of the row's join values (read from its pair
// inputs), each after its length. A value that fails to evaluate keys
// nothing (Failed): its row meets every partner of its names' key, so the
// Filter meets the failure as it would without the keys.
ValueKeys append_value_keys(const PairFilter& filter, size_t count,
                            std::span<const expr::EvalResult> inputs, bool build,
                            std::string& key) {
  for (size_t i = 0; i < count; ++i) {
    const expr::EvalResult& v = inputs[filter.value_input(build, i)];
    if (!v) return ValueKeys::Failed;
    const KeyOf k = append_key_part(key, [&](std::string& part) {
      const size_t at = part.size();
      const KeyOf of = append_join_key(*v, part);
      if (of == KeyOf::Shared) {
        part.resize(at);
        part.push_back('~');
      }
      return of;
    });
    if (k == KeyOf::Never) return ValueKeys::Never;
  }
  return ValueKeys::Keyed;
}

KeyTable names_table(const std::vector<std::string>& names, const BuildRows& rows) {
  KeyTable table;
  table.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::optional<std::string> key = row_join_key(names, rows[i])) {
      table.add(std::move(*key), i);
    }
  }
  return table;
}

// Files the build rows by their join keys; a build row without a key joins
// nothing. When some build row's value fails to evaluate, the rows are
// filed by their names alone.
void file_build_rows(JoinState& state, const ExecOp::HashJoin& op) {
  state.by_values = !op.build_values.empty();
  if (state.by_values) {
    std::vector<std::pair<std::string, size_t>> filed;
    for (size_t i = 0; i < state.build_rows.size(); ++i) {
      std::optional<std::string> key = row_join_key(op.keys, state.build_rows[i]);
      if (!key) continue;
      const ValueKeys k = append_value_keys(*state.pairs, op.build_values.size(),
                                            state.build_inputs.row(i), true, *key);
      if (k == ValueKeys::Failed) {
        state.by_values = false;
        break;
      }
      if (k == ValueKeys::Keyed) filed.emplace_back(std::move(*key), i);
    }
    if (state.by_values) {
      state.table.reserve(filed.size());
      for (auto& [key, i] : filed) state.table.add(std::move(key), i);
      return;
    }
  }
  state.table = names_table(op.keys, state.build_rows);
}

std::expected<std::unique_ptr<JoinState>, std::string> start_join(ExecOp::HashJoin& op,
                                                                  const PipelineContext& ctx) {
  auto state = std::make_unique<JoinState>();
  // Clauses after a write read what it wrote (CREATE (:B) MATCH (b:B)): the
  // writing side finishes, inside the statement's transaction, before the
  // other side reads anything.
  if (op.probe_writes) {
    QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
  } else if (op.null_vars && !op.keys.empty() && scans_any_of(*op.build, op.keys)) {
    // OPTIONAL MATCH from bound nodes: the optional side starts from the
    // outer rows' nodes only. A build row whose node no outer row holds
    // never joins, so the narrowed side gives the same answer.
    QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
    restrict_label_scans(*op.build, node_ids_of(op.keys, *state->written, true));
  }
  // The build side runs to completion in the statement's transaction but
  // without its write scope: a write clause there fails (the plan never puts
  // one there).
  const expr::EvalContext ectx = ctx.eval();
  // The join values are read through the pair inputs, for a side's rows at
  // once, whether or not Filters lie over the join.
  if (!op.filters.empty() || !op.build_values.empty()) {
    state->pairs = std::make_unique<PairFilter>(ectx, op.filters, op.build_names, op.probe_values,
                                                op.build_values);
  }
  const bool read_inputs = state->pairs && state->pairs->error().empty();
  // The build side's inputs are read a batch at a time as its rows come.
  const PipelineContext build_ctx(ctx.query, ctx.params, ctx.layout, nullptr, ctx.txn);
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.build, build_ctx));
    if (batch.empty()) break;
    if (read_inputs) {
      QF_ASSIGN_OR_RETURN(SideInputs inputs, state->pairs->inputs(ectx, batch, true));
      state->build_inputs.append(std::move(inputs));
    }
    for (Row& r : batch) state->build_rows.push_back(std::move(r));
  }
  if (state->pairs && !read_inputs) return std::unexpected(state->pairs->error());
  if (!op.keys.empty() && !op.null_vars && !state->written) {
    restrict_label_scans(*op.probe, node_ids_of(op.keys, state->build_rows, false));
  }
  if (op.condition) {
    QF_ASSIGN_OR_RETURN(FilterCondition c, filter_expr_to_where_clause(*op.condition));
    state->condition.push_back(c);
  }
  file_build_rows(*state, op);
  return state;
}

// Joins a probe row with those of its partners that pass the Filters over
// the join, each pair tested before its row is made; the last pair takes
// the probe row itself when no condition reads the joined row.
std::expected<void, std::string> probe_pairs(const JoinState& state, const ExecOp::HashJoin& op,
                                             const PipelineContext& ctx, Row row,
                                             std::span<const expr::EvalResult> probe,
                                             const KeyTable::Partners& partners,
                                             RowConditions* joined_tests, std::deque<Row>& out) {
  const PairFilter& filter = *state.pairs;
  const expr::EvalContext ectx = ctx.eval();
  const bool on_joined = joined_tests != nullptr;
  const Row* last = nullptr;
  for (size_t i : partners) {
    const Row& b = state.build_rows[i];
    if (!rels_apart(ctx, row, b, op.rels_apart)) continue;
    if (filter.has_tests()) {
      QF_ASSIGN_OR_RETURN(bool pass, filter.passes(ectx, probe, state.build_inputs.row(i)));
      if (!pass) continue;
    }
    if (!on_joined && op.kept) {
      out.push_back(pair_row(op, row, b));
      continue;
    }
    if (!on_joined) {
      if (last) {
        Row joined = joined_row(row, *last);
        out.push_back(std::move(joined));
      }
      last = &b;
      continue;
    }
    Row joined = joined_row(row, b);
    QF_ASSIGN_OR_RETURN(bool keep, joined_tests->passes(joined));
    if (keep) out.push_back(kept_row(op, std::move(joined)));
  }
  if (last) {
    merge_rows(row, *last);
    out.push_back(std::move(row));
  }
  return {};
}

// Joins one probe row with its partners; an optional join keeps a row that
// has none (or none satisfying its condition) once, with nulls.
std::expected<void, std::string> probe_row(JoinState& state, const ExecOp::HashJoin& op,
                                           const PipelineContext& ctx, Row row,
                                           std::span<const expr::EvalResult> inputs,
                                           RowConditions* joined_tests, std::deque<Row>& out) {
  auto emit_unmatched = [&]() -> std::expected<void, std::string> {
    if (!op.null_vars) return {};
    bind_nulls(row, *op.null_vars);
    out.push_back(std::move(row));
    return {};
  };
  std::optional<std::string> key = row_join_key(op.keys, row);
  // An outer row whose key is unbound has no partner; OPTIONAL MATCH
  // still keeps it, with nulls.
  if (!key) return emit_unmatched();
  const KeyTable* table = &state.table;
  if (state.by_values) {
    const size_t names_end = key->size();
    switch (append_value_keys(*state.pairs, op.probe_values.size(), inputs, false, *key)) {
      case ValueKeys::Keyed: break;
      case ValueKeys::Never: return emit_unmatched();
      case ValueKeys::Failed:
        key->resize(names_end);
        if (!state.by_names) state.by_names = names_table(op.keys, state.build_rows);
        table = &*state.by_names;
        break;
    }
  }
  const std::optional<KeyTable::Partners> found = table->find(*key);
  if (!found) return emit_unmatched();
  const KeyTable::Partners& partners = *found;
  if (state.pairs) {
    // One stack check for the pairs' prepared tests.
    return base::with_stack_guard([&] {
      return probe_pairs(state, op, ctx, std::move(row), inputs, partners, joined_tests, out);
    });
  }
  if (!joined_tests) {
    // The last partner takes the probe row itself: a row may be as wide as
    // a long chain of joins, and a copy per join would cost its square.
    const Row* last = nullptr;
    bool any = false;
    for (size_t i : partners) {
      const Row& b = state.build_rows[i];
      if (!rels_apart(ctx, row, b, op.rels_apart)) continue;
      if (op.kept) {
        out.push_back(pair_row(op, row, b));
        any = true;
        continue;
      }
      if (last) {
        Row joined = joined_row(row, *last);
        out.push_back(std::move(joined));
      }
      last = &b;
    }
    if (any) return {};
    if (!last) return emit_unmatched();
    merge_rows(row, *last);
    out.push_back(std::move(row));
    return {};
  }
  bool matched = false;
  for (size_t i : partners) {
    const Row& b = state.build_rows[i];
    if (!rels_apart(ctx, row, b, op.rels_apart)) continue;
    Row copy = joined_row(row, b);
    QF_ASSIGN_OR_RETURN(bool keep, joined_tests->passes(copy));
    if (!keep) continue;
    matched = true;
    out.push_back(kept_row(op, std::move(copy)));
  }
  if (!matched) return emit_unmatched();
  return {};
}

// Joins the rows, in order, each with its partners; the pair inputs of
// the probe side are read for all of them at once.
std::expected<void, std::string> probe_rows(JoinState& state, const ExecOp::HashJoin& op,
                                            const PipelineContext& ctx, std::span<Row> rows,
                                            std::deque<Row>& out) {
  const expr::EvalContext ectx = ctx.eval();
  SideInputs inputs;
  if (state.pairs && state.pairs->has_inputs(false)) {
    QF_ASSIGN_OR_RETURN(inputs, state.pairs->inputs(ectx, rows, false));
  }
  // The conditions decided on joined rows, prepared once for the batch:
  // the optional join's, or those the pair tests leave.
  const std::vector<FilterCondition>* on_joined =
      state.pairs ? &state.pairs->on_joined() : &state.condition;
  std::optional<RowConditions> joined_tests;
  if (!on_joined->empty()) joined_tests.emplace(ectx, *on_joined);
  RowConditions* tests = joined_tests ? &*joined_tests : nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::span<const expr::EvalResult> given =
        inputs.stride ? inputs.row(i) : std::span<const expr::EvalResult>();
    QF_TRY(probe_row(state, op, ctx, std::move(rows[i]), given, tests, out));
  }
  return {};
}

}  // namespace

BatchResult hash_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (op.keys.empty() && op.build_values.empty()) return cross_join_next(op, ctx);
  if (!op.state) {
    QF_ASSIGN_OR_RETURN(std::unique_ptr<JoinState> state, start_join(op, ctx));
    op.state.reset(state.release());
  }
  if (std::optional<std::vector<Row>>& written = op.state->written) {
    size_t& next = op.state->next_written;
    while (op.pending.empty() && next < written->size()) {
      const size_t n = std::min(kBatchRows, written->size() - next);
      QF_TRY(probe_rows(*op.state, op, ctx, std::span(*written).subspan(next, n), op.pending));
      next += n;
    }
    return drain_pending(op.pending);
  }
  while (op.pending.empty()) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.probe, ctx));
    if (batch.empty()) return batch;
    QF_TRY(probe_rows(*op.state, op, ctx, batch, op.pending));
  }
  return drain_pending(op.pending);
}

namespace {

// The id a node key seeks: a node's; none for any other value.
std::optional<uint64_t> sought_node(const Value& v) {
  std::optional<std::pair<bool, uint64_t>> entity = row::entity_id(v);
  if (!entity || !entity->first) return std::nullopt;
  return entity->second;
}

// A node key (non-null) as the id seek's key: the node's id, or of a list
// the ids of its nodes; null where no node is sought. A list key that is
// not a list is the error IN gives.
std::expected<Value, std::string> node_key_ids(const Value& key, bool any_of) {
  if (!any_of) {
    std::optional<uint64_t> id = sought_node(key);
    return id ? Value::uint(*id) : Value::null();
  }
  if (!key.is_list()) {
    return expr::type_error("IN requires a list as its right operand, got " + json::to_string(key));
  }
  ValueList ids;
  for (const Value& v : key.as_list()) {
    if (std::optional<uint64_t> id = sought_node(v)) ids.push_back(Value::uint(*id));
  }
  return Value::list(std::move(ids));
}

}  // namespace

RowsResult correlated_seek_batch(const PipelineContext& ctx, Rows rows,
                                 const ExecOp::CorrelatedIndexSeek& op) {
  static const std::string kKey = "__seek_key__";
  const expr::EvalContext ectx = ctx.eval();
  const expr::BatchEval key_of(ectx, {&op.key});
  QF_ASSIGN_OR_RETURN(std::vector<expr::EvalResult> keys, key_of.eval(ectx, rows));
  Rows out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    QF_ASSIGN_OR_RETURN(Value key, std::move(keys[i]));
    if (key.is_null()) continue;
    if (op.key_is_node) {
      QF_ASSIGN_OR_RETURN(key, node_key_ids(key, op.any_of));
      if (key.is_null()) continue;
    }
    // The leaf seeks evaluate their key as a parameter of a context of
    // their own.
    ValueMap params;
    params.push_back_sorted(kKey, std::move(key));
    PipelineContext seek(ctx.query, params, ctx.layout, nullptr, ctx.txn);
    parser::Expr param = parser::Expr::Param{kKey};
    logical::LogicalPlan leaf =
        op.property ? logical::LogicalPlan(logical::LogicalPlan::NodeIndexScan{
                          op.variable, op.label.value_or(""), *op.property, param, op.any_of})
                    : logical::LogicalPlan(logical::LogicalPlan::NodeByIdSeek{op.variable, op.label,
                                                                              param, op.any_of});
    QF_ASSIGN_OR_RETURN(std::vector<Row> found, eval_leaf(seek, leaf));
    for (const Row& f : found) {
      const row::RowSlot* s = f.get(op.variable);
      if (!s) continue;
      Row copy = row;
      copy.set(op.variable, *s);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace quilfen::read
