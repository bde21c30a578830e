// A scratch file for fuzz targets whose reader takes a path: each input is
// written to one temporary file of the process, made on first use.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quilfen::fuzz {

// Writes the bytes to the scratch file and returns its path, or an empty
// string when it cannot be written.
inline std::string write_scratch(const char* prefix, const void* data, size_t size) {
  static const std::string path = [prefix] {
    std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
    int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    return name;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace quilfen::fuzz
