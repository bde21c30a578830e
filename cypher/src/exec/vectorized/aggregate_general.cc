// The general aggregation of the column pipeline (aggregate.h): group keys
// and aggregation arguments that are expressions over the batch variables.
// Where every reference is a node property (or a node read bare) the
// expressions are evaluated once per combination of the values they read;
// otherwise each batch row is bound as a row of maps of the properties the
// expressions read, and the row pipeline's Aggregate groups those rows.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/id_map.h"
#include "exec/expr/prepared.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/aggregate_op.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/aggregate.h"
#include "exec/vectorized/aggregate_codes.h"
#include "exec/vectorized/aggregate_entity_codes.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/terminals.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::ProjectionItem;
using read::Row;

// What an expression reads of a batch variable: one property, the entity
// itself (v, or v inside id(v)), a relationship's type (type(r)) or a
// node's labels (labels(n)).
enum class ReadKind : uint8_t { Property, Whole, Type, Labels };
struct EntityRead {
  bool rel = false;
  size_t column = 0;
  ReadKind kind = ReadKind::Property;
  std::string key;  // of a Property

  bool operator==(const EntityRead&) const = default;
};

// The call f(v) of the named function on a bare variable, or null.
const Expr::Prop* call_on_variable(const Expr& e, std::string_view name) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || call->args.size() != 1 || !base::equals_ascii_nocase(call->name, name)) {
    return nullptr;
  }
  const auto* p = call->args[0].as<Expr::Prop>();
  return p && p->key.empty() ? p : nullptr;
}

// Appends to `out` what the expression reads of the plan's node and
// relationship variables, each read once. Walked with a work list: a user
// can make an expression deep.
void collect_entity_reads(const Expr& e, const ColumnPipelinePlan& plan,
                          std::vector<EntityRead>& out) {
  auto add = [&](const std::string& variable, ReadKind kind, std::string key) {
    EntityRead read{false, 0, kind, std::move(key)};
    if (is_name(plan.node_names, variable)) {
      read.column = name_index(plan.node_names, variable);
    } else if (is_name(plan.rel_names, variable)) {
      read.rel = true;
      read.column = name_index(plan.rel_names, variable);
    } else {
      return;
    }
    // type() of a node and labels() of a relationship fail as evaluated:
    // they read the entity whole.
    if ((kind == ReadKind::Type && !read.rel) || (kind == ReadKind::Labels && read.rel)) {
      read.kind = ReadKind::Whole;
    }
    if (std::find(out.begin(), out.end(), read) == out.end()) out.push_back(std::move(read));
  };
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* at = work.back();
    work.pop_back();
    if (const Expr::Prop* v = call_on_variable(*at, "type")) {
      add(v->variable, ReadKind::Type, std::string());
      continue;
    }
    if (const Expr::Prop* v = call_on_variable(*at, "labels")) {
      add(v->variable, ReadKind::Labels, std::string());
      continue;
    }
    if (const auto* p = at->as<Expr::Prop>()) {
      add(p->variable, p->key.empty() ? ReadKind::Whole : ReadKind::Property, p->key);
      continue;
    }
    parser::for_each_operand(*at, [&](const Expr& x) { work.push_back(&x); });
  }
}

// What the group keys and aggregation arguments read.
std::vector<EntityRead> plan_reads(const ColumnPipelinePlan& plan) {
  std::vector<EntityRead> out;
  for (const ProjectionItem& k : *plan.aggregation->group_by) {
    collect_entity_reads(k.expr, plan, out);
  }
  for (const AggregationItem& a : *plan.aggregation->aggregations) {
    collect_entity_reads(a.arg, plan, out);
  }
  return out;
}

// An entity read other than through its properties is bound as the row
// pipeline binds it: its id, or null on a row an optional hop left
// unextended.
row::RowSlot entity_slot(bool rel, uint64_t id) {
  if (id == kNoEntity) return row::RowSlot(Value::null());
  return rel ? row::RowSlot::relationship(id) : row::RowSlot::node(id);
}

// One read, coded per row: equal codes, equal values of the read. A
// property is dictionary-encoded over its column; an entity read whole by
// its place among the column's distinct ids; a type or a label list by
// the entities sharing it (aggregate_entity_codes.h), else as a whole.
struct CodedRef {
  EntityRead read;
  std::vector<uint32_t> codes;  // per row
  std::vector<Value> values;    // of a property: per code
  std::vector<uint64_t> ids;    // of an entity read whole by its place: per code
  uint64_t count = 0;           // every code lies below it

