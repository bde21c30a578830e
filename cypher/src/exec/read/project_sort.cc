#include "exec/read/project_sort.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/try.h"
#include "binding/expr_text.h"
#include "binding/variables.h"
#include "exec/expr/batch_eval.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/literal.h"
#include "exec/expr/never_fails.h"

namespace quilfen::read {

using parser::Expr;

namespace {

// True when the expression refers to a variable the row does not bind: the
// one case where a failed evaluation may read a projected column instead.
bool names_out_of_scope(const Expr& e, const Row& row) {
  binding::VariableSet vars;
  binding::collect_variables(e, vars);
  return std::any_of(vars.begin(), vars.end(),
                     [&](const std::string& v) { return row.get(v) == nullptr; });
}

// The Value held under a column name (a path's map built here), or nothing
// (absent, an id slot, or a path whose map cannot be read).
const Value* column_value(const expr::EvalContext& ctx, const Row& row, std::string_view name) {
  const row::RowSlot* slot = row.get(name);
  if (!slot) return nullptr;
  if (!slot->path_link() || !ctx.graph) return slot->value();
  auto path = expr::path_slot_map(ctx.caches, *ctx.graph, ctx.txn, *slot, ctx.interrupt());
  return path ? *path : nullptr;
}

// The variable of each property access in e, which never_fails admitted:
// the prefilter drops a row only where each holds a node, a relationship
// or null, as a property access of anything else raises.
void note_accessed_entities(const Expr& e, std::vector<Expr::Prop>& out) {
  if (const auto* p = e.as<Expr::Prop>()) {
    if (!p->key.empty()) out.push_back(Expr::Prop{p->variable, {}, {}});
  } else if (const auto* a = e.as<Expr::Agg>()) {
    if (a->arg) note_accessed_entities(*a->arg, out);
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    note_accessed_entities(*n->operand, out);
  } else if (const auto* n = e.as<Expr::IsNotNull>()) {
    note_accessed_entities(*n->operand, out);
  } else if (const auto* n = e.as<Expr::Not>()) {
    note_accessed_entities(*n->operand, out);
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    note_accessed_entities(*b->left, out);
    note_accessed_entities(*b->right, out);
  } else if (const auto* c = e.as<Expr::FunctionCall>()) {
    for (const Expr& arg : c->args) {
      // id(x), properties(x), keys(x) read x itself as an entity.
      const auto* ref = arg.as<Expr::Prop>();
      if (ref && ref->key.empty()) out.push_back(Expr::Prop{ref->variable, {}, {}});
      note_accessed_entities(arg, out);
    }
  }
}

// The key a sort item falls back to when its variable is out of scope.
Value fallback_key(const expr::EvalContext& ctx, const Expr& e, const Row& row) {
  if (const auto* p = e.as<Expr::Prop>()) {
    if (p->key.empty()) {
      const Value* v = column_value(ctx, row, p->variable);
      return v ? *v : Value::null();
    }
    if (const Value* v = column_value(ctx, row, p->variable + "." + p->key)) return *v;
    if (const Value* v = column_value(ctx, row, p->key)) return *v;
    return Value::null();
  }
  if (const auto* l = e.as<Expr::Literal>()) return expr::literal_to_value(l->value);
  return Value::null();
}

// Unbinds every name of a row a barrier projection refills. When each name
// has a slot of the row's layout the row keeps just the window they span,
// so the refill binds in place rather than widening a cleared row.
void clear_for(Row& row, const std::vector<std::string>& names,
               std::span<const base::SlotMemo> memos) {
  const auto& layout = row.layout();
  if (!layout || names.empty()) return row.clear();
  size_t first = std::numeric_limits<size_t>::max();
  size_t end = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::optional<size_t> at = layout->find(names[i], memos[i]);
    if (!at) return row.clear();
    first = std::min(first, *at);
    end = std::max(end, *at + 1);
  }
  row.clear_to(first, end);
}

// A barrier projection whose every item is a bare variable (WITH x, y AS z)
// moves slots within the row rather than rebuilding it: a row whose held
// window is just the one the items read and bind is kept, its slots
// emptied but for the items' values, each set at its name's slot.
struct KeptInPlace {
  const binding::SlotLayout* layout = nullptr;
  std::vector<std::pair<size_t, size_t>> moves;  // (read from, bound at), one per item
  std::vector<size_t> kept;                      // ascending; every item keeps its slot
  bool renames = false;
  size_t first = 0;
  size_t end = 0;
  std::vector<row::RowSlot> held;  // the items' values while the row is emptied

