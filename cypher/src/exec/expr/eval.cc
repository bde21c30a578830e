// The evaluator, written once over its binding source (row::Row or VarMap)
// and instantiated for both at the end of this file.
#include "exec/expr/eval.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/functions/call.h"
#include "exec/expr/functions/functions.h"
#include "exec/expr/literal.h"
#include "exec/expr/operators.h"
#include "exec/expr/query_context.h"
#include "exec/expr/value_model.h"
#include "json/writer.h"

namespace quilfen::expr {

using parser::BinOp;
using parser::Expr;

namespace {

const char kNoGraph[] = "no graph to read entities from";

void bind_slot(row::Row& r, std::string_view name, const base::SlotMemo& memo, RowSlot slot) {
  r.set(name, memo, std::move(slot));
}
void bind_slot(VarMap& m, std::string_view name, const base::SlotMemo&, RowSlot slot) {
  m.bind(name, std::move(slot));
}

VarMap to_var_map(const row::Row& r) { return row_to_var_map(r); }
const VarMap& to_var_map(const VarMap& m) { return m; }

// The right operand of a reduce expression of the form `acc + e`, where acc
// is the accumulator (and not also the element's name); nullptr otherwise.
const Expr* appended_to_accumulator(const Expr::Reduce& r) {
  if (r.accumulator == r.variable || !r.expression) return nullptr;
  const auto* add = r.expression->as<Expr::BinaryOp>();
  if (!add || add->op != BinOp::Add || !add->left || !add->right) return nullptr;
  const auto* left = add->left->as<Expr::Prop>();
  if (!left || !left->key.empty() || left->variable != r.accumulator) return nullptr;
  return add->right.get();
}

// acc + tail for an accumulator list that nothing else holds, in place: a
// list tail is concatenated, any other non-null value appended. False when
// the general operator must decide (acc no list, shared, or a null tail).
bool append_in_place(Value& acc, const Value& tail) {
  if (tail.is_null()) return false;
  ValueList* list = acc.unique_list();
  if (!list) return false;
  if (tail.is_list()) {
    const ValueList& more = tail.as_list();
    list->insert(list->end(), more.begin(), more.end());
  } else {
    list->push_back(tail);
  }
  return true;
}

// The entity reads of one evaluation.
struct Reader {
  const EvalContext& ctx;

  EvalResult node_value(uint64_t id) const {
    if (!ctx.graph) return std::unexpected(std::string(kNoGraph));
    auto props = node_properties(ctx.caches, *ctx.graph, ctx.txn, id);
    if (!props) return std::unexpected(std::move(props.error()));
    if (!*props) return std::unexpected(node_not_found_error(id));
    return node_map(id, std::move(**props));
  }

  EvalResult relationship(uint64_t id) const {
    if (!ctx.graph) return std::unexpected(std::string(kNoGraph));
    return relationship_value(ctx.caches, *ctx.graph, ctx.txn, id);
  }

  // The Value a slot holds, a path's map built here when its links name
  // their entities by id; nullptr for ids and lists of ids.
  std::expected<const Value*, std::string> slot_value(const RowSlot& slot) const {
    if (!slot.path_link() || !ctx.graph) return slot.value();
    return path_slot_map(ctx.caches, *ctx.graph, ctx.txn, slot, ctx.interrupt());
  }

  // One property of a node or relationship held by id.
  EvalResult property(bool is_node, uint64_t id, std::string_view key) const {
    if (is_node && ctx.graph) {
      auto v = node_property(ctx.caches, *ctx.graph, ctx.txn, id, key, ctx.property_writer);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) return std::unexpected(node_not_found_error(id));
      return std::move(**v);
    }
    if (!is_node && ctx.graph) {
      auto v = relationship_property(ctx.caches, *ctx.graph, ctx.txn, id, key, ctx.interrupt(),
                                     ctx.property_writer);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) return std::unexpected(edge_not_found_error(id));
      return std::move(**v);
    }
    Value found;
    if (is_node ? cached_node_property(ctx.caches, id, key, found)
                : cached_relationship_property(ctx.caches, id, key, found)) {
      return found;
    }
    if (!ctx.graph) return std::unexpected(std::string(kNoGraph));
    auto props = is_node ? node_properties(ctx.caches, *ctx.graph, ctx.txn, id)
                         : relationship_properties(ctx.caches, *ctx.graph, ctx.txn, id);
    if (!props) return std::unexpected(std::move(props.error()));
    if (!*props)
      return std::unexpected(is_node ? node_not_found_error(id) : edge_not_found_error(id));
    const Value* v = (*props)->find(key);
    return v ? *v : Value::null();
  }
};

