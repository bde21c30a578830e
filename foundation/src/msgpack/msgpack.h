// MessagePack codec between quilfen::Value and bytes.
//
// The writer always uses the shortest form of integers, strings, arrays and
// maps, and float 64 for doubles. The reader accepts every MessagePack form
// (float 32 is widened, non-finite floats read as null), limits nesting to
// kDepthLimit containers and ignores bytes after the first value. Errors
// carry the decoder's display texts ("IO error while reading marker: ...",
// "wrong msgpack marker ...", "depth limit exceeded", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quilfen::msgpack {

inline constexpr int kDepthLimit = 1024;

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Primitive writers, appending to out.
void write_nil(std::string& out);
void write_bool(std::string& out, bool b);
void write_uint(std::string& out, uint64_t u);
void write_int(std::string& out, int64_t i);  // shortest signed or unsigned form
void write_f64(std::string& out, double d);
void write_str(std::string& out, std::string_view s);
void write_bin(std::string& out, std::string_view b);
void write_array_len(std::string& out, uint32_t n);
void write_map_len(std::string& out, uint32_t n);

// Appends the encoding of v to out.
Result<void> encode_into(std::string& out, const Value& v);
// The encoding of v (buffer starts at 1024 bytes).
Result<std::string> encode(const Value& v);

// Decodes the first value of bytes; trailing bytes are not examined.
Result<Value> decode(std::string_view bytes);

// Rust-style text of a UTF-8 error in s, or nullopt when s is valid UTF-8:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view s);

// The size of a value at the front of `rest` whose marker alone gives it
// (nil, booleans, numbers, strings of up to 31 bytes), read straight from
// the bytes; 0 for any other value, or one cut short, which a Reader then
// skips or rejects. Record walks that step over many small values use it.
size_t simple_value_size(std::string_view rest);

// A low-level cursor over MessagePack bytes, for record readers.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  // The bytes not read yet, and a step over n of them (n <= their count),
  // for callers that scan simple runs faster than one value at a time.
  std::string_view remaining() const { return data_.substr(pos_); }
  void advance(size_t n) { pos_ += n; }
  // The next marker byte without consuming it.
  Result<uint8_t> peek_marker() const;
  Result<uint8_t> read_marker();
  // Reads n raw bytes.
  Result<std::string_view> read_bytes(size_t n);
  // Reads a big-endian unsigned integer of n bytes (1, 2, 4 or 8).
  Result<uint64_t> read_be(size_t n);
  // Skips one complete value (depth-limited by depth_left).
  Result<void> skip_value(int depth_left);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Decodes a value starting at the reader's position, with depth_left
// containers still allowed.
Result<Value> decode_value(Reader& r, int depth_left);

// How type errors show a float they found: "floating point `1.5`", with
// ".0" after an integral value written without an exponent.
std::string float_found_text(double d);
// How type errors show a decoded value they found: "unit value",
// "boolean `true`", "integer `-3`", float_found_text, "sequence", "map" or
// "string".
std::string found_text(const Value& v);

// A name for a marker in "wrong msgpack marker" texts.
std::string marker_name(uint8_t marker);

}  // namespace quilfen::msgpack
