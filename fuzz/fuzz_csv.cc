// CSV row reader of COPY FROM: any file reads to rows or fails with a
// message. The first byte picks the header flag and the delimiter; the rest
// is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/copy/csv.h"
#include "exec/copy/row_reader.h"

namespace {
const std::string& scratch_path() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_csv_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quilfen::copy::ReaderOptions options;
  options.header = (data[0] & 1) != 0;
  static const char* const kDelimiters[] = {",", ";", "\t", "\xc2\xa7"};
  options.delimiter = kDelimiters[(data[0] >> 1) & 3];
  const std::string& path = scratch_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  auto reader = quilfen::copy::open_csv_reader(path, options);
  if (!reader) return 0;
  quilfen::copy::ImportRow row;
  for (int i = 0; i < 100000; ++i) {
    auto more = (*reader)->next(row);
    if (!more || !*more) break;
  }
  // The cell typing on its own, over the whole input as one field.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)quilfen::copy::csv_cell_value(text, (data[0] & 8) != 0);
  return 0;
}