// The id of a node or relationship map as a signed 64-bit integer (the
// lookup key), or nothing when "id" is not such an integer.
std::optional<int64_t> map_entity_id(const Value& map) {
  const Value* id = map.find("id");
  if (!id || !id->is_number()) return std::nullopt;
  return id->as_i64();
}

// Byte offsets of the first `count` code points' starts, plus the end.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t utf8_offset(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return s.size();
}

// A slice bound: an integer counts from the front (or, negative, from the
// back) and is clamped to [0, n]; anything else gives the default.
int64_t slice_bound(const Value* v, int64_t n, int64_t fallback) {
  if (!v) return fallback;
  auto i = v->as_i64();
  if (!i) return fallback;
  if (*i < 0) return *i < -n ? 0 : n + *i;
  return std::min(*i, n);
}

// Filters evaluate the same string literals once per row; their values come
// from a small per-thread table keyed by the literal's address and checked
// against its text (an address may be reused by another tree), so a hit
// shares the value instead of allocating a new string.
Value string_literal(const parser::Literal::Str& literal) {
  struct Slot {
    const void* at = nullptr;
    Value value;
  };
  // Scratch, not statement state: each slot is checked against its text.
  thread_local std::array<Slot, 64> table;
  Slot& slot = table[(reinterpret_cast<uintptr_t>(&literal) >> 4) % table.size()];
  if (slot.at != &literal || slot.value.as_string() != literal.value) {
    slot.at = &literal;
    slot.value = Value::string(literal.value);
  }
  return slot.value;
}

// The position a list index names in a list of n elements: nothing when it
// lies outside; a TypeError for an index that is not an integer.
std::expected<std::optional<uint64_t>, std::string> list_position(const Value& index, int64_t n) {
  switch (index.kind()) {
    case Value::Kind::Bool:
      return type_error(std::string("list index must be an integer, got Boolean(") +
                        (index.as_bool() ? "true" : "false") + ")");
    case Value::Kind::String:
      return type_error("list index must be an integer, got String(" + index.as_string() + ")");
    case Value::Kind::List: return type_error("list index must be an integer, got List");
    case Value::Kind::Map: return type_error("list index must be an integer, got Map");
    default: break;
  }
  auto i = index.as_i64();
  if (!i) {
    return type_error("list index must be an integer, got Float(" + json::to_string(index) + ")");
  }
  // 64-bit throughout: a list never holds 2^63 elements.
  int64_t at = *i < 0 ? *i + n : *i;
  if (at < 0 || at >= n) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(static_cast<uint64_t>(at));
}

// A list a walk bound, read in place rather than laid out: the
// relationships of a variable-length step's variable, or the relationships
// or nodes of a named path. Its elements are the values the laid-out list
// would hold, found through the links' jumps, so reading one costs the same
// at any depth.
struct WalkList {
  const row::RelLink* rels = nullptr;   // a step's list (null when empty)
  const row::PathLink* path = nullptr;  // a path's last link
  bool path_nodes = false;              // of a path: its nodes, else its relationships
  uint64_t size = 0;
  // Of a path's relationships: those before this many are not in the list
  // (a step's list read from the path it builds).
  uint64_t path_base = 0;
};

// One element of a walk's list: its position, none when the index was null
// or out of range.
struct WalkAt {
  WalkList list;
  std::optional<uint64_t> at;
};
// Nothing: not an element read; else the element, or the index's error.
using MaybeWalkAt = std::optional<std::expected<WalkAt, std::string>>;

