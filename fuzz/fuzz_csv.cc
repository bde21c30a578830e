// CSV row reader of COPY FROM: any file reads to rows or fails with a
// message. The first byte picks the header flag and the delimiter; the rest
// is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exec/copy/csv.h"
#include "exec/copy/row_reader.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quilfen::copy::ReaderOptions options;
  options.header = (data[0] & 1) != 0;
  static const char* const kDelimiters[] = {",", ";", "\t", "\xc2\xa7"};
  options.delimiter = kDelimiters[(data[0] >> 1) & 3];
  std::string path = quilfen::fuzz::write_scratch("fuzz_csv", data + 1, size - 1);
  if (path.empty()) return 0;
  auto reader = quilfen::copy::open_csv_reader(path, options);
  if (!reader) return 0;
  quilfen::copy::RowBatch batch;
  for (int i = 0; i < 100000; ++i) {
    auto piece = (*reader)->next_piece();
    if (!piece || *piece == nullptr) break;
    (*piece)->convert(batch);
    if (batch.failed()) break;
  }
  // The cell typing on its own, over the whole input as one field.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)quilfen::copy::csv_cell_value(text, (data[0] & 8) != 0);
  return 0;
}