  // Whether the items move slots under this layout.
  bool plan(const binding::SlotLayout& l, const std::vector<logical::ProjectionItem>& items,
            const std::vector<std::string>& names, std::span<const base::SlotMemo> memos) {
    layout = &l;
    moves.clear();
    kept.clear();
    renames = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto* p = items[i].expr.as<Expr::Prop>();
      if (!p || !p->key.empty()) return fail();
      const std::optional<size_t> from = l.find(p->variable, p->slot);
      const std::optional<size_t> to = l.find(names[i], memos[i]);
      if (!from || !to) return fail();
      moves.emplace_back(*from, *to);
      renames = renames || *from != *to;
    }
    if (moves.empty()) return fail();
    first = SIZE_MAX;
    end = 0;
    for (auto [from, to] : moves) {
      first = std::min({first, from, to});
      end = std::max({end, from + 1, to + 1});
      if (!renames) kept.push_back(from);
    }
    std::sort(kept.begin(), kept.end());
    return true;
  }
  bool fail() {
    moves.clear();
    return false;
  }
  // Whether the row can be kept, its slots moved in place.
  bool fits(const Row& row) const {
    return !moves.empty() && row.layout().get() == layout && row.overlay().empty() &&
           row.first_slot() == first && row.slot_count() == end;
  }
  void apply(Row& row) {
    if (!renames) return row.clear_except(kept);
    held.clear();
    // An unbound variable falls back to a value bound under the item's
    // own name, as the per-row path reads it.
    for (auto [from, to] : moves) {
      held.push_back(row.slot(row.slot(from).is_empty() ? to : from));
    }
    row.clear_to(first, end);
    for (size_t i = 0; i < moves.size(); ++i) row.set_slot(moves[i].second, std::move(held[i]));
  }
};

}  // namespace

std::string column_name(const logical::ProjectionItem& item) {
  return item.name ? *item.name : binding::expr_to_text(item.expr);
}

std::expected<std::vector<Row>, std::string> project_rows(
    const expr::EvalContext& ctx, std::vector<Row> rows,
    const std::vector<logical::ProjectionItem>& items, bool is_barrier,
    std::span<const base::SlotMemo> name_slots) {
  if (items.size() == 1 && items[0].expr.is_call("__star__")) return rows;

  std::vector<std::string> names;
  names.reserve(items.size());
  for (const logical::ProjectionItem& item : items) names.push_back(column_name(item));
  std::vector<base::SlotMemo> own_slots;
  if (name_slots.size() != items.size()) {
    own_slots.resize(items.size());
    name_slots = own_slots;
  }

  // Every item reads the input row as it came; the row then becomes the
  // output row in place rather than being copied (its slots may hold long
  // relationship lists).
  // The items other than aggregates and bare variables are evaluated for
  // the whole batch at once, before any row changes.
  std::vector<const Expr*> computed;
  std::vector<size_t> batch_index(items.size(), SIZE_MAX);
  for (size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (e.is<Expr::CountStar>() || e.is<Expr::Agg>()) continue;
    if (const auto* p = e.as<Expr::Prop>(); p && p->key.empty()) continue;
    batch_index[i] = computed.size();
    computed.push_back(&e);
  }
  std::vector<expr::EvalResult> batched;
  std::optional<expr::BatchEval> batch;
  if (!computed.empty()) {
    batch.emplace(ctx, std::move(computed));
    QF_ASSIGN_OR_RETURN(batched, batch->eval(ctx, rows));
  }

  std::vector<std::optional<row::RowSlot>> made(items.size());
  KeptInPlace kept;
  for (size_t r = 0; r < rows.size(); ++r) {
    Row& in = rows[r];
    if (is_barrier && in.layout()) {
      if (kept.layout != in.layout().get()) kept.plan(*in.layout(), items, names, name_slots);
      if (kept.fits(in)) {
        kept.apply(in);
        continue;
      }
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const Expr& e = items[i].expr;
      const std::string& name = names[i];
      made[i].reset();
      if (e.is<Expr::CountStar>() || e.is<Expr::Agg>()) {
        const row::RowSlot* slot = in.get(name, name_slots[i]);
        made[i] = slot ? *slot : row::RowSlot(Value::null());
        continue;
      }
      if (const auto* p = e.as<Expr::Prop>(); p && p->key.empty()) {
        // A variable kept under its own name stays where it is.
        if (!is_barrier && name == p->variable) continue;
        const row::RowSlot* slot = in.get(p->variable, p->slot);
        if (!slot) slot = in.get(name, name_slots[i]);
        if (slot) made[i] = *slot;
        continue;
      }
      const size_t b = batch_index[i];
      expr::EvalResult v =
          b != SIZE_MAX ? std::move(batched[r * batch->size() + b]) : expr::eval(ctx, in, e);
      if (!v) {
        const row::RowSlot* slot = in.get(name);
        if (slot && names_out_of_scope(e, in)) {
          made[i] = *slot;
          continue;
        }
        return std::unexpected(std::move(v.error()));
      }
      made[i] = row::RowSlot(std::move(*v));
    }
    if (is_barrier) clear_for(in, names, name_slots);
    for (size_t i = 0; i < items.size(); ++i) {
      if (made[i]) in.set(names[i], name_slots[i], std::move(*made[i]));
    }
  }
  return rows;
}

