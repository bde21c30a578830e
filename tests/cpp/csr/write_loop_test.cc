// A long run of single writes keeps the change log bounded: resident memory
// stays flat. Takes minutes, so it runs only when QF_CSR_WRITE_LOOP names
// the number of writes (10000000 for the full run).
#include <cstdlib>
#include <fstream>

#include "csr/csr_fixture.h"
#include "graph/node.h"

namespace quilfen {
namespace {

uint64_t resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

class WriteLoop : public testing::CsrTest {};

TEST_F(WriteLoop, ChangeLogStaysBounded) {
  const char* env = std::getenv("QF_CSR_WRITE_LOOP");
  if (env == nullptr) GTEST_SKIP() << "set QF_CSR_WRITE_LOOP to the number of writes";
  const uint64_t writes = std::strtoull(env, nullptr, 10);
  // Relationships created and deleted in turn: every write is listed in the
  // change log while the graph itself stays small.
  auto ids = nodes(16);
  const Value props = testing::J("{}");
  uint64_t last_edge = 0;
  const uint64_t step = std::max<uint64_t>(writes / 10, 1);
  std::vector<uint64_t> rss;
  size_t log_max = 0;
  for (uint64_t i = 1; i <= writes; ++i) {
    uint64_t src = ids[i % ids.size()], dst = ids[(i * 7) % ids.size()];
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      if (i % 2 == 1) {
        QF_ASSIGN_OR_RETURN(last_edge, txn::create_edge(store(), s.txn, src, dst, "T", props));
        s.edge_created(last_edge, src, dst);
        return {};
      }
      QF_ASSIGN_OR_RETURN(auto ends, node::delete_edge(store(), s.txn, last_edge));
      if (ends) s.edge_removed(ends->first, ends->second);
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
    if (i % 1000 == 999) {
      auto log = state().pending.copy();
      log_max = std::max(log_max, log.added_edges.size() + log.removed_edges.size());
    }
    if (i % step == 0) {
      rss.push_back(resident_kib());
      std::printf("writes %llu: resident %llu KiB, change log max %zu, rebuild threads %llu\n",
                  (unsigned long long)i, (unsigned long long)rss.back(), log_max,
                  (unsigned long long)state().rebuild_threads_started.load());
    }
  }
  ASSERT_GE(rss.size(), 2u);
  EXPECT_LE(log_max, csr::kChangeLogCap);
  // Flat: the last reading within 20% (plus 16 MiB of slack) of the first.
  EXPECT_LE(rss.back(), rss.front() * 6 / 5 + 16 * 1024);
}

}  // namespace
}  // namespace quilfen
