// The embeddings file of an export holds the embeddings of the exported
// nodes only: one stored for an id no node has (as older databases may
// hold) is left out, so the import, which places every embedding on a node
// of the node file, still takes the export.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec/copy/vector_file.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/statement.h"
#include "graph/test_util.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_operations.h"
#include "own_query.h"

namespace quilfen::copy {
namespace {

class ExportVectorsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }
  graph::Graph g_;
};

TEST_F(ExportVectorsTest, AnEmbeddingWithoutItsNodeIsLeftOut) {
  auto made = testing::run_own(g_,
                               "CREATE (:P {k: 1}), (:P {k: 2}) WITH 1 AS x MATCH (n:P) "
                               "RETURN id(n) ORDER BY n.k",
                               exec::Params{});
  ASSERT_TRUE(made) << made.error().display();
  const uint64_t node = made->records.at(0).at(0).as_uint();
  const std::vector<float> v = {0.25f, -0.0f};
  const graph::StatementContext ctx(g_);
  ASSERT_TRUE(vector::upsert_vector(ctx, node, v));
  const uint64_t orphan = 4711;
  ASSERT_TRUE(write([&](lmdb::WriteTxn& txn) {
    return txn.put(store().vectors, graph::id_key(orphan), vector::encode_embedding(v));
  }));

  const std::string out = dir_ + "/exp";
  auto exported = testing::run_own(g_, "EXPORT DATABASE '" + out + "'", exec::Params{});
  ASSERT_TRUE(exported) << exported.error().display();
  int fd = ::open((out + "/vectors.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto file = VectorFileReader::open(fd, out);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->header().count, 1u);
    uint64_t id = 0;
    std::vector<float> got;
    auto more = file->next(id, got);
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(id, node);
    EXPECT_EQ(vector::encode_embedding(got), vector::encode_embedding(v));
  }
  ::close(fd);

  const std::string other_dir = dir_ + "/other";
  std::filesystem::create_directories(other_dir);
  auto other_store = graph::open_store(other_dir, uint64_t{1} << 30);
  ASSERT_TRUE(other_store);
  graph::Graph other = graph::Graph::over(*other_store);
  auto imported = testing::run_own(other, "IMPORT DATABASE '" + out + "'", exec::Params{});
  ASSERT_TRUE(imported) << imported.error().display();
  auto stored = vector::scan_embeddings(**other_store);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().second, vector::encode_embedding(v));
}

}  // namespace
}  // namespace quilfen::copy