std::expected<std::vector<Value>, std::string> sort_keys_for_row(
    const std::vector<parser::SortItem>& items, const expr::EvalContext& ctx, const Row& row,
    std::span<expr::EvalResult> computed) {
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const parser::SortItem& item = items[k];
    if (item.expr.is<Expr::CountStar>()) {
      const Value* v = column_value(ctx, row, "count(*)");
      keys.push_back(v ? *v : Value::null());
      continue;
    }
    expr::EvalResult v =
        computed.empty() ? expr::eval(ctx, row, item.expr) : std::move(computed[k]);
    if (v) {
      keys.push_back(std::move(*v));
    } else if (names_out_of_scope(item.expr, row)) {
      keys.push_back(fallback_key(ctx, item.expr, row));
    } else {
      return std::unexpected(std::move(v.error()));
    }
  }
  return keys;
}

BoundedSorter::BoundedSorter(const std::vector<parser::SortItem>& items,
                             std::optional<uint64_t> bound)
    : items_(items), bound_(bound) {
  directions_.reserve(items.size());
  for (const parser::SortItem& item : items) {
    directions_.push_back(item.ascending ? expr::SortDirection::Ascending
                                         : expr::SortDirection::Descending);
  }
  if (bound_) {
    constexpr uint64_t kMax = std::numeric_limits<size_t>::max();
    uint64_t b = std::min<uint64_t>(*bound_, kMax);
    capacity_ = b > kMax / 2 ? kMax : std::max<size_t>(static_cast<size_t>(b * 2), kMinHeld);
  }
}

std::expected<void, std::string> BoundedSorter::add(const expr::EvalContext& ctx, Row row) {
  QF_ASSIGN_OR_RETURN(std::vector<Value> keys, sort_keys_for_row(items_, ctx, row));
  take(std::move(keys), std::move(row));
  return {};
}

std::expected<void, std::string> BoundedSorter::add_all(const expr::EvalContext& ctx,
                                                        std::vector<Row> rows) {
  std::vector<const Expr*> exprs;
  exprs.reserve(items_.size());
  for (const parser::SortItem& item : items_) exprs.push_back(&item.expr);
  const expr::BatchEval batch(ctx, std::move(exprs));
  QF_ASSIGN_OR_RETURN(std::vector<expr::EvalResult> values, batch.eval(ctx, rows));
  const size_t k = items_.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    QF_ASSIGN_OR_RETURN(
        std::vector<Value> keys,
        sort_keys_for_row(items_, ctx, rows[r], std::span(values).subspan(r * k, k)));
    take(std::move(keys), std::move(rows[r]));
  }
  return {};
}

void BoundedSorter::take(std::vector<Value> keys, Row row) {
  const uint64_t position = next_position_++;
  if (bound_ && *bound_ == 0) return;
  if (const std::vector<Value>* last = cut();
      last && expr::compare_sort_keys(keys, *last, directions_) != expr::Order::Less) {
    return;
  }
  entries_.push_back(Entry{std::move(keys), position, std::move(row)});
  peak_ = std::max(peak_, entries_.size());
  if (bound_ && entries_.size() >= capacity_) compact();
}

// Keeps the first `bound` entries of the order (all of them without a
// bound), sorted.
void BoundedSorter::compact() {
  const size_t keep =
      bound_ ? static_cast<size_t>(std::min<uint64_t>(*bound_, entries_.size())) : entries_.size();
  // Keys, then input position: a strict total order, so the kept entries and
  // their order are those of the stable sort.
  expr::keep_first_sorted(entries_, keep, [&](const Entry& a, const Entry& b) {
    expr::Order o = expr::compare_sort_keys(a.keys, b.keys, directions_);
    if (o != expr::Order::Equal) return o == expr::Order::Less;
    return a.position < b.position;
  });
  has_cut_ = bound_ && *bound_ > 0 && entries_.size() == *bound_;
}

const std::vector<Value>* BoundedSorter::cut() const {
  return has_cut_ ? &entries_[static_cast<size_t>(*bound_ - 1)].keys : nullptr;
}

