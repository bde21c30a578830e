// Stored embeddings, the vector error texts, exact distances, the growth of
// the in-memory vector index and the stops of a search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/txn/txn.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_index.h"
#include "graph/vector/vector_operations.h"
#include "hnsw/native_index.h"
#include "test_util.h"

namespace quilfen {
namespace {

using vector::VectorError;
using vector::VectorIndex;
using vector::VectorIndexOptions;
using vector::VectorMetric;
using vector::VectorQuantization;

// Each float is stored as its four IEEE bytes, lowest byte first, with no header or count, so the
// length alone tells how many there are: 8 bytes decode to 2 floats.
TEST(VectorFormat, EmbeddingBytesAndDecodeErrors) {
  const float v[] = {1.0f, -2.5f};
  // The explicit length 8 matters because the literal starts with a zero byte; without it the
  // string would end there and come out empty.
  EXPECT_EQ(vector::encode_embedding(v), std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  auto back = vector::decode_embedding(std::string("\x00\x00\x80\x3F\x00\x00\x20\xC0", 8));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<float>{1.0f, -2.5f}));
  // Zero bytes are a valid embedding of zero floats, not an error.
  EXPECT_TRUE(vector::decode_embedding("")->empty());
  // Six bytes are one float and half of another; decoding refuses them instead of dropping the
  // remainder.
  auto bad = vector::decode_embedding(std::string(6, '\0'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "usearch library fault: stored embedding byte length must be divisible by 4, got 6");
}

TEST(VectorFormat, ErrorTexts) {
  EXPECT_EQ(VectorError::dimension_mismatch(3, 4).to_string(),
            "dimension mismatch: index expects 3, got 4");
  EXPECT_EQ(VectorError::empty().to_string(),
            "vector index is empty: this graph has no stored embeddings, upsert vectors before "
            "searching");
  EXPECT_EQ(VectorError::invalid_config("x").to_string(), "invalid vector configuration: x");
  // The wrapped error's own text is computed here, so only the prefix is pinned by this test.
  EXPECT_EQ(VectorError(graph::GraphError::decode("bad")).to_string(),
            "underlying storage error: " + graph::GraphError::decode("bad").to_string());
  EXPECT_EQ((VectorIndexOptions{VectorMetric::Dot, VectorQuantization::Int8}.debug_text()),
            "VectorIndexOptions { metric: Dot, quantization: Int8 }");
}

TEST(VectorFormat, ExactDistances) {
  struct Case {
    VectorMetric metric;
    std::vector<float> a, b;
    float want;
  };
  // In each metric a smaller value is nearer. Cosine is one minus the cosine, and 1 when a vector
  // is empty or has no length. L2 stays squared: 9 + 16 = 25, no root. Dot is one minus the
  // product: 1 - (3 + 8) = -10.
  const Case cases[] = {
      {VectorMetric::Cosine, {1, 0}, {0, 0}, 1.0f},  {VectorMetric::Cosine, {1, 0}, {2, 0}, 0.0f},
      {VectorMetric::Cosine, {1, 0}, {-1, 0}, 2.0f}, {VectorMetric::Cosine, {}, {}, 1.0f},
      {VectorMetric::L2, {0, 0}, {3, 4}, 25.0f},     {VectorMetric::Dot, {1, 2}, {3, 4}, -10.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector::exact_distance(c.metric, c.a, c.b), c.want)
        << vector::metric_name(c.metric) << " case " << &c - cases;
    // The query is bound once, then measured against encoded bytes, which must give the same value
    // as the two float vectors above.
    const vector::QueryDistance from_bytes(c.metric, c.a);
    EXPECT_EQ(from_bytes(vector::encode_embedding(c.b)), c.want)
        << vector::metric_name(c.metric) << " case " << &c - cases;
  }
  // From the stored bytes (the wide lanes, where the processor has them),
  // every length, the tail past a multiple of four included, measures as
  // exact_distance does, to the last bit: a node has one distance whichever
  // path measured it.
  std::mt19937 rng(75);
  std::normal_distribution<float> gauss;
  // Lengths 1 to 41 cover every remainder modulo four, both with no full group of four before it
  // and with up to ten.
  for (size_t n = 1; n <= 41; ++n) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = gauss(rng), b[i] = gauss(rng) * 1e3f;
    for (VectorMetric m : {VectorMetric::Cosine, VectorMetric::L2, VectorMetric::Dot}) {
      const float want = vector::exact_distance(m, a, b);
      const float got = vector::QueryDistance(m, a)(vector::encode_embedding(b));
      // EXPECT_EQ compares the floats exactly; EXPECT_FLOAT_EQ would let a difference in the last
      // bits pass.
      EXPECT_EQ(got, want) << vector::metric_name(m) << " n " << n;
    }
  }
  // Nearly parallel vectors never give a negative cosine distance.
  EXPECT_GE(vector::exact_distance(VectorMetric::Cosine, std::vector<float>{0.1f, 0.2f, 0.3f},
                                   std::vector<float>{0.1f, 0.2f, 0.3f}),
            0.0f);
}

class VectorStoreTest : public testing::StoreTest {};

TEST_F(VectorStoreTest, ScanIsInNodeIdOrder) {
  ASSERT_TRUE(write([&](lmdb::WriteTxn& txn) -> lmdb::Result<void> {
    // Written out of order on purpose: the scan must return 2, 10, 300, whereas keys sorted as
    // decimal text would give 10, 2, 300.
    for (uint64_t id : {300, 2, 10}) {
      const float v[] = {static_cast<float>(id)};
      if (auto r = txn.put(store().vectors, graph::id_key(id), vector::encode_embedding(v)); !r)
        return r;
    }
    return {};
  }));
  auto scanned = vector::scan_embeddings(store());
  ASSERT_TRUE(scanned);
  std::vector<uint64_t> ids;
  for (const auto& [id, bytes] : *scanned) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 10, 300}));
}

