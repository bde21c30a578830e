// The cache against storage: random writes with every read compared after
// each step, and readers running while a writer creates and deletes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "columns/column_cache.h"
#include "graph_fixture.h"
#include "json/writer.h"

namespace quilfen {
namespace {

using columns::ColumnCache;

// Compares what ColumnCache returns with what the graph holds, in two ways. The first test applies
// random creates, updates, deletes and labels on one thread and, after each step, checks lookup
// and both gathers for every id ever created against storage. The second lets four threads read
// while the test's own thread writes; the exact answer then depends on timing, so a lookup is only
// checked against the values its node can hold. Ids are the shared key: writes pick them from the
// live ones, reads also ask for deleted ones.
const char* const kNames[] = {"a", "b", "c", "d"};

// A random property value of a random kind.
Value random_value(std::mt19937_64& rng) {
  // The default case takes 7 and 8, so with case 2 integers come up three times in nine. The small
  // ranges make equal values recur across nodes.
  switch (rng() % 9) {
    case 0: return Value();
    case 1: return Value::boolean(rng() % 2);
    // The cast comes before the subtraction: unsigned, 0 - 3 would wrap instead of giving -3.
    case 2: return Value::integer(static_cast<int64_t>(rng() % 7) - 3);
    case 3: return Value::real(static_cast<double>(rng() % 5) / 2);
    case 4: return Value::string(std::string(1, static_cast<char>('p' + rng() % 4)));
    // Both possible values lie above INT64_MAX, so no signed integer can hold them.
    case 5: return Value::uint(UINT64_MAX - rng() % 2);
    case 6: return Value::list({Value::integer(static_cast<int64_t>(rng() % 3))});
    default: return Value::integer(static_cast<int64_t>(rng() % 3));
  }
}

Value random_props(std::mt19937_64& rng) {
  ValueMap m;
  // A name is left out one time in three, which differs from being present with a null value.
  for (const char* name : kNames)
    if (rng() % 3 != 0) m.set(name, random_value(rng));
  return Value::map(std::move(m));
}

// An absent property must not look like a null one, which prints as null. A string "absent" would
// print with its quotes, so it cannot be confused either.
std::string text(const std::optional<Value>& v) { return v ? json::to_string(*v) : "absent"; }

class ColumnModel : public testing::GraphTest {};

TEST_F(ColumnModel, RandomWritesReadBackAsStorageHasThem) {
  std::mt19937_64 rng(20261213);
  std::vector<uint64_t> live, all;
  for (int step = 0; step < 300; ++step) {
    // Below five live nodes the step is forced to create, which also keeps the modulo by
    // live.size() in the other branches from dividing by zero.
    uint64_t op = live.size() < 5 ? 0 : rng() % 10;
    if (op < 4) {
      uint64_t id = add("{}");
      update(id, random_props(rng));
      live.push_back(id);
      all.push_back(id);
    } else if (op < 8) {
      update(live[rng() % live.size()], random_props(rng));
    } else if (op < 9) {
      size_t at = rng() % live.size();
      remove(live[at]);
      live.erase(live.begin() + static_cast<ptrdiff_t>(at));
    } else {
      label(live[rng() % live.size()], "M");
    }
    // This runs after the write of step 150 and before its comparison, so that step's reads are
    // the first to follow the refresh.
    if (step == 150) {
      ASSERT_TRUE(nodes().refresh(store()));  // both paths get their turn
    }
    for (const char* name : kNames) {
      std::vector<Value> want;
      for (uint64_t id : all) {
        auto s = stored(id, name);
        ASSERT_EQ(text(ColumnCache::lookup(graph_, nullptr, id, name).value()), text(s))
            << "step " << step << " id " << id << " " << name;
        // A gather has one slot for each id and cannot say "absent", so a property missing on a
        // live node is expected as null too.
        want.push_back(s.value_or(Value()));  // a deleted node gathers as null
      }
      auto f = ColumnCache::gather_for_filter(graph_, nullptr, all, name);
      ASSERT_TRUE(f) << f.error().to_string();
      EXPECT_EQ(json::to_string(Value::list(*f)), json::to_string(Value::list(want)))
          << "step " << step;
      auto g = ColumnCache::gather(graph_, nullptr, all, name);
      ASSERT_TRUE(g) << g.error().to_string();
      std::vector<Value> decoded;
      // This gather returns codes that index into values; decoding them gives a list comparable
      // with the other gather.
      for (uint32_t c : g->codes) decoded.push_back(g->values.at(c));
      EXPECT_EQ(json::to_string(Value::list(decoded)), json::to_string(Value::list(want)))
          << "step " << step;
    }
  }
  EXPECT_EQ(nodes().miss_count().load(), 0u);  // the set served the end of the run
}

TEST_F(ColumnModel, ReadersNeverFailWhileAWriterCreatesAndDeletes) {
  // Every node's "x" is its own id, as an integer or, after an update, as a
  // string; a reader may see either, or absent, never anything else.
  auto create = [&] {
    // The node is created empty first because "x" needs the id that create_node hands out; both
    // steps share one transaction.
    auto id = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
      QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(store(), s.txn, {}, Value::map({})));
      ValueMap m;
      m.set("x", Value::integer(static_cast<int64_t>(id)));
      QF_TRY(txn::update_node(store(), s.txn, id, Value::map(std::move(m))));
      s.node_created(id);
      return id;
    });
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a lambda that returns a
    // value.
    EXPECT_TRUE(id);
    return id.value_or(0);
  };
  std::vector<uint64_t> live;
  for (int i = 0; i < 300; ++i) live.push_back(create());
  ASSERT_TRUE(nodes().refresh(store()));  // readers go through the set
  std::atomic<uint64_t> issued{live.back() + 1};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> failures{0}, reads{0};

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!done.load()) {
      uint64_t n = issued.load();
      // With n = 300 this draws 0 to 304, so some lookups ask for ids at or past the bound just
      // read.
      uint64_t id = rng() % (n + 5);
      auto v = ColumnCache::lookup(graph_, nullptr, id, "x");
      std::string got = v ? text(*v) : v.error().to_string();
      std::string as_int = std::to_string(id), as_str = "\"" + as_int + "\"";
      // The text of a lookup error matches none of the three forms, so an error counts as a
      // failure too.
      if (got != "absent" && got != as_int && got != as_str) {
        ADD_FAILURE() << "id " << id << " read " << got;
        failures.fetch_add(1);
      }
      if (rng() % 16 == 0) {
        std::vector<uint64_t> ids;
        for (int k = 0; k < 40; ++k) ids.push_back(rng() % n);
        auto f = ColumnCache::gather_for_filter(graph_, nullptr, ids, "x");
        if (!f) {
          ADD_FAILURE() << f.error().to_string();
          failures.fetch_add(1);
        }
      }
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 4; ++r) readers.emplace_back(reader, r + 1);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 300 && failures.load() == 0; ++i) {
    live.push_back(create());
    issued.store(live.back() + 1);
    size_t at = rng() % live.size();
    if (i % 3 == 0) {
      remove(live[at]);
      live.erase(live.begin() + static_cast<ptrdiff_t>(at));
    } else {
      ValueMap m;
      m.set("x", Value::string(std::to_string(live[at])));
      update(live[at], Value::map(std::move(m)));
    }
  }
  // On a busy machine the writer can finish before a reader ran at all.
  while (reads.load() == 0 && failures.load() == 0) std::this_thread::yield();
  // Must come before the joins, as the readers loop until they see it. No fatal assertion stands
  // between starting and joining the threads: returning early would destroy joinable threads and
  // terminate the process.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace quilfen