// base[index] of two values: a list element, or a map entry (a node's or
// relationship's property).
EvalResult index_into(const Value& base, const Value& index) {
  if (base.is_null() || index.is_null()) return Value::null();
  if (base.is_list()) {
    const ValueList& list = base.as_list();
    QF_ASSIGN_OR_RETURN(std::optional<uint64_t> at,
                        list_position(index, static_cast<int64_t>(list.size())));
    if (!at) return Value::null();
    return list[*at];
  }
  if (index.is_number()) {
    const char* kind = base.is_map()      ? "value"
                       : base.is_bool()   ? "Boolean"
                       : base.is_string() ? "String"
                                          : "Number";
    return type_error(std::string("cannot index into ") + kind + " with an integer");
  }
  if (base.is_map() && index.is_string()) {
    const Value* holder = &base;
    if (is_node_map(base) || is_edge_map(base)) {
      holder = base.find("properties");
      if (!holder || !holder->is_map()) return Value::null();
    }
    const Value* found = holder->find(index.as_string());
    return found ? *found : Value::null();
  }
  return Value::null();
}

template <class B>
class Evaluator {
 public:
  Evaluator(const EvalContext& ctx, const B& bindings) : ctx_(ctx), b_(bindings) {}

  EvalResult eval(const Expr& e) const {
    // A variable or property read goes no deeper: it needs no stack check.
    if (const auto* p = e.as<Expr::Prop>()) return on(*p);
    return base::with_stack_guard([&] { return dispatch(e); });
  }

  EvalResult binary(BinOp op, const Expr& left, const Expr& right) const;

 private:
  EvalResult dispatch(const Expr& e) const {
    return std::visit([&](const auto& node) { return on(node); }, e.v);
  }

  EvalResult on(const Expr::Prop& p) const;
  EvalResult on(const Expr::Literal& l) const {
    if (const auto* str = l.value.as<parser::Literal::Str>()) return string_literal(*str);
    return literal_to_value(l.value);
  }
  EvalResult on(const Expr::Param& p) const {
    const Value* v = ctx_.params ? ctx_.params->find(p.name) : nullptr;
    if (!v) return std::unexpected("missing parameter: " + p.name);
    return *v;
  }
  EvalResult on(const Expr::CountStar&) const { return Value::null(); }
  EvalResult on(const Expr::Agg& a) const {
    if (!a.arg) return Value::null();
    return eval(*a.arg);
  }
  EvalResult on(const Expr::Quantifier& q) const;
  EvalResult on(const Expr::FunctionCall& f) const {
    if (MaybeWalkAt at = walk_at(f)) {
      if (!*at) return std::unexpected(std::move(at->error()));
      if (!(*at)->at) return Value::null();
      return walk_element((*at)->list, *(*at)->at);
    }
    // size() of a pattern comprehension counts its matches.
    if (const auto* p = ctx_.patterns ? parser::sized_comprehension(f) : nullptr) {
      return ctx_.patterns->one(ctx_, to_var_map(b_), *p, true);
    }
    return call_function(ctx_, b_, f);
  }
  EvalResult on(const Expr::BinaryOp& b) const { return binary(b.op, *b.left, *b.right); }
  EvalResult on(const Expr::IsNull& n) const {
    QF_ASSIGN_OR_RETURN(Value v, eval(*n.operand));
    return null_test_value(v, true);
  }
  EvalResult on(const Expr::IsNotNull& n) const {
    QF_ASSIGN_OR_RETURN(Value v, eval(*n.operand));
    return null_test_value(v, false);
  }
  EvalResult on(const Expr::Not& n) const {
    QF_ASSIGN_OR_RETURN(Value v, eval(*n.operand));
    return not_value(v);
  }
  EvalResult on(const Expr::Case& c) const;
  EvalResult on(const Expr::Subscript& s) const;
  EvalResult on(const Expr::Slice& s) const;
  EvalResult on(const Expr::ListComprehension& c) const;
  EvalResult on(const Expr::PatternComprehension& p) const {
    if (!ctx_.patterns) {
      return std::unexpected(std::string("pattern comprehension is not available"));
    }
    return ctx_.patterns->one(ctx_, to_var_map(b_), p, false);
  }
  EvalResult on(const Expr::Reduce& r) const;
  EvalResult on(const Expr::HasLabel& h) const;

