// The floor under COPY of relationships: how long the stores themselves
// take, without reading or converting any file on the writer's path.
//
// Reads a directory in the import layout (copy.cypher naming one file per
// label or type; node files first, whose rows get ids 0.. in file order;
// relationship files of "_from,_to" id pairs) into memory, then loads it
// into fresh databases twice, each relationship phase in one write
// transaction with its commit:
//   (a) through BulkLoader::add_edge, as COPY does once a row is converted
//       (nodes first, through add_node with an empty property object);
//   (b) as raw LMDB puts of exactly the entries (a) stores for the
//       relationships: edge records appended in id order, type-index keys
//       appended, and each node's "out_adj" and "in_adj" duplicates with one
//       MDB_APPEND | MDB_APPENDDUP | MDB_MULTIPLE put per key, all presorted
//       (the sort is timed apart).
// Prints the wall and processor seconds of each relationship phase, its
// put and commit shares, and relationships per second. For cost reports
// and perf; driven by hand:
//
//   copy_floor_probe IMPORT_DIR [WORK_DIR]
#include <fmt/format.h>
#include <lmdb.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/try.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/store.h"
#include "graph/txn/bulk_load.h"
#include "graph/write.h"

using namespace quilfen;

namespace {

struct NodeFile {
  std::string label;
  uint64_t rows = 0;
};
struct RelFile {
  std::string type;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};
struct Input {
  std::vector<NodeFile> nodes;
  std::vector<RelFile> rels;
  uint64_t node_count = 0, rel_count = 0;
};

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_now();
  static double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  double wall_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_s() const { return cpu_now() - cpu; }
};

bool read_input(const std::filesystem::path& dir, Input& in) {
  std::ifstream script(dir / "copy.cypher");
  if (!script) return false;
  const std::regex copy(R"(COPY\s+(\w+)\s+FROM\s+'([^']+)')");
  for (std::string line; std::getline(script, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, copy)) continue;
    std::ifstream file(dir / m[2].str());
    std::string header;
    if (!file || !std::getline(file, header)) return false;
    if (header.rfind("_from,_to", 0) != 0) {
      NodeFile n{m[1].str()};
      for (std::string row; std::getline(file, row);) n.rows += !row.empty();
      in.node_count += n.rows;
      in.nodes.push_back(std::move(n));
      continue;
    }
    RelFile r{m[1].str(), {}};
    for (std::string row; std::getline(file, row);) {
      char* end = nullptr;
      uint64_t a = std::strtoull(row.c_str(), &end, 10);
      if (end == nullptr || *end != ',') continue;
      uint64_t b = std::strtoull(end + 1, nullptr, 10);
      r.pairs.emplace_back(a, b);
    }
    in.rel_count += r.pairs.size();
    in.rels.push_back(std::move(r));
  }
  return true;
}

void report(const char* name, const Clock& c, double put_s, uint64_t rels) {
  const double wall = c.wall_s();
  std::printf("%-34s %7.3f s wall %7.3f s cpu  (puts %.3f, commit %.3f)  %9.0f rel/s\n", name, wall,
              c.cpu_s(), put_s, wall - put_s, static_cast<double>(rels) / wall);
}

std::shared_ptr<graph::GraphStore> fresh_store(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = graph::open_store(dir.string(), uint64_t{16} << 30);
  if (!store) {
    std::printf("open %s: %s\n", dir.c_str(), store.error().to_string().c_str());
    std::exit(1);
  }
  return *store;
}

// (a): nodes, then all relationships, each in one write.
bool through_loader(const Input& in, const std::filesystem::path& dir) {
  auto store = fresh_store(dir);
  graph::Graph g = graph::Graph::over(store);
  const Value empty = Value::map(ValueMap{});
  Clock nodes;
  auto n = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
    txn::BulkLoader loader(scope, nullptr);
    for (const NodeFile& f : in.nodes) {
      const std::vector<std::string> labels{f.label};
      for (uint64_t i = 0; i < f.rows; ++i) QF_TRY(loader.add_node(labels, empty));
    }
    return loader.finish();
  });
  if (!n) return std::printf("(a) nodes: %s\n", n.error().to_string().c_str()), false;
  std::printf("%-34s %7.3f s wall\n", "(a) nodes through BulkLoader", nodes.wall_s());
  Clock rels;
  double put_s = 0;
  auto r = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
    txn::BulkLoader loader(scope, nullptr);
    for (const RelFile& f : in.rels)
      for (auto [a, b] : f.pairs) QF_TRY(loader.add_edge(a, b, f.type, empty));
    QF_TRY(loader.finish());
    put_s = rels.wall_s();
    return {};
  });
  if (!r) return std::printf("(a) rels: %s\n", r.error().to_string().c_str()), false;
  report("(a) relationships, BulkLoader", rels, put_s, in.rel_count);
  std::filesystem::remove_all(dir);
  return true;
}

using Row = std::array<char, 28>;  // 8-byte key, 20-byte entry

// One direction's rows in byte order.
std::vector<Row> adjacency_rows(const Input& in, const std::vector<uint32_t>& types, bool out) {
  std::vector<Row> rows;
  rows.reserve(in.rel_count);
  uint64_t edge = 0;
  for (size_t f = 0; f < in.rels.size(); ++f)
    for (auto [a, b] : in.rels[f].pairs) {
      Row row;
      std::memcpy(row.data(), graph::id_key(out ? a : b).bytes.data(), 8);
      std::array<char, 20> entry;
      graph::AdjEntry{types[f], out ? b : a, edge++}.encode_into(entry);
      std::memcpy(row.data() + 8, entry.data(), 20);
      rows.push_back(row);
    }
  std::sort(rows.begin(), rows.end(),
            [](const Row& x, const Row& y) { return std::memcmp(x.data(), y.data(), 28) < 0; });
  return rows;
}

