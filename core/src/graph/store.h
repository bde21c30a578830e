// GraphStore: the LMDB environment of one database directory and its twelve
// named databases, with the catalog of interned names and id counters.
//
// open_store() opens (creating when needed) the environment in a directory.
// An environment may be open only once per process: a process-wide registry
// of canonical paths refuses a second open until the last holder of the
// first GraphStore drops it.
//
// Catalog ("meta"): counters "next_node_id", "next_edge_id", "next_label_id",
// "next_type_id", "next_prop_key_id" (u64 big-endian, absent = 0); names
// "label:"/"type:"/"prop_key:" + name -> u32 big-endian id;
// "prop_key_name:" + id -> name. Id-to-name lookups of labels and types
// scan "meta"; answers found in committed data are cached in memory (names
// never change once committed).
//
// Per-transaction state. Inside a write transaction, counters, newly
// interned names and property-index declarations live in the store's
// per-transaction memory (WriteCache) and reach "meta" only just before the
// commit (a before_commit hook). Read them through the calls of this class,
// which consult that memory first: a cursor over "meta" inside the same
// transaction still sees the values from before it. An aborted transaction
// leaves nothing behind, in memory or in storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/records.h"
#include "lmdb/env.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

// The shared environment; closing it removes its path from the registry.
class EnvHandle {
 public:
  EnvHandle(lmdb::Env env, std::string canonical_path)
      : env_(std::move(env)), canonical_path_(std::move(canonical_path)) {}
  ~EnvHandle();
  EnvHandle(const EnvHandle&) = delete;
  EnvHandle& operator=(const EnvHandle&) = delete;

  MDB_env* raw() const { return env_.raw(); }
  const std::string& canonical_path() const { return canonical_path_; }
  uint64_t last_txn_id() const { return env_.last_txn_id(); }
  uint64_t map_size() const { return env_.map_size(); }
  // True in a child started by fork(): the environment is its parent's,
  // and nothing of it may be used here (lmdb/env.h).
  bool inherited() const { return env_.inherited(); }

  // How much of the data file's map is populated (lmdb/map_populate.h).
  std::atomic<uint64_t>& populated_bytes() const { return populated_bytes_; }

 private:
  lmdb::Env env_;
  std::string canonical_path_;
  mutable std::atomic<uint64_t> populated_bytes_{0};
};

class GraphStore {
 public:
  // The named databases in their creation order.
  static constexpr int kDbCount = 12;
  static const char* const kDbNames[kDbCount];

  GraphStore(std::shared_ptr<EnvHandle> env, const lmdb::Dbi (&dbs)[kDbCount]);
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  MDB_env* env() const { return env_->raw(); }
  const std::shared_ptr<EnvHandle>& env_handle() const { return env_; }

  lmdb::Dbi nodes, edges, out_adj, in_adj, label_idx, type_idx, node_prop_idx, edge_prop_idx,
      fts_postings, fts_docs, vectors, meta;

  // Transactions (LMDB failures become GraphError::Storage). begin_read
  // fails on a thread that already holds a read transaction over this store
  // (lmdb/txn.h): code reading for a statement reads in its transaction.
  // Both give GraphError::interrupted() when `stop` answered true while the
  // begin waited (for another process's write, or for this process's
  // transactions to end so that a map another process grew is taken).
  Result<lmdb::ReadTxn> begin_read(const lmdb::Stop& stop = {}) const;
  Result<lmdb::WriteTxn> begin_write(const lmdb::WriteTxn::Stop& stop = {}) const;
  // The read transaction to read in for a caller holding `txn`: txn itself
  // when it is a read transaction, else (none, or a writer's, whose
  // uncommitted state no cached structure may show) one begun into `own`.
  Result<const lmdb::ReadTxn*> read_in(const lmdb::Txn* txn,
                                       std::optional<lmdb::ReadTxn>& own) const;

  // Versions of the stored data are LMDB transaction ids, so commits of
  // every process count. The newest committed one:
  uint64_t last_committed() const { return env_->last_txn_id(); }
  // The size of the environment's memory map in bytes.
  uint64_t map_size() const { return env_->map_size(); }

