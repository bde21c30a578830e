// The column cache: when it reads storage and when it builds, how it keeps
// its set current, and what its reads answer.
#include <gtest/gtest.h>

#include "columns/column_cache.h"
#include "csr/snapshot.h"
#include "graph/keys.h"
#include "graph_fixture.h"
#include "json/writer.h"

#include <thread>

namespace quilfen {
namespace {

using columns::ColumnCache;
using graph::GraphError;
using testing::J;

class ColumnCacheTest : public testing::GraphTest {
 protected:
  // Asks for a set without causing one to be built: between the 4095th and 4096th lookup below it
  // answers false, and the next lookup still counts as the 4096th. If a set exists, the view
  // converts to true.
  bool has_set() {
    auto v = nodes().refresh_existing(store());
    EXPECT_TRUE(v);
    return v && static_cast<bool>(*v);
  }
  // ASSERT_TRUE needs a void function and returns from this helper alone, so after a failure the
  // calling test goes on.
  void materialize() {
    auto v = nodes().refresh(store());
    ASSERT_TRUE(v) << v.error().to_string();
  }
  // Read in `txn`, or without one in a transaction begun for the call.
  std::string lookup(uint64_t id, std::string_view name, const lmdb::Txn* txn = nullptr) {
    // Two layers are unwrapped: a failed read gives "error", an id without a node gives "absent".
    // A node that lacks the property gives the JSON text "null", which keeps the two empty cases
    // apart.
    auto r = ColumnCache::lookup(graph_, txn, id, name);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return "error";
    return *r ? json::to_string(**r) : "absent";
  }
  // Runs the plain and the encoded gather over the same ids and requires them to agree, in their
  // values on success and in their error text on failure. Each caller thereby checks both paths
  // with one expected string.
  std::string gather_text(std::vector<uint64_t> ids, std::string_view name,
                          const lmdb::Txn* txn = nullptr) {
    auto f = ColumnCache::gather_for_filter(graph_, txn, ids, name);
    auto g = ColumnCache::gather(graph_, txn, ids, name);
    EXPECT_EQ(f.has_value(), g.has_value());
    if (!f) {
      EXPECT_EQ(g.error().to_string(), f.error().to_string());
      return f.error().to_string();
    }
    // The encoded form holds one code per id and each distinct value once. For [1,null,1], codes
    // 0,1,0 over the values [1,null] decode back to the plain list.
    std::vector<Value> decoded;
    for (uint32_t c : g->codes) decoded.push_back(g->values[c]);
    EXPECT_EQ(json::to_string(Value::list(decoded)), json::to_string(Value::list(*f)));
    return json::to_string(Value::list(*f));
  }
};

TEST_F(ColumnCacheTest, SingleLookupsReadStorageUntil4096) {
  uint64_t id = add(R"({"x":1})");
  // 4095 misses is the highest count that still leaves storage as the source. ASSERT stops at the
  // first wrong answer instead of repeating the failure thousands of times.
  for (int i = 0; i < 4095; ++i) ASSERT_EQ(lookup(id, "x"), "1");
  EXPECT_EQ(nodes().miss_count().load(), 4095u);
  EXPECT_FALSE(has_set());
  EXPECT_EQ(lookup(id, "x"), "1");  // the 4096th builds the set
  EXPECT_TRUE(has_set());
  // Building the set clears the counter, and the lookup after it is answered without counting a
  // new miss.
  EXPECT_EQ(nodes().miss_count().load(), 0u);
  EXPECT_EQ(lookup(id, "x"), "1");
  EXPECT_EQ(nodes().miss_count().load(), 0u);
}

TEST_F(ColumnCacheTest, BatchesAbove1024BuildAtOnce) {
  uint64_t id = add(R"({"x":1})");
  // Both batches repeat one id, so it is the length of the request that counts, not the number of
  // distinct ids. 1024 ids are added to the miss counter. 1025 build the set at once, although
  // 1024 + 1025 = 2049 is still far below the 4096 misses that single lookups need.
  std::vector<uint64_t> small(1024, id), large(1025, id);
  ASSERT_TRUE(ColumnCache::gather(graph_, nullptr, small, "x"));
  EXPECT_EQ(nodes().miss_count().load(), 1024u);
  EXPECT_FALSE(has_set());
  ASSERT_TRUE(ColumnCache::gather(graph_, nullptr, large, "x"));
  EXPECT_TRUE(has_set());
  EXPECT_EQ(nodes().miss_count().load(), 0u);
}

TEST_F(ColumnCacheTest, UpdatesReReadOnlyTheChangedIds) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(add(R"({"x":1})"));
  materialize();
  // Taken after the build, so the differences below count just the ids read again for updates.
  auto before = nodes().refresh_counters().ids_read;
  // The value changes from an integer to a string, so applying the one changed id must also cope
  // with a column whose type no longer fits.
  update(ids[7], R"({"x":"seven"})");
  EXPECT_EQ(lookup(ids[7], "x"), "\"seven\"");
  EXPECT_EQ(nodes().refresh_counters().ids_read - before, 1u);
  // A current set costs nothing more.
  materialize();
  EXPECT_EQ(nodes().refresh_counters().ids_read - before, 1u);
}

TEST_F(ColumnCacheTest, ReadsInBothModes) {
  uint64_t a = add(R"({"x":1,"n":null})");
  uint64_t b = add(R"({"y":"b"})");
  uint64_t gone = add(R"({"x":3})");
  remove(gone);
  // Storage mode has to come first, because materialize() leaves a set behind for the rest of the
  // test. The few reads in the first pass stay far below the miss limit, so they do not build one
  // themselves.
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "from the set" : "from storage");
    if (built) materialize();
    EXPECT_EQ(lookup(a, "x"), "1");
    EXPECT_EQ(lookup(a, "n"), "null");
    EXPECT_EQ(lookup(b, "x"), "null");
    EXPECT_EQ(lookup(gone, "x"), "absent");
    EXPECT_EQ(lookup(12345, "x"), "absent");
    EXPECT_EQ(gather_text({a, b, a}, "x"), "[1,null,1]");
    EXPECT_EQ(gather_text({b}, "nothing"), "[null]");
    // A node that once existed reads as absent; an id never handed out fails.
    EXPECT_EQ(gather_text({a, gone}, "x"), "[1,null]");
    // With two unknown ids in the request, the first in list order is the one named in the error.
    EXPECT_EQ(gather_text({a, 777, 778}, "x"), "node 777 not found");
  }
}

