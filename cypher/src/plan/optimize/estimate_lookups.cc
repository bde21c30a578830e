// The statistics lookups of estimate.h: every storage error is dropped and
// the statistic counts as missing.
#include <utility>

#include "graph/index/index.h"
#include "graph/stats/stats.h"
#include "graph/stats/stats_edges.h"
#include "graph/vector/exact_search.h"
#include "histogram/selectivity.h"
#include "plan/optimize/estimate.h"

namespace quilfen::optimize {

namespace {

using graph::Result;

// Moves the value out of a successful read and turns any storage error into nullopt. It takes the
// result by value, so nothing the caller still holds is emptied.
template <typename T>
std::optional<T> value_or_none(Result<T> r) {
  // The error is discarded here, so a caller cannot tell why a statistic is missing.
  if (!r) return std::nullopt;
  return std::move(*r);
}

// For reads that can succeed and still find nothing. An error and a successful empty answer both
// become nullopt, while a successful 7 stays 7.
template <typename T>
std::optional<T> flatten(Result<std::optional<T>> r) {
  // The outer test is about the read having worked. Whether a value was found is left to the inner
  // optional, which is passed on unchanged.
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs read(txn) in the planned statement's read transaction, or in one of
// its own when the statement has none.
template <typename Read>
auto in_read(Stats stats, Read read) -> decltype(read(std::declval<const lmdb::Txn&>())) {
  // Inside a planned statement the lookup shares that statement's transaction, so it reads the
  // same snapshot. The transaction stays open afterwards, since it belongs to the statement.
  if (stats.txn()) return read(*stats.txn());
  // The local transaction ends when this function returns, so `read` has to hand back plain values
  // and nothing that points into the store. A failed begin travels back as an error, which is why
  // `read` must return a Result.
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, stats->store->begin_read());
  return read(txn);
}

// The name is resolved to an id first, because the counter is looked up by id. Both reads use the
// same transaction and so agree with each other.
Result<std::optional<uint64_t>> read_type_count(const graph::GraphStore& store,
                                                const lmdb::Txn& txn, std::string_view type) {
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, store.type_id(txn, type));
  // An unknown type is a known answer, not a missing one: no relationship can have it, so the
  // count is 0 instead of none.
  if (!id) return std::optional<uint64_t>(0);
  QF_ASSIGN_OR_RETURN(uint64_t n, stats::type_count(store, txn, *id));
  return std::optional<uint64_t>(n);
}

// The ids of a, the type and b, resolved in that order.
Result<std::optional<stats::LabelPairKey>> resolve_pair(const graph::GraphStore& store,
                                                        const lmdb::Txn& txn, std::string_view a,
                                                        std::string_view type, std::string_view b) {
  using Key = std::optional<stats::LabelPairKey>;
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> la, store.label_id(txn, a));
  // An unknown name gives an empty key, not an error, and the remaining names are not looked up.
  // label_pair_exists reports either outcome as Undecided.
  if (!la) return Key();
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> t, store.type_id(txn, type));
  if (!t) return Key();
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> lb, store.label_id(txn, b));
  if (!lb) return Key();
  return Key(stats::LabelPairKey(*la, *t, *lb));
}

// Runs the bounded probe for a pair and hands its answer to the cache, Undecided included. A probe
// that fails returns before the put, so a storage error is not recorded as an answer.
Result<PairAnswer> probe_and_cache(const graph::Graph& graph, const lmdb::Txn& txn,
                                   const stats::LabelPairKey& key) {
  // The answer holds for the state the probe's transaction sees.
  const uint64_t version = txn.id();
  auto [a, type, b] = key;
  QF_ASSIGN_OR_RETURN(PairAnswer answer, stats::probe_label_pair(*graph.store, txn, a, type, b));
  stats::label_pair_cache_put(graph, key, answer, version);
  return answer;
}

