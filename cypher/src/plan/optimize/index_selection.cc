#include "plan/optimize/index_selection.h"

#include <algorithm>

#include "parser/semantic_kinds.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/estimate.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

// Which bound of a range scan a comparison sets, with its inclusive flag.
struct Bound {
  bool lower = false;
  bool inclusive = false;
};

// v.p op c, with `prop_on_left` false meaning c op v.p.
std::optional<Bound> bound_of(BinOp op, bool prop_on_left) {
  BinOp as_written = prop_on_left ? op : mirrored(op);
  switch (as_written) {
    case BinOp::Lt: return Bound{false, false};
    case BinOp::Le: return Bound{false, true};
    case BinOp::Gt: return Bound{true, false};
    case BinOp::Ge: return Bound{true, true};
    default: return std::nullopt;
  }
}

// Sets one bound of a range scan; false when that bound is already there.
bool set_bound(L::NodeRangeScan& scan, Bound b, const Expr& value) {
  std::optional<Expr>& slot = b.lower ? scan.lo : scan.hi;
  if (slot) return false;
  slot = value;
  (b.lower ? scan.lo_inclusive : scan.hi_inclusive) = b.inclusive;
  return true;
}

// The access path a comparison over a label scan gives, if any.
std::optional<L> scan_access_path(const L::LabelScan& scan, const ComparisonView& cmp,
                                  Stats stats) {
  if (cmp.op == BinOp::Eq) {
    if (const Expr* value = id_seek_value(*cmp.left, *cmp.right, scan.variable)) {
      return L::NodeByIdSeek{scan.variable, scan.label, *value};
    }
  }
  if (!scan.label || stats == nullptr) return std::nullopt;
  auto found = property_equality(*cmp.left, *cmp.right, scan.variable);
  if (!found || !has_property_index(stats, *scan.label, found->first)) return std::nullopt;
  if (cmp.op == BinOp::Eq) {
    return L::NodeIndexScan{scan.variable, *scan.label, found->first, *found->second};
  }
  const bool prop_on_left = found->second == cmp.right;
  std::optional<Bound> b = bound_of(cmp.op, prop_on_left);
  if (!b) return std::nullopt;
  L::NodeRangeScan range{scan.variable, *scan.label,  found->first, std::nullopt,
                         true,          std::nullopt, true};
  set_bound(range, *b, *found->second);
  return L(std::move(range));
}

// Folds a second comparison on the same property into a range scan.
bool fold_range_bound(L::NodeRangeScan& scan, const ComparisonView& cmp, Stats stats) {
  if (cmp.op == BinOp::Eq || stats == nullptr) return false;
  if (!has_property_index(stats, scan.label, scan.property)) return false;
  auto found = range_bound(scan.variable, scan.property, *cmp.left, *cmp.right);
  if (!found) return false;
  std::optional<Bound> b = bound_of(cmp.op, found->second);
  return b && set_bound(scan, *b, *found->first);
}

// x IN list over a label scan, the list constant and x the scanned node's
// id or an indexed property of it: a seek of the list's elements.
std::optional<L> membership_access_path(const L::LabelScan& scan, const FilterPredicate& predicate,
                                        Stats stats) {
  const auto* e = predicate.as<FilterPredicate::Expr>();
  const auto* call = e ? e->expr.as<Expr::FunctionCall>() : nullptr;
  if (!call || call->name != "__in__" || call->args.size() != 2) return std::nullopt;
  const Expr& x = call->args[0];
  const Expr& list = call->args[1];
  if (!is_constant_expr(list)) return std::nullopt;
  if (const std::string* v = id_call_variable(x); v && *v == scan.variable) {
    return L::NodeByIdSeek{scan.variable, scan.label, list, true};
  }
  const auto* prop = x.as<Expr::Prop>();
  if (!prop || prop->variable != scan.variable || prop->key.empty() || !scan.label ||
      stats == nullptr || !has_property_index(stats, *scan.label, prop->key)) {
    return std::nullopt;
  }
  return L::NodeIndexScan{scan.variable, *scan.label, prop->key, list, true};
}

// The access path one predicate of a scan's Filters gives, if any.
std::optional<L> access_path(const L::LabelScan& scan, const FilterPredicate& predicate,
                             Stats stats) {
  if (std::optional<L> path = membership_access_path(scan, predicate, stats)) return path;
  std::optional<ComparisonView> cmp = comparison_of(predicate);
  if (!cmp) return std::nullopt;
  return scan_access_path(scan, *cmp, stats);
}

