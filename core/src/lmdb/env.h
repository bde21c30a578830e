// Thin RAII layer over LMDB: the environment, named database handles and
// return codes.
//
// Every call returns an lmdb::Error (the raw return code) on failure; the
// graph layer turns it into its own error type. Nothing here ends the
// process: even a handle of the wrong environment is an error value. A Dbi remembers the
// environment it was opened in, so a transaction of another environment is
// caught before LMDB sees it.
#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quilfen::lmdb {

// An LMDB return code (LMDB's own codes or an errno value), or
// kEnvMismatch: a database handle used with a transaction of another
// environment, a fault of this program rather than of the storage.
struct Error {
  static constexpr int kEnvMismatch = -1;
  // An environment used by a process that inherited it across fork().
  static constexpr int kForeignProcess = -2;
  // A begin that gave up waiting, when its stop function answered true
  // (txn.h).
  static constexpr int kStopped = -3;
  // A begin that found the map grown by another process and could not wait
  // for this process's running transactions to end (txn.cc).
  static constexpr int kMapGrown = -4;

  int code = 0;
  // True for LMDB's own codes, false for operating-system error numbers.
  bool is_lmdb_code() const { return code >= MDB_KEYEXIST && code <= MDB_LAST_ERRCODE; }
  bool is_internal_fault() const { return code == kEnvMismatch; }
  // mdb_strerror's text for LMDB's codes, strerror's for the others.
  std::string text() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// A named database handle together with the environment it belongs to.
struct Dbi {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

inline MDB_val to_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
inline std::string_view from_val(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// What the transactions of one environment share in this process (the
// environment's user context): how many are active, and a lock that keeps
// new ones from beginning while the map is changed. When another process
// has grown the map past this one's, LMDB refuses every new transaction
// with MDB_MAP_RESIZED until the process adopts the larger size, which it
// may do only while none of its transactions is active (txn.cc). The count
// of maps adopted tells a begin waiting to adopt one that another thread
// took it meanwhile, so it begins again instead of waiting on.
// The gate also remembers the process that opened the environment: LMDB's
// handle must not be used in a child started by fork(), so there every
// transaction fails with Error::kForeignProcess.
// It also counts this process's holders of the writers' file lock (txn.cc),
// which belongs to the process as a whole.
struct TxnGate {
  std::shared_mutex begin;  // shared while one begins; exclusive to adopt
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> adopted_maps{0};  // changed only while `begin` is held exclusively
  pid_t owner = 0;
  std::mutex file_lock;  // guards file_lock_holders and the lock's changes
  int file_lock_holders = 0;
};

// Owns an MDB_env; closes it on destruction.
class Env {
 public:
  Env() = default;
  ~Env();
  Env(Env&& other) noexcept : env_(other.env_), gate_(other.gate_) {
    other.env_ = nullptr;
    other.gate_ = nullptr;
  }
  Env& operator=(Env&& other) noexcept;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  static Result<Env> create();
  Result<void> set_map_size(uint64_t bytes);
  Result<void> set_max_dbs(unsigned count);
  Result<void> open(const std::string& path, unsigned flags, mdb_mode_t mode);

  MDB_env* raw() const { return env_; }
  // The process that created the environment. In another (a child
  // started by fork()) the handle is never used, not even to close it:
  // closing would clear the parent's reader slots. It is left as it is.
  pid_t owner() const { return gate_ ? gate_->owner : 0; }
  bool inherited() const;
  explicit operator bool() const { return env_ != nullptr; }
  // The id of the newest committed transaction, by any process.
  uint64_t last_txn_id() const;
  // The size of the memory map in bytes (0 when it cannot be read).
  uint64_t map_size() const;

 private:
  int info(MDB_envinfo& info) const;

  MDB_env* env_ = nullptr;
  TxnGate* gate_ = nullptr;
};

}  // namespace quilfen::lmdb
