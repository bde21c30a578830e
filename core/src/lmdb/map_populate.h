// Mapping the data file's pages in ahead of a long read.
//
// LMDB reads through a shared memory map of its data file. The first touch
// of each page of a freshly opened map takes a page fault, and on virtual
// machines a fault costs tens of microseconds: a pass over data spread
// thinly across a large file (the adjacency lists, say) can spend most of
// its time faulting. populate_map asks the kernel to map the used part of
// the file in one call (MADV_POPULATE_READ), which costs a small fraction
// of faulting the same pages one at a time.
//
// It is a hint: it does nothing when the map cannot be located (found
// through /proc/self/maps from a pointer into it), when the kernel refuses,
// or when the used file is more than kPopulateRatio times larger than the
// bytes the caller will read (mapping it all would then cost more than it
// saves, and could read much of a file not in the page cache). Pages
// already populated through `populated` (the watermark of one open map,
// starting at 0) are not asked for again.
//
// The pages are asked for a slice at a time, so that a caller asked to
// stop (`interrupt`, may be null) leaves the rest unmapped within one
// slice; the watermark then covers what was mapped.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/interrupt.h"

namespace quilfen::lmdb {

inline constexpr uint64_t kPopulateRatio = 16;

// `inside` points into the map (any value read in a transaction of `env`);
// `wanted` is the number of bytes the caller is about to read.
void populate_map(MDB_env* env, const void* inside, uint64_t wanted,
                  std::atomic<uint64_t>& populated, base::Interrupt* interrupt = nullptr);

}  // namespace quilfen::lmdb
