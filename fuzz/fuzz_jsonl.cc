// JSON Lines row reader of COPY FROM: any file reads to rows or fails with
// a message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exec/copy/row_reader.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = quilfen::fuzz::write_scratch("fuzz_jsonl", data, size);
  if (path.empty()) return 0;
  auto reader = quilfen::copy::open_jsonl_reader(path, {});
  if (!reader) return 0;
  quilfen::copy::ImportRow row;
  for (int i = 0; i < 100000; ++i) {
    auto more = (*reader)->next(row);
    if (!more || !*more) break;
  }
  return 0;
}
