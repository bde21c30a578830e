// The label-pair probe against a brute-force answer, and the label-pair
// cache across commits (no "no" survives a commit that makes it false).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "graph/stats/stats.h"
#include "graph/stats/stats_pairs.h"
#include "plan/estimate_fixture.h"
#include "plan/optimize/estimate.h"

namespace quilfen {
namespace {

using stats::PairAnswer;

class LabelPairTest : public testing::StatsGraphTest {
 protected:
  PairAnswer probe(std::string_view a, std::string_view t, std::string_view b, uint32_t budget) {
    // The ids first: a thread holds one read transaction at a time.
    const uint32_t la = label_id(a), ty = type_id(t), lb = label_id(b);
    auto txn = store().begin_read();
    if (!txn) {
      ADD_FAILURE() << txn.error().to_string();
      return PairAnswer::Undecided;
    }
    auto r = stats::probe_label_pair(store(), *txn, la, ty, lb, budget);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(PairAnswer::Undecided);
  }
};

// Random graphs of up to 60 nodes over labels A, B, C and types X, Y: with
// any budget the probe answers the brute-force truth or Undecided, and with
// the full budget always the truth.
TEST_F(LabelPairTest, ProbeMatchesBruteForceOrIsUndecided) {
  const char* labels[] = {"A", "B", "C"};
  const char* types[] = {"X", "Y"};
  std::mt19937 rng(2024);
  // One node of every label and one relationship of each type, so every
  // name exists; the rounds add to them.
  std::vector<std::set<std::string>> node_labels;
  auto seed = add_nodes(1, {"A", "B", "C"});
  node_labels.push_back({"A", "B", "C"});
  std::set<std::tuple<std::string, std::string, std::string>> truth;
  std::vector<uint64_t> ids = seed;
  add_edges({{seed[0], seed[0]}}, "Z");  // a type the pairs never ask for
  for (int round = 0; round < 6; ++round) {
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> ls;
      for (const char* l : labels)
        if (rng() % 3 == 0) ls.push_back(l);
      auto id = add_nodes(1, ls);
      ids.push_back(id[0]);
      node_labels.emplace_back(ls.begin(), ls.end());
    }
    for (const char* t : types) {
      std::vector<std::pair<uint64_t, uint64_t>> pairs;
      size_t m = rng() % 4;
      for (size_t i = 0; i < m; ++i) {
        size_t s = rng() % ids.size(), d = rng() % ids.size();
        // Relationships from the all-label seed would make every pair true.
        if (s == 0 || d == 0) continue;
        pairs.emplace_back(ids[s], ids[d]);
        for (const auto& la : node_labels[s]) {
          for (const auto& lb : node_labels[d]) truth.emplace(la, t, lb);
        }
      }
      if (!pairs.empty()) add_edges(pairs, t);
    }
    if (round == 0) add_edges({{ids.back(), ids.back()}}, "X");
    if (round == 0) {
      for (const auto& la : node_labels.back()) {
        for (const auto& lb : node_labels.back()) truth.emplace(la, "X", lb);
      }
    }
    auto types_exist = [&](const char* t) {
      auto txn = store().begin_read();
      auto id = store().type_id(*txn, t);
      return id && *id;
    };
    for (const char* a : labels) {
      for (const char* t : types) {
        if (!types_exist(t)) continue;
        for (const char* b : labels) {
          bool want = truth.contains({a, t, b});
          PairAnswer full = probe(a, t, b, stats::kProbeBudget);
          EXPECT_EQ(full, want ? PairAnswer::Yes : PairAnswer::No) << a << t << b;
          for (uint32_t budget : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 21u}) {
            PairAnswer got = probe(a, t, b, budget);
            if (got != PairAnswer::Undecided) {
              EXPECT_EQ(got, full) << a << t << b << " budget " << budget;
            }
          }
        }
      }
    }
  }
}

TEST_F(LabelPairTest, EqualCountsScanTheFirstLabelOutward) {
  auto a = add_nodes(2, {"A"});
  auto b = add_nodes(2, {"B"});
  add_edges({{b[0], a[0]}}, "T");
  // Scanning A costs a step per node; following out_adj finds nothing.
  EXPECT_EQ(probe("A", "T", "B", stats::kProbeBudget), PairAnswer::No);
  EXPECT_EQ(probe("B", "T", "A", stats::kProbeBudget), PairAnswer::Yes);
  // A has more nodes now: B is scanned through in_adj.
  add_nodes(1, {"A"});
  EXPECT_EQ(probe("A", "T", "B", stats::kProbeBudget), PairAnswer::No);
  EXPECT_EQ(probe("B", "T", "A", stats::kProbeBudget), PairAnswer::Yes);
}