  // The value of v.k or id(v) at a code of this read of v (id(v) of no
  // entity is null).
  Value value(uint64_t code) const {
    if (ids.empty()) return values[code];
    return ids[code] == kNoEntity ? Value::null() : Value::uint(ids[code]);
  }
};

std::expected<CodedRef, std::string> code_read(const PipelineContext& ctx, const ColumnBatch& batch,
                                               const EntityRead& read) {
  const std::vector<uint64_t>& column =
      read.rel ? batch.rel_columns[read.column] : batch.node_columns[read.column];
  CodedRef out{read, {}, {}, {}, 0};
  if (read.kind == ReadKind::Property) {
    // Read once per distinct id (gather_row_codes): a batch may repeat each
    // node many times (the rows of every relationship reaching it, a
    // group's first row). Codes are only told apart here, their numbering
    // reads nothing.
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g, gather_row_codes(ctx, column, read.key));
    out.codes = std::move(g.codes);
    out.values = std::move(g.values);
    out.count = out.values.size();
    return out;
  }
  std::optional<EntityCodes> shared;
  if (read.kind == ReadKind::Type) {
    QF_ASSIGN_OR_RETURN(shared, relationship_type_codes(ctx, column));
  } else if (read.kind == ReadKind::Labels) {
    QF_ASSIGN_OR_RETURN(shared, node_label_codes(ctx, column));
  }
  if (shared) {
    out.codes = std::move(shared->codes);
    out.count = shared->count;
    return out;
  }
  DistinctIds d = distinct_ids(column);
  out.codes = std::move(d.positions);
  out.count = d.ids.size();
  out.ids = std::move(d.ids);
  return out;
}

// The expression prepared over coded reads, input i being refs[i]'s value
// at a row; none where it reads a variable otherwise than by a node's
// property (the entity, its type, its labels), which a bound row serves.
std::optional<expr::PreparedExpr> prepare_over_refs(const expr::EvalContext& ectx,
                                                    const ColumnPipelinePlan& plan,
                                                    const std::vector<CodedRef>& refs,
                                                    const Expr& e) {
  auto place_of = [&](const Expr::Prop& p) -> std::optional<expr::InputPlace> {
    if (p.key.empty() || !is_name(plan.node_names, p.variable)) return std::nullopt;
    const EntityRead read{false, name_index(plan.node_names, p.variable), ReadKind::Property,
                          p.key};
    for (size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].read == read) return expr::InputPlace{0, static_cast<uint32_t>(i)};
    }
    return std::nullopt;
  };
  return expr::PreparedExpr::prepare(ectx, e, place_of);
}

// The prepared expression's value at row r; `inputs` is the caller's
// scratch, filled with the reads' values at r.
expr::EvalResult evaluate_over_refs(const expr::EvalContext& ectx,
                                    const expr::PreparedExpr& prepared,
                                    const std::vector<CodedRef>& refs, size_t r,
                                    std::vector<expr::EvalResult>& inputs) {
  inputs.resize(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].read.kind == ReadKind::Property) inputs[i] = refs[i].values[refs[i].codes[r]];
  }
  expr::PreparedInputs in;
  in.side[0] = inputs;
  return prepared.eval(ectx, in);
}

struct GeneralGroup {
  Row row;
  std::vector<read::AggregateState> states;
  std::string text;  // its keys' text, which orders the groups
};

// The row of a combination: each node variable bound to a map of its
// referenced properties' values, or, where it is read otherwise too, to
// its id (its properties are then read through the caches); each
// relationship variable read to its id. One row is made and rebound at
// every combination asked (each time the same variables): a key is
// evaluated once per combination, and a batch may hold hundreds of
// thousands.
class CombinationRows {
 public:
  CombinationRows(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                  const ColumnBatch& batch, const std::vector<CodedRef>& refs)
      : plan_(plan),
        batch_(batch),
        refs_(refs),
        row_(ctx.layout),
        node_slots_(plan.node_names.size()),
        rel_slots_(plan.rel_names.size()) {}

