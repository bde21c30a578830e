#include "graph/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/try.h"
#include "graph/keys.h"
#include "msgpack/msgpack.h"

namespace quilfen::graph {

namespace {

// The registry's objects are never destroyed: an open given up while it
// waited (open_databases) may still close its environment on its own thread
// while the process exits.
std::mutex& registry_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Told when an environment leaves the registry.
std::condition_variable& registry_left() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

struct RegistryEntry {
  pid_t owner = 0;
  // The open was given up while it waited; its environment closes once
  // that wait ends.
  bool abandoned = false;
};

// Canonical path -> the process that opened it. A child started by fork()
// inherits the parent's entries; they are not its own, and it may open
// those directories itself.
std::map<std::string, RegistryEntry>& registry() {
  static auto* paths = new std::map<std::string, RegistryEntry>;
  return *paths;
}

// Asks the interrupt without the lock held: asking may take the
// interpreter lock, which a thread closing a handle holds while it waits
// for the registry's.
bool interrupted_unlocked(std::unique_lock<std::mutex>& lock, base::Interrupt* interrupt) {
  lock.unlock();
  const bool stop = base::interrupted(interrupt);
  lock.lock();
  return stop;
}

// Whether `canonical` is open in this process (the registry lock held). An
// open of it that was given up and has not yet closed its environment is
// waited for, asking the interrupt, since the directory is free once it
// closes.
Result<bool> open_in_this_process(std::unique_lock<std::mutex>& lock, const std::string& canonical,
                                  base::Interrupt* interrupt) {
  auto entry = [&] {
    auto it = registry().find(canonical);
    return it == registry().end() || it->second.owner != base::this_process() ? nullptr
                                                                              : &it->second;
  };
  const bool settled = base::wait_in_steps(
      [&](auto step) {
        return registry_left().wait_for(lock, step, [&] {
          const RegistryEntry* e = entry();
          return e == nullptr || !e->abandoned;
        });
      },
      [&] { return interrupted_unlocked(lock, interrupt); });
  if (!settled) return std::unexpected(GraphError::interrupted());
  return entry() != nullptr;
}

void mark_abandoned(const std::string& canonical) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(canonical);
  if (it != registry().end() && it->second.owner == base::this_process())
    it->second.abandoned = true;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777: an existing directory is not an error.
int create_dir_all(const std::string& path) {
  if (path.empty() || is_dir(path)) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    if (slash != std::string::npos) {
      parent.resize(slash);
      if (int e = create_dir_all(parent)) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  if (is_dir(path)) return 0;
  return err;
}

// Cache slot of an id-to-name answer; -1 for prefixes that are not cached.
int cache_kind(std::string_view prefix) {
  if (prefix == "label:") return 0;
  if (prefix == "type:") return 1;
  if (prefix == "prop_key:") return 2;
  return -1;
}

uint64_t cache_key(int kind, uint32_t id) { return (static_cast<uint64_t>(kind) << 32) | id; }

// LMDB keeps no checksums, but a data file cut short is cheap to catch:
// every page up to the last one the newest meta page names must lie inside
// the file, or the first read of such a page faults the whole process.
std::expected<void, GraphError> check_file_length(MDB_env* env, const std::string& dir) {
  MDB_envinfo info;
  if (int rc = mdb_env_info(env, &info); rc != 0) return storage_failure(lmdb::Error{rc});
  MDB_stat st;
  if (int rc = mdb_env_stat(env, &st); rc != 0) return storage_failure(lmdb::Error{rc});
  struct stat file;
  if (::stat((dir + "/data.mdb").c_str(), &file) != 0)
    return std::unexpected(GraphError::io(errno));
  const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<uint64_t>(file.st_size) < needed)
    return std::unexpected(
        GraphError::corrupt("data file is shorter than its last committed page (truncated)"));
  return {};
}

}  // namespace

const char* const GraphStore::kDbNames[kDbCount] = {
    "nodes",         "edges",         "out_adj",      "in_adj",   "label_idx", "type_idx",
    "node_prop_idx", "edge_prop_idx", "fts_postings", "fts_docs", "vectors",   "meta"};

EnvHandle::~EnvHandle() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  const pid_t owner = env_.owner();
  env_ = lmdb::Env();  // closes the environment (not one inherited across fork)
  auto it = registry().find(canonical_path_);
  if (it != registry().end() && it->second.owner == owner) registry().erase(it);
  registry_left().notify_all();
}