// How few rows an access path is expected to read: an id seek, then an
// index equality, then a list of either, then a range.
int access_rank(const L& path) {
  if (const auto* seek = path.as<L::NodeByIdSeek>()) return seek->any_of ? 2 : 0;
  if (const auto* index = path.as<L::NodeIndexScan>()) return index->any_of ? 2 : 1;
  return 3;
}

// A stack of Filters (top first) over `input`, its scan replaced by the
// best access path that any of them gives, wherever it stands in the
// stack: of equal ranks the lowest (the first written) wins. The others
// stay Filters in their order, but for the opposite bound of a range on the
// same property, which any of them may supply.
L select_at_stack(std::vector<FilterPredicate> stack, L input, Stats stats) {
  if (const auto* scan = input.as<L::LabelScan>()) {
    std::optional<L> best;
    size_t best_at = 0;
    for (size_t i = stack.size(); i-- > 0;) {
      std::optional<L> path = access_path(*scan, stack[i], stats);
      if (path && (!best || access_rank(*path) < access_rank(*best))) {
        best = std::move(path);
        best_at = i;
      }
    }
    if (best) {
      input = std::move(*best);
      stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(best_at));
    }
  }
  if (auto* range = input.as<L::NodeRangeScan>()) {
    for (size_t i = stack.size(); i-- > 0;) {
      std::optional<ComparisonView> cmp = comparison_of(stack[i]);
      if (cmp && fold_range_bound(*range, *cmp, stats)) {
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return rewrap_filters(std::move(stack), std::move(input));
}

// ------------------------------------------------------------ correlated seek

struct SeekCandidate {
  const L* leaf = nullptr;  // the scan the seek takes the place of
  std::string variable;
  std::optional<std::string> label;
  std::optional<std::string> property;
  Expr key;
  bool scan_was_left = false;
  binding::VariableSet input_names;
  bool any_of = false;
  bool key_is_node = false;
};

// What the seek pass asks of a join's two sides (left, then right), each
// found once however many equalities stand over the join.
class JoinSides {
 public:
  explicit JoinSides(const L::HashJoin& join) : sides_{join.left.get(), join.right.get()} {
    for (size_t i = 0; i < 2; ++i) {
      size_t hops = 0;
      bottoms_[i] = &expand_chain_bottom(*sides_[i], hops);
    }
  }
  const L& side(size_t i) const { return *sides_[i]; }
  // The scan a seek of `variable` can take the place of in side i: the
  // side's own LabelScan of it, or a LabelScan or NodeRangeScan of it below
  // the side's Filters and the hops that walk out from it.
  const L* seek_leaf(size_t i, const std::string& variable) const {
    const L& bottom = *bottoms_[i];
    if (const auto* s = bottom.as<L::LabelScan>(); s && s->variable == variable) return &bottom;
    if (const auto* r = bottom.as<L::NodeRangeScan>(); r && r->variable == variable) return &bottom;
    return nullptr;
  }
  const binding::VariableSet& names(size_t i) {
    if (!names_[i]) names_[i] = plan_output_name_set(*sides_[i]);
    return *names_[i];
  }

 private:
  const L* sides_[2];
  const L* bottoms_[2];
  std::optional<binding::VariableSet> names_[2];
};

std::optional<std::string> leaf_label(const L& leaf) {
  if (const auto* s = leaf.as<L::LabelScan>()) return s->label;
  return leaf.get<L::NodeRangeScan>().label;
}

// The seek of `index_side` keyed by `key` in one of the join's sides: by
// v.p, id(v) or v itself, the key one value or (any_of) a list of them.
std::optional<SeekCandidate> correlated_seek_candidate(JoinSides& sides, Stats stats,
                                                       const Expr& index_side, const Expr& key,
                                                       bool any_of = false) {
  std::string variable;
  std::optional<std::string> property;
  bool key_is_node = false;
  if (const auto* prop = index_side.as<Expr::Prop>(); prop && !prop->key.empty()) {
    variable = prop->variable;
    property = prop->key;
  } else if (const std::string* v = id_call_variable(index_side)) {
    variable = *v;
  } else if (const std::string* node = bare_ref_variable(index_side)) {
    variable = *node;
    key_is_node = true;
  } else {
    return std::nullopt;
  }
  binding::VariableSet key_vars;
  binding::collect_variables(key, key_vars);
  if (key_vars.contains(variable)) return std::nullopt;

  size_t at = 0;  // the scan's side; the other is the seek's input
  const L* leaf = sides.seek_leaf(0, variable);
  if (!leaf) leaf = sides.seek_leaf(at = 1, variable);
  if (!leaf) return std::nullopt;

  std::optional<std::string> label = leaf_label(*leaf);
  if (property && (!label || !has_property_index(stats, *label, *property))) {
    return std::nullopt;
  }
  // The input must supply every variable of the key and bind nothing the
  // side binds: a seek would rebind such a name instead of joining on it.
  const binding::VariableSet& bound = sides.names(1 - at);
  for (const std::string& v : key_vars) {
    if (!bound.contains(v)) return std::nullopt;
  }
  for (const std::string& v : sides.names(at)) {
    if (bound.contains(v)) return std::nullopt;
  }
  return SeekCandidate{leaf,    variable, std::move(label), property,   key,
                       at == 0, bound,    any_of,           key_is_node};
}

// A range scan as the label scan it narrows under its bounds as Filters;
// any other plan unchanged.
L unfold_range_scan(L plan) {
  auto* r = plan.as<L::NodeRangeScan>();
  if (!r) return plan;
  auto prop = [&] { return Expr(Expr::Prop{r->variable, r->property}); };
  L out = L::LabelScan{r->variable, r->label};
  if (r->lo) {
    out = r->lo_inclusive
              ? L::Filter{std::move(out), FilterPredicate::Ge{prop(), std::move(*r->lo)}}
              : L::Filter{std::move(out), FilterPredicate::Gt{prop(), std::move(*r->lo)}};
  }
  if (r->hi) {
    out = r->hi_inclusive
              ? L::Filter{std::move(out), FilterPredicate::Le{prop(), std::move(*r->hi)}}
              : L::Filter{std::move(out), FilterPredicate::Lt{prop(), std::move(*r->hi)}};
  }
  return out;
}

// The join side rebuilt with its leaf range scan unfolded (see seek_leaf).
L unfold_leaf(L side) {
  if (side.is<L::NodeRangeScan>()) return unfold_range_scan(std::move(side));
  rewrite_inputs(side, [](L child) { return unfold_leaf(std::move(child)); });
  return side;
}

// The join with the candidate's side seeking per row of the other side: the
// side's Filters and hops stay over the seek, and a range scan there turns
// back into its bounds' Filters (an equality seek reads fewer nodes).
L seek_in_place_of(L::HashJoin& join, SeekCandidate c) {
  L side = unfold_leaf(std::move(c.scan_was_left ? *join.left : *join.right));
  L input = std::move(c.scan_was_left ? *join.right : *join.left);
  keep_apart_from_base(side, join.unique_rels, c.input_names);
  L seek = L::CorrelatedIndexSeek{std::move(input),      c.variable,       std::move(c.label),
                                  std::move(c.property), std::move(c.key), c.any_of,
                                  c.key_is_node};
  return graft_expand_chain(std::move(side), std::move(seek), c.variable, std::nullopt);
}

// A property seek per input row costs about what reading this many rows of
// a scan does (an index lookup and a row of its own each).
constexpr uint64_t kSeekRowCost = 8;
// Work (in scan rows) below which either plan answers in well under a
// millisecond: there the seek stays, reading only the nodes it pairs.
constexpr uint64_t kSmallWork = 4096;

// Whether seeking per input row reads less than the join keyed by the
// equality's values, which reads the scan once: always for an id seek or
// without statistics; for a property seek, when the input's estimated rows
// cost less than the scan's, or little either way.
bool seek_pays(const JoinSides& sides, const SeekCandidate& c, Stats stats,
               const LabelBindings& bindings) {
  if (!c.property || stats == nullptr) return true;
  const L& input = sides.side(c.scan_was_left ? 1 : 0);
  const uint64_t rows = estimate_rows(input, stats, bindings);
  const uint64_t scanned = estimate_rows(*c.leaf, stats, bindings);
  return rows <= std::max(scanned, kSmallWork) / kSeekRowCost;
}

// The two operands of `x IN list` written as a Filter's whole condition.
const std::vector<Expr>* membership_operands(const FilterPredicate& predicate) {
  const auto* e = predicate.as<FilterPredicate::Expr>();
  const auto* call = e ? e->expr.as<Expr::FunctionCall>() : nullptr;
  if (!call || call->name != "__in__" || call->args.size() != 2) return nullptr;
  return &call->args;
}

// The seek an equality of the stack gives in place of the join, if any; or
// a membership `v IN list` or `id(v) IN list`, the list read from the
// other side: an id seek of the list's elements, like an UNWIND of the
// list joined by id, which pays as an id equality's seek does. (A
// property's membership stays a Filter: the list's length, which its
// index lookups cost, is not known here.)
std::optional<SeekCandidate> seek_by(JoinSides& sides, const FilterPredicate& predicate,
                                     Stats stats, const LabelBindings& bindings) {
  if (const std::vector<Expr>* in = membership_operands(predicate)) {
    std::optional<SeekCandidate> c =
        correlated_seek_candidate(sides, stats, (*in)[0], (*in)[1], true);
    if (c && c->property) return std::nullopt;
    return c;
  }
  std::optional<ComparisonView> cmp = comparison_of(predicate);
  if (!cmp || cmp->op != BinOp::Eq) return std::nullopt;
  std::optional<SeekCandidate> c = correlated_seek_candidate(sides, stats, *cmp->left, *cmp->right);
  if (!c) c = correlated_seek_candidate(sides, stats, *cmp->right, *cmp->left);
  if (c && !seek_pays(sides, *c, stats, bindings)) return std::nullopt;
  return c;
}

}  // namespace

bool is_constant_expr(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>()) return true;
  const auto* call = e.as<Expr::FunctionCall>();
  // A call that answers the same for the same arguments (range(1, 100),
  // split($s, ','), a written list) is as constant as they are.
  if (!call || parser::is_nondeterministic_function(call->name)) return false;
  for (const Expr& arg : call->args) {
    if (!base::with_stack_guard([&] { return is_constant_expr(arg); })) return false;
  }
  return true;
}