  // Counters and catalog (inside a write transaction).
  Result<uint64_t> next_id(lmdb::WriteTxn& txn, std::string_view counter_key) const;
  Result<uint32_t> get_or_create_label_id(lmdb::WriteTxn& txn, std::string_view name) const;
  Result<uint32_t> get_or_create_type_id(lmdb::WriteTxn& txn, std::string_view name) const;
  Result<uint32_t> get_or_create_prop_key_id(lmdb::WriteTxn& txn, std::string_view name) const;

  // Lookup only; nothing is written.
  Result<std::optional<uint32_t>> label_id(const lmdb::Txn& txn, std::string_view name) const;
  Result<std::optional<uint32_t>> type_id(const lmdb::Txn& txn, std::string_view name) const;
  Result<std::optional<uint32_t>> prop_key_id(const lmdb::Txn& txn, std::string_view name) const;

  // The name whose "prefix + name" key holds id (prefix "label:", "type:" or
  // "prop_key:"); a scan of "meta" on a cache miss.
  Result<std::optional<std::string>> name_for_id(const lmdb::Txn& txn, std::string_view prefix,
                                                 uint32_t id) const;
  // Own read transaction.
  Result<std::optional<std::string>> label_name(uint32_t id) const;
  Result<std::optional<std::string>> type_name(uint32_t id) const;
  // Reads "prop_key_name:" + id.
  Result<std::optional<std::string>> prop_key_name(const lmdb::Txn& txn, uint32_t id) const;

  // Adjacency of one node in one direction, in stored duplicate order.
  Result<std::vector<AdjEntry>> adjacency(const lmdb::Txn& txn, uint64_t node, Direction dir) const;
  Result<std::vector<AdjEntry>> out_adjacency(uint64_t node) const;
  Result<std::vector<AdjEntry>> in_adjacency(uint64_t node) const;
  // Node ids carrying the label, ascending (own read transaction; the
  // second form reads in txn).
  Result<std::vector<uint64_t>> nodes_with_label(std::string_view label) const;
  Result<std::vector<uint64_t>> nodes_with_label(const lmdb::Txn& txn,
                                                 std::string_view label) const;
  // The entity ids under one label (type) id in "label_idx" ("type_idx"),
  // ascending; empty for nullopt. A key of another length is corrupt
  // storage with the text wrong_length.
  Result<std::vector<uint64_t>> member_ids(const lmdb::Txn& txn, lmdb::Dbi db,
                                           std::optional<uint32_t> first,
                                           const char* wrong_length) const;

  // Counters in "meta" (u64 big-endian, absent = 0, other lengths corrupt
  // "counter must be 8 bytes"). Inside a write transaction the new value is
  // kept in memory and written once, just before the commit.
  Result<uint64_t> read_counter(const lmdb::Txn& txn, std::string_view key) const;
  Result<void> write_counter(lmdb::WriteTxn& txn, std::string_view key, uint64_t value) const;
  // The value write_counter keeps in memory for this transaction, if any
  // (callers with their own checks of the stored value).
  std::optional<uint64_t> cached_counter(const lmdb::Txn& txn, std::string_view key) const;
  // Removes a counter, from memory and from "meta".
  Result<void> delete_counter(lmdb::WriteTxn& txn, std::string_view key) const;

  // Writes a module defers to the end of the current write transaction.
  // A Deferred gathers them in memory; its flush() writes what it holds,
  // just before the commit (before the counters, so it may still set
  // counters) and whenever flush_deferred() is called, every Deferred in the
  // order of its key. A Deferred lives until its transaction ends. Code that
  // reads or deletes what one may hold calls flush_deferred() first.
  class Deferred {
   public:
    virtual ~Deferred() = default;
    virtual Result<void> flush(const GraphStore& store, lmdb::WriteTxn& txn) = 0;
  };
  // Each Deferred is kept under its kind and a number of that kind's choosing.
  enum class DeferredKind : uint8_t { PropertyIndex, TextIndex };
  using DeferredKey = std::pair<DeferredKind, uint64_t>;
  // The Deferred under key in this transaction, or nullptr.
  Deferred* deferred(const lmdb::WriteTxn& txn, DeferredKey key) const;
  // Keeps d under key for this transaction (replacing any) and returns it.
  Deferred& defer(lmdb::WriteTxn& txn, DeferredKey key, std::unique_ptr<Deferred> d) const;
  // Forgets the Deferred under key without flushing it.
  void drop_deferred(lmdb::WriteTxn& txn, DeferredKey key) const;
  Result<void> flush_deferred(lmdb::WriteTxn& txn) const;
  // The same for a reader handed its transaction as an lmdb::Txn: within a
  // write transaction the pending writes are flushed, so that the reader
  // sees them; a read transaction has none.
  Result<void> flush_deferred_before_read(const lmdb::Txn& txn) const;