GraphStore::GraphStore(std::shared_ptr<EnvHandle> env, const lmdb::Dbi (&dbs)[kDbCount])
    : nodes(dbs[0]),
      edges(dbs[1]),
      out_adj(dbs[2]),
      in_adj(dbs[3]),
      label_idx(dbs[4]),
      type_idx(dbs[5]),
      node_prop_idx(dbs[6]),
      edge_prop_idx(dbs[7]),
      fts_postings(dbs[8]),
      fts_docs(dbs[9]),
      vectors(dbs[10]),
      meta(dbs[11]),
      env_(std::move(env)) {}

namespace {

struct Databases {
  lmdb::Dbi dbi[GraphStore::kDbCount];
};

// The flags of each named database besides MDB_CREATE; an existing one made
// with others fails to open (MDB_INCOMPATIBLE).
constexpr unsigned kDbFlags[GraphStore::kDbCount] = {0,
                                                     0,
                                                     MDB_DUPSORT | MDB_DUPFIXED,
                                                     MDB_DUPSORT | MDB_DUPFIXED,
                                                     0,
                                                     0,
                                                     0,
                                                     0,
                                                     MDB_DUPSORT | MDB_DUPFIXED,
                                                     0,
                                                     0,
                                                     0};

// The named databases as a read transaction finds them; nullopt when one is
// missing. Reading takes no lock that a writer of another process holds.
Result<std::optional<Databases>> find_databases(MDB_env* env) {
  auto txn = lmdb::ReadTxn::begin(env);
  if (!txn) return storage_failure(txn.error());
  Databases dbs;
  for (int i = 0; i < GraphStore::kDbCount; ++i) {
    auto db = txn->open_dbi(GraphStore::kDbNames[i], kDbFlags[i]);
    if (!db && db.error().code == MDB_NOTFOUND) return std::nullopt;
    if (!db) return storage_failure(db.error());
    dbs.dbi[i] = *db;
  }
  // Committing a read transaction keeps its database handles for the
  // environment's other transactions.
  if (auto r = txn->commit_handles(); !r) return storage_failure(r.error());
  return dbs;
}

// Creates the named databases that are missing and opens the others, in
// the write transaction `txn`, which it commits.
Result<Databases> create_databases(lmdb::Result<lmdb::WriteTxn> txn) {
  if (!txn) return storage_failure(txn.error());
  Databases dbs;
  for (int i = 0; i < GraphStore::kDbCount; ++i) {
    auto db = txn->open_dbi(GraphStore::kDbNames[i], MDB_CREATE | kDbFlags[i]);
    if (!db) return storage_failure(db.error());
    dbs.dbi[i] = *db;
  }
  if (auto r = txn->commit(); !r) return storage_failure(r.error());
  return dbs;
}

// The write that creates missing named databases, run on a thread of its
// own while the caller waits for it.
struct CreateOnThread {
  std::mutex mu;
  std::condition_variable done;
  bool began = false;      // the thread holds LMDB's writer lock
  bool abandoned = false;  // the caller left before that
  std::optional<Result<Databases>> result;
};

// create_databases for a caller that may be interrupted. Beginning the write
// takes LMDB's writer lock, which another process's write may hold for as
// long as that write runs, and a thread waiting for it cannot be woken:
// LMDB has no try-begin or timeout, the lock is a process-shared mutex that
// no signal frees, and polling the lock file's mutex ourselves would depend
// on LMDB's private layout. So the write runs on a thread of its own, which
// holds its own reference to the environment, and the caller waits for it,
// asking the interrupt. Asked to stop before the write has begun, the caller
// marks the open abandoned and leaves with GraphError::interrupted(); the
// thread, once its begin returns, aborts at once and drops the environment,
// which closes it (open_in_this_process waits for that). A write that has
// begun is short, and is waited for.
Result<Databases> create_databases_interruptibly(const std::shared_ptr<EnvHandle>& handle,
                                                 base::Interrupt* interrupt) {
  auto state = std::make_shared<CreateOnThread>();
  std::thread creator;
  try {
    creator = std::thread([state, handle] {
      // An abandoned open stops waiting for a writer of this system at once.
      auto txn = lmdb::WriteTxn::begin(handle->raw(), [&state] {
        std::lock_guard<std::mutex> lock(state->mu);
        return state->abandoned;
      });
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->abandoned) return;  // the transaction aborts here
        state->began = true;
      }
      Result<Databases> created = create_databases(std::move(txn));
      std::lock_guard<std::mutex> lock(state->mu);
      state->result.emplace(std::move(created));
      state->done.notify_all();
    });
  } catch (const std::system_error&) {
    return create_databases(lmdb::WriteTxn::begin(handle->raw()));
  }
  std::unique_lock<std::mutex> lock(state->mu);
  // Once the write has begun it completes: a stop is heard only before.
  const bool done = base::wait_in_steps(
      [&](auto step) {
        return state->done.wait_for(lock, step, [&] { return state->result.has_value(); });
      },
      [&] {
        return !state->began && interrupted_unlocked(lock, interrupt) && !state->began &&
               !state->result;
      });
  if (!done) {
    mark_abandoned(handle->canonical_path());
    state->abandoned = true;
    creator.detach();
    return std::unexpected(GraphError::interrupted());
  }
  Result<Databases> created = std::move(*state->result);
  lock.unlock();
  creator.join();
  return created;
}

