// The embeddings file of an export: any file reads to its records or fails
// with a message, allocating no more than the file holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/copy/vector_file.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = quilfen::fuzz::write_scratch("fuzz_vectors", data, size);
  if (path.empty()) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (auto reader = quilfen::copy::VectorFileReader::open(fd, path)) {
    uint64_t id = 0;
    std::vector<float> v;
    for (;;) {
      auto more = reader->next(id, v);
      if (!more || !*more) break;
    }
  }
  ::close(fd);
  return 0;
}
