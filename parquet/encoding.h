// Value and level encodings of Parquet data pages: the RLE/bit-packed
// hybrid, PLAIN, the three delta encodings and BYTE_STREAM_SPLIT, decoded
// from byte spans that are never read past. Each decoder takes the number of
// values it must produce and fails when the bytes cannot hold them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quilfen::parquet {

using Status = std::expected<void, std::string>;

// Decoded values of one leaf column, by physical type: integers and
// booleans in `ints` (INT32 sign-extended), FLOAT and DOUBLE in `reals`,
// byte arrays as `offsets` (size + 1 entries) into `bytes`.
struct Values {
  enum class Kind : uint8_t { Ints, Reals, Bytes } kind = Kind::Ints;
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<uint64_t> offsets{0};
  std::string bytes;

  size_t size() const {
    return kind == Kind::Ints    ? ints.size()
           : kind == Kind::Reals ? reals.size()
                                 : offsets.size() - 1;
  }
  void append_bytes(std::string_view b) {
    bytes.append(b);
    offsets.push_back(bytes.size());
  }
  // Appends value `i` of `from` (same kind).
  void append_from(const Values& from, size_t i);
};

Values::Kind values_kind(int32_t physical_type);

// The RLE/bit-packed hybrid with values of `bit_width` bits (0 to 32).
class RleDecoder {
 public:
  RleDecoder(std::string_view data, int bit_width) : data_(data), width_(bit_width) {}
  // Appends exactly `n` values to `out` (uint16_t or uint32_t; a value too
  // wide for uint16_t is an error).
  template <class Out>
  Status decode(size_t n, std::vector<Out>& out);
  size_t position() const { return pos_; }

 private:
  std::string_view data_;
  int width_;
  size_t pos_ = 0;
};

// Levels of a v1 data page (`encoding` RLE with its 4-byte length, or the
// old BIT_PACKED). Consumes the levels' bytes from `data`.
Status decode_levels_v1(int32_t encoding, std::string_view& data, size_t n, int max_level,
                        std::vector<uint16_t>& out);
// Levels of a v2 data page: the hybrid without a length prefix.
Status decode_levels_v2(std::string_view data, size_t n, int max_level, std::vector<uint16_t>& out);

int bit_width(uint64_t max_value);

// Claims memory from the reader's budget before an allocation the page's
// own size does not bound (a dictionary or prefix repeated value by value).
using Charge = std::function<Status(uint64_t bytes)>;

// Appends `n` values of `encoding` to `out`. `type_length` is the width of
// FIXED_LEN_BYTE_ARRAY; `dictionary` serves the dictionary encodings;
// `charge`, when given, is asked for the bytes of such repeated values.
Status decode_values(int32_t encoding, int32_t physical_type, int32_t type_length,
                     std::string_view data, size_t n, const Values* dictionary, Values& out,
                     const Charge* charge = nullptr);

// Encoders for the writer.
void encode_rle(const std::vector<uint32_t>& values, int bit_width, std::string& out);
void put_varint(uint64_t v, std::string& out);

}  // namespace quilfen::parquet