// Where the estimates for one expansion start: the ids of the start label
// and the type, and the start label's node count.
struct ExpandStart {
  uint32_t label;
  uint32_t type;
  uint64_t nodes;
};

// Gathers what both per-node estimates need before they read edge statistics. The result is empty
// when the label or the type does not resolve, or when the label has no nodes.
Result<std::optional<ExpandStart>> expand_start(const graph::GraphStore& store,
                                                const lmdb::Txn& txn, std::string_view label,
                                                std::string_view type) {
  QF_ASSIGN_OR_RETURN(auto ids, stats::resolve_label_and_type(store, txn, label, type));
  if (!ids) return std::optional<ExpandStart>();
  QF_ASSIGN_OR_RETURN(uint64_t nodes, stats::label_count_by_name(store, txn, label));
  // The callers use this count as a divisor or pass it on as the base of a ratio, so a label
  // without nodes must stop here.
  if (nodes == 0) return std::optional<ExpandStart>();
  return std::optional<ExpandStart>(ExpandStart{ids->first, ids->second, nodes});
}

// The value of a literal, as the histograms compare it.
Value literal_value(const parser::Literal& literal) {
  struct Visit {
    Value operator()(const parser::Literal::Str& s) const { return Value::string(s.value); }
    Value operator()(const parser::Literal::Int& i) const { return Value::integer(i.value); }
    Value operator()(const parser::Literal::Float& f) const { return Value::real(f.value); }
    Value operator()(const parser::Literal::Bool& b) const { return Value::boolean(b.value); }
    Value operator()(const parser::Literal::Null&) const { return Value::null(); }
    Value operator()(const parser::Literal::List& l) const {
      ValueList items;
      items.reserve(l.items.size());
      // Nested lists are converted by recursion, so [1, [2, 3]] keeps its shape and order.
      for (const parser::Literal& item : l.items) items.push_back(literal_value(item));
      return Value::list(std::move(items));
    }
  };
  return std::visit(Visit{}, literal.v);
}

// A comparison between a property access and a literal, in either order.
struct PropertyComparison {
  parser::BinOp op;
  std::string key;
  Value value;
  bool property_on_left;
};

// The operator is kept as written, not mirrored, and property_on_left records the side. For 5 <
// n.age the result is Lt, key age, value 5, false. Two properties or two literals give none, and
// the variable's name is dropped because the histograms are asked by property key.
template <parser::BinOp Op>
std::optional<PropertyComparison> property_comparison(const parser::Comparison<Op>& c) {
  const auto* lp = c.left.template as<parser::Expr::Prop>();
  const auto* rl = c.right.template as<parser::Expr::Literal>();
  if (lp && rl) return PropertyComparison{Op, lp->key, literal_value(rl->value), true};
  const auto* ll = c.left.template as<parser::Expr::Literal>();
  const auto* rp = c.right.template as<parser::Expr::Prop>();
  if (ll && rp) return PropertyComparison{Op, rp->key, literal_value(ll->value), false};
  return std::nullopt;
}

std::optional<PropertyComparison> property_comparison(const logical::FilterPredicate& p) {
  return std::visit(
      [](const auto& alt) -> std::optional<PropertyComparison> {
        using T = std::decay_t<decltype(alt)>;
        // A label test has no operator, and a general expression is not searched for a comparison
        // inside it. The branch is chosen at compile time, so the comparison alternatives alone
        // reach the template above.
        if constexpr (std::is_same_v<T, logical::FilterPredicate::HasLabel> ||
                      std::is_same_v<T, logical::FilterPredicate::Expr>) {
          return std::nullopt;
        } else {
          return property_comparison(alt);
        }
      },
      p.v);
}

}  // namespace

std::optional<uint64_t> label_count(Stats stats, std::string_view label) {
  if (!stats) return std::nullopt;
  return value_or_none(in_read(stats, [&](const lmdb::Txn& txn) {
    return stats::label_count_by_name(*stats->store, txn, label);
  }));
}