  EvalResult chain(BinOp op, const Expr& left, const Expr& right) const;

  // The walk's list `e` reads, when it is one (see WalkList).
  std::optional<WalkList> walk_list(const Expr& e) const {
    if (const auto* p = e.as<Expr::Prop>(); p && p->key.empty()) {
      const RowSlot* slot = b_.get(p->variable, p->slot);
      const RowSlot::RelIds* list = slot ? slot->relationship_list() : nullptr;
      if (!list) return std::nullopt;
      return WalkList{list->last.get(), list->path.get(), false, list->size(), list->path_base};
    }
    const auto* f = e.as<Expr::FunctionCall>();
    if (!f || f->args.size() != 1) return std::nullopt;
    const bool nodes = base::equals_ascii_nocase(f->name, "nodes");
    if (!nodes && !base::equals_ascii_nocase(f->name, "relationships")) return std::nullopt;
    const auto* p = f->args[0].as<Expr::Prop>();
    if (!p || !p->key.empty()) return std::nullopt;
    const RowSlot* slot = b_.get(p->variable, p->slot);
    const row::PathRef* last = slot ? slot->path_link() : nullptr;
    if (!last || !*last) return std::nullopt;
    const uint64_t length = (*last)->length;
    return WalkList{nullptr, last->get(), nodes, nodes ? length + 1 : length, 0};
  }

  // Where `e` reads one element of a walk's list in place (r[i], head(r),
  // last(r), relationships(p)[i], ...): the list and the element's position,
  // none for a null or out-of-range index (the element is null). Nothing
  // when `e` reads no such element. The index is evaluated here, so its
  // errors are returned.
  MaybeWalkAt walk_at(const Expr& e) const {
    if (const auto* f = e.as<Expr::FunctionCall>()) return walk_at(*f);
    if (const auto* s = e.as<Expr::Subscript>()) return walk_at(*s);
    return std::nullopt;
  }
  MaybeWalkAt walk_at(const Expr::Subscript& s) const {
    std::optional<WalkList> list = walk_list(*s.expr);
    if (!list) return std::nullopt;
    EvalResult index = eval(*s.index);
    if (!index) return std::unexpected(std::move(index.error()));
    if (index->is_null()) return WalkAt{*list, std::nullopt};
    auto at = list_position(*index, static_cast<int64_t>(list->size));
    if (!at) return std::unexpected(std::move(at.error()));
    return WalkAt{*list, *at};
  }
  MaybeWalkAt walk_at(const Expr::FunctionCall& f) const {
    if (f.args.size() != 1) return std::nullopt;
    const bool head = base::equals_ascii_nocase(f.name, "head");
    if (!head && !base::equals_ascii_nocase(f.name, "last")) return std::nullopt;
    std::optional<WalkList> list = walk_list(f.args[0]);
    if (!list) return std::nullopt;
    if (list->size == 0) return WalkAt{*list, std::nullopt};
    return WalkAt{*list, head ? 0 : list->size - 1};
  }