  // Property-index declarations remembered for the current write
  // transaction (see index::node_indexed_props); forgotten whenever a
  // declaration changes in it.
  using Declarations = std::vector<std::pair<uint32_t, uint8_t>>;
  const Declarations* cached_declarations(const lmdb::Txn& txn, bool node, uint32_t id) const;
  void remember_declarations(const lmdb::Txn& txn, bool node, uint32_t id, Declarations d) const;
  void forget_declarations(const lmdb::Txn& txn) const;

  // Drops every cached catalog answer (tests and benchmarks).
  void clear_name_cache() const;

 private:
  // State of the one write transaction in progress (LMDB allows one per
  // environment); reset when a transaction with another serial uses it.
  struct WriteCache {
    uint64_t serial = 0;
    bool flush_registered = false;
    std::unordered_map<std::string, uint32_t> ids;  // prefix + name -> id
    std::unordered_map<uint64_t, Declarations> decls;
    std::unordered_map<std::string, uint64_t> counters;
    std::map<DeferredKey, std::unique_ptr<Deferred>> deferred;
  };
  void register_flush(lmdb::WriteTxn& txn, WriteCache& wc) const;
  WriteCache* write_cache(const lmdb::Txn& txn) const;
  Result<void> flush_write_cache(lmdb::WriteTxn& txn) const;

  Result<uint32_t> get_or_create_id(lmdb::WriteTxn& txn, std::string_view prefix,
                                    std::string_view name, std::string_view counter,
                                    const char* corrupt_text, bool write_reverse) const;
  Result<std::optional<uint32_t>> lookup_id(const lmdb::Txn& txn, std::string_view prefix,
                                            std::string_view name, const char* corrupt_text) const;

  std::shared_ptr<EnvHandle> env_;

  // Catalog answers known to be committed: (prefix kind, id) -> name and
  // prefix + name -> id.
  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<uint64_t, std::string> name_cache_;
  mutable std::unordered_map<std::string, uint32_t> id_cache_;
  mutable WriteCache wcache_;
};

// Calls visit(key, value) for every entry of `db` whose key starts with
// `prefix`, in key order. visit returns a Result<bool>: false ends the walk
// early, an error ends it with that error.
template <typename Visit>
Result<void> walk_prefix(const lmdb::Txn& txn, lmdb::Dbi db, std::string_view prefix, Visit visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return storage_failure(cur.error());
  for (auto e = cur->set_range(prefix);; e = cur->next()) {
    if (!e) return storage_failure(e.error());
    if (!*e || !(*e)->first.starts_with(prefix)) return {};
    Result<bool> go = visit((*e)->first, (*e)->second);
    if (!go) return std::unexpected(go.error());
    if (!*go) return {};
  }
}

// Opens the database in directory `path` with a map of map_size_bytes bytes:
// creates the directory and its parents (mode 0777), refuses a path already
// open in this process, opens the environment (12 named databases, file
// mode 0600) and opens the twelve named databases in a read transaction;
// only a file that lacks one of them gets them in one write transaction,
// which waits for another process's write. Deleting "csr_snapshot.bin" is
// left to the caller.
//
// `interrupt` (may be null) is the caller's: asked to stop while the open
// waits (for another process's write before its own can begin, or for an
// earlier open of the same directory that was stopped so to close), the
// open fails with GraphError::interrupted() and leaves nothing open.
Result<std::shared_ptr<GraphStore>> open_store(const std::string& path, uint64_t map_size_bytes,
                                               base::Interrupt* interrupt = nullptr);

}  // namespace quilfen::graph
