// A fresh graph handle over a temporary database, with writers that go
// through the storage functions inside the one write path, which publishes
// to the column caches (note the id; a deletion invalidates both caches;
// label changes publish nothing).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/try.h"
#include "columns/column_cache.h"
#include "graph/graph.h"
#include "graph/node.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"
#include "graph/write.h"

namespace quilfen::testing {

class GraphTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    graph_ = graph::Graph::over(store_);
  }
  void TearDown() override {
    graph_ = graph::Graph{};
    StoreTest::TearDown();
  }

  columns::ColumnCache& nodes() { return *graph_.node_columns; }
  columns::ColumnCache& edges() { return *graph_.edge_columns; }

  uint64_t add(std::string_view props, std::vector<std::string> labels = {"L"}) {
    Value p = J(props);
    auto id = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
      QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(store(), s.txn, labels, p));
      s.node_created(id);
      return id;
    });
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  void update(uint64_t id, std::string_view props) { update(id, J(props)); }
  void update(uint64_t id, const Value& props) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(txn::update_node(store(), s.txn, id, props));
      s.node_updated(id);
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void remove(uint64_t id) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(node::delete_node(store(), s.txn, id));
      s.node_deleted();
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void label(uint64_t id, std::string_view name) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(node::add_label(store(), s.txn, id, name));
      s.other_change();
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  uint64_t add_edge(uint64_t src, uint64_t dst, std::string_view props) {
    Value p = J(props);
    auto id = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
      QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_edge(store(), s.txn, src, dst, "T", p));
      s.edge_created(id, src, dst);
      return id;
    });
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }

  // The property as storage has it: nullopt for a missing node, null when
  // the property is missing.
  std::optional<Value> stored(uint64_t id, std::string_view name) {
    auto txn = store().begin_read();
    EXPECT_TRUE(txn);
    auto props = node::read_node_props(store(), *txn, id);
    EXPECT_TRUE(props);
    if (!*props) return std::nullopt;
    const Value* v = (**props).find(name);
    return v ? *v : Value();
  }

  // The catalog id of a label or type that must exist (0 after a failure).
  // Opens its own read transaction: call it before opening another.
  uint32_t label_id(std::string_view name) {
    return catalog_id(name, &graph::GraphStore::label_id);
  }
  uint32_t type_id(std::string_view name) { return catalog_id(name, &graph::GraphStore::type_id); }

 private:
  template <typename Lookup>
  uint32_t catalog_id(std::string_view name, Lookup lookup) {
    auto txn = store().begin_read();
    if (!txn) {
      ADD_FAILURE() << txn.error().to_string();
      return 0;
    }
    auto id = (store().*lookup)(*txn, name);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }

 protected:
  graph::Graph graph_;
};

}  // namespace quilfen::testing
