// A graph handle over a temporary database with writers that go through the
// one write path (so every write is counted by the snapshot state), and a
// brute-force model of the adjacency the tests compare snapshots with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/try.h"
#include "columns/graph_fixture.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/snapshots.h"
#include "graph/txn/txn.h"
#include "graph/write.h"

namespace quilfen::testing {

// One relationship as written: ids and type name.
struct Rel {
  uint64_t id, src, dst;
  std::string type;
};

class CsrTest : public GraphTest {
 protected:
  void TearDown() override {
    csr::wait_for_rebuild(*graph_.csr);
    GraphTest::TearDown();
  }

  csr::SnapshotState& state() { return *graph_.csr; }

  uint64_t node(std::vector<std::string> labels = {}, std::string_view props = "{}") {
    return add(props, std::move(labels));
  }
  // n nodes in one write.
  std::vector<uint64_t> nodes(size_t n, std::vector<std::string> labels = {}) {
    auto ids =
        graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<std::vector<uint64_t>> {
          std::vector<uint64_t> out;
          for (size_t i = 0; i < n; ++i) {
            QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(store(), s.txn, labels, J("{}")));
            s.node_created(id);
            out.push_back(id);
          }
          return out;
        });
    EXPECT_TRUE(ids) << ids.error().to_string();
    return ids.value_or(std::vector<uint64_t>{});
  }
  uint64_t edge(uint64_t src, uint64_t dst, std::string_view type = "T",
                std::string_view props = "{}") {
    Value p = J(props);
    auto id = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
      QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_edge(store(), s.txn, src, dst, type, p));
      s.edge_created(id, src, dst);
      return id;
    });
    EXPECT_TRUE(id) << id.error().to_string();
    rels_.push_back({id.value_or(0), src, dst, std::string(type)});
    return id.value_or(0);
  }
  // Many relationships in one write.
  void edges(const std::vector<std::tuple<uint64_t, uint64_t, std::string>>& list) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      for (const auto& [src, dst, type] : list) {
        QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_edge(store(), s.txn, src, dst, type, J("{}")));
        s.edge_created(id, src, dst);
        rels_.push_back({id, src, dst, type});
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Deletes nodes (and their relationships) in one write.
  void delete_nodes(const std::vector<uint64_t>& victims) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      for (uint64_t id : victims) {
        QF_TRY(node::delete_node(store(), s.txn, id));
        s.node_deleted();
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Writes a raw "out_adj" value under node key `key`, outside the write path.
  void put_raw_adjacency(uint64_t key, std::string_view value) {
    char k[8];
    graph::put_be64(k, key);
    write([&](lmdb::WriteTxn& txn) {
      return txn.put(store().out_adj, std::string_view(k, 8), value);
    });
  }
  std::shared_ptr<const csr::CsrSnapshot> current() {
    auto s = csr::current_snapshot(graph_);
    EXPECT_TRUE(s) << s.error().to_string();
    return s.value_or(nullptr);
  }

  std::vector<Rel> rels_;
};

}  // namespace quilfen::testing
