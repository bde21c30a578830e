#include "exec/copy/piece_runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/interrupt.h"

namespace quilfen::copy {

namespace {

// The pieces in flight: a ring of slots numbered by sequence. Slots
// [taken, cut) hold pieces; [taken, claimed) are claimed for converting.
class PieceRing {
 public:
  PieceRing(size_t size, base::Interrupt* interrupt) : slots_(size), interrupt_(interrupt) {}

  struct Slot {
    std::unique_ptr<RowPiece> piece;
    RowBatch batch;
    bool done = false;
  };

  bool full() const { return cut_ - taken_ == slots_.size(); }
  bool empty() const { return cut_ == taken_; }

  // Adds a piece (or a finished batch, when piece is null) at the end. A
  // piece's slot keeps the batch taken from it last: the thread converting
  // the piece clears it, so the rows, allocated by helpers, are not freed
  // on the writing thread.
  void push(std::unique_ptr<RowPiece> piece, RowBatch batch) {
    std::lock_guard lock(mutex_);
    Slot& s = slots_[cut_ % slots_.size()];
    s.done = piece == nullptr;
    if (piece == nullptr) s.batch = std::move(batch);
    s.piece = std::move(piece);
    ++cut_;
    work_.notify_one();
  }

  // A helper's loop: converts claimed pieces until stop().
  void help() {
    for (;;) {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || claimed_ < cut_; });
      if (stopping_) return;
      Slot& s = slots_[claimed_++ % slots_.size()];
      lock.unlock();
      convert(s);
      lock.lock();
      s.done = true;
      done_.notify_all();
    }
  }

  // The oldest slot, converted (here, when no helper claimed it); nullptr
  // when the statement was asked to stop while a helper converted it. The
  // wait is timed so that this thread, the only one that may poll for an
  // interrupt, keeps polling.
  Slot* oldest() {
    std::unique_lock lock(mutex_);
    Slot& s = slots_[taken_ % slots_.size()];
    if (claimed_ == taken_) {
      ++claimed_;
      lock.unlock();
      convert(s);
      lock.lock();
      s.done = true;
      return &s;
    }
    const bool done = base::wait_in_steps(
        [&](auto step) { return done_.wait_for(lock, step, [&] { return s.done; }); },
        [&] { return base::interrupted(interrupt_); });
    return done ? &s : nullptr;
  }

  // Frees the oldest slot; its batch stays until the slot's next piece is
  // converted (see push).
  void pop() {
    std::lock_guard lock(mutex_);
    ++taken_;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    work_.notify_all();
  }

 private:
  // A slot pushed finished (a reader error) has no piece. The conversion
  // looks at the statement's interrupt, so on a helper it sees a stop that
  // the writing thread's poll found without waiting for that thread.
  void convert(Slot& s) {
    if (s.piece == nullptr) return;
    s.batch.interrupt = interrupt_;
    s.piece->convert(s.batch);
    s.piece.reset();
  }

  std::vector<Slot> slots_;
  base::Interrupt* interrupt_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  uint64_t cut_ = 0;
  uint64_t claimed_ = 0;
  uint64_t taken_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::expected<void, std::string> read_in_order(PieceReader& reader, uint32_t threads,
                                               base::Interrupt* interrupt, const TakeBatch& take) {
  size_t helpers = threads > 1 ? threads - 1 : 0;
  PieceRing ring(helpers == 0 ? 1 : threads + 2, interrupt);
  std::vector<std::jthread> pool;
  // Stops and joins the helpers however this returns.
  struct Join {
    PieceRing& ring;
    std::vector<std::jthread>& pool;
    ~Join() {
      ring.stop();
      pool.clear();
    }
  } join{ring, pool};
  for (size_t i = 0; i < helpers; ++i) pool.emplace_back([&ring] { ring.help(); });

  bool reader_done = false;
  for (;;) {
    while (!reader_done && !ring.full()) {
      auto piece = reader.next_piece();
      if (!piece) {
        RowBatch failed;
        failed.error = std::move(piece.error());
        ring.push(nullptr, std::move(failed));
        reader_done = true;
      } else if (*piece == nullptr) {
        reader_done = true;
      } else {
        ring.push(std::move(*piece), RowBatch{});
      }
    }
    if (ring.empty()) return {};
    if (base::interrupted(interrupt)) return base::interrupted_error();
    PieceRing::Slot* slot = ring.oldest();
    if (slot == nullptr) return base::interrupted_error();
    auto more = take(slot->batch);
    if (!more) return std::unexpected(more.error());
    if (!*more || slot->batch.failed()) return {};
    ring.pop();
  }
}

}  // namespace quilfen::copy
