/*
 * Decodes the levels and values of Parquet pages into flat vectors, and writes the varints and RLE
 * runs that encoding needs. decode_values() picks a decoder by encoding; dictionary pages first
 * decode indices with RleDecoder and then copy the named entries through gather(). The decoders
 * append to their output, so results of earlier pages stay in front and a remembered start index
 * marks what a call added. Byte strings lie end to end in `bytes`, with `offsets` holding one
 * entry more than there are values. Where a small input can expand into far more string data, the
 * optional charge callback is asked before the output is built.
 */
#include "parquet/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/try.h"
#include "parquet/metadata.h"

namespace quilfen::parquet {
namespace {

std::unexpected<std::string> corrupt(std::string_view what) {
  return std::unexpected("corrupt " + std::string(what));
}

std::expected<uint64_t, std::string> read_varint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  // Seven bits per byte, lowest first, so at most ten bytes are read. The bytes AC 02 give 0x2c +
  // (2 << 7) = 300. Running out of data and a tenth byte that still asks for more are both errors.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return corrupt("varint");
    uint8_t b = static_cast<uint8_t>(data[pos++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return corrupt("varint");
}

// Maps 0, 1, 2, 3 to 0, -1, 1, -2, so small negative numbers stay short as varints. For 3, the
// half is 1 and the mask is -1, and 1 ^ -1 is -2.
int64_t zigzag(uint64_t z) { return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1); }

// Value `i` of a little-endian, LSB-first bit-packed run of `width` bits.
uint64_t unpack(const uint8_t* p, size_t i, int width) {
  // With width 3, value 3 starts at bit 9: byte 1, shift 1, four bits needed, so a single byte is
  // loaded, shifted by 1 and masked with 7.
  size_t bit = i * width;
  const uint8_t* b = p + bit / 8;
  int shift = static_cast<int>(bit % 8);
  int need = shift + width;
  uint64_t v = 0;
  for (int k = 0; k < 8 && k * 8 < need; ++k) v |= static_cast<uint64_t>(b[k]) << (8 * k);
  // A width above 56 with a shift may need a ninth byte.
  if (need > 64)
    v = (v >> shift) | (static_cast<uint64_t>(b[8]) << (64 - shift));
  else
    v >>= shift;
  // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask.
  return width == 64 ? v : v & ((uint64_t{1} << width) - 1);
}

template <class T>
T load(const char* p) {
  // Copying through memcpy works at any alignment, and page values can start at any byte.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The bit width alone does not enforce the maximum: a maximum of 2 needs 2 bits, and those can
// also hold 3. Levels before `from` belong to earlier calls and are not looked at again.
Status check_levels(const std::vector<uint16_t>& out, size_t from, int max_level) {
  for (size_t i = from; i < out.size(); ++i)
    if (out[i] > max_level) return corrupt("level above the column's maximum");
  return {};
}

// `n` little-endian values of type T, widened into `out`.
template <class T, class Out>
Status plain_fixed(std::string_view data, size_t n, std::vector<Out>& out, std::string_view what) {
  // Dividing the data size instead of multiplying `n` keeps a huge count from overflowing the
  // test.
  if (n > data.size() / sizeof(T)) return corrupt(what);
  if (n == 0) return {};
  size_t base = out.size();
  out.resize(base + n);
  Out* dst = out.data() + base;
  // INT64 and DOUBLE already have the layout of the output and are copied as one block. INT32 and
  // FLOAT go through the loop, which widens each value and keeps its sign.
  if constexpr (sizeof(T) == sizeof(Out) && std::is_integral_v<T> == std::is_integral_v<Out>) {
    std::memcpy(dst, data.data(), n * sizeof(T));
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = load<T>(data.data() + sizeof(T) * i);
  }
  return {};
}

Status decode_plain(int32_t type, int32_t type_length, std::string_view data, size_t n,
                    Values& out) {
  switch (type) {
    case kBoolean: {
      if ((n + 7) / 8 > data.size()) return corrupt("PLAIN booleans");
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      // Booleans are packed lowest bit first: value 10 is bit 2 of byte 1.
      for (size_t i = 0; i < n; ++i) out.ints.push_back((p[i / 8] >> (i % 8)) & 1);
      return {};
    }
    case kInt32: return plain_fixed<int32_t>(data, n, out.ints, "PLAIN INT32 values");
    case kInt64: return plain_fixed<int64_t>(data, n, out.ints, "PLAIN INT64 values");
    case kFloat: return plain_fixed<float>(data, n, out.reals, "PLAIN FLOAT values");
    case kDouble: return plain_fixed<double>(data, n, out.reals, "PLAIN DOUBLE values");
    case kByteArray: {
      size_t pos = 0;
      // At most the page's bytes and one offset per value.
      out.bytes.reserve(out.bytes.size() + data.size());
      // Each value takes at least its 4-byte length, so the data size limits the reservation even
      // when `n` claims far more.
      out.offsets.reserve(out.offsets.size() + std::min(n, data.size() / 4));
      for (size_t i = 0; i < n; ++i) {
        // `pos` never exceeds the data size, because each step is checked before it is taken; the
        // subtractions here and below therefore cannot wrap.
        if (data.size() - pos < 4) return corrupt("PLAIN BYTE_ARRAY values");
        uint32_t len = load<uint32_t>(data.data() + pos);
        pos += 4;
        if (len > data.size() - pos) return corrupt("PLAIN BYTE_ARRAY values");
        out.append_bytes(data.substr(pos, len));
        pos += len;
      }
      return {};
    }
    case kInt96:
    case kFixedLenByteArray: {
      // A negative type_length turns into a huge width, which fails the next test for any n above
      // 0.
      size_t width = type == kInt96 ? 12 : static_cast<size_t>(type_length);
      if (width == 0 || n > data.size() / width) return corrupt("PLAIN fixed-length values");
      for (size_t i = 0; i < n; ++i) out.append_bytes(data.substr(i * width, width));
      return {};
    }
    default: return corrupt("physical type");
  }
}

// DELTA_BINARY_PACKED: `n` values into `out`; `pos` advances past the
// miniblocks read.
Status decode_delta(std::string_view data, size_t& pos, size_t n, std::vector<int64_t>& out) {
  QF_ASSIGN_OR_RETURN(uint64_t block_size, read_varint(data, pos));
  QF_ASSIGN_OR_RETURN(uint64_t miniblocks, read_varint(data, pos));
  QF_ASSIGN_OR_RETURN(uint64_t total, read_varint(data, pos));
  QF_ASSIGN_OR_RETURN(uint64_t first, read_varint(data, pos));
  // The limits keep later arithmetic small, and a miniblock of a multiple of 8 values fills whole
  // bytes at any width. A block of 128 values in 4 miniblocks gives 32 values each, which at width
  // 5 take 20 bytes.
  if (block_size == 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 8 != 0)
    return corrupt("DELTA_BINARY_PACKED header");
  if (total < n) return corrupt("DELTA_BINARY_PACKED value count");
  if (n == 0) return {};
  // The running value is unsigned, since the sums may wrap around and signed overflow would be
  // undefined.
  uint64_t value = static_cast<uint64_t>(zigzag(first));
  out.push_back(static_cast<int64_t>(value));
  size_t done = 1;
  const size_t per_mini = block_size / miniblocks;
  while (done < n) {
    QF_ASSIGN_OR_RETURN(uint64_t min_z, read_varint(data, pos));
    uint64_t min_delta = static_cast<uint64_t>(zigzag(min_z));
    if (miniblocks > data.size() - pos) return corrupt("DELTA_BINARY_PACKED block");
    std::string_view widths = data.substr(pos, miniblocks);
    pos += miniblocks;
    // The width bytes of all miniblocks are present even in the last block, but reading stops once
    // `n` values are out, so the widths of unused miniblocks are ignored.
    for (size_t m = 0; m < miniblocks && done < n; ++m) {
      int width = static_cast<uint8_t>(widths[m]);
      if (width > 64) return corrupt("DELTA_BINARY_PACKED bit width");
      size_t bytes = per_mini * width / 8;
      size_t take = std::min<size_t>(per_mini, n - done);
      // The last miniblock may be cut short after its final value.
      size_t avail = std::min(bytes, data.size() - pos);
      // Only the values still wanted must be present: 5 values of width 3 need (15 + 7) / 8 = 2
      // bytes, even if the full miniblock would be longer.
      if ((take * width + 7) / 8 > avail) return corrupt("DELTA_BINARY_PACKED miniblock");
      // unpack() may read up to 8 bytes past a value's first byte: copy the
      // miniblock into a padded buffer.
      uint8_t buf[64 * 64 / 8 + 16] = {};
      const uint8_t* src = reinterpret_cast<const uint8_t*>(data.data() + pos);
      std::vector<uint8_t> big;
      const uint8_t* p = buf;
      // The stack buffer has 528 bytes, so miniblocks of up to 519 bytes avoid a heap allocation.
      // Either way the bytes behind the data are zero.
      if (avail + 9 <= sizeof(buf)) {
        std::memcpy(buf, src, avail);
      } else {
        big.assign(avail + 9, 0);
        std::memcpy(big.data(), src, avail);
        p = big.data();
      }
      for (size_t i = 0; i < take; ++i) {
        // Each stored number is the excess over the block's smallest delta. With a previous value
        // of 10, a minimum of -2 and 5 stored, the result is 13. Width 0 stores nothing and means
        // that each delta equals the minimum.
        value += min_delta + (width ? unpack(p, i, width) : 0);
        out.push_back(static_cast<int64_t>(value));
      }
      done += take;
      pos += avail;
    }
  }
  return {};
}

Status decode_delta_length(std::string_view data, size_t n, Values& out) {
  size_t pos = 0;
  std::vector<int64_t> lengths;
  // All lengths come first; decode_delta() leaves `pos` at the first byte of the joined strings.
  QF_TRY(decode_delta(data, pos, n, lengths));
  for (int64_t len : lengths) {
    // The sign is tested first, as a negative length would turn into a huge unsigned one.
    if (len < 0 || static_cast<uint64_t>(len) > data.size() - pos)
      return corrupt("DELTA_LENGTH_BYTE_ARRAY values");
    out.append_bytes(data.substr(pos, len));
    pos += len;
  }
  return {};
}

Status decode_delta_byte_array(std::string_view data, size_t n, Values& out, const Charge* charge) {
  size_t pos = 0;
  std::vector<int64_t> prefixes;
  QF_TRY(decode_delta(data, pos, n, prefixes));
  Values suffixes;
  suffixes.kind = Values::Kind::Bytes;
  // The suffixes begin where the prefix lengths end and form a complete DELTA_LENGTH_BYTE_ARRAY
  // sequence of their own.
  QF_TRY(decode_delta_length(data.substr(pos), n, suffixes));
  // Each value repeats a prefix of the one before it: check the prefixes
  // and claim the whole output before building it.
  uint64_t total = 0, last_size = 0;
  // last_size starts at 0, so the first value cannot have a prefix. For "Hello" and "Help" the
  // prefixes are 0 and 3 and the suffixes "Hello" and "p", which gives sizes 5 and 4 and a total
  // of 9.
  for (size_t i = 0; i < n; ++i) {
    if (prefixes[i] < 0 || static_cast<uint64_t>(prefixes[i]) > last_size)
      return corrupt("DELTA_BYTE_ARRAY prefix");
    last_size = static_cast<uint64_t>(prefixes[i]) + suffixes.offsets[i + 1] - suffixes.offsets[i];
    total += last_size;
  }
  // Shared prefixes can make the output much larger than the page, so a refusal has to come before
  // the reservation.
  if (charge) QF_TRY((*charge)(total));
  out.bytes.reserve(out.bytes.size() + total);
  out.offsets.reserve(out.offsets.size() + n);
  for (size_t i = 0; i < n; ++i) {
    size_t start = out.offsets.back();
    size_t prefix = static_cast<size_t>(prefixes[i]);
    // The previous value is the last one appended; its prefix is copied
    // from the buffer's own bytes.
    size_t previous = i == 0 ? start : out.offsets[out.offsets.size() - 2];
    out.bytes.append(out.bytes, previous, prefix);
    out.bytes.append(suffixes.bytes, suffixes.offsets[i],
                     suffixes.offsets[i + 1] - suffixes.offsets[i]);
    out.offsets.push_back(out.bytes.size());
  }
  return {};
}

Status decode_byte_stream_split(int32_t type, int32_t type_length, std::string_view data, size_t n,
                                Values& out) {
  size_t width = type == kFloat || type == kInt32    ? 4
                 : type == kDouble || type == kInt64 ? 8
                 : type == kFixedLenByteArray        ? static_cast<size_t>(type_length)
                                                     : 0;
  // Types without a fixed width here get 0 and are refused; a negative type_length becomes a huge
  // width and fails the upper limit.
  if (width == 0 || width > 4096) return corrupt("BYTE_STREAM_SPLIT type");
  size_t count = data.size() / width;
  if (n > count) return corrupt("BYTE_STREAM_SPLIT values");
  std::string v(width, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Byte k of all values is stored together, `count` bytes per stream. With 12 bytes of width 4
    // there are 3 values, and value 1 is made of bytes 1, 4, 7 and 10. The spacing follows the
    // data size, not `n`, which may be smaller.
    for (size_t k = 0; k < width; ++k) v[k] = data[k * count + i];
    switch (type) {
      case kFloat: out.reals.push_back(load<float>(v.data())); break;
      case kDouble: out.reals.push_back(load<double>(v.data())); break;
      case kInt32: out.ints.push_back(load<int32_t>(v.data())); break;
      case kInt64: out.ints.push_back(load<int64_t>(v.data())); break;
      default: out.append_bytes(v); break;
    }
  }
  return {};
}

// Appends the dictionary entries `idx` names to `out` (same kind).
Status gather(const Values& dict, const std::vector<uint32_t>& idx, Values& out,
              const Charge* charge) {
  const size_t size = dict.size();
  // Checking all indices first lets the copy loops run unchecked and leaves `out` untouched when
  // one is bad.
  for (uint32_t i : idx)
    if (i >= size) return corrupt("dictionary index");
  switch (out.kind) {
    case Values::Kind::Ints: {
      size_t base = out.ints.size();
      out.ints.resize(base + idx.size());
      for (size_t k = 0; k < idx.size(); ++k) out.ints[base + k] = dict.ints[idx[k]];
      break;
    }
    case Values::Kind::Reals: {
      size_t base = out.reals.size();
      out.reals.resize(base + idx.size());
      for (size_t k = 0; k < idx.size(); ++k) out.reals[base + k] = dict.reals[idx[k]];
      break;
    }
    case Values::Kind::Bytes: {
      size_t total = 0;
      for (uint32_t i : idx) total += dict.offsets[i + 1] - dict.offsets[i];
      // Repeated indices multiply the data: 1,000 references to one 4,000-byte entry produce
      // 4,000,000 bytes.
      if (charge) QF_TRY((*charge)(total));
      out.bytes.reserve(out.bytes.size() + total);
      out.offsets.reserve(out.offsets.size() + idx.size());
      for (uint32_t i : idx) {
        out.bytes.append(dict.bytes, dict.offsets[i], dict.offsets[i + 1] - dict.offsets[i]);
        out.offsets.push_back(out.bytes.size());
      }
      break;
    }
  }
  return {};
}

}  // namespace

// `from` must be of the same kind as this object, since the kind here decides which of its vectors
// is read.
void Values::append_from(const Values& from, size_t i) {
  switch (kind) {
    case Kind::Ints: ints.push_back(from.ints[i]); break;
    case Kind::Reals: reals.push_back(from.reals[i]); break;
    case Kind::Bytes:
      bytes.append(from.bytes, from.offsets[i], from.offsets[i + 1] - from.offsets[i]);
      offsets.push_back(bytes.size());
      break;
  }
}

Values::Kind values_kind(int32_t physical_type) {
  switch (physical_type) {
    case kFloat:
    case kDouble: return Values::Kind::Reals;
    case kByteArray:
    case kFixedLenByteArray:
    case kInt96: return Values::Kind::Bytes;
    // Booleans and both integer types share the integer vector. Unknown types land here too;
    // decode_plain() rejects them.
    default: return Values::Kind::Ints;
  }
}

// Bits needed to store any number from 0 to max_value: 5 has 61 leading zeros and needs 3, while 0
// needs none.
int bit_width(uint64_t max_value) { return max_value == 0 ? 0 : 64 - std::countl_zero(max_value); }

namespace {

// `n` values of `width` bits (1 to 32), packed LSB first from `p`, into
// `out`; reads exactly (n * width + 7) / 8 bytes.
template <class Out>
void unpack_run(const uint8_t* p, size_t n, int width, Out* out) {
  const uint64_t mask = (uint64_t{1} << width) - 1;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // `acc` holds bits read but not yet handed out, the next value lowest. A byte is added only
    // while fewer than `width` bits are left, so at most 39 are held and no byte past the last
    // value is touched. With width 3, the byte 0x35 gives 5, then 6, and leaves two bits for the
    // third value.
    while (bits < width) {
      acc |= static_cast<uint64_t>(*p++) << bits;
      bits += 8;
    }
    out[i] = static_cast<Out>(acc & mask);
    acc >>= width;
    bits -= width;
  }
}

}  // namespace

template <class Out>
Status RleDecoder::decode(size_t n, std::vector<Out>& out) {
  // A run that reaches beyond `n` is cut, and its remaining values are dropped while pos_ moves
  // on. A decoder therefore serves a single call, as its users here do.
  if (width_ < 0 || width_ > 32) return corrupt("RLE bit width");
  // Values wider than the element type would be truncated; 16-bit levels thus accept widths up to
  // 16.
  if (width_ > static_cast<int>(8 * sizeof(Out))) return corrupt("RLE bit width");
  const size_t value_bytes = (width_ + 7) / 8;
  size_t done = 0;
  const size_t base = out.size();
  // Written in place; trimmed to what was decoded when a run fails.
  out.resize(base + n);
  auto fail = [&](std::string_view what) {
    out.resize(base + done);
    return corrupt(what);
  };
  while (done < n) {
    auto header = read_varint(data_, pos_);
    if (!header) {
      out.resize(base + done);
      return std::unexpected(header.error());
    }
    uint64_t count = *header >> 1;
    if (*header & 1) {
      // Bit-packed: count groups of 8 values.
      if (count > data_.size()) return fail("RLE bit-packed run");
      // A group of 8 values takes exactly `width_` bytes. The count was limited to the data size
      // above, so the product stays in range.
      size_t bytes = count * width_;
      // The last run may end before its padding; the whole values in the bytes that remain are
      // still used.
      size_t avail = std::min(bytes, data_.size() - pos_);
      size_t values = width_ == 0 ? count * 8 : avail * 8 / width_;
      size_t take = std::min<size_t>(std::min<size_t>(values, count * 8), n - done);
      // `n` is not reached yet, so an empty run or one without a whole value left cannot supply
      // what is missing.
      if (take == 0) return fail("RLE bit-packed run");
      Out* dst = out.data() + base + done;
      if (width_ == 0) {
        std::fill(dst, dst + take, Out{0});
      } else {
        // take <= avail * 8 / width: the run's bytes hold every value read.
        unpack_run(reinterpret_cast<const uint8_t*>(data_.data() + pos_), take, width_, dst);
      }
      done += take;
      pos_ += avail;
    } else {
      if (value_bytes > data_.size() - pos_) return fail("RLE run");
      uint32_t v = 0;
      for (size_t b = 0; b < value_bytes; ++b)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + b])) << (8 * b);
      pos_ += value_bytes;
      // The repeated value is stored in whole bytes, and bits above the width must be zero: at
      // width 3 a byte of 9 is refused. Width 32 is left out because shifting 32 bits by 32 is
      // undefined.
      if (width_ < 32 && (v >> width_) != 0) return fail("RLE run value");
      size_t take = std::min<uint64_t>(count, n - done);
      Out* dst = out.data() + base + done;
      std::fill(dst, dst + take, static_cast<Out>(v));
      done += take;
    }
  }
  return {};
}