// The named databases, created when missing.
Result<Databases> open_databases(const std::shared_ptr<EnvHandle>& handle,
                                 base::Interrupt* interrupt) {
  // An existing database is opened without writing: a write transaction
  // would wait for whatever write another process is running.
  QF_ASSIGN_OR_RETURN(auto found, find_databases(handle->raw()));
  if (found) return *found;
  if (interrupt == nullptr) return create_databases(lmdb::WriteTxn::begin(handle->raw()));
  return create_databases_interruptibly(handle, interrupt);
}

}  // namespace

Result<std::shared_ptr<GraphStore>> open_store(const std::string& path, uint64_t map_size_bytes,
                                               base::Interrupt* interrupt) {
  if (has_nul(path)) return std::unexpected(GraphError::nul_in_path());
  if (int err = create_dir_all(path)) return std::unexpected(GraphError::io(err));

  std::shared_ptr<EnvHandle> handle;
  {
    std::unique_lock<std::mutex> lock(registry_mutex());
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
      return std::unexpected(GraphError::storage(StorageError::os(errno)));
    std::string canonical(buf);
    QF_ASSIGN_OR_RETURN(bool already, open_in_this_process(lock, canonical, interrupt));
    if (already) return std::unexpected(GraphError::storage(StorageError::already_open()));
    auto env = lmdb::Env::create();
    if (!env) return storage_failure(env.error());
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && map_size_bytes % static_cast<uint64_t>(page) != 0)
      return std::unexpected(GraphError::storage(StorageError::os_message(fmt::format(
          "map size ({}) must be a multiple of the system page size ({})", map_size_bytes, page))));
    if (auto r = env->set_map_size(map_size_bytes); !r) return storage_failure(r.error());
    if (auto r = env->set_max_dbs(GraphStore::kDbCount); !r) return storage_failure(r.error());
    if (auto r = env->open(canonical, 0, 0600); !r) return storage_failure(r.error());
    QF_TRY(check_file_length(env->raw(), canonical));
    registry()[canonical] = RegistryEntry{base::this_process()};
    handle = std::make_shared<EnvHandle>(std::move(*env), canonical);
  }
  QF_ASSIGN_OR_RETURN(Databases dbs, open_databases(handle, interrupt));
  return std::make_shared<GraphStore>(std::move(handle), dbs.dbi);
}

