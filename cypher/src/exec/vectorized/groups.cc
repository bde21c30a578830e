#include "exec/vectorized/groups.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/compare.h"
#include "exec/expr/value_model.h"
#include "exec/read/exec_op.h"
#include "exec/read/execute.h"
#include "exec/read/grouping.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/aggregate_above.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/handoff.h"

namespace quilfen::vectorized {
namespace {

// A node column coded by its distinct ids, each shown as its id (null for
// a row an optional hop left without one).
columns::GatheredColumn id_codes(const std::vector<uint64_t>& ids) {
  DistinctIds distinct = distinct_ids(ids);
  columns::GatheredColumn out;
  out.codes = std::move(distinct.positions);
  out.values.reserve(distinct.ids.size());
  for (uint64_t id : distinct.ids) {
    out.values.push_back(id == kNoEntity ? Value::null() : Value::uint(id));
  }
  return out;
}

// A computed key's column (computed_key): the property's codes, each
// code's value the key computed on the property's value (one code for a
// key of constants). None where an evaluation fails: the row pipeline
// then raises that error at the row that meets it first.
std::expected<std::optional<columns::GatheredColumn>, std::string> computed_column(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const Expr& e) {
  using Answer = std::optional<columns::GatheredColumn>;
  const ComputedKey key = *computed_key(e, plan.node_names);
  columns::GatheredColumn out;
  if (key.variable) {
    const std::vector<uint64_t>& ids =
        batch.node_columns[name_index(plan.node_names, *key.variable)];
    QF_ASSIGN_OR_RETURN(out, gather_row_codes(ctx, ids, *key.key));
  } else {
    out.codes.assign(batch.rows(), 0);
    out.values.emplace_back();
  }
  if (!compute_key(ctx, e, out)) return Answer();
  return Answer(std::move(out));
}

}  // namespace

std::expected<std::optional<KeyColumns>, std::string> key_columns(const PipelineContext& ctx,
                                                                  const ColumnPipelinePlan& plan,
                                                                  const ColumnBatch& batch) {
  KeyColumns out;
  std::vector<size_t> computed;
  for (const logical::ProjectionItem& k : *plan.aggregation->group_by) {
    if (!node_key(k.expr)) {
      QF_ASSIGN_OR_RETURN(std::optional<columns::GatheredColumn> column,
                          computed_column(ctx, plan, batch, k.expr));
      if (!column) return std::optional<KeyColumns>{};
      computed.push_back(out.columns.size());
      out.kinds.push_back(KeyKind::Property);
      out.id_columns.push_back(nullptr);
      out.columns.push_back(std::move(*column));
      continue;
    }
    const NodeKey key = *node_key(k.expr);
    const size_t column = name_index(plan.node_names, *key.variable);
    const std::vector<uint64_t>& ids = batch.node_columns[column];
    out.kinds.push_back(key.kind);
    if (key.kind != KeyKind::Property) {
      out.columns.push_back(id_codes(ids));
      out.id_columns.push_back(&ids);
      continue;
    }
    out.id_columns.push_back(nullptr);
    const std::string& name = k.expr.get<Expr::Prop>().key;
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn gathered, gather_row_codes(ctx, ids, name));
    out.columns.push_back(std::move(gathered));
  }
  // Normalizing merges numbers of one value (1 and 1.0) only where a
  // dictionary holds a float or a wide integer; only then are the values
  // as gathered kept apart.
  const bool mixed_numbers =
      std::any_of(out.columns.begin(), out.columns.end(), [](const columns::GatheredColumn& c) {
        return std::any_of(c.values.begin(), c.values.end(), [](const Value& v) {
          return v.is_double() || (v.is_uint() && v.as_uint() > static_cast<uint64_t>(INT64_MAX));
        });
      });
  // A computed key's codes may give one key twice (toUpper('a'),
  // toUpper('A')): those codes join, and its group shows the value of its
  // first row, as the numbers do.
  if (mixed_numbers || !computed.empty()) {
    out.raw = out.columns;
    read::normalize_group_dictionaries(out.columns);
    for (size_t k : computed) read::merge_equal_group_keys(out.columns[k]);
  }
  out.multipliers.assign(out.columns.size(), 1);
  uint64_t product = 1;
  for (size_t k = out.columns.size(); k-- > 0;) {
    out.multipliers[k] = product;
    const uint64_t size = std::max<uint64_t>(1, out.columns[k].values.size());
    if (product > UINT64_MAX / size) return std::optional<KeyColumns>{};
    product *= size;
  }
  return out;
}