// The template body is in this source file, so the two element types in use, 16-bit levels and
// 32-bit indices, are instantiated here.
template Status RleDecoder::decode(size_t, std::vector<uint16_t>&);
template Status RleDecoder::decode(size_t, std::vector<uint32_t>&);

// `data` is advanced past the levels, so on success the caller finds whatever follows them at its
// front.
Status decode_levels_v1(int32_t encoding, std::string_view& data, size_t n, int max_level,
                        std::vector<uint16_t>& out) {
  int width = bit_width(max_level);
  size_t from = out.size();
  if (encoding == kRle) {
    if (data.size() < 4) return corrupt("level length");
    uint32_t len = load<uint32_t>(data.data());
    if (len > data.size() - 4) return corrupt("level length");
    RleDecoder d(data.substr(4, len), width);
    QF_TRY(d.decode(n, out));
    data.remove_prefix(4 + len);
  } else if (encoding == kBitPacked) {
    // The old encoding packs levels most significant bit first.
    size_t bytes = (n * width + 7) / 8;
    if (bytes > data.size()) return corrupt("bit-packed levels");
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    out.reserve(from + n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      for (int b = 0; b < width; ++b) {
        // Bits run from the top of each byte: at width 2, 0xB4 holds 2, 3, 1, 0.
        size_t bit = i * width + b;
        v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
      }
      out.push_back(static_cast<uint16_t>(v));
    }
    data.remove_prefix(bytes);
  } else {
    return std::unexpected("unsupported level encoding " + std::to_string(encoding));
  }
  return check_levels(out, from, max_level);
}