  const Row& at(size_t r) {
    if (r == bound_) return row_;
    bound_ = r;
    for (size_t c = 0; c < plan_.node_names.size(); ++c) bind_node(c, r);
    for (const CodedRef& ref : refs_) {
      if (!ref.read.rel) continue;
      const size_t c = ref.read.column;
      row_.set(plan_.rel_names[c], rel_slots_[c], entity_slot(true, batch_.rel_columns[c][r]));
    }
    return row_;
  }

 private:
  void bind_node(size_t c, size_t r) {
    ValueMap m;
    bool any = false;
    for (const CodedRef& ref : refs_) {
      if (ref.read.rel || ref.read.column != c) continue;
      if (ref.read.kind != ReadKind::Property) {
        row_.set(plan_.node_names[c], node_slots_[c],
                 entity_slot(false, batch_.node_columns[c][r]));
        return;
      }
      m.set(ref.read.key, ref.values[ref.codes[r]]);
      any = true;
    }
    if (any) row_.set(plan_.node_names[c], node_slots_[c], Value::map(std::move(m)));
  }

  const ColumnPipelinePlan& plan_;
  const ColumnBatch& batch_;
  const std::vector<CodedRef>& refs_;
  Row row_;
  std::vector<base::SlotMemo> node_slots_;
  std::vector<base::SlotMemo> rel_slots_;
  size_t bound_ = SIZE_MAX;
};

// The combination of the references some expressions read, at a row: a
// mixed-radix number over those references' codes. Expressions that read
// the same combination have the same values.
struct RefCode {
  std::vector<size_t> refs;  // positions in the coded references
  std::vector<uint64_t> multipliers;
  uint64_t span = 1;  // every code lies below it

  uint64_t at(const std::vector<CodedRef>& coded, size_t r) const {
    uint64_t code = 0;
    for (size_t i = 0; i < refs.size(); ++i) code += multipliers[i] * coded[refs[i]].codes[r];
    return code;
  }
};

// The code of the references `exprs` read; none when it could pass 64 bits.
std::optional<RefCode> ref_code(const std::vector<const Expr*>& exprs,
                                const ColumnPipelinePlan& plan,
                                const std::vector<CodedRef>& coded) {
  std::vector<EntityRead> reads;
  for (const Expr* e : exprs) collect_entity_reads(*e, plan, reads);
  RefCode out;
  std::vector<size_t> sizes;
  for (const EntityRead& read : reads) {
    for (size_t i = 0; i < coded.size(); ++i) {
      if (!(coded[i].read == read)) continue;
      out.refs.push_back(i);
      sizes.push_back(coded[i].count);
      break;
    }
  }
  std::optional<std::vector<uint64_t>> multipliers = radix_multipliers(sizes);
  if (!multipliers) return std::nullopt;
  out.multipliers = std::move(*multipliers);
  if (!sizes.empty()) out.span = out.multipliers[0] * std::max<size_t>(1, sizes[0]);
  return out;
}

