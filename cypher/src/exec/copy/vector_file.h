// The embeddings file of an export (kExportVectorsFile, export_target.h): the stored vector
// configuration and every node's embedding, keyed by the node's "_id" in
// the node file, as bytes, so that they come back bit for bit (the stored
// components are 32-bit floats whatever the index's quantization, which
// only shapes the in-memory index).
//
// Layout, every number little-endian:
//   0   8 bytes  "QFVECT" 0x00 0x01 (the format's name and version)
//   8   1 byte   flags: bit 0 set when the configuration was stored
//                (rather than the default); the other bits are 0
//   9   1 byte   metric tag (0 cosine, 1 l2, 2 dot)
//   10  1 byte   quantization tag (0 float32, 1 float16, 2 int8)
//   11  1 byte   0
//   12  8 bytes  the number of records
//   20  the records, each: the node's "_id" (8 bytes), the number n of
//       components (4 bytes), n 32-bit IEEE-754 floats
// and nothing after the last record. The reader checks every length
// against what is left of the file before it reads or allocates, so a
// damaged or hostile file is an error naming the file, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/vector/embeddings.h"

namespace quilfen::copy {

struct VectorFileHeader {
  vector::VectorIndexOptions options;
  bool config_stored = false;
  uint64_t count = 0;
};

// Writes the file at `path` (created or truncated): the header, then one
// record per add(), then close() checks that as many were added as the
// header announced.
class VectorFileWriter {
 public:
  static std::expected<VectorFileWriter, std::string> create(const std::string& path,
                                                             const VectorFileHeader& header);
  VectorFileWriter(VectorFileWriter&&) noexcept;
  VectorFileWriter& operator=(VectorFileWriter&&) = delete;
  ~VectorFileWriter();
  // `bytes`: the stored little-endian floats of one embedding.
  std::expected<void, std::string> add(uint64_t id, std::string_view bytes);
  std::expected<void, std::string> close();

 private:
  struct State;
  explicit VectorFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads the file from an open descriptor (not closed here); `path` names it
// in messages.
class VectorFileReader {
 public:
  static std::expected<VectorFileReader, std::string> open(int fd, std::string path);
  VectorFileReader(VectorFileReader&&) noexcept;
  VectorFileReader& operator=(VectorFileReader&&) = delete;
  ~VectorFileReader();

  const VectorFileHeader& header() const;
  // The next record into id and v; false after the last one.
  std::expected<bool, std::string> next(uint64_t& id, std::vector<float>& v);

 private:
  struct State;
  explicit VectorFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quilfen::copy