Status decode_levels_v2(std::string_view data, size_t n, int max_level,
                        std::vector<uint16_t>& out) {
  size_t from = out.size();
  // These levels carry no length prefix, so `data` must be just their bytes.
  RleDecoder d(data, bit_width(max_level));
  QF_TRY(d.decode(n, out));
  return check_levels(out, from, max_level);
}

Status decode_values(int32_t encoding, int32_t type, int32_t type_length, std::string_view data,
                     size_t n, const Values* dictionary, Values& out, const Charge* charge) {
  switch (encoding) {
    case kPlain: return decode_plain(type, type_length, data, n, out);
    case kPlainDictionary:
    case kRleDictionary: {
      if (!dictionary) return corrupt("dictionary-encoded page without a dictionary");
      // The width byte may be missing only if no values are expected; reading data[0] below needs
      // at least one byte.
      if (data.empty()) {
        if (n == 0) return {};
        return corrupt("dictionary indices");
      }
      // The first byte is the index width. It is taken as unsigned, and the decoder refuses
      // anything above 32.
      int width = static_cast<uint8_t>(data[0]);
      std::vector<uint32_t> idx;
      RleDecoder d(data.substr(1), width);
      QF_TRY(d.decode(n, idx));
      return gather(*dictionary, idx, out, charge);
    }
    case kRle: {
      if (type != kBoolean)
        return std::unexpected(std::string("RLE encoding on a non-boolean column"));
      if (data.size() < 4) return corrupt("RLE booleans");
      uint32_t len = load<uint32_t>(data.data());
      if (len > data.size() - 4) return corrupt("RLE booleans");
      std::vector<uint32_t> bits;
      // Booleans always use one bit, so no width is stored in front of the runs.
      RleDecoder d(data.substr(4, len), 1);
      QF_TRY(d.decode(n, bits));
      for (uint32_t b : bits) out.ints.push_back(b);
      return {};
    }
    case kDeltaBinaryPacked: {
      if (type != kInt32 && type != kInt64) return corrupt("DELTA_BINARY_PACKED on this type");
      size_t pos = 0, from = out.ints.size();
      QF_TRY(decode_delta(data, pos, n, out.ints));
      // The deltas are summed in 64 bits, but INT32 values wrap at 32: 2147483647 plus a delta of
      // 1 must read as -2147483648. Starting at `from` spares the values of earlier pages.
      if (type == kInt32)
        for (size_t i = from; i < out.ints.size(); ++i)
          out.ints[i] = static_cast<int32_t>(out.ints[i]);
      return {};
    }
    case kDeltaLengthByteArray:
      if (type != kByteArray) return corrupt("DELTA_LENGTH_BYTE_ARRAY on this type");
      return decode_delta_length(data, n, out);
    case kDeltaByteArray:
      if (type != kByteArray && type != kFixedLenByteArray)
        return corrupt("DELTA_BYTE_ARRAY on this type");
      return decode_delta_byte_array(data, n, out, charge);
    case kByteStreamSplit: return decode_byte_stream_split(type, type_length, data, n, out);
    default: return std::unexpected("unsupported encoding " + std::to_string(encoding));
  }
}