// A search told to stop fails with the interrupted error on each of its
// paths; a stopped build caches no index.
TEST_F(VectorStoreTest, EveryPathOfASearchHearsAStop) {
  constexpr uint64_t kNodes = 3000;
  ASSERT_TRUE(write([&](lmdb::WriteTxn& txn) -> graph::Result<void> {
    const std::vector<std::string> labels{"Doc"};
    for (uint64_t i = 0; i < kNodes; ++i) {
      QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(store(), txn, labels, testing::J("{}")));
      // The pair of remainders repeats every 17 * 29 = 493 nodes, so many nodes tie in distance.
      // The constant third component keeps node 0 from being a zero vector.
      const float v[] = {static_cast<float>(i % 17), static_cast<float>(i % 29), 1.0f};
      if (auto r = txn.put(store().vectors, graph::id_key(id), vector::encode_embedding(v)); !r)
        return graph::storage_failure(r.error());
    }
    return {};
  }));
  graph::Graph g = graph::Graph::over(store_);
  base::Interrupt stop;
  // Requested before any search starts, so a search given this interrupt has to fail at whichever
  // check it reaches first.
  stop.request();
  const float q[] = {3.0f, 5.0f, 1.0f};
  // The options are taken by value: setting the interrupt here leaves the caller's copy without
  // one.
  auto interrupted = [&](vector::VectorSearchOptions options) {
    options.interrupt = &stop;
    auto r = vector::search(g, nullptr, q, options);
    return !r && r.error().graph_error() &&
           r.error().graph_error()->kind() == graph::GraphError::Kind::Interrupted;
  };

  // Must run before the loop below, whose uninterrupted index searches may leave an index cached
  // and so hide what a stopped build does.
  vector::VectorSearchOptions first;
  first.k = 1;
  EXPECT_TRUE(interrupted(first));
  EXPECT_EQ(VectorIndex::cached(g), nullptr);

  // Each path meets more than a thousand nodes.
  struct Case {
    const char* name;
    vector::SearchPath path;
    uint64_t k;
    std::optional<uint64_t> rescore_factor;
    bool filtered;
  };
  // In the first case k times the factor is 1500 * 2 = 3000, the number of nodes stored.
  const Case cases[] = {
      {"index, re-scored", vector::SearchPath::Index, 1500, 2, false},
      {"index, filtered", vector::SearchPath::Index, 10, std::nullopt, true},
      {"exact", vector::SearchPath::Exact, 10, std::nullopt, false},
      {"exact, filtered", vector::SearchPath::Exact, 10, std::nullopt, true},
  };
  for (const Case& c : cases) {
    vector::VectorSearchOptions options;
    options.path = c.path;
    options.k = c.k;
    options.rescore_factor = c.rescore_factor;
    if (c.filtered) {
      // No node has it: every node is tested.
      options.label = "Doc";
      options.properties.set("tag", testing::J("[0]"));
    }
    // The same options must first succeed without an interrupt, so that the failure that follows
    // can only come from the stop. For the filtered cases an empty answer counts as success.
    auto answered = vector::search(g, nullptr, q, options);
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().to_string();
    EXPECT_TRUE(interrupted(options)) << c.name;
  }
}

