// For the estimation and join-order tests: a graph handle over a temporary
// database with bulk writers (nodes and relationships created through the
// one write path, many per commit), and builders of small plans.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "columns/graph_fixture.h"
#include "plan/logical/plan.h"

namespace quilfen::testing {

class StatsGraphTest : public GraphTest {
 protected:
  // n nodes with the given labels and properties made by props(i), in one
  // commit; their ids in order.
  template <typename Props>
  std::vector<uint64_t> add_nodes(size_t n, std::vector<std::string> labels, Props props) {
    std::vector<uint64_t> ids;
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      for (size_t i = 0; i < n; ++i) {
        QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(store(), s.txn, labels, props(i)));
        s.node_created(id);
        ids.push_back(id);
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return ids;
  }
  std::vector<uint64_t> add_nodes(size_t n, std::vector<std::string> labels) {
    return add_nodes(n, std::move(labels), [](size_t) { return Value::map(ValueMap{}); });
  }

  // Relationships of `type` for every (source, target) pair, in one commit.
  void add_edges(const std::vector<std::pair<uint64_t, uint64_t>>& pairs, std::string_view type) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      for (auto [src, dst] : pairs) {
        QF_ASSIGN_OR_RETURN(
            uint64_t id, txn::create_edge(store(), s.txn, src, dst, type, Value::map(ValueMap{})));
        s.edge_created(id, src, dst);
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

namespace plans {

using LP = logical::LogicalPlan;
using logical::FilterPredicate;

inline LP scan(std::string var, std::optional<std::string> label = std::nullopt) {
  return LP::LabelScan{std::move(var), std::move(label)};
}

inline LP expand(LP input, std::string src, std::string dst, std::optional<std::string> type,
                 bool incoming = false) {
  LP::Expand e;
  e.input = std::move(input);
  e.src_var = std::move(src);
  e.rel_var = "_r_" + e.src_var;
  e.dst_var = std::move(dst);
  e.rel_type = std::move(type);
  e.is_incoming = incoming;
  return e;
}

inline LP unwind(LP input) { return LP::Unwind{std::move(input), parser::Expr::Param{"xs"}, "x"}; }

inline LP filter(LP input, FilterPredicate p) { return LP::Filter{std::move(input), std::move(p)}; }

inline parser::Expr prop(std::string var, std::string key) {
  return parser::Expr::Prop{std::move(var), std::move(key)};
}
inline parser::Expr lit(int64_t v) { return parser::Expr::Literal{parser::Literal::Int{v}}; }

}  // namespace plans

}  // namespace quilfen::testing