// The counterpart of read_varint(): 300 is written as AC 02, and 0 still takes one byte.
void put_varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

namespace {

void flush_literals(std::vector<uint32_t>& lit, int width, std::string& out) {
  if (lit.empty()) return;
  size_t groups = (lit.size() + 7) / 8;
  // Bit-packed runs count in groups of 8, so missing values are filled with zeros. A reader cannot
  // tell these from real ones, hence padding may occur only at the very end. Three values of width
  // 2 become one group: header 3, then 2 bytes.
  lit.resize(groups * 8, 0);
  put_varint((groups << 1) | 1, out);
  size_t at = out.size();
  out.append(groups * width, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  size_t bit = 0;
  for (uint32_t v : lit)
    for (int b = 0; b < width; ++b, ++bit)
      if ((v >> b) & 1) p[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  lit.clear();
}

}  // namespace

// Neither the value count nor the width is written, so the reader has to know both. Repeats of 8
// or more become RLE runs and the rest is collected as literals. At width 3, the values 1, 2 and
// twenty 5s give one literal group (1, 2 and six 5s) and then a run of 14, written as 1C 05.
void encode_rle(const std::vector<uint32_t>& v, int width, std::string& out) {
  const size_t value_bytes = (width + 7) / 8;
  std::vector<uint32_t> lit;
  size_t i = 0, n = v.size();
  while (i < n) {
    size_t j = i;
    while (j < n && v[j] == v[i]) ++j;
    size_t run = j - i;
    if (run >= 8) {
      // Literal groups hold 8 values: top the pending ones up from the run.
      while (lit.size() % 8 != 0 && run > 0) {
        lit.push_back(v[i++]);
        --run;
      }
      // Topping up may have left fewer than 8 repeats, which then join the literals. If 8 or more
      // are left, the pending literals fill whole groups, so this flush adds no padding.
      if (run >= 8) {
        flush_literals(lit, width, out);
        put_varint(run << 1, out);
        for (size_t b = 0; b < value_bytes; ++b)
          out.push_back(static_cast<char>((v[i] >> (8 * b)) & 0xff));
        i += run;
        continue;
      }
    }
    for (; run > 0; --run) lit.push_back(v[i++]);
  }
  flush_literals(lit, width, out);
}

}  // namespace quilfen::parquet
