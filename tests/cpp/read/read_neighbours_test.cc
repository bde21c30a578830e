// Neighbour lookups give the same triples in the same order whether the
// adjacency snapshot or the stored lists serve them, and a writing
// statement sees the relationships it created itself.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "csr/csr_fixture.h"
#include "exec/mod/run_query.h"
#include "exec/read/expansion.h"
#include "graph/node.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"
#include "own_query.h"

namespace quilfen {
namespace {

using read::Triple;

class NeighbourLookup : public testing::CsrTest {
 protected:
  // Node ids past 255 and type ids past 255 put the stored lists' byte
  // order apart from numeric order; self-loops, parallel relationships and
  // deleted nodes on top.
  void SetUp() override {
    CsrTest::SetUp();
    ids_ = nodes(300);
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
    // Types F0..F259 take the low type ids; A, B and C come after 255.
    for (int i = 0; i < 260; ++i) list.emplace_back(ids_[i], ids_[i + 1], "F" + std::to_string(i));
    std::mt19937 rng(26);
    const char* types[] = {"A", "B", "C", "F3", "F258"};
    auto pick = [&] { return ids_[(rng() % 30) * 10 + rng() % 3]; };
    for (int i = 0; i < 900; ++i) {
      uint64_t s = pick();
      uint64_t t = i % 31 == 0 ? s : pick();
      const char* type = types[rng() % 5];
      list.emplace_back(s, t, type);
      if (i % 17 == 0) list.emplace_back(s, t, type);
    }
    edges(list);
    for (uint64_t victim : {ids_[40], ids_[121], ids_[250]}) {
      auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
        QF_TRY(node::delete_node(store(), s.txn, victim));
        s.node_deleted();
        return {};
      });
      ASSERT_TRUE(r) << r.error().to_string();
      deleted_.insert(victim);
    }
    for (const char* t : {"A", "B", "C", "F3", "F258"}) type_ids_[t] = type_id(t);
  }

  // The expected triples of one type name (every type when absent): per
  // source in order, ordered by (type id, neighbour id, relationship id).
  std::vector<Triple> model(const std::vector<uint64_t>& sources, std::optional<std::string> type,
                            bool incoming) {
    std::vector<Triple> out;
    if (type && !type_ids_.contains(*type)) return out;
    for (uint64_t s : sources) {
      std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> row;
      for (const auto& r : rels_) {
        if (deleted_.contains(r.src) || deleted_.contains(r.dst)) continue;
        if ((incoming ? r.dst : r.src) != s || (type && r.type != *type)) continue;
        uint32_t t =
            type_ids_.contains(r.type) ? type_ids_.at(r.type) : std::stoi(r.type.substr(1));
        row.emplace_back(t, incoming ? r.src : r.dst, r.id);
      }
      std::sort(row.begin(), row.end());
      for (const auto& [t, n, id] : row) out.emplace_back(s, id, n);
    }
    return out;
  }

  // The first occurrence of each triple over the alternatives, in order.
  std::vector<Triple> model_alternatives(const std::vector<uint64_t>& sources,
                                         const std::vector<std::string>& names, bool incoming) {
    std::vector<Triple> out;
    std::set<Triple> seen;
    for (const auto& name : names)
      for (const Triple& t : model(sources, name, incoming))
        if (seen.insert(t).second) out.push_back(t);
    return out;
  }

  std::vector<uint64_t> ids_;
  std::set<uint64_t> deleted_;
  std::map<std::string, uint32_t> type_ids_;
};

