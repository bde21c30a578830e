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

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quilfen::lmdb {

// An LMDB return code (LMDB's own codes or an errno value), or
// kEnvMismatch: a database handle used with a transaction of another
// environment, a fault of this program rather than of the storage.
struct Error {
  static constexpr int kEnvMismatch = -1;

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

// Owns an MDB_env; closes it on destruction.
class Env {
 public:
  Env() = default;
  ~Env();
  Env(Env&& other) noexcept : env_(other.env_) { other.env_ = nullptr; }
  Env& operator=(Env&& other) noexcept;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  static Result<Env> create();
  Result<void> set_map_size(uint64_t bytes);
  Result<void> set_max_dbs(unsigned count);
  Result<void> open(const std::string& path, unsigned flags, mdb_mode_t mode);

  MDB_env* raw() const { return env_; }
  explicit operator bool() const { return env_ != nullptr; }
  // The id of the newest committed transaction, by any process.
  uint64_t last_txn_id() const;
  // The size of the memory map in bytes (0 when it cannot be read).
  uint64_t map_size() const;

 private:
  MDB_env* env_ = nullptr;
};

}  // namespace quilfen::lmdb