const Expr* id_seek_value(const Expr& left, const Expr& right, const std::string& variable) {
  auto constant = [](const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Param>(); };
  const std::string* v = id_call_variable(left);
  if (v && *v == variable && constant(right)) return &right;
  v = id_call_variable(right);
  if (v && *v == variable && constant(left)) return &left;
  return nullptr;
}

std::optional<std::pair<std::string, const Expr*>> property_equality(const Expr& left,
                                                                     const Expr& right,
                                                                     const std::string& variable) {
  auto try_side =
      [&](const Expr& prop_side,
          const Expr& value_side) -> std::optional<std::pair<std::string, const Expr*>> {
    const auto* prop = prop_side.as<Expr::Prop>();
    if (!prop || prop->variable != variable || !is_scalar_constant(value_side)) {
      return std::nullopt;
    }
    return std::pair<std::string, const Expr*>{prop->key, &value_side};
  };
  if (auto r = try_side(left, right)) return r;
  return try_side(right, left);
}

std::optional<std::pair<const Expr*, bool>> range_bound(const std::string& variable,
                                                        const std::string& property,
                                                        const Expr& left, const Expr& right) {
  auto is_target = [&](const Expr& e) {
    const auto* prop = e.as<Expr::Prop>();
    return prop && prop->variable == variable && prop->key == property;
  };
  if (is_target(left) && is_scalar_constant(right)) return std::pair{&right, true};
  if (is_target(right) && is_scalar_constant(left)) return std::pair{&left, false};
  return std::nullopt;
}

