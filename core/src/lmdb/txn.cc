#include "lmdb/txn.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/try.h"

namespace quilfen::lmdb {

namespace {

// How long a transaction that found the map grown waits for this process's
// active transactions to end before it gives up with MDB_MAP_RESIZED.
constexpr auto kAdoptWait = std::chrono::seconds(2);

TxnGate* gate_of(MDB_env* env) { return static_cast<TxnGate*>(mdb_env_get_userctx(env)); }

// Adopts the map size another process recorded (mdb_env_set_mapsize with
// 0), once no transaction of this process is active; new ones wait at the
// gate meanwhile. False when they stay active past kAdoptWait (one may be
// the caller's own).
bool adopt_map(TxnGate& gate, MDB_env* env) {
  const auto deadline = std::chrono::steady_clock::now() + kAdoptWait;
  for (;;) {
    {
      std::unique_lock lock(gate.begin);
      if (gate.active.load() == 0) return mdb_env_set_mapsize(env, 0) == 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int begin_at_gate(TxnGate& gate, MDB_env* env, unsigned flags, MDB_txn** txn) {
  std::shared_lock lock(gate.begin);
  int rc = mdb_txn_begin(env, nullptr, flags, txn);
  if (rc == 0) gate.active.fetch_add(1);
  return rc;
}

// mdb_txn_begin, counted at the environment's gate; a map that another
// process grew is adopted and the begin tried once more.
int begin_counted(MDB_env* env, unsigned flags, MDB_txn** txn) {
  TxnGate* gate = gate_of(env);
  if (gate == nullptr) return mdb_txn_begin(env, nullptr, flags, txn);
  if (gate->owner != ::getpid()) return Error::kForeignProcess;
  int rc = begin_at_gate(*gate, env, flags, txn);
  if (rc != MDB_MAP_RESIZED || !adopt_map(*gate, env)) return rc;
  return begin_at_gate(*gate, env, flags, txn);
}

void end_counted(MDB_env* env) {
  if (TxnGate* gate = gate_of(env)) gate->active.fetch_sub(1);
}

}  // namespace

Txn::Txn(MDB_env* env, MDB_txn* txn, bool read_only) : env_(env), txn_(txn), read_only_(read_only) {
  static std::atomic<uint64_t> next_serial{1};
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
}

Txn::Txn(Txn&& other) noexcept
    : env_(other.env_),
      txn_(other.txn_),
      read_only_(other.read_only_),
      serial_(other.serial_),
      on_commit_(std::move(other.on_commit_)) {
  other.txn_ = nullptr;
}

void Txn::on_commit(std::function<void()> fn) const {
  if (read_only_) {
    fn();
  } else {
    on_commit_.push_back(std::move(fn));
  }
}

Result<void> Txn::check_env(Dbi db) const {
  if (db.env != env_) return std::unexpected(Error{Error::kEnvMismatch});
  return {};
}

Result<Dbi> Txn::open_dbi(const char* name, unsigned flags) {
  Dbi db{env_, 0};
  int rc = mdb_dbi_open(txn_, name, flags, &db.dbi);
  if (rc != 0) return std::unexpected(Error{rc});
  return db;
}

Result<std::optional<std::string_view>> Txn::get(Dbi db, std::string_view key) const {
  QF_TRY(check_env(db));
  MDB_val k = to_val(key), v;
  int rc = mdb_get(txn_, db.dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return std::unexpected(Error{rc});
  return std::optional<std::string_view>(from_val(v));
}

Result<uint64_t> Txn::entries(Dbi db) const {
  QF_TRY(check_env(db));
  MDB_stat stat;
  int rc = mdb_stat(txn_, db.dbi, &stat);
  if (rc != 0) return std::unexpected(Error{rc});
  return static_cast<uint64_t>(stat.ms_entries);
}

Result<void> Txn::put(Dbi db, std::string_view key, std::string_view value, unsigned flags) {
  QF_TRY(check_env(db));
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_put(txn_, db.dbi, &k, &v, flags);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

Result<bool> Txn::del(Dbi db, std::string_view key) {
  QF_TRY(check_env(db));
  MDB_val k = to_val(key);
  int rc = mdb_del(txn_, db.dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(Error{rc});
  return true;
}

Result<bool> Txn::del(Dbi db, std::string_view key, std::string_view value) {
  QF_TRY(check_env(db));
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_del(txn_, db.dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(Error{rc});
  return true;
}

Result<ReadTxn> ReadTxn::begin(MDB_env* env) {
  MDB_txn* txn = nullptr;
  int rc = begin_counted(env, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(Error{rc});
  return ReadTxn(env, txn);
}

void ReadTxn::attach(const void* key, std::shared_ptr<const void> value) const {
  if (!txn_) return;
  for (auto& [k, v] : attached_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attached_.emplace_back(key, std::move(value));
}

std::shared_ptr<const void> ReadTxn::attached(const void* key) const {
  if (!txn_) return nullptr;
  for (const auto& [k, v] : attached_) {
    if (k == key) return v;
  }
  return nullptr;
}

Result<void> ReadTxn::commit_handles() {
  if (!txn_) return std::unexpected(Error{EINVAL});
  int rc = mdb_txn_commit(txn_);
  txn_ = nullptr;
  end_counted(env_);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

ReadTxn::~ReadTxn() {
  if (!txn_) return;
  mdb_txn_abort(txn_);
  end_counted(env_);
}

Result<WriteTxn> WriteTxn::begin(MDB_env* env) {
  MDB_txn* txn = nullptr;
  int rc = begin_counted(env, 0, &txn);
  if (rc != 0) return std::unexpected(Error{rc});
  return WriteTxn(env, txn);
}

WriteTxn::~WriteTxn() { abort(); }

void WriteTxn::abort() {
  if (txn_) {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
    end_counted(env_);
  }
  on_commit_.clear();
  before_commit_.clear();
}

Result<void> WriteTxn::commit() {
  if (!txn_) return std::unexpected(Error{EINVAL});
  // Hooks may register further hooks; run until none is left.
  for (size_t i = 0; i < before_commit_.size(); ++i) {
    auto fn = std::move(before_commit_[i]);
    if (auto r = fn(*this); !r) {
      abort();
      return r;
    }
  }
  before_commit_.clear();
  int rc = mdb_txn_commit(txn_);
  txn_ = nullptr;
  end_counted(env_);
  if (rc != 0) {
    on_commit_.clear();
    return std::unexpected(Error{rc});
  }
  auto callbacks = std::move(on_commit_);
  on_commit_.clear();
  for (auto& fn : callbacks) fn();
  return {};
}

Result<Cursor> Cursor::open(const Txn& txn, Dbi db) {
  if (db.env != txn.env()) return std::unexpected(Error{Error::kEnvMismatch});
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn.raw(), db.dbi, &cur);
  if (rc != 0) return std::unexpected(Error{rc});
  return Cursor(cur);
}

Cursor::~Cursor() {
  if (cur_) mdb_cursor_close(cur_);
}

Result<std::optional<Cursor::Entry>> Cursor::get(MDB_cursor_op op) {
  MDB_val k{0, nullptr}, v{0, nullptr};
  int rc = mdb_cursor_get(cur_, &k, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<Entry>();
  if (rc != 0) return std::unexpected(Error{rc});
  return std::optional<Entry>(Entry{from_val(k), from_val(v)});
}

Result<std::optional<Cursor::Entry>> Cursor::get(MDB_cursor_op op, std::string_view key) {
  MDB_val k = to_val(key), v{0, nullptr};
  int rc = mdb_cursor_get(cur_, &k, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<Entry>();
  if (rc != 0) return std::unexpected(Error{rc});
  return std::optional<Entry>(Entry{from_val(k), from_val(v)});
}

Result<void> Cursor::put_multiple(std::string_view key, std::string_view values, size_t size) {
  if (size == 0 || values.empty()) return {};
  MDB_val k = to_val(key);
  MDB_val data[2];
  data[0].mv_size = size;
  data[0].mv_data = const_cast<char*>(values.data());
  data[1].mv_size = values.size() / size;
  data[1].mv_data = nullptr;
  int rc = mdb_cursor_put(cur_, &k, data, MDB_MULTIPLE);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

Result<void> Cursor::put_multiple_ascending(std::string_view key, std::string_view values,
                                            size_t size, bool& append_key) {
  if (size == 0 || values.empty()) return {};
  MDB_val k = to_val(key);
  unsigned flags = MDB_MULTIPLE | MDB_APPENDDUP | (append_key ? MDB_APPEND : 0u);
  size_t done = 0;
  const size_t count = values.size() / size;
  while (done < count) {
    MDB_val data[2];
    data[0].mv_size = size;
    data[0].mv_data = const_cast<char*>(values.data() + done * size);
    data[1].mv_size = count - done;
    data[1].mv_data = nullptr;
    int rc = mdb_cursor_put(cur_, &k, data, flags);
    if (rc == 0) return {};
    if (rc != MDB_KEYEXIST || flags == MDB_MULTIPLE) return std::unexpected(Error{rc});
    // KEYEXIST reports an expectation that failed, before any value was
    // written for the key (MDB_APPEND) or at the first value not past the
    // stored ones (MDB_APPENDDUP); data[1] holds how many were written.
    if ((flags & MDB_APPEND) != 0 && data[1].mv_size == 0) {
      append_key = false;
      flags &= ~static_cast<unsigned>(MDB_APPEND);
    } else {
      flags = MDB_MULTIPLE;
    }
    done += data[1].mv_size;
  }
  return {};
}

Result<bool> Cursor::put(std::string_view key, std::string_view value, unsigned flags) {
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_cursor_put(cur_, &k, &v, flags);
  if (rc == MDB_KEYEXIST && (flags & (MDB_APPEND | MDB_NOOVERWRITE)) != 0) return false;
  if (rc != 0) return std::unexpected(Error{rc});
  return true;
}

Result<void> Cursor::del_current() {
  int rc = mdb_cursor_del(cur_, 0);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

}  // namespace quilfen::lmdb
