// Opening a database and the catalog of names and counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/try.h"
#include "graph/backup.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/stats/stats.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using graph::GraphError;
using graph::GraphStore;
using testing::J;
using testing::StoreTest;

// Removes a temporary directory when the test ends.
struct DirGuard {
  std::string path;
  ~DirGuard() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(OpenStore, CreatesTwelveDatabasesWithTheirFlags) {
  DirGuard guard{testing::make_temp_dir()};
  std::string dir = guard.path + "/a/b";
  {
    auto store = graph::open_store(dir, uint64_t{1} << 30);
    ASSERT_TRUE(store) << store.error().to_string();
  }
  // Inspect through LMDB alone.
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 20);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_RDONLY, 0600), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  const char* names[] = {"nodes",        "edges",    "out_adj",       "in_adj",
                         "label_idx",    "type_idx", "node_prop_idx", "edge_prop_idx",
                         "fts_postings", "fts_docs", "vectors",       "meta"};
  for (const char* name : names) {
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, name, 0, &dbi), 0) << name;
    unsigned flags = 0;
    ASSERT_EQ(mdb_dbi_flags(txn, dbi, &flags), 0);
    std::string n = name;
    unsigned want =
        (n == "out_adj" || n == "in_adj" || n == "fts_postings") ? (MDB_DUPSORT | MDB_DUPFIXED) : 0;
    EXPECT_EQ(flags, want) << name;
    MDB_stat st;
    mdb_stat(txn, dbi, &st);
    EXPECT_EQ(st.ms_entries, 0u) << name;
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

TEST(OpenStore, SecondOpenInProcessFailsUntilLastHolderDrops) {
  DirGuard guard{testing::make_temp_dir()};
  std::string dir = guard.path;
  auto first = graph::open_store(dir, uint64_t{1} << 30);
  ASSERT_TRUE(first);
  const char* text =
      "storage: this database is already open in this process: use the handle that opened it "
      "(the directory opens again once every reference to that handle is gone)";
  EXPECT_EQ(graph::open_store(dir, uint64_t{1} << 30).error().to_string(), text);
  EXPECT_EQ(graph::open_store(dir + "/./../" + dir.substr(dir.rfind('/') + 1), 1 << 30)
                .error()
                .to_string(),
            text);
  auto holder = *first;  // a second holder keeps it open
  first->reset();
  EXPECT_FALSE(graph::open_store(dir, uint64_t{1} << 30));
  holder.reset();
  EXPECT_TRUE(graph::open_store(dir, uint64_t{1} << 30));
}

// A handle of one environment used in a transaction of another is a fault
// of the program: an internal-fault error, never the end of the process.
TEST(OpenStore, HandleOfAnotherEnvironmentIsAnInternalFault) {
  DirGuard a{testing::make_temp_dir()}, b{testing::make_temp_dir()};
  auto first = graph::open_store(a.path, uint64_t{1} << 30);
  auto second = graph::open_store(b.path, uint64_t{1} << 30);
  ASSERT_TRUE(first && second);
  auto txn = (*first)->begin_write();
  ASSERT_TRUE(txn);
  lmdb::Dbi foreign = (*second)->nodes;
  auto get = txn->get(foreign, "k");
  auto put = txn->put(foreign, "k", "v");
  auto cursor = lmdb::Cursor::open(*txn, foreign);
  for (const lmdb::Error& e : {get.error(), put.error(), cursor.error()}) {
    GraphError g = GraphError::storage(e);
    EXPECT_EQ(g.kind(), GraphError::Kind::Internal);
    EXPECT_EQ(g.to_string(),
              "internal fault: The database environment doesn't match the transaction's "
              "environment");
  }
}

TEST(OpenStore, FailureTexts) {
  DirGuard guard{testing::make_temp_dir()};
  std::string dir = guard.path;
  long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(graph::open_store(dir, 1000).error().to_string(),
            "storage: map size (1000) must be a multiple of the system page size (" +
                std::to_string(page) + ")");
  std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(graph::open_store(file, 1 << 30).error().to_string(), "io: File exists (os error 17)");
  EXPECT_EQ(graph::open_store(std::string("a\0b", 3), 1 << 30).error().to_string(),
            "io: file name contained an unexpected NUL byte");
  // A failed open leaves no registry entry behind.
  EXPECT_TRUE(graph::open_store(dir, uint64_t{1} << 30));
}

class CatalogTest : public StoreTest {};

// A backup asked to stop closes the pipe its copy writes into while the
// copy still has megabytes to write: the copy fails with EPIPE, and the
// SIGPIPE that write raises must not end this program, which leaves the
// signal's default action in place. The older backup stays; no temporary
// file is left.
TEST_F(CatalogTest, StoppedBackupLeavesTheOlderOne) {
  const std::string blob(1 << 20, 'x');
  ASSERT_TRUE(write([&](lmdb::WriteTxn& txn) -> lmdb::Result<void> {
    for (int i = 0; i < 16; ++i) QF_TRY(txn.put(store_->nodes, "k" + std::to_string(i), blob));
    return {};
  }));
  DirGuard out{testing::make_temp_dir()};
  const std::string target = out.path + "/snap.mdb";
  std::ofstream(target) << "older";
  base::Interrupt interrupt;
  interrupt.request();
  for (bool compact : {false, true}) {
    auto r = graph::backup(store(), target, compact, &interrupt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::Interrupted);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out.path))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"snap.mdb"});
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older");
  EXPECT_TRUE(graph::backup(store(), target, false, nullptr));
}