Result<lmdb::ReadTxn> GraphStore::begin_read(const lmdb::Stop& stop) const {
  auto t = lmdb::ReadTxn::begin(env(), stop);
  if (!t && t.error().code == lmdb::Error::kStopped)
    return std::unexpected(GraphError::interrupted());
  if (!t) return storage_failure(t.error());
  return std::move(*t);
}

Result<const lmdb::ReadTxn*> GraphStore::read_in(const lmdb::Txn* txn,
                                                 std::optional<lmdb::ReadTxn>& own) const {
  if (const lmdb::ReadTxn* read = lmdb::as_read(txn)) return read;
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn begun, begin_read());
  return &own.emplace(std::move(begun));
}

Result<lmdb::WriteTxn> GraphStore::begin_write(const lmdb::WriteTxn::Stop& stop) const {
  auto t = lmdb::WriteTxn::begin(env(), stop);
  if (!t && t.error().code == lmdb::Error::kStopped)
    return std::unexpected(GraphError::interrupted());
  if (!t) return storage_failure(t.error());
  return std::move(*t);
}

GraphStore::WriteCache* GraphStore::write_cache(const lmdb::Txn& txn) const {
  if (txn.read_only()) return nullptr;
  if (wcache_.serial != txn.serial()) {
    wcache_ = WriteCache();
    wcache_.serial = txn.serial();
  }
  return &wcache_;
}

Result<void> GraphStore::flush_write_cache(lmdb::WriteTxn& txn) const {
  QF_TRY(flush_deferred(txn));
  WriteCache* wc = write_cache(txn);
  for (const auto& [key, value] : wc->counters) {
    char buf[8];
    put_be64(buf, value);
    if (auto r = txn.put(meta, key, std::string_view(buf, 8)); !r)
      return storage_failure(r.error());
  }
  // Names interned or read in this transaction become committed answers
  // once the commit succeeds.
  auto ids = std::make_shared<std::unordered_map<std::string, uint32_t>>(std::move(wc->ids));
  wcache_ = WriteCache();
  txn.on_commit([this, ids] {
    std::unique_lock lock(cache_mu_);
    for (auto& [key, id] : *ids) {
      id_cache_.emplace(key, id);
      size_t colon = key.find(':');
      int kind = cache_kind(std::string_view(key).substr(0, colon + 1));
      if (kind >= 0) name_cache_.emplace(cache_key(kind, id), key.substr(colon + 1));
    }
  });
  return {};
}

Result<uint64_t> GraphStore::read_counter(const lmdb::Txn& txn, std::string_view key) const {
  if (WriteCache* wc = write_cache(txn)) {
    auto it = wc->counters.find(std::string(key));
    if (it != wc->counters.end()) return it->second;
  }
  auto cur = txn.get(meta, key);
  if (!cur) return storage_failure(cur.error());
  if (!*cur) return uint64_t{0};
  if ((*cur)->size() != 8) return std::unexpected(GraphError::corrupt("counter must be 8 bytes"));
  return get_be64((*cur)->data());
}

void GraphStore::register_flush(lmdb::WriteTxn& txn, WriteCache& wc) const {
  if (wc.flush_registered) return;
  wc.flush_registered = true;
  txn.before_commit([this](lmdb::WriteTxn& t) -> lmdb::Result<void> {
    auto r = flush_write_cache(t);
    if (!r) {
      const StorageError& se = r.error().storage_error();
      return std::unexpected(lmdb::Error{se.code});
    }
    return {};
  });
}

Result<void> GraphStore::write_counter(lmdb::WriteTxn& txn, std::string_view key,
                                       uint64_t value) const {
  WriteCache* wc = write_cache(txn);
  wc->counters[std::string(key)] = value;
  register_flush(txn, *wc);
  return {};
}

