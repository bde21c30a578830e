// Page compression codecs over Debian's libraries: Snappy, gzip (zlib),
// Brotli, LZ4 (raw blocks, the Hadoop block framing and the LZ4 frame
// format) and ZSTD.
//
// Decompression writes exactly the size the page header declares; output
// that would exceed it, or fall short of it, is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quilfen::parquet {

// Decompresses `in` into `out`, which must come out `size` bytes long.
std::expected<void, std::string> decompress(int32_t codec, std::string_view in, size_t size,
                                            std::string& out);

// Compresses `in` with `codec` (uncompressed, Snappy, gzip, ZSTD or LZ4 raw)
// and appends to `out`.
std::expected<void, std::string> compress(int32_t codec, std::string_view in, std::string& out);

// The codec's name for messages, e.g. "SNAPPY".
std::string codec_name(int32_t codec);

}  // namespace quilfen::parquet