TEST_F(CatalogTest, CountersAndNames) {
  std::vector<std::string> person = {"Person"};
  auto ids = write([&](lmdb::WriteTxn& t) -> graph::Result<std::vector<uint64_t>> {
    std::vector<uint64_t> out;
    for (int i = 0; i < 2; ++i)
      out.push_back(*txn::create_node(store(), t, person, J("{\"age\":1}")));
    return out;
  });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{0, 1}));
  write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, 1); });
  auto third =
      write([&](lmdb::WriteTxn& t) { return txn::create_node(store(), t, person, J("{}")); });
  EXPECT_EQ(*third, 2u);

  auto r = store().begin_read();
  EXPECT_EQ(**store().label_id(*r, "Person"), 0u);
  EXPECT_FALSE(*store().label_id(*r, "Nobody"));
  EXPECT_EQ(**store().prop_key_id(*r, "age"), 0u);
  EXPECT_EQ(**store().prop_key_name(*r, 0), "age");
  EXPECT_EQ(**store().name_for_id(*r, "label:", 0), "Person");
  EXPECT_FALSE(*store().name_for_id(*r, "label:", 7));
  auto next_label = r->get(store().meta, "next_label_id");
  EXPECT_EQ(graph::get_be64((**next_label).data()), 1u);
  EXPECT_EQ(*stats::label_count(store(), *r, 0), 2u);
}

TEST_F(CatalogTest, CorruptCatalogValues) {
  write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
    t.put(store().meta, "next_node_id", std::string(7, '\0'));
    t.put(store().meta, "label:Bad", std::string(8, '\0'));
    return {};
  });
  auto txn = store_->begin_write();
  std::vector<std::string> none;
  EXPECT_EQ(txn::create_node(store(), *txn, none, J("{}")).error().to_string(),
            "corrupt storage: counter must be 8 bytes");
  EXPECT_EQ(store().get_or_create_label_id(*txn, "Bad").error().to_string(),
            "corrupt storage: label id must be 4 bytes");
}

// Each damaged catalog value fails the operation that reads it, with the
// text naming that value.
TEST_F(CatalogTest, CorruptCatalogTextsByValue) {
  write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
    t.put(store().meta, "type:T", std::string(3, '\0'));
    t.put(store().meta, "prop_key:p", std::string(5, '\0'));
    t.put(store().meta, "prop_key_name:9", std::string("\xc3\x28", 2));
    return {};
  });
  auto txn = store_->begin_write();
  struct Case {
    graph::Result<std::optional<std::string>> got;
    const char* text;
  };
  auto as_text = [](auto r) -> graph::Result<std::optional<std::string>> {
    if (!r) return std::unexpected(r.error());
    return std::optional<std::string>();
  };
  Case cases[] = {
      {as_text(store().get_or_create_type_id(*txn, "T")),
       "corrupt storage: type id must be 4 bytes"},
      {as_text(store().type_id(*txn, "T")), "corrupt storage: type id must be 4 bytes"},
      {as_text(store().get_or_create_prop_key_id(*txn, "p")),
       "corrupt storage: prop key id must be 4 bytes"},
      {as_text(store().prop_key_id(*txn, "p")), "corrupt storage: prop key id must be 4 bytes"},
      {store().prop_key_name(*txn, 9), "corrupt storage: invalid prop key name utf8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_EQ(c.got.error().to_string(), c.text);
  }
  EXPECT_FALSE(*store().prop_key_name(*txn, 10));  // absent: none
}

// A meta key that is not UTF-8 fails the scans that walk every key.
TEST_F(CatalogTest, NonUtf8MetaKeyFailsScans) {
  write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
    t.put(store().meta,
          std::string("\xff"
                      "bad"),
          "x");
    return {};
  });
  const char* text =
      "storage: error while decoding: invalid utf-8 sequence of 1 bytes from index 0";
  {
    auto r = store_->begin_read();
    EXPECT_EQ(store().name_for_id(*r, "label:", 3).error().to_string(), text);
  }  // one reader per thread
  EXPECT_EQ(store().label_name(3).error().to_string(), text);
  EXPECT_EQ(index::list_node_indexes(store()).error().to_string(), text);
  EXPECT_EQ(index::list_edge_indexes(store()).error().to_string(), text);
}

