#include "lmdb/txn.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/interrupt.h"
#include "base/process.h"
#include "base/try.h"

namespace quilfen::lmdb {

namespace {

// How long a begin that cannot hear a stop waits for this process's active
// transactions to end before it gives up on a map another process grew:
// such a begin may come from a thread that one of those transactions waits
// for (a statement's worker), so it cannot wait for good.
constexpr auto kAdoptWait = std::chrono::seconds(2);
constexpr int kAdoptRounds = 8;

TxnGate* gate_of(MDB_env* env) { return static_cast<TxnGate*>(mdb_env_get_userctx(env)); }

// Whether the calling thread has a read transaction of env active: LMDB
// then refuses it another (MDB_BAD_RSLOT) before it looks at the map. The
// caller holds the gate shared, so nobody adopts the map meanwhile and a
// begin that did succeed is just ended again.
bool holds_read(MDB_env* env) {
  MDB_txn* probe = nullptr;
  const int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &probe);
  if (rc == 0) mdb_txn_abort(probe);
  return rc == MDB_BAD_RSLOT;
}

// Adopts the map size another process recorded (mdb_env_set_mapsize with
// 0), once no transaction of this process is active; new ones wait at the
// gate meanwhile (their begins fail with MDB_MAP_RESIZED and wait here
// too, so none becomes active before the map is adopted). `seen` is the
// count of adopted maps when the caller's begin failed: once another
// waiter has adopted the larger map the wait ends at once, and the caller
// begins again (transactions begun in that map since then do not hold it
// back). With a stop function the wait lasts until one of the two, asking
// `stop` between the steps of base::wait_in_steps; without one it gives up
// after kAdoptWait. A caller whose own thread holds one of them could wait
// for ever: it gives up at once.
// 0, Error::kStopped or Error::kMapGrown.
int adopt_map(TxnGate& gate, MDB_env* env, uint64_t seen, const Stop& stop) {
  {
    std::shared_lock lock(gate.begin);
    if (gate.adopted_maps.load() != seen) return 0;
    if (holds_read(env)) return Error::kMapGrown;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAdoptWait;
  int adopted = 0;
  // A look, and a step's sleep while the map is still to be taken and
  // transactions are still active.
  auto look = [&](std::chrono::milliseconds step) {
    if (gate.adopted_maps.load() != seen) return true;
    {
      std::unique_lock lock(gate.begin);
      if (gate.adopted_maps.load() != seen) return true;
      if (gate.active.load() == 0) {
        adopted = mdb_env_set_mapsize(env, 0);
        if (adopted == 0) gate.adopted_maps.fetch_add(1);
        return true;
      }
    }
    std::this_thread::sleep_for(step);
    return false;
  };
  auto give_up = [&] { return stop ? stop() : std::chrono::steady_clock::now() >= deadline; };
  if (base::wait_in_steps(look, give_up)) return adopted;
  return stop ? Error::kStopped : Error::kMapGrown;
}

// mdb_txn_begin under the gate; `seen` is the count of adopted maps it
// began (or failed) in.
int begin_at_gate(TxnGate& gate, MDB_env* env, unsigned flags, MDB_txn** txn, uint64_t& seen) {
  std::shared_lock lock(gate.begin);
  seen = gate.adopted_maps.load();
  int rc = mdb_txn_begin(env, nullptr, flags, txn);
  if (rc == 0) gate.active.fetch_add(1);
  return rc;
}

// mdb_txn_begin, counted at the environment's gate; a map that another
// process grew is adopted and the begin tried again.
int begin_counted(MDB_env* env, unsigned flags, MDB_txn** txn, const Stop& stop) {
  TxnGate* gate = gate_of(env);
  if (gate == nullptr) return mdb_txn_begin(env, nullptr, flags, txn);
  if (gate->owner != base::this_process()) return Error::kForeignProcess;
  // Another process may grow the file again between the adoption and the
  // begin; each round adopts a larger map, and a few rounds are plenty.
  for (int round = 0;; ++round) {
    uint64_t seen = 0;
    int rc = begin_at_gate(*gate, env, flags, txn, seen);
    if (rc != MDB_MAP_RESIZED || round == kAdoptRounds) return rc;
    if (int adopted = adopt_map(*gate, env, seen, stop); adopted != 0) return adopted;
  }
}

void end_counted(MDB_env* env) {
  if (TxnGate* gate = gate_of(env)) gate->active.fetch_sub(1);
}

// The writers' file lock (txn.h) is a POSIX record lock (fcntl) over the
// whole data file, taken through LMDB's own descriptor of it
// (mdb_env_get_fd). Why this kind of lock, on this file:
// - LMDB locks only its lock file (fcntl locks for its first-opener check
//   and its readers' process ids), never the data file, so this lock meets
//   none of LMDB's; the lock file is not touched, and no descriptor of
//   either file is opened or closed here (closing any descriptor of a file
//   drops every fcntl lock the process holds on it).
// - An fcntl lock belongs to the process: it is not passed to a child by
//   fork() and it ends when the process ends, the same lifetime as the
//   robust writer mutex of LMDB that it stands in front of. A flock() lock
//   would belong to the open file description instead, which a forked child
//   shares, and LMDB leaves exactly this descriptor open across exec() (it
//   is documented as the one a child may close): a writer that died in the
//   middle of a write would leave its lock taken for as long as any such
//   child lived.
// - Its known weakness, that it is dropped when the process closes some
//   other descriptor of the data file (code outside this system opening
//   and closing it), costs no safety: a writer of another process then
//   passes the lock and waits in LMDB's begin, which still orders writers,
//   only without hearing a stop.
// Being the process's, the lock does not order the threads of one process
// (the graph's write lock does, before this one is taken); the gate counts
// this process's holders, so that it is given back when the last ends.
// Where the file system refuses such locks the writers go on without it. A
// writer waiting for another process's holder tries again after every step
// of base::wait_in_steps.

// fcntl(F_SETLK) of `type` over the whole file: 0 or the errno.
int set_file_lock(mdb_filehandle_t fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however long it grows
  for (;;) {
    if (::fcntl(fd, F_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

enum class Taken { kYes, kBusy, kUnavailable };

Taken try_file_lock(TxnGate& gate, MDB_env* env) {
  std::lock_guard<std::mutex> lock(gate.file_lock);
  if (gate.file_lock_holders > 0) {
    ++gate.file_lock_holders;
    return Taken::kYes;
  }
  mdb_filehandle_t fd;
  if (mdb_env_get_fd(env, &fd) != 0) return Taken::kUnavailable;
  int err = set_file_lock(fd, F_WRLCK);
  if (err == EAGAIN || err == EACCES) return Taken::kBusy;
  if (err != 0) return Taken::kUnavailable;
  gate.file_lock_holders = 1;
  return Taken::kYes;
}

// Waits for the writers' file lock of env, asking `stop` between attempts.
Result<detail::WriterFileHold> hold_writer_file(MDB_env* env, const WriteTxn::Stop& stop) {
  TxnGate* gate = gate_of(env);
  if (gate == nullptr) return detail::WriterFileHold();
  Taken taken = Taken::kBusy;
  // A try, and a step's sleep after a busy one.
  auto attempt = [&](std::chrono::milliseconds step) {
    taken = try_file_lock(*gate, env);
    if (taken != Taken::kBusy) return true;
    std::this_thread::sleep_for(step);
    return false;
  };
  if (!base::wait_in_steps(attempt, [&] { return stop && stop(); }))
    return std::unexpected(Error{Error::kStopped});
  if (taken == Taken::kYes) return detail::WriterFileHold(env);
  return detail::WriterFileHold();
}

}  // namespace

void detail::WriterFileHold::release() {
  if (env_ == nullptr) return;
  TxnGate* gate = gate_of(env_);
  std::lock_guard<std::mutex> lock(gate->file_lock);
  mdb_filehandle_t fd;
  if (--gate->file_lock_holders == 0 && mdb_env_get_fd(env_, &fd) == 0) set_file_lock(fd, F_UNLCK);
  env_ = nullptr;
}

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

Result<ReadTxn> ReadTxn::begin(MDB_env* env, const Stop& stop) {
  MDB_txn* txn = nullptr;
  int rc = begin_counted(env, MDB_RDONLY, &txn, stop);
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

Result<WriteTxn> WriteTxn::begin(MDB_env* env, const Stop& stop) {
  // A child started by fork() leaves its parent's environment alone, the
  // parent's file lock included.
  if (TxnGate* gate = gate_of(env); gate != nullptr && gate->owner != base::this_process())
    return std::unexpected(Error{Error::kForeignProcess});
  QF_ASSIGN_OR_RETURN(detail::WriterFileHold hold, hold_writer_file(env, stop));
  MDB_txn* txn = nullptr;
  int rc = begin_counted(env, 0, &txn, stop);
  if (rc != 0) return std::unexpected(Error{rc});
  return WriteTxn(env, txn, std::move(hold));
}

WriteTxn::~WriteTxn() { abort(); }

void WriteTxn::abort() {
  if (txn_) {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
    end_counted(env_);
  }
  hold_.release();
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
  hold_.release();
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