// Like the row pipeline's Aggregate, a group shows the key values of its
// first row (1 or 1.0).
GroupRows::GroupRows(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                     const KeyColumns& keys)
    : ctx_(ctx), keys_(keys) {
  for (const logical::ProjectionItem& item : *plan.aggregation->group_by) {
    names_.push_back(read::column_name(item));
    slots_.push_back(ctx.layout ? ctx.layout->find(names_.back()) : std::nullopt);
    widen_window(slots_.back());
  }
  for (const logical::AggregationItem& a : *plan.aggregation->aggregations) {
    aggregate_names_.push_back(a.name);
    aggregate_slots_.push_back(ctx.layout ? ctx.layout->find(a.name) : std::nullopt);
    widen_window(aggregate_slots_.back());
  }
  // The projection right above the grouping rebinds each group row in
  // place (RETURN g, c AS n; a WITH renaming the columns): its names join
  // the window, so that rebinding them does not grow every row anew.
  if (const std::vector<logical::ProjectionItem>* above = projection_above(plan);
      above && ctx.layout) {
    for (const logical::ProjectionItem& item : *above) {
      widen_window(ctx.layout->find(read::column_name(item)));
    }
  }
}

const std::vector<logical::ProjectionItem>* GroupRows::projection_above(
    const ColumnPipelinePlan& plan) {
  if (!plan.upper) return plan.projections.empty() ? nullptr : plan.projections.front().items;
  for (const LogicalPlan* at = plan.upper; at != nullptr;) {
    const std::vector<const LogicalPlan*> inputs = at->inputs();
    if (inputs.size() != 1) return nullptr;
    if (inputs[0] == plan.grouping) {
      const auto* project = at->as<LogicalPlan::Project>();
      return project ? &project->items : nullptr;
    }
    at = inputs[0];
  }
  return nullptr;
}

void GroupRows::widen_window(std::optional<size_t> slot) {
  if (!slot) return;
  window_ = window_
                ? std::pair{std::min(window_->first, *slot), std::max(window_->second, *slot + 1)}
                : std::pair{*slot, *slot + 1};
}

void GroupRows::set_aggregate(read::Row& row, size_t a, Value v) const {
  if (aggregate_slots_[a]) {
    row.set_slot(*aggregate_slots_[a], row::RowSlot(std::move(v)));
  } else {
    row.set(aggregate_names_[a], row::RowSlot(std::move(v)));
  }
}

row::RowSlot GroupRows::key_slot(size_t first_row, size_t k) const {
  if (const std::vector<uint64_t>* ids = keys_.id_columns[k]) {
    // The id from the row itself: the shown values lie in id order, the
    // group rows in batch order.
    const uint64_t id = (*ids)[first_row];
    if (id == kNoEntity) return row::RowSlot(Value::null());
    if (keys_.kinds[k] == KeyKind::Node) return row::RowSlot::node(id);
    return row::RowSlot(Value::uint(id));
  }
  const columns::GatheredColumn& shown = keys_.raw.empty() ? keys_.columns[k] : keys_.raw[k];
  const Value& v = shown.values[shown.codes[first_row]];
  if (keys_.kinds[k] == KeyKind::Node && v.is_uint()) return row::RowSlot::node(v.as_uint());
  return row::RowSlot(v);
}