int put_adjacency(MDB_txn* txn, MDB_dbi db, const std::vector<Row>& rows) {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, db, &cur); rc != 0) return rc;
  std::vector<char> values;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    values.clear();
    for (; j < rows.size() && std::memcmp(rows[j].data(), rows[i].data(), 8) == 0; ++j)
      values.insert(values.end(), rows[j].data() + 8, rows[j].data() + 28);
    MDB_val key{8, const_cast<char*>(rows[i].data())};
    MDB_val data[2] = {{20, values.data()}, {j - i, nullptr}};
    if (int rc = mdb_cursor_put(cur, &key, data, MDB_APPEND | MDB_APPENDDUP | MDB_MULTIPLE);
        rc != 0) {
      mdb_cursor_close(cur);
      return rc;
    }
    i = j;
  }
  mdb_cursor_close(cur);
  return 0;
}

// (b): the same relationship entries as raw puts in the best order.
bool raw_puts(const Input& in, const std::filesystem::path& dir) {
  auto store = fresh_store(dir);
  std::vector<uint32_t> types;
  std::string empty_blob;
  {
    auto txn = store->begin_write();
    if (!txn) return false;
    auto blob = graph::encode_props(Value::map(ValueMap{}));
    if (!blob) return false;
    empty_blob = *blob;
    uint64_t id = 0;
    for (const NodeFile& f : in.nodes) {
      auto label = store->get_or_create_label_id(*txn, f.label);
      if (!label) return false;
      const std::string record = *graph::NodeRecord{{*label}, empty_blob}.serialize();
      for (uint64_t i = 0; i < f.rows; ++i, ++id)
        if (!txn->put(store->nodes, graph::id_key(id), record, MDB_APPEND)) return false;
    }
    for (const RelFile& f : in.rels) {
      auto type = store->get_or_create_type_id(*txn, f.type);
      if (!type) return false;
      types.push_back(*type);
    }
    if (!txn->commit()) return false;
  }
  Clock sort;
  const std::vector<Row> out = adjacency_rows(in, types, true);
  const std::vector<Row> inc = adjacency_rows(in, types, false);
  std::vector<graph::FixedKey<12>> type_keys;
  type_keys.reserve(in.rel_count);
  uint64_t edge = 0;
  for (size_t f = 0; f < in.rels.size(); ++f)
    for (size_t i = 0; i < in.rels[f].pairs.size(); ++i)
      type_keys.push_back(graph::type_idx_key(types[f], edge++));
  std::sort(type_keys.begin(), type_keys.end(), [](const auto& x, const auto& y) {
    return std::memcmp(x.bytes.data(), y.bytes.data(), 12) < 0;
  });
  std::printf("%-34s %7.3f s wall (not in the times below)\n", "(b) presort", sort.wall_s());

  Clock rels;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(store->env(), nullptr, 0, &txn) != 0) return false;
  auto fail = [&](const char* what, int rc) {
    std::printf("(b) %s: %s\n", what, mdb_strerror(rc));
    mdb_txn_abort(txn);
    return false;
  };
  {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, store->edges.dbi, &cur); rc != 0) return fail("edges", rc);
    edge = 0;
    for (size_t f = 0; f < in.rels.size(); ++f)
      for (auto [a, b] : in.rels[f].pairs) {
        const std::string record = *graph::EdgeRecord{a, b, types[f], empty_blob}.serialize();
        auto k = graph::id_key(edge++);
        MDB_val key{8, k.bytes.data()}, val{record.size(), const_cast<char*>(record.data())};
        if (int rc = mdb_cursor_put(cur, &key, &val, MDB_APPEND); rc != 0) return fail("edges", rc);
      }
    mdb_cursor_close(cur);
  }
  {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, store->type_idx.dbi, &cur); rc != 0) return fail("type", rc);
    for (auto& k : type_keys) {
      MDB_val key{12, k.bytes.data()}, val{0, nullptr};
      if (int rc = mdb_cursor_put(cur, &key, &val, MDB_APPEND); rc != 0) return fail("type", rc);
    }
    mdb_cursor_close(cur);
  }
  if (int rc = put_adjacency(txn, store->out_adj.dbi, out); rc != 0) return fail("out_adj", rc);
  if (int rc = put_adjacency(txn, store->in_adj.dbi, inc); rc != 0) return fail("in_adj", rc);
  const double put_s = rels.wall_s();
  if (int rc = mdb_txn_commit(txn); rc != 0)
    return std::printf("(b) commit: %s\n", mdb_strerror(rc)), false;
  report("(b) relationships, raw LMDB puts", rels, put_s, in.rel_count);
  std::filesystem::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: copy_floor_probe IMPORT_DIR [WORK_DIR]\n");
    return 2;
  }
  const std::filesystem::path work =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  Input in;
  if (!read_input(argv[1], in)) {
    std::printf("cannot read %s/copy.cypher and its files\n", argv[1]);
    return 1;
  }
  std::printf("%llu nodes, %llu relationships\n", static_cast<unsigned long long>(in.node_count),
              static_cast<unsigned long long>(in.rel_count));
  const std::filesystem::path dir = work / fmt::format("copy-floor-{}", ::getpid());
  bool ok = through_loader(in, dir / "a") && raw_puts(in, dir / "b");
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
