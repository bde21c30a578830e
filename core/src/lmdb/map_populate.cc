/*
 * Asks the kernel to map the used front part of the data file, slice by slice, recording progress
 * in a shared watermark. Any failure just ends the attempt, since later reads can still fault
 * pages in one at a time.
 */
#include "lmdb/map_populate.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#ifndef MADV_POPULATE_READ
// For system headers that lack the constant; a kernel that does not support it makes madvise fail,
// which ends the loop below.
#define MADV_POPULATE_READ 22
#endif

namespace quilfen::lmdb {

namespace {

// The start of the mapping of the file with inode `inode` that holds `p`,
// or 0 when no such mapping is listed.
uintptr_t mapping_start(const void* p, ino_t inode) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  const auto at = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t lo = 0, hi = 0;
    unsigned long long offset = 0, ino = 0;
    // The starred fields are skipped and not counted, so a full match yields 4.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %*s %llu", &lo, &hi, &offset, &ino) !=
        4)
      continue;
    if (at < lo || at >= hi) continue;
    // Offset 0 is required so that start plus a file position is the address of that position.
    if (offset == 0 && ino == static_cast<unsigned long long>(inode)) start = lo;
    break;
  }
  std::fclose(maps);
  return start;
}

}  // namespace

void populate_map(MDB_env* env, const void* inside, uint64_t wanted,
                  std::atomic<uint64_t>& populated, base::Interrupt* interrupt) {
  MDB_envinfo info;
  MDB_stat stat;
  mdb_filehandle_t fd;
  struct stat file;
  if (inside == nullptr || mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0 ||
      mdb_env_get_fd(env, &fd) != 0 || ::fstat(fd, &file) != 0)
    return;
  // Page numbers start at 0: a last page of 99 with 4096-byte pages means 409600 bytes.
  uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  if (used > static_cast<uint64_t>(file.st_size)) used = static_cast<uint64_t>(file.st_size);
  used -= used % 4096;
  const uint64_t from = populated.load();
  // Reading 1 MiB justifies mapping at most 16 MiB of used file.
  if (used <= from || used > kPopulateRatio * wanted) return;
  const uintptr_t start = mapping_start(inside, file.st_ino);
  if (start == 0) return;
  // 64 MiB: a few milliseconds from the page cache, under a second from a
  // slow disk.
  constexpr uint64_t kSlice = uint64_t{64} << 20;
  for (uint64_t at = from; at < used; at += kSlice) {
    if (base::interrupted(interrupt)) return;
    const uint64_t length = std::min(kSlice, used - at);
    if (::madvise(reinterpret_cast<void*>(start + at), length, MADV_POPULATE_READ) != 0) return;
    // The watermark only ever rises. If another thread has already stored 128 MiB, finishing at 64
    // MiB leaves it unchanged.
    uint64_t seen = populated.load();
    while (seen < at + length && !populated.compare_exchange_weak(seen, at + length)) {
    }
  }
}

}  // namespace quilfen::lmdb