// A changed id is applied in place and would leave the row of a deleted node in the set.
// Invalidation forces a fresh build instead, which is why row_of(a) is empty and one row remains
// at the end.
TEST_F(ColumnCacheTest, DeletionInvalidatesAndTheNextReadRebuilds) {
  uint64_t a = add(R"({"x":1})");
  uint64_t b = add(R"({"x":2})");
  materialize();
  remove(a);
  EXPECT_TRUE(nodes().invalidated());
  EXPECT_TRUE(edges().invalidated());
  EXPECT_EQ(lookup(b, "x"), "2");
  auto view = nodes().refresh(store());
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->set().row_of(a));
  EXPECT_EQ(view->set().row_count(), 1u);
}

TEST_F(ColumnCacheTest, LabelChangesLeaveTheSetCurrent) {
  uint64_t a = add(R"({"x":1})");
  materialize();
  label(a, "Other");
  // label() commits a write but reports it as other_change(), so no id enters the dirty log and
  // the set still counts as current.
  EXPECT_TRUE(nodes().is_current_log());
  EXPECT_EQ(lookup(a, "x"), "1");
}

TEST_F(ColumnCacheTest, ValueRangeNeverBuilds) {
  add(R"({"x":5})");
  add(R"({"x":-2})");
  // Without a set the answer is an empty optional, not an error, so a caller must be able to go on
  // without a range.
  auto none = ColumnCache::value_range(graph_, nullptr, "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(has_set());
  materialize();
  auto range = ColumnCache::value_range(graph_, nullptr, "x");
  ASSERT_TRUE(range && *range);
  EXPECT_EQ(json::to_string((*range)->first), "-2");
  EXPECT_EQ(json::to_string((*range)->second), "5");
  // An invalidated set is dropped and the miss counter starts again.
  nodes().miss_count().store(100);
  // The counter was put at 100 just before, so that the 0 expected below shows a real reset and
  // not a counter that had never moved.
  nodes().invalidate();
  auto dropped = ColumnCache::value_range(graph_, nullptr, "x");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  EXPECT_FALSE(has_set());
  EXPECT_EQ(nodes().miss_count().load(), 0u);
}

TEST_F(ColumnCacheTest, HistogramsFollowAppliedChanges) {
  uint64_t a = add(R"({"x":1})");
  add(R"({"x":2})");
  materialize();
  EXPECT_EQ(json::to_string((*ColumnCache::value_range(graph_, nullptr, "x"))->second), "2");
  update(a, R"({"x":10})");
  // No materialize() comes between the update and this read, so value_range itself has to bring
  // the existing set up to date. The order is numeric: 10 becomes the maximum over 2, although as
  // text "10" sorts before "2".
  EXPECT_EQ(json::to_string((*ColumnCache::value_range(graph_, nullptr, "x"))->second), "10");
}

TEST_F(ColumnCacheTest, FilterMaskNonNull) {
  uint64_t a = add(R"({"x":1})"), b = add(R"({"x":null})"), c = add(R"({"y":1})"),
           d = add(R"({"x":"s"})");
  // The mask is indexed by snapshot position, so node_ids and positions must be exact inverses:
  // position 0 is a, 1 is b, 2 is c and 3 is d.
  csr::CsrSnapshot snap;
  snap.node_ids = {a, b, c, d};
  for (uint32_t p = 0; p < 4; ++p) snap.positions[snap.node_ids[p]] = p;
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "from the set" : "from storage");
    if (built) materialize();
    // {9} marks an empty answer, meaning that there is no new mask to use. A real result here has
    // four entries, so the two cannot be confused.
    auto run = [&](std::vector<uint8_t> mask) {
      auto r = ColumnCache::filter_mask_nonnull(graph_, nullptr, snap, mask, "x");
      EXPECT_TRUE(r);
      return r && *r ? **r : std::vector<uint8_t>{9};
    };
    EXPECT_EQ(run({0, 2, 0, 7}), std::vector<uint8_t>{9});  // no member
    EXPECT_EQ(run({1, 0, 0, 1}), std::vector<uint8_t>{9});  // all members have it
    // Membership is the byte 1 exactly, so the 3 at d does not count and comes out as 0 even
    // though d has the property. Of the members, b holds an explicit null and c lacks x, and both
    // are cleared, which leaves a.
    EXPECT_EQ(run({1, 1, 1, 3}), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(run({1, 1, 1, 1}), (std::vector<uint8_t>{1, 0, 0, 1}));
  }
}