TEST_F(LabelPairTest, RunningOutOfBudgetIsUndecidedNotNo) {
  add_nodes(6, {"A"});
  add_nodes(6, {"B"});
  auto c = add_nodes(1, {"C"});
  add_edges({{c[0], c[0]}}, "T");
  remove(c[0]);
  // Six scanned nodes without relationships cost six steps.
  EXPECT_EQ(probe("A", "T", "B", 5), PairAnswer::Undecided);
  EXPECT_EQ(probe("A", "T", "B", 6), PairAnswer::No);
  // A label without nodes: no at no cost.
  EXPECT_EQ(probe("A", "T", "C", 0), PairAnswer::No);
}

TEST_F(LabelPairTest, CacheForgetsEverythingAtTheNextCommit) {
  auto a = add_nodes(1, {"A"});
  auto b = add_nodes(1, {"B"});
  add_edges({{b[0], a[0]}}, "T");
  const optimize::Stats g = &graph_;
  stats::LabelPairKey key(label_id("A"), type_id("T"), label_id("B"));
  EXPECT_EQ(optimize::label_pair_exists(g, "A", "T", "B"), optimize::PairAnswer::No);
  EXPECT_EQ(stats::label_pair_cache_get(graph_, stats::current_version(graph_), key),
            PairAnswer::No);
  add_nodes(1, {"Unrelated"});
  EXPECT_EQ(stats::label_pair_cache_get(graph_, stats::current_version(graph_), key), std::nullopt);
  add_edges({{a[0], b[0]}}, "T");
  EXPECT_EQ(optimize::label_pair_exists(g, "A", "T", "B"), optimize::PairAnswer::Yes);
  EXPECT_EQ(optimize::label_pair_exists(g, "A", "T", "Missing"), optimize::PairAnswer::Undecided);
}

// A probe that began before a commit and finishes after it must not store
// its answer: the version it read first is no longer current.
TEST_F(LabelPairTest, AnswerOvertakenByACommitIsNotStored) {
  auto a = add_nodes(1, {"A"});
  auto b = add_nodes(1, {"B"});
  add_edges({{b[0], a[0]}}, "T");
  stats::LabelPairKey key(label_id("A"), type_id("T"), label_id("B"));
  uint64_t before = graph_.csr->data_version.load();
  PairAnswer stale;
  {
    auto txn = store().begin_read();
    ASSERT_TRUE(txn);
    stale = *stats::probe_label_pair(store(), *txn, std::get<0>(key), std::get<1>(key),
                                     std::get<2>(key));
  }
  ASSERT_EQ(stale, PairAnswer::No);
  add_edges({{a[0], b[0]}}, "T");
  stats::label_pair_cache_put(graph_, key, stale, before);
  EXPECT_EQ(stats::label_pair_cache_get(graph_, stats::current_version(graph_), key), std::nullopt);
  EXPECT_EQ(optimize::label_pair_exists(&graph_, "A", "T", "B"), optimize::PairAnswer::Yes);
}

// Readers ask continuously while a writer adds the first A->B relationship
// of a fresh label pair; once the write has returned, every answer is yes.
TEST_F(LabelPairTest, NoStaleNoAfterConcurrentCommit) {
  for (int round = 0; round < 20; ++round) {
    std::string la = "A" + std::to_string(round), lb = "B" + std::to_string(round);
    auto a = add_nodes(1, {la});
    auto b = add_nodes(1, {lb});
    add_edges({{b[0], a[0]}}, "T");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) optimize::label_pair_exists(&graph_, la, "T", lb);
      });
    }
    add_edges({{a[0], b[0]}}, "T");
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(optimize::label_pair_exists(&graph_, la, "T", lb), optimize::PairAnswer::Yes)
          << "round " << round;
    }
    stop = true;
    for (auto& t : readers) t.join();
  }
}

}  // namespace
}  // namespace quilfen
