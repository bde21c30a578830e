// Row estimates per operator. Products and sums saturate; a fraction of an
// estimate rounds up and is at least 1. Limit does not cap an estimate and
// Aggregate does not reduce one.
#include "plan/optimize/estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/stack_guard.h"

namespace quilfen::optimize {

namespace {

using LP = LogicalPlan;
using logical::Box;
// Doubles as the overflow marker: once an estimate reaches it, later products keep it there, since
// factors are at least 1.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Wrapping around would make the largest plans look like the smallest, so an overflowing product
// sticks at the maximum.
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// ceil(x), at least 1, saturating.
uint64_t ceil_at_least_1(double x) {
  double c = std::ceil(x);
  if (!(c >= 1.0)) return 1;  // also NaN
  // The literal is 2^64, the first double past the uint64_t range; casting it or anything larger
  // would be undefined.
  if (c >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(c);
}

// A fraction of 0.25 over 10 rows gives 2.5, hence 3; a fraction of 0 still gives 1, so a
// selective filter never zeroes the products above it.
uint64_t scale(double fraction, uint64_t rows) {
  return ceil_at_least_1(fraction * static_cast<double>(rows));
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Walks a plan bottom-up: rows() dispatches on the operator, and the on() overload asks rows()
// again for its inputs. Results are at least 1. The bindings are held by reference and must
// outlive the estimator.
class Estimator {
 public:
  Estimator(Stats stats, const LabelBindings& bindings, EstimateCache* cache = nullptr)
      : stats_(stats), bindings_(bindings), cache_(cache) {}

  uint64_t rows(const LP& plan) const {
    // Entries are keyed by the node's address, so they hold only while that node stays in place
    // and its subtree is unchanged.
    if (cache_) {
      if (auto it = cache_->find(&plan); it != cache_->end()) return it->second;
    }
    // Recursion is as deep as the plan, hence the stack guard at each level.
    uint64_t n = base::with_stack_guard(
        [&] { return std::visit([&](const auto& op) { return on(op, plan); }, plan.v); });
    if (cache_) cache_->emplace(&plan, n);
    return n;
  }

 private:
  // A missing input counts as one row, the neutral factor for the products built on it.
  uint64_t input(const Box<LP>& in) const { return in ? rows(*in) : 1; }

  uint64_t on(const LP::SingleRow&, const LP&) const { return 1; }
  uint64_t on(const LP::NodeByIdSeek&, const LP&) const { return 1; }
  uint64_t on(const LP::TriangleCount&, const LP&) const { return 1; }
  uint64_t on(const LP::PathCount&, const LP&) const { return 1; }
  uint64_t on(const LP::GroupedDegree&, const LP&) const { return 1; }
  uint64_t on(const LP::VectorTopK&, const LP&) const { return 1; }
  uint64_t on(const LP::NodeIndexScan&, const LP&) const { return 2; }
  uint64_t on(const LP::NodeRangeScan&, const LP&) const { return 3; }

  uint64_t on(const LP::LabelScan& s, const LP&) const {
    if (!s.label) return 1000;
    auto n = label_count(stats_, *s.label);
    return n && *n >= 1 ? *n : 1;
  }

  // The length of the list is not consulted; 20 input rows give 21.
  uint64_t on(const LP::Unwind& u, const LP&) const { return add(input(u.input), 1); }

  // The hop range plays no part: a variable-length step is estimated like a single hop.
  uint64_t on(const LP::Expand& e, const LP&) const {
    uint64_t in = input(e.input);
    return mul(in, fan_out(e));
  }

  uint64_t on(const LP::Filter& f, const LP&) const {
    uint64_t in = input(f.input);
    return scale(filter_selectivity(f), in);
  }

  uint64_t on(const LP::MultiwayJoin& j, const LP&) const {
    uint64_t in = input(j.input);
    return scale(closing_selectivity(j), in);
  }

  // The shared key earns no reduction, so a join counts as the full cross product of its sides.
  uint64_t on(const LP::HashJoin& j, const LP&) const { return mul(input(j.left), input(j.right)); }

  // Each input row at least once, and as often as its branch extends it.
  uint64_t on(const LP::OptionalExpand& o, const LP&) const {
    return mul(input(o.input), input(o.branch));
  }

  // Every other operator passes its input's estimate on.
  template <typename Op>
  uint64_t on(const Op& op, const LP&) const {
    // Non-template overloads win over this one, so it sees just the operators not listed above. A
    // new operator without an `input` member fails to compile instead of silently getting a
    // default.
    if constexpr (requires { op.input; }) {
      return input(op.input);
    } else {
      static_assert(sizeof(Op) == 0, "operator without an estimate");
      return 1;
    }
  }

  // Goes from specific to general: the ratio for the source's label if known, else the type's
  // average over the whole graph, with fixed guesses when there is no type or no statistics.
  uint64_t fan_out(const LP::Expand& e) const {
    if (!e.rel_type) return 100;
    if (!stats_) return 10;
    if (e.input) {
      if (auto label = variable_label(*e.input, e.src_var, bindings_)) {
        if (auto r = label_expand_ratio(stats_, *label, *e.rel_type, e.is_incoming)) {
          return ceil_at_least_1(*r);
        }
      }
    }
    uint64_t edges = type_edge_count(stats_, *e.rel_type).value_or(0);
    auto nodes = node_count(stats_);
    if (!nodes || *nodes == 0) return 10;
    // Division rounded up without an addition that could overflow: 250 edges over 100 nodes give 2
    // + 1 = 3. A type with no count gives 1.
    return std::max<uint64_t>(1, edges / *nodes + (edges % *nodes != 0));
  }

  // A selectivity of 1 means nothing is known, and the filter then keeps its input's estimate.
  double filter_selectivity(const LP::Filter& f) const {
    if (!stats_) return 1;
    if (auto s = label_pair_selectivity(f)) return *s;
    return predicate_selectivity(stats_, f.expression).value_or(1);
  }

  // v:L just above the Expand that binds v: the share of the expansion's
  // relationships that reach nodes of L.
  std::optional<double> label_pair_selectivity(const LP::Filter& f) const {
    const auto* has = f.expression.as<logical::FilterPredicate::HasLabel>();
    // Only a Filter directly on the Expand qualifies; with another operator between them the
    // general predicate estimate applies.
    const LP::Expand* e = f.input ? f.input->as<LP::Expand>() : nullptr;
    if (!has || !e || !e->rel_type || has->variable != e->dst_var) return std::nullopt;
    auto start = variable_label(*f.input, e->src_var, bindings_);
    if (!start) return std::nullopt;
    auto r = label_expand_ratio(stats_, *start, *e->rel_type, e->is_incoming);
    // Also keeps the division below from dividing by zero.
    if (!r || *r <= 0) return std::nullopt;
    double p =
        label_pair_edge_count(stats_, *start, *e->rel_type, has->label, e->is_incoming).value_or(0);
    // With p = 0.5 and a ratio of 2 the share is 0.25, so 40 expanded rows become 10. A missing
    // pair figure counts as 0, which scale() lifts to one row.
    return clamp01(p / *r);
  }

  // Spreads the pair figure evenly over the nodes carrying the target's label: 2 over 8 nodes
  // gives 0.25. Lacking a type, a label or a figure, it returns 1 and the join passes its input's
  // estimate on.
  double closing_selectivity(const LP::MultiwayJoin& j) const {
    if (!stats_ || !j.closing_rel_type || !j.input) return 1;
    auto src = variable_label(*j.input, j.closing_src_var, bindings_);
    auto dst = variable_label(*j.input, j.closing_dst_var, bindings_);
    if (!src || !dst) return 1;
    auto dst_count = label_count(stats_, *dst);
    if (!dst_count || *dst_count == 0) return 1;
    auto p = label_pair_edge_count(stats_, *src, *j.closing_rel_type, *dst, j.closing_is_incoming);
    if (!p) return 1;
    return clamp01(*p / static_cast<double>(*dst_count));
  }

  Stats stats_;
  const LabelBindings& bindings_;
  EstimateCache* cache_;
};

}  // namespace

uint64_t estimate_rows(const LogicalPlan& plan, Stats stats, const LabelBindings& bindings) {
  return Estimator(stats, bindings).rows(plan);
}

// Every subplan visited lands in the cache, so later calls on overlapping plans reuse it. The key
// covers neither statistics nor bindings; use one cache with one set of both.
uint64_t estimate_rows(const LogicalPlan& plan, Stats stats, const LabelBindings& bindings,
                       EstimateCache& cache) {
  return Estimator(stats, bindings, &cache).rows(plan);
}

std::optional<std::string> plan_variable_label(const LogicalPlan& plan, std::string_view variable) {
  if (const auto* s = plan.as<LP::LabelScan>()) {
    return s->variable == variable ? s->label : std::nullopt;
  }
  if (const auto* s = plan.as<LP::NodeByIdSeek>()) {
    return s->variable == variable ? s->label : std::nullopt;
  }
  if (const auto* s = plan.as<LP::NodeIndexScan>()) {
    if (s->variable == variable) return s->label;
    return std::nullopt;
  }
  if (const auto* s = plan.as<LP::NodeRangeScan>()) {
    if (s->variable == variable) return s->label;
    return std::nullopt;
  }
  // A correlated seek and a fused hop answer none, as the leaves do; every
  // other operator is looked through, the left side of a join first.
  if (plan.is<LP::CorrelatedIndexSeek>() || plan.is<LP::ExpandIntersect>()) return std::nullopt;
  return base::with_stack_guard([&]() -> std::optional<std::string> {
    for (const LP* child : plan.inputs()) {
      // The first input that knows a label wins. Label tests in Filters are not read here, so a
      // variable labelled only by one yields none.
      if (std::optional<std::string> label = plan_variable_label(*child, variable)) return label;
    }
    return std::nullopt;
  });
}

std::optional<std::string> variable_label(const LogicalPlan& plan, std::string_view variable,
                                          const LabelBindings& bindings) {
  // The label found in the plan takes precedence over the bindings, of which only the first label
  // is used.
  if (auto label = plan_variable_label(plan, variable)) return label;
  auto it = bindings.find(std::string(variable));
  if (it == bindings.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

}  // namespace quilfen::optimize
