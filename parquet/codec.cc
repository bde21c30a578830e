/*
 * Converts page bytes between their compressed and plain forms, choosing the library by codec id.
 * decompress() hands the input to one helper per codec, and each helper sizes the output to the
 * declared length and fails unless exactly that many bytes come out. compress() works the other
 * way and appends: it grows the buffer to the codec's worst case, writes behind the existing bytes
 * and trims to the real length. After an error the output buffer may hold partial data or spare
 * room, so its contents must not be used.
 */
#include "parquet/codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "parquet/metadata.h"

namespace quilfen::parquet {
namespace {

using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(int32_t codec, std::string_view why) {
  return std::unexpected(codec_name(codec) + " decompression failed: " + std::string(why));
}

Status snappy_decompress(std::string_view in, size_t size, std::string& out) {
  size_t n = 0;
  // The length stored in the stream is compared before the resize, so a mismatch costs no
  // allocation, and RawUncompress, which writes that stored length, fits the buffer.
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n) || n != size)
    return fail(kSnappy, "bad uncompressed length");
  out.resize(size);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data()))
    return fail(kSnappy, "corrupt input");
  return {};
}

Status gzip_decompress(std::string_view in, size_t size, std::string& out) {
  out.resize(size);
  // Zeroed fields make zlib use its default allocators.
  z_stream z{};
  // 15 + 32: a zlib or gzip header, detected from the stream.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return fail(kGzip, "cannot initialise zlib");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  int rc = Z_OK;
  // Concatenated gzip members follow one another.
  while (true) {
    rc = inflate(&z, Z_FINISH);
    // A finished member is followed by another one only while both input and room remain.
    // inflateReset keeps the buffer pointers and counts, so the next member lands right behind the
    // last: with size 150 and members of 100 and 50 bytes, avail_out goes 150, 50, 0.
    if (rc == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0) {
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    break;
  }
  size_t produced = size - z.avail_out;
  inflateEnd(&z);
  // Both tests are needed: the size may be reached before the stream has ended, and a complete
  // stream may be too short.
  if (rc != Z_STREAM_END || produced != size) return fail(kGzip, "corrupt or short input");
  return {};
}

Status brotli_decompress(std::string_view in, size_t size, std::string& out) {
  out.resize(size);
  size_t n = size;
  // `n` goes in as the capacity of the output and comes back as the number of bytes written.
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != size)
    return fail(kBrotli, "corrupt input");
  return {};
}

Status zstd_decompress(std::string_view in, size_t size, std::string& out) {
  out.resize(size);
  size_t n = ZSTD_decompress(out.data(), size, in.data(), in.size());
  // The result is either a length or an error code in the same size_t, so it has to be tested for
  // an error before it is compared with the size.
  if (ZSTD_isError(n)) return fail(kZstd, ZSTD_getErrorName(n));
  if (n != size) return fail(kZstd, "short output");
  return {};
}

bool lz4_raw(std::string_view in, char* dst, size_t size) {
  // The LZ4 call takes int sizes; larger ones would be cut by the casts below.
  if (in.size() > INT32_MAX || size > INT32_MAX) return false;
  int n = LZ4_decompress_safe(in.data(), dst, static_cast<int>(in.size()), static_cast<int>(size));
  return n >= 0 && static_cast<size_t>(n) == size;
}

uint32_t be32(const char* p) {
  // Reading through unsigned bytes avoids sign extension when the bytes are widened. The bytes 00
  // 00 01 00 give 256.
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Blocks of [uncompressed size][compressed size][raw LZ4 block], sizes big-endian.
bool lz4_hadoop(std::string_view in, char* dst, size_t size) {
  size_t done = 0;
  while (!in.empty()) {
    if (in.size() < 8) return false;
    uint32_t raw = be32(in.data()), packed = be32(in.data() + 4);
    in.remove_prefix(8);
    // Keeping `raw` within size - done means `done` never passes `size`, so the subtraction cannot
    // wrap on the next block.
    if (packed > in.size() || raw > size - done) return false;
    if (!lz4_raw(in.substr(0, packed), dst + done, raw)) return false;
    done += raw;
    in.remove_prefix(packed);
  }
  return done == size;
}

bool lz4_frame(std::string_view in, char* dst, size_t size) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
  // Frees the context on each of the return paths below.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(
      ctx, &LZ4F_freeDecompressionContext);
  size_t done = 0;
  while (!in.empty()) {
    // Both counts are in-out: room and input offered before the call, bytes written and consumed
    // after it.
    size_t out_n = size - done, in_n = in.size();
    size_t rc = LZ4F_decompress(ctx, dst + done, &out_n, in.data(), &in_n, nullptr);
    if (LZ4F_isError(rc)) return false;
    done += out_n;
    in.remove_prefix(in_n);
    if (rc == 0 && in.empty()) break;
    if (in_n == 0 && out_n == 0) return false;  // no progress: output full or input stuck
  }
  return done == size;
}