// A full map is reported with LMDB's own text.
TEST(OpenStore, FullMapIsAStorageError) {
  DirGuard guard{testing::make_temp_dir()};
  auto store = graph::open_store(guard.path, uint64_t{64} * 4096);
  ASSERT_TRUE(store);
  auto txn = (*store)->begin_write();
  std::vector<std::string> labels = {"L"};
  ValueMap m;
  m.set("s", Value::string(std::string(3000, 'x')));
  Value props = Value::map(std::move(m));
  graph::Result<uint64_t> id = 0;
  for (int i = 0; i < 1000 && id; ++i) id = txn::create_node(**store, *txn, labels, props);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "storage: MDB_MAP_FULL: Environment mapsize limit reached");
}

TEST_F(CatalogTest, CountersReadBackInsideTheirTransaction) {
  std::vector<std::string> labels = {"L"};
  {
    auto t = store_->begin_write();
    ASSERT_TRUE(txn::create_node(store(), *t, labels, J("{}")));
    ASSERT_TRUE(txn::create_node(store(), *t, labels, J("{}")));
    EXPECT_EQ(*stats::label_count(store(), *t, 0), 2u);
    EXPECT_EQ(*store().next_id(*t, "next_node_id"), 2u);
  }
  auto t = store_->begin_write();
  EXPECT_EQ(*store().next_id(*t, "next_node_id"), 0u);  // the aborted counts are gone
  lmdb::WriteTxn moved = std::move(*t);                 // deferred writes follow the transaction
  ASSERT_TRUE(moved.commit());
  auto r = store_->begin_read();
  EXPECT_EQ(graph::get_be64((**r->get(store().meta, "next_node_id")).data()), 1u);
}

TEST_F(CatalogTest, IdSpaceExhaustionIsRefused) {
  write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
    char buf[8];
    graph::put_be64(buf, 0xffffffffull);
    t.put(store().meta, "next_label_id", std::string_view(buf, 8));
    t.put(store().meta, "next_type_id", std::string_view(buf, 8));
    return {};
  });
  auto txn = store_->begin_write();
  EXPECT_EQ(*store().get_or_create_label_id(*txn, "Last"), 0xffffffffu);
  EXPECT_EQ(store().get_or_create_label_id(*txn, "OneTooMany").error().to_string(),
            "invalid argument: label id space exhausted");
  EXPECT_EQ(*store().get_or_create_type_id(*txn, "T"), 0xffffffffu);
  EXPECT_EQ(store().get_or_create_type_id(*txn, "U").error().to_string(),
            "invalid argument: type id space exhausted");
}

TEST_F(CatalogTest, NameCacheNeverKeepsAbortedNames) {
  {
    auto txn = store_->begin_write();
    auto id = store().get_or_create_label_id(*txn, "Ghost");
    EXPECT_EQ(**store().name_for_id(*txn, "label:", *id), "Ghost");
    // aborted here
  }
  {
    auto t = store_->begin_read();
    EXPECT_FALSE(*store().label_id(*t, "Ghost"));
  }
  auto id = write([&](lmdb::WriteTxn& t) { return store().get_or_create_label_id(t, "Real"); });
  EXPECT_EQ(*id, 0u);
  EXPECT_EQ(**store().label_name(0), "Real");
  EXPECT_EQ(**store().label_name(0), "Real");  // from the cache
}

// An fcntl lock request of `type` over a whole file.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The writers' file lock on "data.mdb" of `dir`, seen from another process
// (this process's own locks never stand in its way): held by some process
// other than the one asking. Asked from a forked child.
bool writers_lock_held_elsewhere(const std::string& dir) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((dir + "/data.mdb").c_str(), O_RDONLY);
    struct flock probe = whole_file(F_RDLCK);
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_WRLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A write transaction holds the writers' file lock from its begin to its
// commit or abort; a begin waiting for another process's holder asks its
// stop function and gives up when it answers true.
TEST_F(CatalogTest, WriteTransactionsHoldTheWritersFileLock) {
  EXPECT_FALSE(writers_lock_held_elsewhere(dir_));
  {
    auto txn = store_->begin_write();
    ASSERT_TRUE(txn);
    EXPECT_TRUE(writers_lock_held_elsewhere(dir_));
    ASSERT_TRUE(txn->commit());
    EXPECT_FALSE(writers_lock_held_elsewhere(dir_));
    auto aborted = store_->begin_write();
    ASSERT_TRUE(aborted);
    EXPECT_TRUE(writers_lock_held_elsewhere(dir_));
  }
  EXPECT_FALSE(writers_lock_held_elsewhere(dir_));

  // Another process holds the lock until told to let go.
  int go[2], held[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(held), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open((dir_ + "/data.mdb").c_str(), O_RDWR);
    struct flock lock = whole_file(F_WRLCK);
    char c = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (::write(held[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int asked = 0;
  auto stopped = store_->begin_write([&asked] { return ++asked == 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), GraphError::Kind::Interrupted);
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  for (int fd : {go[0], go[1], held[0], held[1]}) ::close(fd);
  auto txn = store_->begin_write([] { return true; });  // free: never asked
  ASSERT_TRUE(txn);
  EXPECT_TRUE(writers_lock_held_elsewhere(dir_));
}

}  // namespace
}  // namespace quilfen
