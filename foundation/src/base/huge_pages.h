// Transparent huge pages for large arrays.
//
// A large array written for the first time faults its memory in one 4 KiB
// page at a time, and on virtual machines each such fault is expensive: an
// array of tens of megabytes can take longer to fault in than to fill. The
// kernel backs a range with 2 MiB pages instead when asked (MADV_HUGEPAGE);
// this only helps memory not yet touched. The ends of an allocation that
// are not whole 2 MiB pages still take small pages, so the range is then
// populated in one call (MADV_POPULATE_WRITE), which costs far less than
// faulting the same pages one by one. Both are hints: where the kernel
// declines, nothing changes. Meant for arrays that are filled right away.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quilfen::base {

// Arrays smaller than this are left alone.
inline constexpr size_t kHugePageThreshold = size_t{4} << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes) and
// populates the range, when bytes reaches kHugePageThreshold.
void advise_huge_pages(void* p, size_t bytes);

// v.reserve(n), with huge pages asked for the new storage.
template <typename Vector>
void reserve_huge(Vector& v, size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

// Memory handed out in pieces from blocks that grow with what was asked
// for (64 KiB, then as much again as the arena holds, up to 8 MiB each),
// the large ones with huge pages. Nothing is freed piece by piece: clear()
// keeps the last block for reuse and frees the rest. For what a write
// gathers in memory and drops when it is done: a large one would otherwise
// fault its pages in one at a time, and again at every doubling of an array.
class HugeArena {
 public:
  HugeArena() = default;
  HugeArena(const HugeArena&) = delete;
  HugeArena& operator=(const HugeArena&) = delete;

  // n bytes, aligned to 8, valid until clear() or the arena's end.
  char* allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (blocks_.empty() || blocks_.back().size - used_ < n) add_block(n);
    char* p = blocks_.back().data.get() + used_;
    used_ += n;
    return p;
  }
  void clear();

 private:
  static constexpr size_t kFirstBlock = size_t{64} << 10;
  static constexpr size_t kLargestBlock = size_t{8} << 20;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  void add_block(size_t at_least);

  std::vector<Block> blocks_;
  size_t held_ = 0;  // bytes of all blocks
  size_t used_ = 0;  // of the last block
};

}  // namespace quilfen::base