  // Element `at` (< list.size) of a walk's list.
  EvalResult walk_element(const WalkList& list, uint64_t at) const {
    if (!list.path) return Reader{ctx_}.relationship(row::rel_list_at(list.rels, at + 1)->id);
    const row::PathLink* link =
        row::path_at_length(list.path, list.path_nodes ? at : list.path_base + at + 1);
    if (link->holds_maps())
      return list.path_nodes ? link->maps()->node : link->maps()->relationship;
    Reader reader{ctx_};
    return list.path_nodes ? reader.node_value(link->node_id())
                           : reader.relationship(link->relationship_id());
  }
  // The entity of element `at` (< list.size) of a walk's list: (is a node,
  // id). A path link holding maps gives the id its map names, so the
  // element's properties read as they stand now, as a variable's do.
  std::optional<std::pair<bool, uint64_t>> walk_element_id(const WalkList& list,
                                                           uint64_t at) const {
    if (!list.path) return std::pair{false, row::rel_list_at(list.rels, at + 1)->id};
    const row::PathLink* link =
        row::path_at_length(list.path, list.path_nodes ? at : list.path_base + at + 1);
    if (link->holds_maps()) {
      return row::entity_id(list.path_nodes ? link->maps()->node : link->maps()->relationship);
    }
    return std::pair{list.path_nodes, list.path_nodes ? link->node_id() : link->relationship_id()};
  }

  const EvalContext& ctx_;
  const B& b_;
};

