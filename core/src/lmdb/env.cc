/*
 * Manages the lifetime of an LMDB environment together with its heap-allocated TxnGate, and turns
 * error codes into text. An Env is created first, then given its limits, then opened. Closing
 * depends on the process recorded in the gate, since a forked child must leave the handle alone.
 */
#include "lmdb/env.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "base/process.h"

namespace quilfen::lmdb {

// The codes from -1 to -4 lie outside LMDB's range and are not errno values either, so they are
// matched before the two library lookups.
std::string Error::text() const {
  if (is_internal_fault())
    return "The database environment doesn't match the transaction's environment";
  if (code == kForeignProcess)
    return "this database handle was opened by the process this one was forked from, and "
           "LMDB forbids using it here: open the database again in this process";
  if (code == kStopped) return "stopped while waiting for another process's write";
  if (code == kMapGrown)
    return "another process grew the database beyond this process's map, and the larger map can "
           "be taken only once no transaction of this process is running: this call came while "
           "others still ran (or from a thread that holds one itself); run it again once they "
           "have ended";
  if (is_lmdb_code()) return mdb_strerror(code);
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg);
}

// The environment is closed before the gate is deleted, because its user context points to the
// gate. In a forked child both are left in place.
Env::~Env() {
  if (inherited()) return;
  if (env_) mdb_env_close(env_);
  delete gate_;
}

// An Env without a gate, either default-constructed or moved from, does not count as inherited.
bool Env::inherited() const { return gate_ != nullptr && gate_->owner != base::this_process(); }

Env& Env::operator=(Env&& other) noexcept {
  if (this != &other) {
    // An inherited target is not closed; its pointers are merely overwritten.
    if (env_ && !inherited()) {
      mdb_env_close(env_);
      delete gate_;
    }
    env_ = std::exchange(other.env_, nullptr);
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

Result<Env> Env::create() {
  Env env;
  int rc = mdb_env_create(&env.env_);
  if (rc != 0) return std::unexpected(Error{rc});
  env.gate_ = new TxnGate;
  env.gate_->owner = base::this_process();
  // The user context lets code that has only the MDB_env reach the gate. As the gate is on the
  // heap, its address survives moves of the Env.
  mdb_env_set_userctx(env.env_, env.gate_);
  return env;
}

Result<void> Env::set_map_size(uint64_t bytes) {
  int rc = mdb_env_set_mapsize(env_, static_cast<size_t>(bytes));
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

Result<void> Env::set_max_dbs(unsigned count) {
  int rc = mdb_env_set_maxdbs(env_, count);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

// mdb_env_info reads the meta pages inside the map: not while a grown map
// replaces it (txn.cc holds the gate exclusively then).
int Env::info(MDB_envinfo& info) const {
  if (!env_) return EINVAL;
  if (gate_ == nullptr) return mdb_env_info(env_, &info);
  std::shared_lock lock(gate_->begin);
  return mdb_env_info(env_, &info);
}

// A result of 0 can also mean that the information could not be read.
uint64_t Env::last_txn_id() const {
  MDB_envinfo info{};
  if (this->info(info) != 0) return 0;
  return static_cast<uint64_t>(info.me_last_txnid);
}

uint64_t Env::map_size() const {
  MDB_envinfo info{};
  if (this->info(info) != 0) return 0;
  return static_cast<uint64_t>(info.me_mapsize);
}

// After a failed open LMDB still requires the handle to be closed, which the destructor does.
Result<void> Env::open(const std::string& path, unsigned flags, mdb_mode_t mode) {
  int rc = mdb_env_open(env_, path.c_str(), flags, mode);
  if (rc != 0) return std::unexpected(Error{rc});
  return {};
}

}  // namespace quilfen::lmdb