Result<void> GraphStore::delete_counter(lmdb::WriteTxn& txn, std::string_view key) const {
  write_cache(txn)->counters.erase(std::string(key));
  if (auto r = txn.del(meta, key); !r) return storage_failure(r.error());
  return {};
}

std::optional<uint64_t> GraphStore::cached_counter(const lmdb::Txn& txn,
                                                   std::string_view key) const {
  WriteCache* wc = write_cache(txn);
  if (!wc) return std::nullopt;
  auto it = wc->counters.find(std::string(key));
  if (it == wc->counters.end()) return std::nullopt;
  return it->second;
}

GraphStore::Deferred* GraphStore::deferred(const lmdb::WriteTxn& txn, DeferredKey key) const {
  WriteCache* wc = write_cache(txn);
  auto it = wc->deferred.find(key);
  return it == wc->deferred.end() ? nullptr : it->second.get();
}

GraphStore::Deferred& GraphStore::defer(lmdb::WriteTxn& txn, DeferredKey key,
                                        std::unique_ptr<Deferred> d) const {
  WriteCache* wc = write_cache(txn);
  register_flush(txn, *wc);
  auto& slot = wc->deferred[key];
  slot = std::move(d);
  return *slot;
}

void GraphStore::drop_deferred(lmdb::WriteTxn& txn, DeferredKey key) const {
  write_cache(txn)->deferred.erase(key);
}

Result<void> GraphStore::flush_deferred(lmdb::WriteTxn& txn) const {
  // A flush may reach this store's other calls, but never adds or drops a
  // Deferred, so the map stays as it is while it is walked.
  for (auto& [key, d] : write_cache(txn)->deferred) QF_TRY(d->flush(*this, txn));
  return {};
}

Result<void> GraphStore::flush_deferred_before_read(const lmdb::Txn& txn) const {
  if (txn.read_only()) return {};
  // A transaction that is not read-only is a WriteTxn; readers take it as
  // the base class they share with read transactions.
  return flush_deferred(const_cast<lmdb::WriteTxn&>(static_cast<const lmdb::WriteTxn&>(txn)));
}

Result<uint64_t> GraphStore::next_id(lmdb::WriteTxn& txn, std::string_view counter_key) const {
  QF_ASSIGN_OR_RETURN(auto value, read_counter(txn, counter_key));
  QF_TRY(write_counter(txn, counter_key, value + 1));
  return value;
}

const GraphStore::Declarations* GraphStore::cached_declarations(const lmdb::Txn& txn, bool node,
                                                                uint32_t id) const {
  WriteCache* wc = write_cache(txn);
  if (!wc) return nullptr;
  auto it = wc->decls.find((uint64_t{node} << 32) | id);
  return it == wc->decls.end() ? nullptr : &it->second;
}

void GraphStore::remember_declarations(const lmdb::Txn& txn, bool node, uint32_t id,
                                       Declarations d) const {
  if (WriteCache* wc = write_cache(txn)) wc->decls[(uint64_t{node} << 32) | id] = std::move(d);
}

void GraphStore::forget_declarations(const lmdb::Txn& txn) const {
  if (WriteCache* wc = write_cache(txn)) wc->decls.clear();
}

Result<std::optional<uint32_t>> GraphStore::lookup_id(const lmdb::Txn& txn, std::string_view prefix,
                                                      std::string_view name,
                                                      const char* corrupt_text) const {
  std::string key;
  key.reserve(prefix.size() + name.size());
  key.append(prefix).append(name);
  WriteCache* wc = write_cache(txn);
  if (wc) {
    auto it = wc->ids.find(key);
    if (it != wc->ids.end()) return std::optional<uint32_t>(it->second);
  }
  {
    std::shared_lock lock(cache_mu_);
    auto it = id_cache_.find(key);
    if (it != id_cache_.end()) return std::optional<uint32_t>(it->second);
  }
  auto v = txn.get(meta, key);
  if (!v) return storage_failure(v.error());
  if (!*v) return std::optional<uint32_t>();
  if ((*v)->size() != 4) return std::unexpected(GraphError::corrupt(corrupt_text));
  uint32_t id = get_be32((*v)->data());
  if (wc) {
    wc->ids.emplace(std::move(key), id);
  } else {
    std::unique_lock lock(cache_mu_);
    id_cache_.emplace(std::move(key), id);
  }
  return std::optional<uint32_t>(id);
}