std::optional<bool> vector_exact_path(Stats stats, const std::optional<std::string>& label,
                                      const ValueMap& properties, uint64_t k) {
  if (!stats) return std::nullopt;
  vector::VectorSearchOptions options;
  options.k = k;
  options.label = label;
  options.properties = properties;
  // The admission is estimated from the same label and property filter that the search would use,
  // so the choice of path follows from how many nodes that filter lets through.
  auto admission = in_read(stats, [&](const lmdb::Txn& txn) {
    return vector::estimate_admission(*stats->store, txn, options);
  });
  // A failed estimate must stay distinct from false, which would claim that the search is not
  // exact.
  if (!admission) return std::nullopt;
  return admission->exact(k);
}

std::optional<Value> scalar_literal(const parser::Expr& e) {
  const auto* lit = e.as<parser::Expr::Literal>();
  if (!lit) return std::nullopt;
  // literal_value would also convert null and lists, so the kind is checked first. A caller
  // therefore gets none for them, not a Value holding null or a list.
  const auto& v = lit->value.v;
  if (std::holds_alternative<parser::Literal::Str>(v) ||
      std::holds_alternative<parser::Literal::Int>(v) ||
      std::holds_alternative<parser::Literal::Float>(v) ||
      std::holds_alternative<parser::Literal::Bool>(v))
    return literal_value(lit->value);
  return std::nullopt;
}

std::optional<uint64_t> type_edge_count(Stats stats, std::string_view type) {
  if (!stats) return std::nullopt;
  // read_type_count wraps an optional in its Result, hence flatten here where label_count uses
  // value_or_none.
  return flatten(in_read(
      stats, [&](const lmdb::Txn& txn) { return read_type_count(*stats->store, txn, type); }));
}

std::optional<uint64_t> node_count(Stats stats) {
  if (!stats) return std::nullopt;
  return value_or_none(in_read(stats, [&](const lmdb::Txn& txn) {
    return stats->store->read_counter(txn, "next_node_id");
  }));
}

std::optional<double> label_expand_ratio(Stats stats, std::string_view label, std::string_view type,
                                         bool is_incoming) {
  if (!stats) return std::nullopt;
  return flatten(in_read(stats, [&](const lmdb::Txn& txn) -> Result<std::optional<double>> {
    QF_ASSIGN_OR_RETURN(auto start, expand_start(*stats->store, txn, label, type));
    if (!start) return std::optional<double>();
    QF_ASSIGN_OR_RETURN(
        auto edges, stats::label_type_edges(*stats, txn, start->label, start->type, is_incoming));
    // Without a usable edge statistic there is no ratio to report, and returning 0 would wrongly
    // say that the label has no such relationships.
    if (!edges) return std::optional<double>();
    // Both counts become doubles before the division: 50 relationships over 200 nodes give 0.25,
    // where integer division would give 0. expand_start has ruled out a zero divisor.
    return std::optional<double>(static_cast<double>(*edges) / static_cast<double>(start->nodes));
  }));
}

std::optional<double> label_pair_edge_count(Stats stats, std::string_view start_label,
                                            std::string_view type, std::string_view other_label,
                                            bool is_incoming) {
  if (!stats) return std::nullopt;
  return flatten(in_read(stats, [&](const lmdb::Txn& txn) -> Result<std::optional<double>> {
    QF_ASSIGN_OR_RETURN(auto start, expand_start(*stats->store, txn, start_label, type));
    if (!start) return std::optional<double>();
    QF_ASSIGN_OR_RETURN(std::optional<uint32_t> other, stats->store->label_id(txn, other_label));
    if (!other) return std::optional<double>();
    // The key always names the relationship's source label first.
    const uint32_t s = start->label, t = start->type;
    // With start Person, other Company and is_incoming set, the key is (Company, type, Person).
    // The node count passed below remains that of Person, so the ratio is per start node in both
    // directions.
    stats::LabelPairKey key =
        is_incoming ? stats::LabelPairKey(*other, t, s) : stats::LabelPairKey(s, t, *other);
    QF_ASSIGN_OR_RETURN(stats::PairEdges edges,
                        stats::label_pair_edges(*stats, txn, t, key, start->nodes));
    // Ratio is the one kind read as a per-node figure. The other kinds are reported as none.
    if (edges.kind != stats::PairEdges::Kind::Ratio) return std::optional<double>();
    return std::optional<double>(edges.ratio);
  }));
}