Status lz4_decompress(int32_t codec, std::string_view in, size_t size, std::string& out) {
  out.resize(size);
  if (codec == kLz4Raw) {
    if (!lz4_raw(in, out.data(), size)) return fail(codec, "corrupt input");
    return {};
  }
  // The older LZ4 codec id is written in three framings by different tools.
  static constexpr char kFrameMagic[] = {'\x04', '\x22', '\x4d', '\x18'};
  // The frame format is recognised by its magic number, and anything else is tried as Hadoop
  // blocks, whose size fields must add up. A raw block has no marker, so it comes last. Each
  // attempt writes from the start of the buffer and overwrites what a failed one left.
  if (in.size() >= 4 && std::memcmp(in.data(), kFrameMagic, 4) == 0) {
    if (lz4_frame(in, out.data(), size)) return {};
  } else if (lz4_hadoop(in, out.data(), size)) {
    return {};
  }
  if (lz4_raw(in, out.data(), size)) return {};
  return fail(codec, "corrupt input");
}

}  // namespace

std::string codec_name(int32_t codec) {
  switch (codec) {
    case kUncompressed: return "UNCOMPRESSED";
    case kSnappy: return "SNAPPY";
    case kGzip: return "GZIP";
    case kLzo: return "LZO";
    case kBrotli: return "BROTLI";
    case kLz4Hadoop: return "LZ4";
    case kZstd: return "ZSTD";
    case kLz4Raw: return "LZ4_RAW";
    default: return "codec " + std::to_string(codec);
  }
}

std::expected<void, std::string> decompress(int32_t codec, std::string_view in, size_t size,
                                            std::string& out) {
  switch (codec) {
    case kUncompressed:
      // No library checks this copy, so the sizes are compared here.
      if (in.size() != size) return fail(codec, "page size mismatch");
      out.assign(in);
      return {};
    case kSnappy: return snappy_decompress(in, size, out);
    case kGzip: return gzip_decompress(in, size, out);
    case kBrotli: return brotli_decompress(in, size, out);
    case kZstd: return zstd_decompress(in, size, out);
    case kLz4Hadoop:
    case kLz4Raw: return lz4_decompress(codec, in, size, out);
    // LZO has a name but no decoder, so it ends up here with the unknown ids.
    default: return std::unexpected("unsupported compression codec " + codec_name(codec));
  }
}

std::expected<void, std::string> compress(int32_t codec, std::string_view in, std::string& out) {
  // Start of this call's output; the bytes before it belong to the caller.
  size_t at = out.size();
  switch (codec) {
    case kUncompressed: out.append(in); return {};
    case kSnappy: {
      out.resize(at + snappy::MaxCompressedLength(in.size()));
      size_t n = 0;
      snappy::RawCompress(in.data(), in.size(), out.data() + at, &n);
      out.resize(at + n);
      return {};
    }
    case kZstd: {
      out.resize(at + ZSTD_compressBound(in.size()));
      // Level 1 favours speed over compression ratio.
      size_t n = ZSTD_compress(out.data() + at, out.size() - at, in.data(), in.size(), 1);
      if (ZSTD_isError(n))
        return std::unexpected(std::string("ZSTD compression failed: ") + ZSTD_getErrorName(n));
      out.resize(at + n);
      return {};
    }
    case kGzip: {
      // compressBound allows for the 6-byte zlib wrapper, while a gzip header and trailer take 18
      // bytes; the extra 32 cover the difference.
      uLong bound = compressBound(static_cast<uLong>(in.size())) + 32;
      out.resize(at + bound);
      z_stream z{};
      if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK)
        return std::unexpected(std::string("GZIP compression failed"));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(bound);
      // One call with Z_FINISH has all the input and the full bound, so any result but
      // Z_STREAM_END is a failure.
      int rc = deflate(&z, Z_FINISH);
      size_t n = bound - z.avail_out;
      deflateEnd(&z);
      if (rc != Z_STREAM_END) return std::unexpected(std::string("GZIP compression failed"));
      out.resize(at + n);
      return {};
    }
    case kLz4Raw: {
      int bound = LZ4_compressBound(static_cast<int>(in.size()));
      out.resize(at + bound);
      int n = LZ4_compress_default(in.data(), out.data() + at, static_cast<int>(in.size()), bound);
      // LZ4_compress_default reports failure as 0.
      if (n <= 0) return std::unexpected(std::string("LZ4 compression failed"));
      out.resize(at + n);
      return {};
    }
    default: return std::unexpected("unsupported compression codec " + codec_name(codec));
  }
}

}  // namespace quilfen::parquet