// A read inside a transaction older than the set's state reads storage in
// that transaction; a set is never moved back, nor used for another state.
TEST_F(ColumnCacheTest, AReadSeesItsTransactionsStateNotTheSets) {
  uint64_t a = add(R"({"x":1})");
  materialize();
  {
    auto txn = store().begin_read();  // reads x = 1 until it ends
    ASSERT_TRUE(txn);
    // By default LMDB allows a thread one read transaction at a time, and this thread already
    // holds one, so the update and the refresh run on another thread. The join makes sure the set
    // shows x = 2 before the older transaction reads.
    std::thread([&] {
      update(a, R"({"x":2})");
      materialize();  // the set shows x = 2
    }).join();
    // The set is ahead of this transaction, so its value 2 must not leak in. The answer has to
    // come from storage as the transaction sees it.
    EXPECT_EQ(lookup(a, "x", &*txn), "1");
    EXPECT_EQ(gather_text({a}, "x", &*txn), "[1]");
  }
  // The block has closed the old transaction, so this thread can begin a new one. The answer 2
  // shows that the reads above did not leave the older value in the cache.
  EXPECT_EQ(lookup(a, "x"), "2");
  EXPECT_EQ(gather_text({a}, "x"), "[2]");
}

TEST_F(ColumnCacheTest, FailedRefreshLeavesTheCacheInvalidated) {
  uint64_t a = add(R"({"x":1})");
  materialize();
  // Writes raw bytes under the node's key through a bare write transaction. No WriteScope takes
  // part and the cache is not told, so the test has to call note_dirty itself.
  auto put_record = [&](std::string bytes) {
    auto r = write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
      auto put = t.put(store().nodes, graph::id_key(a), bytes);
      if (!put) return graph::storage_failure(put.error());
      return {};
    });
    ASSERT_TRUE(r);
  };
  // Fetched before the record is overwritten, since the node cannot be decoded afterwards and its
  // bytes are needed to restore it.
  auto good = node::get_node(store(), a);
  ASSERT_TRUE(good && *good);
  put_record("\xc1");  // a record that does not decode
  nodes().note_dirty(a);
  // The refresh has to read the one dirty id and fails on it. The cache ends up invalidated rather
  // than keeping a set that may be partly applied.
  EXPECT_FALSE(nodes().refresh(store()));
  EXPECT_TRUE(nodes().invalidated());
  nodes().note_dirty(a);
  // While the cache is invalidated, noted ids are dropped: the next build reads all nodes anyway,
  // so a log would serve no purpose.
  EXPECT_EQ(nodes().dirty_count(), 0u);
  put_record(*(*good)->serialize());
  EXPECT_EQ(lookup(a, "x"), "1");  // a full build
  EXPECT_FALSE(nodes().invalidated());
}