std::vector<Row> BoundedSorter::finish() {
  compact();
  std::vector<Row> out;
  out.reserve(entries_.size());
  for (Entry& e : entries_) out.push_back(std::move(e.row));
  entries_.clear();
  has_cut_ = false;
  return out;
}

std::optional<TopKPrefilter> TopKPrefilter::for_sort(
    const std::vector<parser::SortItem>& sort, bool bounded,
    const std::vector<logical::ProjectionItem>& items, bool is_barrier, bool read_only) {
  if (!bounded || !read_only) return std::nullopt;
  return plan(sort, items, is_barrier);
}

std::optional<TopKPrefilter> TopKPrefilter::plan(const std::vector<parser::SortItem>& sort,
                                                 const std::vector<logical::ProjectionItem>& items,
                                                 bool is_barrier) {
  TopKPrefilter f;
  auto note_entity = [&](const Expr& e) {
    if (const auto* p = e.as<Expr::Prop>(); p && !p->key.empty()) {
      f.entities_.push_back(Expr::Prop{p->variable, {}, {}});
    }
  };
  for (const logical::ProjectionItem& item : items) {
    // A parameter is refused: whether it is set is not known here.
    std::vector<std::string> params;
    if (!expr::never_fails(item.expr, false, params) || !params.empty()) return std::nullopt;
    note_accessed_entities(item.expr, f.entities_);
  }
  // The item whose output a name means after the projection (the last of
  // that name wins, as it is bound last).
  auto output_named = [&](const std::string& name) -> const logical::ProjectionItem* {
    const logical::ProjectionItem* found = nullptr;
    for (const logical::ProjectionItem& item : items) {
      if (column_name(item) == name) found = &item;
    }
    return found;
  };
  for (const parser::SortItem& s : sort) {
    const auto* p = s.expr.as<Expr::Prop>();
    if (!p) {
      if (!s.expr.is<Expr::Literal>()) return std::nullopt;
      f.probes_.push_back(s.expr);
      continue;
    }
    const logical::ProjectionItem* out = output_named(p->variable);
    const auto* passed = out ? out->expr.as<Expr::Prop>() : nullptr;
    const bool passed_on = passed && passed->key.empty() && passed->variable == p->variable;
    if (out && !passed_on) {
      // The key is a projected value: read it as the projection computes it
      // (every item never fails and gives the same value each time).
      if (!p->key.empty()) return std::nullopt;
      f.probes_.push_back(out->expr);
    } else if (!out && is_barrier) {
      return std::nullopt;  // after a barrier the name is out of scope
    } else {
      f.probes_.push_back(s.expr);
    }
    note_entity(f.probes_.back());
  }
  return f;
}

bool TopKPrefilter::drops(const Row& row, const std::vector<Value>& cut,
                          const std::vector<expr::SortDirection>& directions,
                          std::span<const expr::EvalResult> keys) const {
  for (const Expr::Prop& p : entities_) {
    const row::RowSlot* slot = row.get(p.variable, p.slot);
    if (!slot) return false;
    if (slot->node_id() || slot->relationship_id()) continue;
    const Value* v = slot->value();
    if (!v || !v->is_null()) return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) return false;  // the sort meets the failure itself
    const expr::Order o =
        expr::compare_sort_keys(std::span<const Value>(&*keys[i], 1),
                                std::span<const Value>(&cut[i], 1), std::span(&directions[i], 1));
    if (o != expr::Order::Equal) return o == expr::Order::Greater;
  }
  return true;  // equal to the cut, and later
}

void TopKPrefilter::drop_from(const expr::EvalContext& ctx, std::vector<Row>& rows,
                              const BoundedSorter& sorter) const {
  const std::vector<Value>* cut = sorter.cut();
  if (!cut || rows.empty()) return;
  // The keys of the whole batch at once: their property reads go over the
  // rows together.
  std::vector<const Expr*> probes;
  for (const Expr& p : probes_) probes.push_back(&p);
  const expr::BatchEval batch(ctx, std::move(probes));
  auto keys = batch.eval(ctx, rows);
  if (!keys) return;  // stopped: the sort meets the stop
  const size_t width = probes_.size();
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::span<const expr::EvalResult> row_keys(keys->data() + i * width, width);
    if (drops(rows[i], *cut, sorter.directions(), row_keys)) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

std::expected<std::vector<Row>, std::string> sort_rows(const expr::EvalContext& ctx,
                                                       std::vector<Row> rows,
                                                       const std::vector<parser::SortItem>& items,
                                                       std::optional<uint64_t> bound) {
  BoundedSorter sorter(items, bound);
  for (Row& r : rows) QF_TRY(sorter.add(ctx, std::move(r)));
  return sorter.finish();
}

}  // namespace quilfen::read