// The entity id a row binds to an expression that is a bare variable, or
// null.
const row::RowSlot* bare_entity(const Row& row, const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  if (!p || !p->key.empty()) return nullptr;
  const row::RowSlot* slot = row.get(p->variable, p->slot);
  return slot && (slot->node_id() || slot->relationship_id()) ? slot : nullptr;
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
class CombinationAggregation {
 public:
  CombinationAggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                         const ColumnBatch& batch)
      : ctx_(ctx),
        plan_(plan),
        batch_(batch),
        group_by_(*plan.aggregation->group_by),
        aggregations_(*plan.aggregation->aggregations),
        ectx_(ctx.eval()),
        group_of_(1, 0) {}

  // Codes what the expressions read; false when they read a
  // relationship's property or a code could pass 64 bits (then the rows
  // are bound as maps instead).
  std::expected<bool, std::string> prepare() {
    const std::vector<EntityRead> reads = plan_reads(plan_);
    for (const EntityRead& read : reads) {
      if (read.rel && read.kind == ReadKind::Property) return false;
    }
    for (const EntityRead& read : reads) {
      QF_ASSIGN_OR_RETURN(CodedRef coded, code_read(ctx_, batch_, read));
      refs_.push_back(std::move(coded));
    }
    std::vector<const Expr*> key_exprs;
    for (const ProjectionItem& k : group_by_) key_exprs.push_back(&k.expr);
    std::optional<RefCode> key_code = ref_code(key_exprs, plan_, refs_);
    if (!key_code) return false;
    key_code_ = std::move(*key_code);
    group_of_ = GroupIndex(key_code_.span, batch_.rows());
    for (const ProjectionItem& k : group_by_)
      key_forms_.push_back(prepare_over_refs(ectx_, plan_, refs_, k.expr));
    return prepare_arguments();
  }

  // Feeds every batch row to its group and finalises the groups, in the
  // order of their texts.
  std::expected<std::vector<Row>, std::string> run() {
    for (const ProjectionItem& k : group_by_) {
      names_.push_back(read::column_name(k));
      key_slots_.push_back(ctx_.layout ? ctx_.layout->find(names_.back()) : std::nullopt);
      widen_window(key_slots_.back());
    }
    for (const AggregationItem& a : aggregations_) {
      aggregate_slots_.push_back(ctx_.layout ? ctx_.layout->find(a.name) : std::nullopt);
      widen_window(aggregate_slots_.back());
    }
    if (group_by_.empty()) add_group(std::string(), new_group_row());
    // A column at a time: the rows' groups, then each aggregation over the
    // rows. Row by row, the first failing row fails, its keys before its
    // arguments and an aggregation's argument before the next one's: each
    // pass stops short of the row where an earlier one failed, and takes
    // its place where it fails sooner.
    Failure failure{batch_.rows(), {}};
    std::vector<uint32_t> group_of_row;
    QF_TRY(assign_groups(group_of_row, failure));
    for (size_t a = 0; a < aggregations_.size(); ++a) QF_TRY(feed(a, group_of_row, failure));
    if (failure.row < batch_.rows()) return std::unexpected(std::move(failure.error));
    std::vector<Row> out;
    out.reserve(groups_.size());
    std::vector<uint32_t> order(groups_.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return groups_[x].text < groups_[y].text; });
    for (const uint32_t position : order) {
      GeneralGroup& g = groups_[position];
      for (size_t a = 0; a < aggregations_.size(); ++a) {
        QF_ASSIGN_OR_RETURN(Value v, read::finalize_aggregate(std::move(g.states[a]),
                                                              aggregations_[a].func, ectx_));
        bind(g.row, aggregate_slots_[a], aggregations_[a].name, std::move(v));
      }
      out.push_back(std::move(g.row));
    }
    return out;
  }

 private:
  // Per aggregation (none for count(*)): its argument's code and the
  // values of the combinations met so far. Where the combinations are no
  // more than the rows, a combination's value sits at its code (`evaluated`
  // marks those made); else its place is found through value_of. A
  // DISTINCT one keeps the (group, combination) pairs met, so that a
  // combination repeated in its group is skipped before its value is
  // looked up, and each value's input code (equal keys, equal codes;
  // kNullInput for null, which no aggregate takes), so that count() needs
  // no value. Where two combinations can give one input (1 and 1.0, two
  // maps of equal texts), the (group, input code) pairs taken are kept
  // too, as an ungrouped aggregation takes them.
  struct Argument {
    RefCode code;
    GroupIndex value_of;
    std::vector<Value> values;
    std::vector<uint64_t> evaluated;  // bits, where values sit at their codes
    std::vector<uint32_t> value_codes;
    read::DistinctCodes coder;
    std::optional<read::DistinctInputs> met;
    std::optional<read::DistinctInputs> taken;
    // v.k or id(v): the one read of v, whose codes are the combinations.
    const CodedRef* read = nullptr;
    std::optional<expr::PreparedExpr> form;  // prepared over the coded reads
    // A DISTINCT of the terminal itself (t, id(t)) over rows the walk for
    // distinct terminals left once per terminal and group: every row is
    // the first of its combination in its group.
    bool once = false;
  };
  static constexpr uint32_t kNullInput = UINT32_MAX;

  bool prepare_arguments() {
    args_.resize(aggregations_.size());
    for (size_t a = 0; a < aggregations_.size(); ++a) {
      const AggregationItem& item = aggregations_[a];
      if (item.func.kind == parser::AggFunc::Kind::Count && item.arg.is<Expr::CountStar>()) {
        continue;
      }
      std::optional<RefCode> code = ref_code({&item.arg}, plan_, refs_);
      if (!code) return false;
      const uint64_t span = code->span;
      args_[a].emplace(std::move(*code), GroupIndex(span, batch_.rows()));
      Argument& arg = *args_[a];
      if (span <= batch_.rows()) {
        arg.values.resize(span);
        arg.evaluated.assign((span + 63) / 64, 0);
        if (item.func.distinct) arg.value_codes.resize(span);
      }
      arg.form = prepare_over_refs(ectx_, plan_, refs_, item.arg);
      const std::optional<NodeKey> key = node_key(item.arg);
      if (item.func.distinct) {
        arg.met.emplace(span);
        // A bare variable or its id is coded by the entity's id: two
        // combinations are two inputs. Else at most one input code per
        // combination.
        if (!key || key->kind == KeyKind::Property) arg.taken.emplace(span);
      }
      if (item.func.distinct && batch_.terminals_once_per_group && key &&
          key->kind != KeyKind::Property && arg.code.refs.size() == 1) {
        const EntityRead terminal{false, plan_.node_names.size() - 1, ReadKind::Whole, {}};
        arg.once = refs_[arg.code.refs[0]].read == terminal;
      }
      if (key && key->kind != KeyKind::Node && arg.code.refs.size() == 1) {
        const CodedRef& ref = refs_[arg.code.refs[0]];
        const bool by_id = key->kind == KeyKind::NodeId;
        if (by_id ? !ref.ids.empty() : ref.read.kind == ReadKind::Property) arg.read = &ref;
      }
    }
    return true;
  }

  // The row's bindings, made when something is evaluated at it.
  const Row& bound(size_t r) {
    if (!rows_) rows_.emplace(ctx_, plan_, batch_, refs_);
    return rows_->at(r);
  }

  // The value of e at row r: through its prepared form where it has one.
  expr::EvalResult evaluate(const std::optional<expr::PreparedExpr>& prepared, const Expr& e,
                            size_t r) {
    if (!prepared) return expr::eval(ectx_, bound(r), e);
    return evaluate_over_refs(ectx_, *prepared, refs_, r, inputs_);
  }

  // Binds a group row's column, at its layout slot where it has one (the
  // row is new: no other binding of the name can shadow it).
  static void bind(Row& row, std::optional<size_t> slot, const std::string& name,
                   row::RowSlot value) {
    if (slot) {
      row.set_slot(*slot, std::move(value));
    } else {
      row.set(name, std::move(value));
    }
  }

  // The layout positions a group row fills, so that it is sized once.
  void widen_window(std::optional<size_t> slot) {
    if (!slot) return;
    window_ = window_
                  ? std::pair{std::min(window_->first, *slot), std::max(window_->second, *slot + 1)}
                  : std::pair{*slot, *slot + 1};
  }

  Row new_group_row() const {
    Row row(ctx_.layout);
    if (window_) row.clear_to(window_->first, window_->second);
    return row;
  }

  // The position of the new group of keys `text`.
  uint32_t add_group(const std::string& text, Row row) {
    const auto position = static_cast<uint32_t>(groups_.size());
    groups_.push_back(GeneralGroup{std::move(row),
                                   std::vector<read::AggregateState>(aggregations_.size()), text});
    by_text_.emplace(text, position);
    return position;
  }

  // The first failing row and its error (row: the batch's rows when none).
  struct Failure {
    size_t row;
    std::string error;
  };

  // Each row's group, up to the first row whose keys fail.
  std::expected<void, std::string> assign_groups(std::vector<uint32_t>& group_of_row,
                                                 Failure& failure) {
    group_of_row.assign(batch_.rows(), 0);
    if (group_by_.empty()) return {};
    // A batch may hold millions of rows: the loops ask for the stop as
    // they go.
    base::Interrupt* interrupt = ctx_.query.statement.interrupt();
    for (size_t r = 0; r < batch_.rows(); ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      std::expected<uint32_t, std::string> g = group_at(r);
      if (!g) {
        failure = Failure{r, std::move(g.error())};
        return {};
      }
      group_of_row[r] = *g;
    }
    return {};
  }

  // The position of row r's group; the keys are evaluated at the first row
  // of their combination.
  std::expected<uint32_t, std::string> group_at(size_t r) {
    const uint64_t code = key_code_.at(refs_, r);
    const auto g = static_cast<uint32_t>(group_of_.find_or_add(code, groups_.size()));
    if (g != groups_.size()) return g;
    Row group_row = new_group_row();
    text_.clear();
    for (size_t k = 0; k < group_by_.size(); ++k) {
      if (k > 0) text_.push_back('\0');
      // An entity key stays the entity's id, as the row pipeline keeps it.
      if (!key_forms_[k]) {
        if (const row::RowSlot* slot = bare_entity(bound(r), group_by_[k].expr)) {
          expr::append_group_key(slot, text_);
          bind(group_row, key_slots_[k], names_[k], *slot);
          continue;
        }
      }
      QF_ASSIGN_OR_RETURN(Value v, evaluate(key_forms_[k], group_by_[k].expr, r));
      expr::append_value_group_key(v, text_);
      bind(group_row, key_slots_[k], names_[k], std::move(v));
    }
    auto it = by_text_.find(text_);
    const uint32_t position =
        it == by_text_.end() ? add_group(text_, std::move(group_row)) : it->second;
    group_of_.assign(code, position);
    return position;
  }

  // The place of row r's value of aggregation a (code: its combination),
  // the value made at the first row of its combination.
  std::expected<size_t, std::string> value_at(Argument& arg, size_t a, uint64_t code, size_t r) {
    size_t at = code;
    if (!arg.evaluated.empty()) {
      uint64_t& word = arg.evaluated[code / 64];
      const uint64_t bit = uint64_t{1} << (code % 64);
      if (word & bit) return at;
      word |= bit;
    } else {
      at = arg.value_of.find_or_add(code, arg.values.size());
      if (at != arg.values.size()) return at;
      arg.values.emplace_back();
      if (arg.met) arg.value_codes.push_back(0);
    }
    Value v;
    if (arg.read) {
      // v.k and id(v) are what their code stands for: nothing to bind or
      // evaluate.
      v = arg.read->value(code);
    } else {
      QF_ASSIGN_OR_RETURN(v, evaluate(arg.form, aggregations_[a].arg, r));
    }
    // Without a set of input codes the code only tells null apart.
    if (arg.met) arg.value_codes[at] = v.is_null() ? kNullInput : arg.taken ? arg.coder.code(v) : 0;
    arg.values[at] = std::move(v);
    return at;
  }

  // Feeds aggregation a's argument values of the rows before the failing
  // one to their groups' states.
  std::expected<void, std::string> feed(size_t a, const std::vector<uint32_t>& group_of_row,
                                        Failure& failure) {
    std::vector<read::AggregateState*> states(groups_.size());
    for (size_t g = 0; g < groups_.size(); ++g) states[g] = &groups_[g].states[a];
    if (!args_[a]) {
      for (size_t r = 0; r < failure.row; ++r) states[group_of_row[r]]->count += 1;
      return {};
    }
    Argument& arg = *args_[a];
    const parser::AggFunc::Kind kind = aggregations_[a].func.kind;
    // A code of one read is that read's code.
    const std::vector<uint32_t>* single =
        arg.code.refs.size() == 1 ? &refs_[arg.code.refs[0]].codes : nullptr;
    base::Interrupt* interrupt = ctx_.query.statement.interrupt();
    for (size_t r = 0; r < failure.row; ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      const uint32_t g = group_of_row[r];
      const uint64_t code = single ? (*single)[r] : arg.code.at(refs_, r);
      if (arg.met && !arg.once && !arg.met->first_code(g, code)) continue;
      std::expected<size_t, std::string> at = value_at(arg, a, code, r);
      if (!at) {
        failure = Failure{r, std::move(at.error())};
        return {};
      }
      read::AggregateState& state = *states[g];
      if (arg.met) {
        const uint32_t input = arg.value_codes[*at];
        if (input == kNullInput) continue;
        if (arg.taken && !arg.taken->first_code(g, input)) continue;
        if (kind == parser::AggFunc::Kind::Count) {
          state.count += 1;
          continue;
        }
      }
      read::update_aggregate(state, kind, arg.values[*at]);
    }
    return {};
  }

  const PipelineContext& ctx_;
  const ColumnPipelinePlan& plan_;
  const ColumnBatch& batch_;
  const std::vector<ProjectionItem>& group_by_;
  const std::vector<AggregationItem>& aggregations_;
  const expr::EvalContext ectx_;
  std::vector<CodedRef> refs_;
  RefCode key_code_;
  std::vector<std::optional<Argument>> args_;
  std::vector<std::string> names_;
  std::vector<std::optional<size_t>> key_slots_;
  std::vector<std::optional<expr::PreparedExpr>> key_forms_;
  std::vector<expr::EvalResult> inputs_;  // the prepared forms' inputs at a row
  std::vector<std::optional<size_t>> aggregate_slots_;
  std::optional<std::pair<size_t, size_t>> window_;
  // The groups in the order they were met, and their positions by text.
  std::vector<GeneralGroup> groups_;
  std::unordered_map<std::string, uint32_t> by_text_;
  GroupIndex group_of_;  // key code -> position in groups_
  std::string text_;
  std::optional<CombinationRows> rows_;  // made once refs_ is complete
};

