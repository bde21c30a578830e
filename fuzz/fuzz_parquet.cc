// Parquet reader: any byte string opens and decodes to record batches, or
// fails with a message. The memory budget is tightened so that the inputs
// libFuzzer builds cannot legitimately claim more than a few MiB.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parquet/cells.h"
#include "parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilfen::parquet;
  ReadLimits limits{64, size_t{1} << 20};
  auto reader = FileReader::open(std::string(reinterpret_cast<const char*>(data), size), limits);
  if (!reader) return 0;
  for (size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    if (!batch) continue;
    for (const Array& a : batch->columns)
      for (size_t r = 0; r < batch->num_rows; ++r) (void)cell_value(a, r);
  }
  return 0;
}