Result<uint32_t> GraphStore::get_or_create_id(lmdb::WriteTxn& txn, std::string_view prefix,
                                              std::string_view name, std::string_view counter,
                                              const char* corrupt_text, bool write_reverse) const {
  QF_ASSIGN_OR_RETURN(auto found, lookup_id(txn, prefix, name, corrupt_text));
  if (found) return *found;
  QF_ASSIGN_OR_RETURN(auto next, next_id(txn, counter));
  // Ids are 32 bits; refuse to hand out an id that would repeat an older one.
  if (next > 0xffffffffull) {
    const char* what = prefix == "label:"  ? "label id space exhausted"
                       : prefix == "type:" ? "type id space exhausted"
                                           : "prop key id space exhausted";
    return std::unexpected(GraphError::invalid_argument(what));
  }
  uint32_t id = static_cast<uint32_t>(next);
  std::string key;
  key.append(prefix).append(name);
  char buf[4];
  put_be32(buf, id);
  if (auto r = txn.put(meta, key, std::string_view(buf, 4)); !r) return storage_failure(r.error());
  if (write_reverse) {
    std::string rkey = fmt::format("prop_key_name:{}", id);
    if (auto r = txn.put(meta, rkey, name); !r) return storage_failure(r.error());
  }
  write_cache(txn)->ids.emplace(std::move(key), id);
  return id;
}

Result<uint32_t> GraphStore::get_or_create_label_id(lmdb::WriteTxn& txn,
                                                    std::string_view name) const {
  return get_or_create_id(txn, "label:", name, "next_label_id", "label id must be 4 bytes", false);
}

Result<uint32_t> GraphStore::get_or_create_type_id(lmdb::WriteTxn& txn,
                                                   std::string_view name) const {
  return get_or_create_id(txn, "type:", name, "next_type_id", "type id must be 4 bytes", false);
}

Result<uint32_t> GraphStore::get_or_create_prop_key_id(lmdb::WriteTxn& txn,
                                                       std::string_view name) const {
  return get_or_create_id(txn, "prop_key:", name, "next_prop_key_id", "prop key id must be 4 bytes",
                          true);
}

Result<std::optional<uint32_t>> GraphStore::label_id(const lmdb::Txn& txn,
                                                     std::string_view name) const {
  return lookup_id(txn, "label:", name, "label id must be 4 bytes");
}

Result<std::optional<uint32_t>> GraphStore::type_id(const lmdb::Txn& txn,
                                                    std::string_view name) const {
  return lookup_id(txn, "type:", name, "type id must be 4 bytes");
}

Result<std::optional<uint32_t>> GraphStore::prop_key_id(const lmdb::Txn& txn,
                                                        std::string_view name) const {
  return lookup_id(txn, "prop_key:", name, "prop key id must be 4 bytes");
}

Result<std::optional<std::string>> GraphStore::name_for_id(const lmdb::Txn& txn,
                                                           std::string_view prefix,
                                                           uint32_t id) const {
  int kind = cache_kind(prefix);
  if (kind >= 0) {
    std::shared_lock lock(cache_mu_);
    auto it = name_cache_.find(cache_key(kind, id));
    if (it != name_cache_.end()) return std::optional<std::string>(it->second);
  }
  auto cur = lmdb::Cursor::open(txn, meta);
  if (!cur) return storage_failure(cur.error());
  auto e = cur->first();
  while (true) {
    if (!e) return storage_failure(e.error());
    if (!*e) return std::optional<std::string>();
    auto [k, v] = **e;
    if (auto err = msgpack::utf8_error(k))
      return std::unexpected(GraphError::storage(StorageError::decoding(*err)));
    if (k.starts_with(prefix) && v.size() == 4 && get_be32(v.data()) == id) {
      std::string name(k.substr(prefix.size()));
      if (kind >= 0) {
        txn.on_commit([this, kind, id, name] {
          std::unique_lock lock(cache_mu_);
          name_cache_.emplace(cache_key(kind, id), name);
        });
      }
      return std::optional<std::string>(std::move(name));
    }
    e = cur->next();
  }
}