GroupRows::KeyRead GroupRows::key_read(size_t first_row, size_t k) const {
  KeyRead out;
  // Keyed by the value read, before binding it makes a slot of it.
  if (const std::vector<uint64_t>* ids = keys_.id_columns[k]) {
    const uint64_t id = (*ids)[first_row];
    if (id != kNoEntity && keys_.kinds[k] == KeyKind::Node) {
      out.node = true;
      out.id = id;
    } else {
      out.own = id == kNoEntity ? Value::null() : Value::uint(id);
    }
    return out;
  }
  const columns::GatheredColumn& shown = keys_.raw.empty() ? keys_.columns[k] : keys_.raw[k];
  const Value& v = shown.values[shown.codes[first_row]];
  if (keys_.kinds[k] == KeyKind::Node && v.is_uint()) {
    out.node = true;
    out.id = v.as_uint();
  } else {
    out.shown = &v;
  }
  return out;
}

void GroupRows::append_key_text(size_t first_row, std::string& text) const {
  for (size_t k = 0; k < names_.size(); ++k) {
    if (k > 0) text.push_back('\0');
    const KeyRead read = key_read(first_row, k);
    if (read.node) {
      expr::append_node_group_key(read.id, text);
    } else {
      expr::append_value_group_key(read.value(), text);
    }
  }
}

