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
  quilfen::copy::RowBatch batch;
  for (int i = 0; i < 100000; ++i) {
    auto piece = (*reader)->next_piece();
    if (!piece || *piece == nullptr) break;
    (*piece)->convert(batch);
    if (batch.failed()) break;
  }
  return 0;
}