// Per column, its keys and their fetched values (values[key][row]).
struct FetchedColumn {
  std::vector<std::string> keys;
  std::vector<std::vector<Value>> values;
};

}  // namespace

// ---- Groups of the rows before the last hop.

std::expected<SourceGroups, std::string> source_groups(const PipelineContext& ctx,
                                                       const ColumnPipelinePlan& plan,
                                                       const ColumnBatch& batch) {
  const size_t rows = batch.rows();
  const size_t terminal = plan.node_names.size() - 1;
  SourceGroups out{std::vector<uint32_t>(rows, 0), rows == 0 ? 0u : 1u};
  std::vector<const Expr*> keys;
  std::vector<EntityRead> reads;
  for (const ProjectionItem& k : *plan.aggregation->group_by) {
    std::vector<EntityRead> own;
    collect_entity_reads(k.expr, plan, own);
    if (std::any_of(own.begin(), own.end(),
                    [&](const EntityRead& r) { return !r.rel && r.column == terminal; })) {
      continue;
    }
    keys.push_back(&k.expr);
    for (EntityRead& r : own) {
      if (std::find(reads.begin(), reads.end(), r) == reads.end()) reads.push_back(std::move(r));
    }
  }
  if (keys.empty() || rows == 0) return out;
  std::vector<CodedRef> refs;
  for (const EntityRead& read : reads) {
    QF_ASSIGN_OR_RETURN(CodedRef coded, code_read(ctx, batch, read));
    refs.push_back(std::move(coded));
  }
  const std::optional<RefCode> code = ref_code(keys, plan, refs);
  if (!code) {
    // Too many combinations for one code: every row a group of its own.
    for (size_t r = 0; r < rows; ++r) out.of_row[r] = static_cast<uint32_t>(r);
    out.count = static_cast<uint32_t>(rows);
    out.apart = false;
    return out;
  }
  // Keys that are node keys (a.k, a, id(a)) group by their codes: rows of
  // one code have equal values. Two codes of one key text (1 and 1.0) stay
  // two groups here; the aggregation joins them and its DISTINCT takes a
  // terminal they share once.
  const bool coded =
      std::all_of(keys.begin(), keys.end(), [](const Expr* e) { return node_key(*e).has_value(); });
  // Codes of values whose keys may equal another's (a float, a list, a map)
  // may put one key in two groups.
  if (coded) {
    for (const CodedRef& ref : refs) {
      out.apart =
          out.apart && std::none_of(ref.values.begin(), ref.values.end(), [](const Value& v) {
            return v.is_double() || v.is_list() || v.is_map();
          });
    }
  }
  // The combinations in the order the rows first reach them.
  std::vector<uint32_t> combination_of_row(rows);
  std::vector<uint32_t> first_rows;
  {
    GroupIndex combination_of(code->span, rows);
    base::Interrupt* interrupt = ctx.query.statement.interrupt();
    for (size_t r = 0; r < rows; ++r) {
      if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
      const size_t at = combination_of.find_or_add(code->at(refs, r), first_rows.size());
      if (at == first_rows.size()) first_rows.push_back(static_cast<uint32_t>(r));
      combination_of_row[r] = static_cast<uint32_t>(at);
    }
  }
  if (coded) {
    out.of_row = std::move(combination_of_row);
    out.count = static_cast<uint32_t>(first_rows.size());
    return out;
  }
  // Each combination's keys, at its first row: the prepared ones a block of
  // combinations at a time.
  const expr::EvalContext ectx = ctx.eval();
  CombinationRows bound(ctx, plan, batch, refs);
  std::vector<std::optional<expr::PreparedExpr>> forms;
  for (const Expr* e : keys) forms.push_back(prepare_over_refs(ectx, plan, refs, *e));
  std::vector<uint32_t> group_of_combination(first_rows.size());
  std::unordered_map<std::string, uint32_t> by_text;
  // One key of an integer value (or a float equal to one) is found by that
  // integer, without its text: no text of another value is the same.
  expr::IdMap<uint32_t> by_integer;
  std::string text;
  out.count = 0;
  constexpr size_t kCombinationsAtOnce = 4096;
  const size_t width = refs.size();
  std::vector<expr::EvalResult> cells;
  std::vector<std::vector<expr::EvalResult>> values(keys.size());
  for (size_t first = 0; first < first_rows.size(); first += kCombinationsAtOnce) {
    const size_t n = std::min(kCombinationsAtOnce, first_rows.size() - first);
    cells.assign(n * width, expr::EvalResult());
    for (size_t i = 0; i < n; ++i) {
      const size_t r = first_rows[first + i];
      for (size_t j = 0; j < width; ++j) {
        if (refs[j].read.kind == ReadKind::Property) {
          cells[i * width + j] = refs[j].values[refs[j].codes[r]];
        }
      }
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!forms[k]) continue;
      values[k].resize(n);
      QF_TRY(forms[k]->eval_rows(ectx, cells, width, {}, values[k]));
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t r = first_rows[first + i];
      text.clear();
      bool failed = false;
      std::optional<int64_t> integer;
      for (size_t k = 0; k < keys.size(); ++k) {
        const Expr& e = *keys[k];
        const row::RowSlot* slot = forms[k] ? nullptr : bare_entity(bound.at(r), e);
        if (slot) {
          expr::append_group_key(slot, text);
        } else if (const expr::EvalResult v =
                       forms[k] ? std::move(values[k][i]) : expr::eval(ectx, bound.at(r), e)) {
          if (keys.size() == 1) integer = expr::integer_group_key(*v);
          if (!integer) expr::append_value_group_key(*v, text);
        } else {
          failed = true;
          break;
        }
        text.push_back('\0');
      }
      uint32_t group = out.count;
      if (integer) {
        const auto bits = static_cast<uint64_t>(*integer);
        if (!by_integer.try_emplace(bits, out.count)) group = *by_integer.find(bits);
      } else if (!failed) {
        group = by_text.try_emplace(text, out.count).first->second;
      }
      out.apart = out.apart && !failed;
      if (group == out.count) ++out.count;
      group_of_combination[first + i] = group;
    }
  }
  for (size_t r = 0; r < rows; ++r) out.of_row[r] = group_of_combination[combination_of_row[r]];
  return out;
}