LogicalPlan select_indexes(LogicalPlan plan, Stats stats) {
  auto walk = [&](L child) { return select_indexes(std::move(child), stats); };
  if (!plan.is<L::Filter>()) {
    rewrite_inputs(plan, walk);
    return plan;
  }
  std::vector<FilterPredicate> stack = take_filter_stack(plan);
  plan = base::with_stack_guard([&] { return walk(std::move(plan)); });
  return select_at_stack(std::move(stack), std::move(plan), stats);
}

namespace {

// An optional side with a condition of its own join reads the other side's
// names on each joined row: the join keeps both sides, so no seek takes
// the other side's place and runs over the optional side alone.
bool joins_on_condition(const L& side) {
  const auto* optional = side.as<L::OptionalMatch>();
  return optional && optional->condition;
}

}  // namespace

LogicalPlan hash_join_to_index_seek(LogicalPlan plan, Stats stats, const LabelBindings& bindings) {
  auto walk = [&](L child) { return hash_join_to_index_seek(std::move(child), stats, bindings); };
  if (!plan.is<L::Filter>()) {
    rewrite_inputs(plan, walk);
    return plan;
  }
  // A stack of Filters is taken whole, so that any of its equalities, not
  // only the lowest, may seek the join below it.
  std::vector<FilterPredicate> stack = take_filter_stack(plan);
  plan = base::with_stack_guard([&] { return walk(std::move(plan)); });
  auto* join = plan.as<L::HashJoin>();
  if (join && join->left && join->right && !joins_on_condition(*join->left) &&
      !joins_on_condition(*join->right)) {
    JoinSides sides(*join);
    for (size_t i = stack.size(); i-- > 0;) {  // the lowest first
      if (std::optional<SeekCandidate> c = seek_by(sides, stack[i], stats, bindings)) {
        plan = seek_in_place_of(*join, std::move(*c));
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return rewrap_filters(std::move(stack), std::move(plan));
}

}  // namespace quilfen::optimize
