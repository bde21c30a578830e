// JSON Lines row reader of COPY FROM: any file reads to rows or fails with
// a message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/copy/row_reader.h"

namespace {
const std::string& scratch_path() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_jsonl_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto reader = quilfen::copy::open_jsonl_reader(path, {});
  if (!reader) return 0;
  quilfen::copy::ImportRow row;
  for (int i = 0; i < 100000; ++i) {
    auto more = (*reader)->next(row);
    if (!more || !*more) break;
  }
  return 0;
}