// Tries three sources in turn within one transaction: current statistics, the cache, then a probe
// of the graph. The first one with an answer ends the search, so the probe runs when the other two
// have nothing.
PairAnswer label_pair_exists(Stats stats, std::string_view label_a, std::string_view type,
                             std::string_view label_b) {
  if (!stats) return PairAnswer::Undecided;
  // A failed read leaves the answer undecided.
  auto answer = in_read(stats, [&](const lmdb::Txn& txn) -> Result<PairAnswer> {
    QF_ASSIGN_OR_RETURN(auto key, resolve_pair(*stats->store, txn, label_a, type, label_b));
    if (!key) return PairAnswer::Undecided;
    // The condition tests whether the statistics know the answer, not whether the pair exists. A
    // known false enters the branch and returns No.
    if (std::optional<bool> present = stats::current_pair_presence(*stats, txn.id(), *key)) {
      return *present ? PairAnswer::Yes : PairAnswer::No;
    }
    // The transaction id goes along because a cached answer has to fit the state this read sees,
    // just as probe_and_cache stores its answer with the id.
    if (std::optional<PairAnswer> cached = stats::label_pair_cache_get(*stats, txn.id(), *key))
      return *cached;
    return probe_and_cache(*stats, txn, *key);
  });
  return answer ? *answer : PairAnswer::Undecided;
}

bool has_property_index(Stats stats, std::string_view label, std::string_view property) {
  if (!stats) return false;
  // An error counts as no index, the same answer as an index without entries.
  return value_or_none(in_read(stats,
                               [&](const lmdb::Txn& txn) {
                                 return index::has_node_index_entries(*stats->store, txn, label,
                                                                      property);
                               }))
      .value_or(false);
}

// Reduces the predicate to one property, one operator and one literal, then asks the histograms
// for an equality or a one-sided range. It passes the statement's transaction directly, without
// in_read, and that may be null.
std::optional<double> predicate_selectivity(Stats stats,
                                            const logical::FilterPredicate& predicate) {
  if (!stats) return std::nullopt;
  std::optional<PropertyComparison> c = property_comparison(predicate);
  if (!c) return std::nullopt;
  using parser::BinOp;
  if (c->op == BinOp::Eq || c->op == BinOp::Ne) {
    auto eq = flatten(histogram::eq_selectivity(*stats, stats.txn(), c->key, c->value));
    // A missing estimate is returned as none for Ne too, since there is nothing to subtract from
    // 1.
    if (!eq || c->op == BinOp::Eq) return eq;
    // Ne is the complement of Eq: an equality share of 0.2 gives 0.8. The clamp keeps an estimate
    // slightly above 1 from turning negative.
    return std::max(0.0, 1.0 - *eq);
  }
  // n.x < v and v > n.x both bound n.x from above.
  bool below = (c->op == BinOp::Lt || c->op == BinOp::Le) == c->property_on_left;
  // One bound is set and the other stays empty. For n.x < 5 the test is true == true, so 5 becomes
  // hi; for 5 < n.x it is true == false, so 5 becomes lo. Strict and inclusive operators end up
  // with the same bounds.
  std::optional<Value> lo, hi;
  (below ? hi : lo) = std::move(c->value);
  return flatten(histogram::range_selectivity(*stats, stats.txn(), c->key, lo, hi));
}

}  // namespace quilfen::optimize
