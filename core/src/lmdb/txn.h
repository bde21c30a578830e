// Transactions over an lmdb::Env.
//
// Txn is the common part of both kinds and offers get, put and delete.
// ReadTxn is begun with MDB_RDONLY and always aborted when it goes out of
// scope. LMDB ties a read transaction to its thread and allows one per
// thread and environment: beginning a second one over the same environment
// on the same thread fails (MDB_BAD_RSLOT), and nothing joins the first. A
// statement therefore begins one read transaction and passes it to
// everything that reads for it (the graph's read functions take the
// transaction to read in), so all it reads comes from exactly that
// committed state; values derived from that state ride on the transaction
// object (attach). A worker thread reading storage for a statement begins
// a read of its own and checks that it shows the same state (id()).
// Both kinds count themselves at the environment's gate (TxnGate, env.h):
// a begin that finds the map grown by another process adopts the larger map
// once no transaction of this process is active, and begins again. Given a
// stop function it waits for them as long as they run, asking it between
// looks (Error::kStopped when it answers true); without one, and when the
// calling thread holds one of them itself, it gives up (Error::kMapGrown).
// WriteTxn aborts on destruction unless commit() succeeded; callbacks
// registered with on_commit() run right after a successful commit (used to
// publish in-process caches only for data that reached the store).
//
// Writers of several processes. LMDB lets one write transaction run at a
// time and makes a second writer wait inside its begin, on a lock that no
// signal ends and that offers no attempt or timeout, so that wait could not
// hear Ctrl-C. Every write transaction of this system therefore first takes
// the writers' file lock of the environment, for its process (txn.cc):
// waiting for it polls, asking the caller's stop function, and a writer of
// another process that holds it is the one LMDB would have waited for. It
// is held until the transaction has committed or aborted. A program that
// is not this system does not take it; a write of ours waits for such a
// program's write inside LMDB's begin, as before, without hearing a stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lmdb/env.h"

namespace quilfen::lmdb {

// Asked every few milliseconds, on the calling thread, while a begin waits
// (for another process's write, or for this process's transactions to end
// so that a grown map can be taken): true gives up.
using Stop = std::function<bool()>;

class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  MDB_txn* raw() const { return txn_; }
  MDB_env* env() const { return env_; }
  bool read_only() const { return read_only_; }
  // A number no other transaction of this process carries.
  uint64_t serial() const { return serial_; }
  // LMDB's transaction id: for a read transaction the id of the committed
  // transaction whose state it sees, for a write transaction the id its
  // commit will carry. Ids grow with every commit of any process.
  uint64_t id() const { return txn_ ? static_cast<uint64_t>(mdb_txn_id(txn_)) : 0; }

  // Opens (and with MDB_CREATE creates) a named database.
  Result<Dbi> open_dbi(const char* name, unsigned flags);

  // The value under key; nullopt when absent. The view lives until the
  // next write in this transaction or its end.
  Result<std::optional<std::string_view>> get(Dbi db, std::string_view key) const;
  // The number of entries of `db` in this transaction's state (LMDB keeps
  // the count: no walk).
  Result<uint64_t> entries(Dbi db) const;
  Result<void> put(Dbi db, std::string_view key, std::string_view value, unsigned flags = 0);
  // Deletes key (all duplicates). Returns false when the key was absent.
  Result<bool> del(Dbi db, std::string_view key);
  // Deletes one key/value pair of a duplicate-sorted database.
  Result<bool> del(Dbi db, std::string_view key, std::string_view value);

  // Runs fn once the data this transaction has seen is known to be
  // committed: at once for a read-only transaction, after a successful
  // commit for a write transaction (dropped on abort).
  void on_commit(std::function<void()> fn) const;

 protected:
  Txn(MDB_env* env, MDB_txn* txn, bool read_only);
  Txn(Txn&& other) noexcept;
  ~Txn() = default;
  // Error::kEnvMismatch when db belongs to another environment.
  Result<void> check_env(Dbi db) const;

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  bool read_only_ = true;
  uint64_t serial_ = 0;
  mutable std::vector<std::function<void()>> on_commit_;
};

class ReadTxn : public Txn {
 public:
  // A new read transaction. LMDB allows one per thread and environment: a
  // thread that already holds one over `env` gets MDB_BAD_RSLOT, so code
  // working for a statement reads through the statement's transaction
  // instead of beginning another.
  static Result<ReadTxn> begin(MDB_env* env, const Stop& stop = {});
  ReadTxn(ReadTxn&& other) noexcept = default;
  ~ReadTxn();

