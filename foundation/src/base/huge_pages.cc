#include "base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quilfen::base {

void advise_huge_pages(void* p, size_t bytes) {
  if (p == nullptr || bytes < kHugePageThreshold) return;
  const auto at = reinterpret_cast<uintptr_t>(p);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + bytes) & ~(kHuge - 1);
  // Only hints: a kernel without transparent huge pages, or one too old to
  // populate a range, refuses them and the pages fault in as they are
  // touched.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  constexpr uintptr_t kPage = 4096;
  const uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (at + bytes) & ~(kPage - 1);
  if (last > first)
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void HugeArena::add_block(size_t at_least) {
  const size_t size = std::max(at_least, std::clamp(held_, kFirstBlock, kLargestBlock));
  Block b{std::unique_ptr<char[]>(new char[size]), size};
  advise_huge_pages(b.data.get(), size);
  blocks_.push_back(std::move(b));
  held_ += size;
  used_ = 0;
}

void HugeArena::clear() {
  if (blocks_.size() > 1) {
    blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    held_ = blocks_.back().size;
  }
  used_ = 0;
}

}  // namespace quilfen::base