TEST_F(ColumnCacheTest, DirtyLogIsBoundedByTheSetSize) {
  // Without a set the log holds at most the minimum bound.
  for (uint64_t i = 0; i < columns::kMinDirtyLog; ++i) nodes().note_dirty(i);
  EXPECT_EQ(nodes().dirty_count(), columns::kMinDirtyLog);
  // Id 1 is already in the log, so entries are counted without merging repeats. This one exceeds
  // the bound, which invalidates the cache and empties the log.
  nodes().note_dirty(1);
  EXPECT_TRUE(nodes().invalidated());
  EXPECT_EQ(nodes().dirty_count(), 0u);

  // With a set, up to its row count.
  auto txn = store_->begin_write();
  ASSERT_TRUE(txn);
  // The nodes are created in one transaction without a WriteScope, so nothing is published to the
  // cache. It is already invalidated, and the materialize() below therefore builds from storage
  // and sees all 5000.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(txn::create_node(store(), *txn, {}, J("{}")));
  ASSERT_TRUE(txn->commit());
  materialize();
  EXPECT_EQ(nodes().dirty_limit(), 5000u);
  // 4999 copies of one id plus one more reach the limit of 5000 exactly, which is still allowed.
  // The next entry is the 5001st and invalidates the cache.
  std::vector<uint64_t> ids(4999, 3);
  nodes().note_dirty_many(ids);
  nodes().note_dirty(3);
  EXPECT_FALSE(nodes().invalidated());
  nodes().note_dirty(3);
  EXPECT_TRUE(nodes().invalidated());
  auto view = nodes().refresh(store());  // a full build follows
  ASSERT_TRUE(view);
  EXPECT_EQ(view->set().row_count(), 5000u);
}

TEST_F(ColumnCacheTest, DataPastTheLimitsIsReadFromStorage) {
  // The capacity is three rows and 100 dictionary strings. The cache is replaced before any node
  // is added, so the four writes below are published to the new one.
  graph_.node_columns =
      std::make_shared<ColumnCache>(ColumnCache::Kind::Node, columns::Capacity{3, 100});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add(R"({"x":)" + std::to_string(i) + "}"));
  // 1100 ids are above the batch size that triggers a build, so the gather attempts one. Four
  // nodes do not fit in three rows, and the gather still has to succeed from storage, with one
  // code per requested id and the single distinct value 3.
  std::vector<uint64_t> many(1100, ids[3]);
  auto g = ColumnCache::gather(graph_, nullptr, many, "x");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->codes.size(), 1100u);
  EXPECT_EQ(json::to_string(Value::list(g->values)), "[3]");
  EXPECT_TRUE(nodes().oversized());
  EXPECT_EQ(lookup(ids[2], "x"), "2");
  auto view = nodes().refresh(store());
  // Lookups and gathers can fall back to storage, but a direct refresh has to hand out a set, so
  // here the limit surfaces as an error.
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), GraphError::Kind::InvalidArgument);
}

TEST_F(ColumnCacheTest, EdgeLookupsBuildTheEdgeSet) {
  uint64_t a = add("{}"), b = add("{}");
  uint64_t e = add_edge(a, b, R"({"w":1})");
  auto r = ColumnCache::lookup_edge(graph_, nullptr, e, "w");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(json::to_string(**r), "1");
  // Added after the first edge lookup, so the next lookup must find an edge that did not exist
  // when the cache was first used.
  uint64_t e2 = add_edge(b, a, R"({"w":2})");
  r = ColumnCache::lookup_edge(graph_, nullptr, e2, "w");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(json::to_string(**r), "2");
  r = ColumnCache::lookup_edge(graph_, nullptr, 99, "w");
  ASSERT_TRUE(r);
  // An unknown edge id reads as absent here and is not an error, as with a single node lookup.
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace quilfen