namespace {

// Where a key's text is a tag followed by a decimal integer ("N-12",
// "@n407"), its place among the texts of that tag: the sign first ('-'
// sorts before every digit), then the digits as written, compared as text
// (a prefix before what extends it): sign, then lead, then digits.
struct DecimalText {
  uint8_t sign = 0;   // 0 for a negative integer
  uint64_t lead = 0;  // the digits left-aligned to 19 places
  uint8_t digits = 0;
};

constexpr auto kPowers = [] {
  std::array<uint64_t, 20> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

std::optional<DecimalText> decimal_text(bool negative, uint64_t magnitude) {
  if (magnitude >= kPowers[19]) return std::nullopt;  // 20 digits
  uint8_t digits = 1;
  while (digits < 19 && magnitude >= kPowers[digits]) ++digits;
  return DecimalText{static_cast<uint8_t>(negative ? 0 : 1), magnitude * kPowers[19 - digits],
                     digits};
}

// One stable pass of a radix sort of `items` by digit(item) below
// `buckets`; none where every item has the same digit.
template <class T, class Digit>
void radix_pass(std::vector<T>& items, std::vector<T>& scratch, size_t buckets, Digit digit) {
  std::vector<uint32_t> starts(buckets + 1, 0);
  for (const T& item : items) ++starts[digit(item) + 1];
  if (std::find(starts.begin(), starts.end(), items.size()) != starts.end()) return;
  for (size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
  for (const T& item : items) scratch[starts[digit(item)]++] = item;
  items.swap(scratch);
}

// The text of a key read as a tag (true: a node's "@n") and a decimal
// integer, or none where it is any other text.
std::optional<std::pair<bool, DecimalText>> as_decimal(bool node, uint64_t id, const Value& v) {
  if (node) {
    const std::optional<DecimalText> d = decimal_text(false, id);
    return d ? std::optional(std::pair{true, *d}) : std::nullopt;
  }
  std::optional<DecimalText> d;
  if (const std::optional<int64_t> i = expr::integer_group_key(v)) {
    const uint64_t magnitude =
        *i < 0 ? uint64_t{0} - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
    d = decimal_text(*i < 0, magnitude);
  } else if (v.is_uint()) {  // above the signed range, written whole
    d = decimal_text(false, v.as_uint());
  }
  return d ? std::optional(std::pair{false, *d}) : std::nullopt;
}

}  // namespace

std::vector<uint32_t> GroupRows::key_order(const std::vector<size_t>& first_rows) const {
  const size_t count = first_rows.size();
  const size_t width = names_.size();
  // Texts are joined by NUL, which sorts before every character of a text:
  // key by key, a text before those it is a prefix of, as compared here.
  std::vector<DecimalText> decimals(count * width);
  bool decimal = true;
  for (size_t k = 0; k < width && decimal; ++k) {
    std::optional<bool> tag;
    for (size_t g = 0; g < count && decimal; ++g) {
      const KeyRead read = key_read(first_rows[g], k);
      const auto d = as_decimal(read.node, read.id, read.value());
      decimal = d && (!tag || *tag == d->first);
      if (!decimal) break;
      tag = d->first;
      decimals[g * width + k] = d->second;
    }
  }
  std::vector<uint32_t> order(count);
  for (uint32_t g = 0; g < count; ++g) order[g] = g;
  if (decimal && width == 1) {
    // One key: its sign, digits and digit count and the group's number
    // packed into one 128-bit number and sorted as numbers, eleven bits at
    // a time from the lowest above the group's number. The digits are
    // aligned to the longest key's count, so that only as many passes run
    // as their bits need.
    uint8_t longest = 1;
    for (const DecimalText& d : decimals) longest = std::max(longest, d.digits);
    const uint64_t narrow = kPowers[19 - longest];
    const int lead_bits = std::bit_width(kPowers[longest] - 1);
    __extension__ using Packed = unsigned __int128;
    std::vector<Packed> packed(count);
    for (uint32_t g = 0; g < count; ++g) {
      const DecimalText& d = decimals[g];
      packed[g] = (Packed{d.sign} << (37 + lead_bits)) | (Packed{d.lead / narrow} << 37) |
                  (Packed{d.digits} << 32) | g;
    }
    std::vector<Packed> scratch(count);
    for (int shift = 32; shift < 38 + lead_bits; shift += 11) {
      radix_pass(packed, scratch, 2048,
                 [shift](const Packed& p) { return static_cast<size_t>((p >> shift) & 2047); });
    }
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(packed[i]);
    return order;
  }
  if (decimal) {
    // Several keys: a radix sort of the groups' numbers, least significant
    // first: the last key's digit count, its digits eleven bits at a time,
    // its sign, then the key before it. Each pass is stable, so equal texts
    // keep the order given.
    std::vector<uint32_t> scratch(count);
    for (size_t k = width; k-- > 0;) {
      const DecimalText* at = decimals.data() + k;
      radix_pass(order, scratch, 32, [&](uint32_t g) { return at[g * width].digits; });
      for (int shift = 0; shift < 64; shift += 11) {
        radix_pass(order, scratch, 2048, [&](uint32_t g) {
          return static_cast<size_t>((at[g * width].lead >> shift) & 2047);
        });
      }
      radix_pass(order, scratch, 2, [&](uint32_t g) { return at[g * width].sign; });
    }
    return order;
  }
  std::vector<std::string> texts(count);
  std::vector<const std::string*> at(count);
  for (size_t g = 0; g < count; ++g) {
    append_key_text(first_rows[g], texts[g]);
    at[g] = &texts[g];
  }
  return read::key_text_order(at);
}

read::Row GroupRows::row(size_t first_row) const {
  read::Row row(ctx_.layout);
  if (window_) row.clear_to(window_->first, window_->second);
  for (size_t k = 0; k < names_.size(); ++k) {
    row::RowSlot slot = key_slot(first_row, k);
    if (slots_[k]) {
      row.set_slot(*slots_[k], std::move(slot));
    } else {
      row.set(names_[k], std::move(slot));
    }
  }
  return row;
}

std::expected<void, std::string> keep_counts_passing(const PipelineContext& ctx,
                                                     const ColumnPipelinePlan& plan,
                                                     const std::vector<uint64_t>& counts,
                                                     std::vector<size_t>& groups) {
  if (plan.count_filters.empty()) return {};
  const expr::EvalContext ectx = ctx.eval();
  const read::Row none(ctx.layout);
  std::vector<Value> constants;
  for (const CountFilter& f : plan.count_filters) {
    expr::EvalResult v = expr::eval(ectx, none, *f.constant);
    if (!v) return {};
    constants.push_back(std::move(*v));
  }
  // Integer constants compare with the counts as integers.
  std::vector<std::optional<int64_t>> integers;
  for (const Value& c : constants) integers.push_back(c.as_i64());
  auto integer_passes = [](uint8_t op, int64_t left, int64_t right) {
    switch (op) {
      case 0: return left == right;
      case 1: return left != right;
      case 2: return left < right;
      case 3: return left > right;
      case 4: return left <= right;
      default: return left >= right;
    }
  };
  const bool all_integers =
      std::all_of(integers.begin(), integers.end(),
                  [](const std::optional<int64_t>& i) { return i.has_value(); });
  std::erase_if(groups, [&](size_t g) {
    if (all_integers && counts[g] <= static_cast<uint64_t>(INT64_MAX)) {
      const int64_t count = static_cast<int64_t>(counts[g]);
      for (size_t i = 0; i < integers.size(); ++i) {
        const CountFilter& f = plan.count_filters[i];
        const bool passes = f.count_on_right ? integer_passes(f.op, *integers[i], count)
                                             : integer_passes(f.op, count, *integers[i]);
        if (!passes) return true;
      }
      return false;
    }
    const Value count = Value::uint(counts[g]);
    for (size_t i = 0; i < constants.size(); ++i) {
      const CountFilter& f = plan.count_filters[i];
      const auto op = static_cast<expr::ComparisonOp>(f.op);
      const Value r = f.count_on_right ? expr::eval_comparison(constants[i], count, op)
                                       : expr::eval_comparison(count, constants[i], op);
      if (!r.is_bool() || !r.as_bool()) return true;
    }
    return false;
  });
  return {};
}

std::expected<Records, std::string> finish_group_rows(const PipelineContext& ctx,
                                                      const ColumnPipelinePlan& plan,
                                                      std::vector<read::Row> rows,
                                                      const std::vector<parser::ReturnItem>& items,
                                                      bool above_tried) {
  if (plan.upper) {
    if (!above_tried) {
      QF_ASSIGN_OR_RETURN(std::optional<Records> above,
                          aggregate_above_rows(ctx, plan, rows, items));
      if (above) return std::move(*above);
    }
    return drain_above(ctx, *plan.upper, *plan.grouping, std::move(rows), items);
  }
  const expr::EvalContext ectx = ctx.eval();
  for (const ProjectionStep& p : plan.projections) {
    QF_ASSIGN_OR_RETURN(rows, read::project_rows(ectx, std::move(rows), *p.items, p.is_barrier));
  }
  if (plan.sort) {
    std::optional<uint64_t> bound;
    if (plan.bound) bound = saturating_add(plan.bound->first, plan.bound->second);
    QF_ASSIGN_OR_RETURN(rows, read::sort_rows(ectx, std::move(rows), *plan.sort, bound));
  }
  // Cut before the records are made: only the rows kept are rendered.
  if (plan.bound) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(plan.bound->first, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
    if (rows.size() > plan.bound->second) {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(plan.bound->second), rows.end());
    }
  }
  return read::rows_to_records(ctx, items, rows);
}

std::expected<Records, std::string> finish_made_groups(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const KeyColumns& keys,
    MadeGroups groups, const std::vector<parser::ReturnItem>& items) {
  const GroupRows maker(ctx, plan, keys);
  const size_t count = groups.first_rows.size();
  std::vector<uint32_t> order(count);
  for (uint32_t g = 0; g < count; ++g) order[g] = g;
  if (!plan.distinct_grouping) order = maker.key_order(groups.first_rows);
  QF_ASSIGN_OR_RETURN(std::optional<Records> above,
                      aggregate_above_groups(ctx, plan, maker, groups, order, items));
  if (above) return std::move(*above);
  const size_t per_group = maker.aggregate_names().size();
  std::vector<read::Row> rows;
  rows.reserve(count);
  for (uint32_t g : order) {
    read::Row row = maker.row(groups.first_rows[g]);
    for (size_t a = 0; a < per_group; ++a) {
      maker.set_aggregate(row, a, std::move(groups.values[g * per_group + a]));
    }
    rows.push_back(std::move(row));
  }
  return finish_group_rows(ctx, plan, std::move(rows), items, true);
}

}  // namespace quilfen::vectorized