Result<std::optional<std::string>> GraphStore::label_name(uint32_t id) const {
  QF_ASSIGN_OR_RETURN(auto txn, begin_read());
  return name_for_id(txn, "label:", id);
}

Result<std::optional<std::string>> GraphStore::type_name(uint32_t id) const {
  QF_ASSIGN_OR_RETURN(auto txn, begin_read());
  return name_for_id(txn, "type:", id);
}

Result<std::optional<std::string>> GraphStore::prop_key_name(const lmdb::Txn& txn,
                                                             uint32_t id) const {
  auto v = txn.get(meta, fmt::format("prop_key_name:{}", id));
  if (!v) return storage_failure(v.error());
  if (!*v) return std::optional<std::string>();
  if (msgpack::utf8_error(**v))
    return std::unexpected(GraphError::corrupt("invalid prop key name utf8"));
  return std::optional<std::string>(std::string(**v));
}

Result<std::vector<AdjEntry>> GraphStore::adjacency(const lmdb::Txn& txn, uint64_t node,
                                                    Direction dir) const {
  std::vector<AdjEntry> out;
  auto cur = lmdb::Cursor::open(txn, dir == Direction::Outgoing ? out_adj : in_adj);
  if (!cur) return storage_failure(cur.error());
  auto key = id_key(node);
  auto e = cur->get(MDB_SET, key.view());
  if (!e) return storage_failure(e.error());
  if (!*e) return out;
  e = cur->get(MDB_FIRST_DUP);
  while (true) {
    if (!e) return storage_failure(e.error());
    if (!*e) break;
    QF_ASSIGN_OR_RETURN(auto entry, AdjEntry::decode((*e)->second));
    out.push_back(entry);
    e = cur->get(MDB_NEXT_DUP);
  }
  return out;
}

Result<std::vector<AdjEntry>> GraphStore::out_adjacency(uint64_t node) const {
  QF_ASSIGN_OR_RETURN(auto txn, begin_read());
  return adjacency(txn, node, Direction::Outgoing);
}

Result<std::vector<AdjEntry>> GraphStore::in_adjacency(uint64_t node) const {
  QF_ASSIGN_OR_RETURN(auto txn, begin_read());
  return adjacency(txn, node, Direction::Incoming);
}

void GraphStore::clear_name_cache() const {
  std::unique_lock lock(cache_mu_);
  name_cache_.clear();
  id_cache_.clear();
}

Result<std::vector<uint64_t>> GraphStore::member_ids(const lmdb::Txn& txn, lmdb::Dbi db,
                                                     std::optional<uint32_t> first,
                                                     const char* wrong_length) const {
  std::vector<uint64_t> ids;
  if (!first) return ids;
  auto prefix = id32_key(*first);
  QF_TRY(walk_prefix(txn, db, prefix.view(),
                     [&](std::string_view k, std::string_view) -> Result<bool> {
                       if (k.size() != 12)
                         return std::unexpected(GraphError::corrupt(wrong_length));
                       ids.push_back(get_be64(k.data() + 4));
                       return true;
                     }));
  return ids;
}

Result<std::vector<uint64_t>> GraphStore::nodes_with_label(std::string_view label) const {
  QF_ASSIGN_OR_RETURN(auto txn, begin_read());
  return nodes_with_label(txn, label);
}

Result<std::vector<uint64_t>> GraphStore::nodes_with_label(const lmdb::Txn& txn,
                                                           std::string_view label) const {
  QF_ASSIGN_OR_RETURN(auto id, label_id(txn, label));
  return member_ids(txn, this->label_idx, id, "label_idx key has wrong length");
}

}  // namespace quilfen::graph
