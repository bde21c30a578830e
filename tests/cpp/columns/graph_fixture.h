// A fresh graph handle over a temporary database, with writers that commit
// through the storage functions and then publish to the column caches the
// way the write path does (note the id; a deletion invalidates both caches;
// label changes publish nothing).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columns/column_cache.h"
#include "graph/graph.h"
#include "graph/node.h"
#include "graph/txn.h"
#include "storage/test_util.h"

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
    auto id = write([&](lmdb::WriteTxn& t) { return txn::create_node(store(), t, labels, J(props)); });
    EXPECT_TRUE(id) << id.error().to_string();
    nodes().note_dirty(*id);
    return *id;
  }
  void update(uint64_t id, std::string_view props) { update(id, J(props)); }
  void update(uint64_t id, const Value& props) {
    auto r = write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, id, props); });
    ASSERT_TRUE(r) << r.error().to_string();
    nodes().note_dirty(id);
  }
  void remove(uint64_t id) {
    auto r = write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, id); });
    ASSERT_TRUE(r) << r.error().to_string();
    nodes().invalidate();
    edges().invalidate();
  }
  void label(uint64_t id, std::string_view name) {
    auto r = write([&](lmdb::WriteTxn& t) { return node::add_label(store(), t, id, name); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  uint64_t add_edge(uint64_t src, uint64_t dst, std::string_view props) {
    auto id = write(
        [&](lmdb::WriteTxn& t) { return txn::create_edge(store(), t, src, dst, "T", J(props)); });
    EXPECT_TRUE(id) << id.error().to_string();
    edges().note_dirty(*id);
    return *id;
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

  graph::Graph graph_;
};

}  // namespace quilfen::testing