TEST_F(NeighbourLookup, SnapshotAndStoredListsAgree) {
  // The F types were created first, in order: their ids are their numbers.
  ASSERT_EQ(type_id("F258"), 258u);
  ASSERT_GT(type_ids_.at("A"), 255u);
  csr::wait_for_rebuild(state());
  ASSERT_TRUE(current());
  ASSERT_TRUE(traversal::snapshot_is_current(graph_, nullptr));

  std::mt19937 rng(5);
  std::vector<uint64_t> sources;
  for (int i = 0; i < 70; ++i) sources.push_back(ids_[(rng() % 30) * 10 + rng() % 3]);
  sources.insert(sources.end(), {ids_[40], 999999, sources[0], sources[0]});
  const std::vector<uint64_t> few(sources.begin(), sources.begin() + 5);

  struct Case {
    std::optional<std::string> text;
    std::vector<std::optional<std::string>> names;  // what the model expands
  };
  const std::vector<Case> cases = {
      {std::nullopt, {std::nullopt}},
      {"A", {"A"}},
      {"F258", {"F258"}},
      {"Nope", {"Nope"}},
      {" A", {" A"}},  // no bar: used as written
      {"A|B", {"A", "B"}},
      {"F258 | A|F3", {"F258", "A", "F3"}},
      {"A||Nope|", {"A", "Nope"}},
      {"A|A", {"A"}},
  };
  const ValueMap params;
  const testing::OwnQuery own(graph_, params);
  const exec::QueryContext& qc = own.query;
  read::PipelineContext snapshot_ctx(qc, nullptr);
  for (const auto& srcs : {sources, few}) {
    for (const Case& c : cases) {
      for (int dir : {0, 1}) {
        std::string what = c.text.value_or("<any>") + " dir " + std::to_string(dir) + " sources " +
                           std::to_string(srcs.size());
        std::vector<Triple> expected;
        if (!c.text || c.text->find('|') == std::string::npos) {
          expected = model(srcs, c.names[0], dir == 1);
        } else {
          std::vector<std::string> names;
          for (const auto& n : c.names) names.push_back(*n);
          expected = model_alternatives(srcs, names, dir == 1);
        }
        auto from_snapshot = read::neighbors_for_types(snapshot_ctx, srcs, c.text, dir);
        ASSERT_TRUE(from_snapshot) << what << ": " << from_snapshot.error();
        // A statement's own transaction reads the stored lists.
        auto txn = store().begin_read();
        ASSERT_TRUE(txn);
        read::PipelineContext stored_ctx(qc, nullptr, nullptr, &*txn);
        auto from_store = read::neighbors_for_types(stored_ctx, srcs, c.text, dir);
        ASSERT_TRUE(from_store) << what << ": " << from_store.error();
        EXPECT_EQ(*from_snapshot, expected) << what;
        EXPECT_EQ(*from_store, expected) << what;
      }
    }
  }
  EXPECT_TRUE(traversal::snapshot_is_current(graph_, nullptr));
}

// The snapshot is current when the statement starts; the relationships the
// statement creates exist only in its transaction, which its later MATCH
// must read (for one start node and for more than 64).
TEST_F(NeighbourLookup, WritingStatementSeesItsOwnRelationships) {
  exec::Params params;
  ASSERT_TRUE(testing::run_own(graph_, "UNWIND range(1, 100) AS i CREATE (:P {k: i})", params));
  struct Case {
    const char* query;
    double value;
  };
  const Case cases[] = {
      {"MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:NEW]->(b) "
       "WITH a MATCH (a)-[:NEW]->(x) RETURN x.k",
       2},
      {"MATCH (a:P) CREATE (a)-[:LOOP]->(a) WITH count(*) AS c "
       "MATCH (x:P)<-[:LOOP]-(y) RETURN count(*)",
       100},
  };
  for (const Case& c : cases) {
    csr::wait_for_rebuild(state());
    ASSERT_TRUE(current());
    ASSERT_TRUE(traversal::snapshot_is_current(graph_, nullptr));
    auto r = testing::run_own(graph_, c.query, params);
    ASSERT_TRUE(r) << c.query << ": " << r.error().display();
    ASSERT_EQ(r->records.size(), 1u) << c.query;
    EXPECT_EQ(r->records[0].at(0).number_as_double(), c.value) << c.query;
  }
}

}  // namespace
}  // namespace quilfen