  // A value derived from the state this transaction sees (a statement's
  // adjacency snapshot or matrices), kept with the transaction object until
  // it ends; `key` names the kind of value.
  void attach(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<const void> attached(const void* key) const;

  // Ends the transaction keeping the database handles it opened for the
  // environment's later transactions (LMDB keeps a handle opened in a
  // transaction only when that transaction commits).
  Result<void> commit_handles();

 private:
  ReadTxn(MDB_env* env, MDB_txn* txn) : Txn(env, txn, true) {}
  mutable std::vector<std::pair<const void*, std::shared_ptr<const void>>> attached_;
};

// `txn` as a read transaction; null when it is none or a write transaction.
inline const ReadTxn* as_read(const Txn* txn) {
  return txn != nullptr && txn->read_only() ? static_cast<const ReadTxn*>(txn) : nullptr;
}

namespace detail {
// One hold of an environment's writers' file lock (txn.cc); released at
// the latest on destruction. Empty when the lock is not used.
class WriterFileHold {
 public:
  WriterFileHold() = default;
  explicit WriterFileHold(MDB_env* env) : env_(env) {}
  WriterFileHold(WriterFileHold&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
  WriterFileHold& operator=(WriterFileHold&&) = delete;
  WriterFileHold(const WriterFileHold&) = delete;
  ~WriterFileHold() { release(); }
  void release();

 private:
  MDB_env* env_ = nullptr;
};
}  // namespace detail

class WriteTxn : public Txn {
 public:
  using Stop = lmdb::Stop;
  // Begins the write transaction once the writers' file lock is held (see
  // the top of this file). Error::kStopped when `stop` answered true while
  // it waited: nothing was begun.
  static Result<WriteTxn> begin(MDB_env* env, const Stop& stop = {});
  WriteTxn(WriteTxn&& other) noexcept = default;
  ~WriteTxn();

  // Commits; afterwards the transaction is finished either way.
  Result<void> commit();
  // Aborts now (the destructor does the same).
  void abort();
  // Runs fn just before the commit, inside the transaction (to flush
  // deferred writes); a failure aborts the transaction and is returned by
  // commit(). Dropped on abort.
  void before_commit(std::function<Result<void>(WriteTxn&)> fn) {
    before_commit_.push_back(std::move(fn));
  }

 private:
  WriteTxn(MDB_env* env, MDB_txn* txn, detail::WriterFileHold hold)
      : Txn(env, txn, false), hold_(std::move(hold)) {}
  std::vector<std::function<Result<void>(WriteTxn&)>> before_commit_;
  detail::WriterFileHold hold_;
};

// A cursor over one database in one transaction; closed on destruction.
class Cursor {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  static Result<Cursor> open(const Txn& txn, Dbi db);
  Cursor(Cursor&& other) noexcept : cur_(other.cur_) { other.cur_ = nullptr; }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // One cursor move; nullopt when LMDB reports MDB_NOTFOUND.
  Result<std::optional<Entry>> get(MDB_cursor_op op);
  Result<std::optional<Entry>> get(MDB_cursor_op op, std::string_view key);
  Result<std::optional<Entry>> first() { return get(MDB_FIRST); }
  Result<std::optional<Entry>> next() { return get(MDB_NEXT); }
  Result<std::optional<Entry>> set_range(std::string_view key) { return get(MDB_SET_RANGE, key); }

  // Stores values.size() / size fixed-size values under key in one call
  // (MDB_MULTIPLE; the database must be MDB_DUPFIXED). The values lie back
  // to back, each `size` bytes, best in ascending order.
  Result<void> put_multiple(std::string_view key, std::string_view values, size_t size);
  // put_multiple for values in strictly ascending order, appending where it
  // can: with append_key the key is expected past every key of the database
  // (MDB_APPEND), and the values are tried past the key's stored ones
  // (MDB_APPENDDUP), so that LMDB appends to full pages instead of searching
  // and splitting them in half. Where an expectation fails the rest is
  // stored the ordinary way; append_key is then cleared for later keys.
  Result<void> put_multiple_ascending(std::string_view key, std::string_view values, size_t size,
                                      bool& append_key);
  // One pair through the cursor; with MDB_APPEND false (nothing stored)
  // when the key is not past the database's last key.
  Result<bool> put(std::string_view key, std::string_view value, unsigned flags = 0);
  // Deletes the pair the cursor is on.
  Result<void> del_current();

  MDB_cursor* raw() const { return cur_; }

 private:
  explicit Cursor(MDB_cursor* cur) : cur_(cur) {}
  MDB_cursor* cur_ = nullptr;
};

}  // namespace quilfen::lmdb