template <class B>
EvalResult Evaluator<B>::on(const Expr::Prop& p) const {
  const RowSlot* slot = b_.get(p.variable, p.slot);
  const bool whole = p.key.empty();
  if (!slot) {
    if (p.variable.size() >= 6 && p.variable.starts_with("_path_")) return Value::null();
    return std::unexpected("unbound variable: " + p.variable);
  }
  Reader reader{ctx_};
  if (const uint64_t* id = slot->node_id()) {
    return whole ? reader.node_value(*id) : reader.property(true, *id, p.key);
  }
  if (const uint64_t* id = slot->relationship_id()) {
    return whole ? reader.relationship(*id) : reader.property(false, *id, p.key);
  }
  if (const auto* ids = slot->relationship_ids()) {
    if (!whole) {
      return relationship_list_property_error(p.key);
    }
    ValueList out;
    out.reserve(ids->size());
    for (uint64_t id : *ids) {
      QF_ASSIGN_OR_RETURN(Value r, reader.relationship(id));
      out.push_back(std::move(r));
    }
    return Value::list(std::move(out));
  }
  QF_ASSIGN_OR_RETURN(const Value* v, reader.slot_value(*slot));
  if (!v) return std::unexpected("unbound variable: " + p.variable);
  if (whole) return *v;
  if (v->is_null()) return Value::null();
  if (v->is_map()) {
    const Reserved kind = reserved_kind(*v);
    bool is_node = kind == Reserved::Node;
    bool is_edge = kind == Reserved::Edge;
    if (!is_node && !is_edge) {
      const Value* found = v->find(p.key);
      return found ? *found : Value::null();
    }
    auto id = map_entity_id(*v);
    if (!id) return Value::null();
    if (*id < 0) {
      return std::unexpected(std::string(is_node ? "node not found: " : "edge not found: ") +
                             std::to_string(*id));
    }
    return reader.property(is_node, static_cast<uint64_t>(*id), p.key);
  }
  return type_error("property access '" + p.key + "' on non-map value " + json::to_string(*v));
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::Quantifier& q) const {
  QF_ASSIGN_OR_RETURN(Value list, eval(*q.list));
  if (list.is_null()) return list;
  if (!list.is_list()) return std::unexpected(std::string("quantifier requires a list"));
  // Evaluation never changes its bindings, so one copy serves every element:
  // rebinding the variable replaces the previous element.
  B scope = b_;
  Evaluator<B> inner(ctx_, scope);
  bool saw_null = false;
  size_t trues = 0;
  using K = parser::QuantifierKind;
  uint64_t step = 0;
  for (const Value& element : list.as_list()) {
    if (base::interrupted_at(ctx_.interrupt(), step++)) return base::interrupted_error();
    bind_slot(scope, q.variable, q.variable_slot, RowSlot(element));
    QF_ASSIGN_OR_RETURN(Value r, inner.eval(*q.predicate));
    bool is_true = r.is_bool() && r.as_bool();
    if (r.is_null()) saw_null = true;
    switch (q.kind) {
      case K::All:
        if (!is_true && !r.is_null()) return Value::boolean(false);
        break;
      case K::Any:
        if (is_true) return Value::boolean(true);
        break;
      case K::None:
        if (is_true) return Value::boolean(false);
        break;
      case K::Single:
        if (is_true && ++trues == 2) return Value::boolean(false);
        break;
    }
  }
  if (saw_null) return Value::null();
  switch (q.kind) {
    case K::All: return Value::boolean(true);
    case K::Any: return Value::boolean(false);
    case K::None: return Value::boolean(true);
    case K::Single: return Value::boolean(trues == 1);
  }
  return Value::null();
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::Case& c) const {
  Value subject;
  if (c.subject) {
    QF_ASSIGN_OR_RETURN(subject, eval(*c.subject));
  }
  for (const parser::CaseArm& arm : c.arms) {
    QF_ASSIGN_OR_RETURN(Value when, eval(arm.when));
    if (case_arm_matches(c.subject ? &subject : nullptr, when)) return eval(arm.then);
  }
  if (c.else_expr) return eval(*c.else_expr);
  return Value::null();
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::Subscript& s) const {
  if (MaybeWalkAt at = walk_at(s)) {
    if (!*at) return std::unexpected(std::move(at->error()));
    if (!(*at)->at) return Value::null();
    return walk_element((*at)->list, *(*at)->at);
  }
  if (MaybeWalkAt at = walk_at(*s.expr)) {
    // An element of a walk's list, indexed in turn (r[i].k, last(r).k,
    // relationships(p)[i].k): an entity held by id gives the one property
    // asked for without reading its whole record.
    if (!*at) return std::unexpected(std::move(at->error()));
    QF_ASSIGN_OR_RETURN(Value index, eval(*s.index));
    if (!(*at)->at || index.is_null()) return Value::null();
    const WalkList& list = (*at)->list;
    if (index.is_string()) {
      if (auto entity = walk_element_id(list, *(*at)->at)) {
        return Reader{ctx_}.property(entity->first, entity->second, index.as_string());
      }
    }
    QF_ASSIGN_OR_RETURN(Value element, walk_element(list, *(*at)->at));
    return index_into(element, index);
  }
  QF_ASSIGN_OR_RETURN(Value base, eval(*s.expr));
  QF_ASSIGN_OR_RETURN(Value index, eval(*s.index));
  return index_into(base, index);
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::Slice& s) const {
  QF_ASSIGN_OR_RETURN(Value base, eval(*s.expr));
  Value start, end;
  if (s.start) {
    QF_ASSIGN_OR_RETURN(start, eval(*s.start));
    if (start.is_null()) return Value::null();
  }
  if (s.end) {
    QF_ASSIGN_OR_RETURN(end, eval(*s.end));
    if (end.is_null()) return Value::null();
  }
  if (!base.is_list() && !base.is_string()) return Value::null();
  int64_t n = base.is_list() ? static_cast<int64_t>(base.as_list().size())
                             : static_cast<int64_t>(utf8_length(base.as_string()));
  int64_t from = slice_bound(s.start ? &start : nullptr, n, 0);
  int64_t to = std::max(from, slice_bound(s.end ? &end : nullptr, n, n));
  if (base.is_list()) {
    const ValueList& list = base.as_list();
    return Value::list(ValueList(list.begin() + from, list.begin() + to));
  }
  std::string_view text = base.as_string();
  size_t lo = utf8_offset(text, static_cast<size_t>(from));
  size_t hi = utf8_offset(text, static_cast<size_t>(to));
  return Value::string(text.substr(lo, hi - lo));
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::ListComprehension& c) const {
  QF_ASSIGN_OR_RETURN(Value list, eval(*c.list));
  if (list.is_null()) return list;
  if (!list.is_list()) return std::unexpected(std::string("list comprehension requires a list"));
  B scope = b_;
  Evaluator<B> inner(ctx_, scope);
  ValueList out;
  out.reserve(list.as_list().size());
  uint64_t step = 0;
  for (const Value& element : list.as_list()) {
    if (base::interrupted_at(ctx_.interrupt(), step++)) return base::interrupted_error();
    bind_slot(scope, c.variable, c.variable_slot, RowSlot(element));
    if (c.predicate) {
      QF_ASSIGN_OR_RETURN(Value keep, inner.eval(*c.predicate));
      if (!keep.is_bool() || !keep.as_bool()) continue;
    }
    if (c.transform) {
      QF_ASSIGN_OR_RETURN(Value t, inner.eval(*c.transform));
      out.push_back(std::move(t));
    } else {
      out.push_back(element);
    }
  }
  return Value::list(std::move(out));
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::Reduce& r) const {
  QF_ASSIGN_OR_RETURN(Value list, eval(*r.list));
  if (list.is_null()) return list;
  if (!list.is_list()) return std::unexpected(std::string("reduce() requires a list"));
  QF_ASSIGN_OR_RETURN(Value acc, eval(*r.initial));
  B scope = b_;
  Evaluator<B> inner(ctx_, scope);
  const Expr* appended = appended_to_accumulator(r);
  uint64_t step = 0;
  for (const Value& element : list.as_list()) {
    if (base::interrupted_at(ctx_.interrupt(), step++)) return base::interrupted_error();
    // The accumulator first, then the element: with one name for both, the
    // element wins.
    if (!appended) {
      bind_slot(scope, r.accumulator, r.accumulator_slot, RowSlot(std::move(acc)));
      bind_slot(scope, r.variable, r.variable_slot, RowSlot(element));
      QF_ASSIGN_OR_RETURN(acc, inner.eval(*r.expression));
      continue;
    }
    // acc + e: e sees the accumulator, which is then unbound so that the
    // list appended to holds its only reference and grows in place.
    bind_slot(scope, r.accumulator, r.accumulator_slot, RowSlot(acc));
    bind_slot(scope, r.variable, r.variable_slot, RowSlot(element));
    QF_ASSIGN_OR_RETURN(Value tail, inner.eval(*appended));
    bind_slot(scope, r.accumulator, r.accumulator_slot, RowSlot(Value::null()));
    if (!append_in_place(acc, tail)) {
      if (acc.is_null() || tail.is_null()) {
        acc = Value::null();
      } else {
        QF_ASSIGN_OR_RETURN(acc, eval_arithmetic(acc, tail, '+'));
      }
    }
  }
  return acc;
}

