#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quilfen::base {

void advise_huge_pages(void* p, size_t bytes) {
  if (p == nullptr || bytes < kHugePageThreshold) return;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end <= begin) return;
  // Only a hint: a kernel without transparent huge pages refuses it.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quilfen::base