// The options name no dimension; the first vector added fixes it at 2, which the mismatch further
// down relies on.
TEST(VectorIndexGrowth, RoomStartsAtLeastAt64AndDoublesWhenFull) {
  VectorIndex index(VectorIndexOptions{});
  EXPECT_EQ(index.capacity(), 0u);
  auto add = [&](uint64_t id) {
    const float v[] = {1.0f, static_cast<float>(id)};
    auto r = index.add(id, v, 1);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  add(0);
  EXPECT_GE(index.capacity(), 64u);
  // Read back instead of assumed to be 64, since the library may reserve more than it was asked
  // for.
  const size_t first = index.capacity();
  // With id 0 already in, ids 1 to first - 1 fill the room exactly: at 64, that is ids 0 to 63.
  for (uint64_t id = 1; id < first; ++id) add(id);
  EXPECT_EQ(index.capacity(), first);  // full, not grown yet
  add(first);
  // At least doubled (the library may round a reservation up).
  EXPECT_GE(index.capacity(), 2 * first);
  add(first);  // a replacement adds nothing
  EXPECT_EQ(index.size(), first + 1);

  const float wrong[] = {1.0f, 2.0f, 3.0f};
  auto mismatch = index.add(999, wrong, 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "dimension mismatch: index expects 2, got 3");
  const float ok[] = {1.0f, 2.0f};
  // The largest 64-bit id cannot be used as a key. The vector has the right dimension, so the
  // refusal is about the id alone.
  auto reserved = index.add(std::numeric_limits<uint64_t>::max(), ok, 1);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind(), VectorError::Kind::Library);
  ASSERT_TRUE(index.remove(5, 1));
  ASSERT_TRUE(index.remove(12345, 1));  // never indexed: nothing happens
  // From first + 1 entries only id 5 went away; the two refused adds left nothing behind.
  EXPECT_EQ(index.size(), first);
}

TEST(NativeIndexSearch, NearestFirstAndFiltered) {
  auto made =
      vector::NativeIndex::create(2, vector::MetricKind::L2Squared, vector::ScalarKind::Float16);
  ASSERT_TRUE(made) << made.error();
  vector::NativeIndex& index = **made;
  // Room is reserved before the batch is added; 64 places hold the 40 vectors.
  ASSERT_TRUE(index.reserve(64, 4));
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t id = 0; id < 40; ++id) {
    ids.push_back(id);
    vectors.push_back({static_cast<float>(id), 0.0f});
  }
  ASSERT_TRUE(index.add_batch(ids, vectors, 4));
  // Squared distances from 10.2 are 0.04 for key 10, 0.64 for 11 and 1.44 for 9, so key 10 leads
  // clearly, and whole numbers this small are exact in Float16.
  const float q[] = {10.2f, 0.0f};
  auto hits = index.search(q, 3);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].key, 10u);
  // The filter sees keys, not vectors. Rejected keys do not use up the count: two odd hits still
  // come back although the nearest key, 10, is even.
  auto odd = index.filtered_search(q, 2, [](uint64_t key) { return key % 2 == 1; });
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].key % 2, 1u);
  const float wrong[] = {1.0f};
  EXPECT_FALSE(index.search(wrong, 1));
}

// Contexts follow the threads a reserve asks for: from 4, never fewer, at
// most 64.
TEST(NativeIndexReserve, ContextsGrowToTheThreadsAsked) {
  auto made =
      vector::NativeIndex::create(2, vector::MetricKind::L2Squared, vector::ScalarKind::Float32);
  ASSERT_TRUE(made) << made.error();
  vector::NativeIndex& index = **made;
  // Pairs of threads asked and contexts expected, run in order on one index: 1 is raised to 4, 6
  // grows it, 2 does not shrink it back, and 1000 is capped at 64.
  const std::pair<size_t, size_t> steps[] = {{1, 4}, {6, 6}, {2, 6}, {1000, 64}};
  for (auto [threads, contexts] : steps) {
    ASSERT_TRUE(index.reserve(64, threads));
    EXPECT_EQ(index.contexts(), contexts) << threads;
  }
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (uint64_t id = 0; id < 100; ++id) {
    ids.push_back(id);
    vectors.push_back({static_cast<float>(id), 1.0f});
  }
  // The batch of 100 exceeds the 64 places reserved above, so adding it has to make more room
  // itself.
  ASSERT_TRUE(index.add_batch(ids, vectors, 64));
  EXPECT_EQ(index.size(), 100u);
}

}  // namespace
}  // namespace quilfen