template <class B>
EvalResult Evaluator<B>::on(const Expr::HasLabel& h) const {
  const RowSlot* slot = b_.get(h.variable, h.slot);
  if (!slot) return Value::null();
  uint64_t id = 0;
  if (const uint64_t* n = slot->node_id()) {
    id = *n;
  } else if (const Value* v = slot->value()) {
    if (v->is_null()) return Value::null();
    auto entity = entity_id(*v);
    if (!entity || !entity->first) return Value::boolean(false);
    id = entity->second;
  } else {
    return Value::boolean(false);  // relationships, lists of relationships
  }
  if (!ctx_.graph) return std::unexpected(std::string(kNoGraph));
  auto labels = node_labels(ctx_.caches, *ctx_.graph, ctx_.txn, id);
  if (!labels) return std::unexpected(std::move(labels.error()));
  bool has = std::find(labels->begin(), labels->end(), h.label) != labels->end();
  return Value::boolean(has);
}

template <class B>
EvalResult Evaluator<B>::chain(BinOp op, const Expr& left, const Expr& right) const {
  // Collect x0 op1 x1 op2 ... xn from the left-nested comparisons.
  std::vector<const Expr*> operands;
  std::vector<BinOp> ops;
  operands.push_back(&right);
  ops.push_back(op);
  const Expr* cur = &left;
  while (const auto* b = cur->as<Expr::BinaryOp>()) {
    if (!is_comparison(b->op)) break;
    operands.push_back(b->right.get());
    ops.push_back(b->op);
    cur = b->left.get();
  }
  operands.push_back(cur);
  std::reverse(operands.begin(), operands.end());
  std::reverse(ops.begin(), ops.end());
  std::vector<Value> values;
  values.reserve(operands.size());
  for (const Expr* e : operands) {
    QF_ASSIGN_OR_RETURN(Value v, eval(*e));
    values.push_back(std::move(v));
  }
  return comparison_chain(values, ops);
}

