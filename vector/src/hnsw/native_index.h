// NativeIndex: an in-memory HNSW graph of fixed-length float vectors keyed by
// unsigned 64-bit ids, over the usearch library.
//
// The index knows nothing of the database: it stores, replaces nothing by
// itself (one vector per key; adding a present key fails), removes and
// searches. Every library failure -- an error result or an exception --
// comes back as its message text; nothing thrown by the library leaves this
// module.
//
// Concurrency contract. create/reserve/add/remove change the graph and need
// the caller's exclusive access. size/capacity/contains/search and
// filtered_search may run from any number of threads at once. The library
// keeps one search context per concurrent caller; the index hands out its
// reserved contexts from a small pool, so a caller beyond the reserve waits
// for a free context instead of sharing one. The index starts with 4
// contexts and a reserve for more threads adds contexts (up to 64): the
// number of threads is always the caller's, never the processors'.
//
// The largest key (2^64 - 1) marks free slots inside the library and is
// refused by add. Keys from 2^63 up are the index's own (removed vectors,
// below) and refused by add too.
//
// Removal. A removed vector keeps its slot and its links under a key of its
// own, and searches pass over it: the library would otherwise reuse the
// slot for the next add and rewire the old vector's links for the new one,
// which can leave vectors reached only through them out of every search.
// rebuilt() drops the removed vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quilfen::vector {

enum class MetricKind : uint8_t { Cosine, L2Squared, InnerProduct };
enum class ScalarKind : uint8_t { Float32, Float16, Int8 };

// One search answer: a key and the library's distance for the metric kind
// (smaller is closer).
struct NativeHit {
  uint64_t key = 0;
  float distance = 0;
};

template <typename T>
using NativeResult = std::expected<T, std::string>;

// Called once per candidate key during a filtered search, on the searching
// thread; true accepts the key. It must not throw.
using KeyFilter = std::function<bool(uint64_t)>;
// Asked now and then by every thread of a batch (from several threads at
// once): true ends the batch. It must not throw.
using StopAsk = std::function<bool()>;

// A set of keys as bits: key k belongs when k < limit and bit k % 64 of
// words[k / 64] is set (words holds (limit + 63) / 64 of them).
struct KeyBits {
  const uint64_t* words = nullptr;
  uint64_t limit = 0;
  bool has(uint64_t key) const { return key < limit && (words[key >> 6] >> (key & 63) & 1) != 0; }
};

inline constexpr uint64_t kReservedKey = ~uint64_t{0};
inline constexpr uint64_t kFirstRemovedKey = uint64_t{1} << 63;

class NativeIndex {
 public:
  // A new, empty index for vectors of `dimensions` components; connectivity
  // and both expansion factors are the library's defaults.
  static NativeResult<std::unique_ptr<NativeIndex>> create(size_t dimensions, MetricKind metric,
                                                           ScalarKind scalar);
  ~NativeIndex();
  NativeIndex(const NativeIndex&) = delete;
  NativeIndex& operator=(const NativeIndex&) = delete;

  size_t dimensions() const;
  // Live vectors (removed ones not counted).
  size_t size() const;
  // Removed vectors still holding their slots.
  size_t removed() const;
  // Slots taken: live and removed vectors.
  size_t slots() const;
  // Slots reserved; never shrinks.
  size_t capacity() const;

  // Makes room for `members` vectors, and contexts for `threads` threads
  // adding or searching at once (contexts are never taken away).
  NativeResult<void> reserve(size_t members, size_t threads);
  // Adds a vector of exactly dimensions() components under a key not yet
  // present.
  NativeResult<void> add(uint64_t key, std::span<const float> vector);
  // Adds keys[i] -> vectors[i] for every i (keys distinct and not yet
  // present, vectors of dimensions() components) on up to `threads` threads
  // at once; the first failure is returned and ends the remaining work, and
  // so does `stop` answering true (asked every few dozen vectors; the batch
  // then fails with "stopped", its vectors partly added). Room for every
  // vector must be reserved first.
  NativeResult<void> add_batch(std::span<const uint64_t> keys,
                               std::span<const std::vector<float>> vectors, size_t threads,
                               const StopAsk& stop = {});
  // A new index holding the same live keys and the same stored scalars (no
  // removed vectors), its graph built afresh on up to `threads` threads
  // (room and contexts for them reserved).
  NativeResult<std::unique_ptr<NativeIndex>> rebuilt(size_t threads) const;
  // The number of threads the index can add or search on at once.
  size_t contexts() const;
  NativeResult<bool> contains(uint64_t key) const;
  // Removes the key's vector; an absent key is not an error.
  NativeResult<void> remove(uint64_t key);

  // Up to `wanted` nearest vectors to `query` (exactly dimensions()
  // components), nearest first.
  NativeResult<std::vector<NativeHit>> search(std::span<const float> query, size_t wanted) const;
  // The same, visiting only keys that `accept` lets through during the
  // graph traversal.
  NativeResult<std::vector<NativeHit>> filtered_search(std::span<const float> query, size_t wanted,
                                                       const KeyFilter& accept) const;

  // The same, visiting only the keys of `admitted`: the test is made in
  // line in the traversal, one bit each. `stop` (when given) is asked at the
  // first test and every few thousand after it; answering true ends the
  // search, which fails with "stopped".
  NativeResult<std::vector<NativeHit>> filtered_search(std::span<const float> query, size_t wanted,
                                                       KeyBits admitted,
                                                       const StopAsk& stop = {}) const;

  struct State;

 private:
  explicit NativeIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quilfen::vector