// ---- General aggregation.

std::expected<Records, std::string> run_general_aggregation(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<parser::ReturnItem>& items) {
  const AggregationStep& agg = *plan.aggregation;
  std::vector<std::pair<std::string, std::string>> refs;
  for (const ProjectionItem& k : *agg.group_by) collect_property_refs(k.expr, refs);
  for (const AggregationItem& a : *agg.aggregations) collect_property_refs(a.arg, refs);
  CombinationAggregation by_combination(ctx, plan, batch);
  QF_ASSIGN_OR_RETURN(const bool coded, by_combination.prepare());
  if (coded) {
    QF_ASSIGN_OR_RETURN(std::vector<Row> grouped, by_combination.run());
    return finish_group_rows(ctx, plan, std::move(grouped), items);
  }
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
  // values, or, where it is read otherwise too, to its id.
  std::vector<bool> bare(plan.node_names.size(), false);
  std::vector<bool> bare_rels(plan.rel_names.size(), false);
  for (const EntityRead& read : plan_reads(plan)) {
    if (read.kind == ReadKind::Property) continue;
    (read.rel ? bare_rels : bare)[read.column] = true;
  }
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
        row.set(plan.node_names[c], entity_slot(false, batch.node_columns[c][r]));
      } else {
        bind(row, plan.node_names[c], nodes[c], r);
      }
    }
    for (size_t c = 0; c < rels.size(); ++c) {
      if (bare_rels[c]) {
        row.set(plan.rel_names[c], entity_slot(true, batch.rel_columns[c][r]));
      } else {
        bind(row, plan.rel_names[c], rels[c], r);
      }
    }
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