template <class B>
EvalResult Evaluator<B>::binary(BinOp op, const Expr& left, const Expr& right) const {
  if (is_comparison(op)) {
    const auto* l = left.as<Expr::BinaryOp>();
    if (l && is_comparison(l->op)) return chain(op, left, right);
  }
  if (op == BinOp::Eq || op == BinOp::Ne) {
    if (const std::optional<bool> same = same_entity(ctx_, b_, left, right)) {
      return Value::boolean(*same == (op == BinOp::Eq));
    }
  }
  if (op == BinOp::And || op == BinOp::Or) {
    const bool is_and = op == BinOp::And;
    QF_ASSIGN_OR_RETURN(Value l, eval(left));
    if (!logical_operand(l)) return logical_operand_error(is_and, "left", l);
    return and_or_values(is_and, l, eval(right));
  }
  QF_ASSIGN_OR_RETURN(Value l, eval(left));
  QF_ASSIGN_OR_RETURN(Value r, eval(right));
  if (op == BinOp::Xor) return xor_values(l, r);
  return binary_values(op, l, r);
}

}  // namespace

base::Interrupt* EvalContext::interrupt() const {
  return query != nullptr ? query->statement.interrupt() : nullptr;
}

EvalResult subscript_value(const Value& base, const Value& index) {
  return index_into(base, index);
}

std::string node_not_found_error(uint64_t id) { return "node not found: " + std::to_string(id); }
std::string edge_not_found_error(uint64_t id) { return "edge not found: " + std::to_string(id); }

template <class Bindings>
std::optional<bool> same_entity(const EvalContext& ctx, const Bindings& bindings, const Expr& left,
                                const Expr& right) {
  if (ctx.txn == nullptr || !ctx.txn->read_only()) return std::nullopt;
  const auto* l = left.as<Expr::Prop>();
  const auto* r = right.as<Expr::Prop>();
  if (!l || !r || !l->key.empty() || !r->key.empty()) return std::nullopt;
  const RowSlot* a = bindings.get(l->variable, l->slot);
  const RowSlot* b = bindings.get(r->variable, r->slot);
  if (!a || !b) return std::nullopt;
  auto id_of = [](const RowSlot& s) -> std::optional<std::pair<bool, uint64_t>> {
    if (const uint64_t* id = s.node_id()) return std::pair{true, *id};
    if (const uint64_t* id = s.relationship_id()) return std::pair{false, *id};
    return std::nullopt;
  };
  const auto x = id_of(*a);
  const auto y = id_of(*b);
  if (!x || !y) return std::nullopt;
  return *x == *y;
}

template <class Bindings>
EvalResult eval(const EvalContext& ctx, const Bindings& bindings, const Expr& expr) {
  return Evaluator<Bindings>(ctx, bindings).eval(expr);
}

template <class Bindings>
EvalResult eval_binary(const EvalContext& ctx, const Bindings& bindings, BinOp op, const Expr& left,
                       const Expr& right) {
  return Evaluator<Bindings>(ctx, bindings).binary(op, left, right);
}

template std::optional<bool> same_entity<row::Row>(const EvalContext&, const row::Row&, const Expr&,
                                                   const Expr&);
template std::optional<bool> same_entity<VarMap>(const EvalContext&, const VarMap&, const Expr&,
                                                 const Expr&);
template EvalResult eval<row::Row>(const EvalContext&, const row::Row&, const Expr&);
template EvalResult eval<VarMap>(const EvalContext&, const VarMap&, const Expr&);
template EvalResult eval_binary<row::Row>(const EvalContext&, const row::Row&, BinOp, const Expr&,
                                          const Expr&);
template EvalResult eval_binary<VarMap>(const EvalContext&, const VarMap&, BinOp, const Expr&,
                                        const Expr&);

}  // namespace quilfen::expr
