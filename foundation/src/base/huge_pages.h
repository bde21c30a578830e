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

}  // namespace quilfen::base
