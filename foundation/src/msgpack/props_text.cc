/*
 * Turns a MessagePack blob into JSON text in one forward pass, with a cursor over the input and
 * output appended as it moves. A dispatch on the marker byte writes scalars directly and recurses
 * through arrays and maps, and a false from any level ends the whole pass with partial text left
 * behind. append_blob_json remembers where the output began, cuts that partial text off and runs
 * the full decoder, which supplies either a value to write or the error text.
 */
#include "msgpack/props_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/try.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"

namespace quilfen::msgpack {

namespace {

// Reads one MessagePack value and writes it as JSON, with the decoder's
// rules: float 32 widened, non-finite floats as null, at most
// msgpack::kDepthLimit nested containers, map keys strings. Every method
// returns false at the first thing it does not handle.
class Transcoder {
 public:
  Transcoder(std::string_view in, std::string& out)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()), out_(out) {}

  bool value(int depth_left) {
    if (p_ == end_) return false;
    uint8_t m = *p_++;
    // The first five ranges hold the value or length in the marker itself: 0xff read as int8_t is
    // -1, and 0xa3 opens a string of 0xa3 & 0x1f = 3 bytes.
    if (m <= 0x7f) return put_uint(m);
    if (m >= 0xe0) return put_int(static_cast<int8_t>(m));
    if (m >= 0xa0 && m <= 0xbf) return string(m & 0x1f);
    if (m >= 0x90 && m <= 0x9f) return array(m & 0x0f, depth_left);
    if (m >= 0x80 && m <= 0x8f) return map(m & 0x0f, depth_left);
    uint64_t u = 0;
    switch (m) {
      case 0xc0: out_.append("null"); return true;
      case 0xc2: out_.append("false"); return true;
      case 0xc3: out_.append("true"); return true;
      case 0xcc: return be(1, u) && put_uint(u);
      case 0xcd: return be(2, u) && put_uint(u);
      case 0xce: return be(4, u) && put_uint(u);
      case 0xcf: return be(8, u) && put_uint(u);
      // be() yields the raw bits, so the cast to the marker's own width must come first to extend
      // the sign: 0xfe is 254 as read and -2 as int8_t.
      case 0xd0: return be(1, u) && put_int(static_cast<int8_t>(u));
      case 0xd1: return be(2, u) && put_int(static_cast<int16_t>(u));
      case 0xd2: return be(4, u) && put_int(static_cast<int32_t>(u));
      case 0xd3: return be(8, u) && put_int(static_cast<int64_t>(u));
      case 0xca:
        if (!be(4, u)) return false;
        json::write_double(std::bit_cast<float>(static_cast<uint32_t>(u)), out_);
        return true;
      case 0xcb:
        if (!be(8, u)) return false;
        json::write_double(std::bit_cast<double>(u), out_);
        return true;
      case 0xd9: return be(1, u) && string(u);
      case 0xda: return be(2, u) && string(u);
      case 0xdb: return be(4, u) && string(u);
      case 0xdc: return be(2, u) && array(u, depth_left);
      case 0xdd: return be(4, u) && array(u, depth_left);
      case 0xde: return be(2, u) && map(u, depth_left);
      case 0xdf: return be(4, u) && map(u, depth_left);
      default: return false;  // binary, extension, reserved
    }
  }

 private:
  // The remaining count is compared before anything is read, and p_ moves only on success. Bytes
  // 01 02 give (1 << 8) | 2 = 258.
  bool be(size_t n, uint64_t& v) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return true;
  }

  bool put_uint(uint64_t u) {
    // 24 bytes are enough for any 64-bit integer, which needs at most 20 characters with its sign,
    // so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }

  bool put_int(int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }

  // The n bytes of a string payload, checked to be UTF-8.
  bool string_bytes(uint64_t n, std::string_view& s) {
    if (static_cast<uint64_t>(end_ - p_) < n) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return !msgpack::utf8_error(s).has_value();
  }

  bool string(uint64_t n) {
    std::string_view s;
    if (!string_bytes(n, s)) return false;
    json::write_string(s, out_);
    return true;
  }

  bool array(uint64_t n, int depth_left) {
    // Each container uses up one level. At depth_left 0 a scalar still passes, but even an empty
    // array is refused.
    if (depth_left <= 0) return false;
    out_.push_back('[');
    // Nothing is reserved from n, which the input merely claims: a count of four billion on a
    // short blob ends at the first value that finds no bytes.
    for (uint64_t i = 0; i < n; ++i) {
      if (i > 0) out_.push_back(',');
      if (!value(depth_left - 1)) return false;
    }
    out_.push_back(']');
    return true;
  }

  // A map key: a string form only.
  bool key(std::string_view& s) {
    if (p_ == end_) return false;
    uint8_t m = *p_++;
    uint64_t n = 0;
    if (m >= 0xa0 && m <= 0xbf)
      n = m & 0x1f;
    else if (m == 0xd9 || m == 0xda || m == 0xdb) {
      // The three markers are consecutive, so the shift gives length fields of 1, 2 and 4 bytes.
      if (!be(size_t{1} << (m - 0xd9), n)) return false;
    } else {
      return false;
    }
    return string_bytes(n, s);
  }

  bool map(uint64_t n, int depth_left) {
    if (depth_left <= 0) return false;
    out_.push_back('{');
    std::string_view previous;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view k;
      if (!key(k)) return false;
      // The first key has no predecessor. Without this test an empty first key would equal the
      // empty previous and be refused.
      if (i > 0) {
        if (!(previous < k)) return false;  // out of order or repeated
        out_.push_back(',');
      }
      // The view points into the blob, not into out_, so it stays valid while the nested value
      // grows the output.
      previous = k;
      json::write_string(k, out_);
      out_.push_back(':');
      if (!value(depth_left - 1)) return false;
    }
    out_.push_back('}');
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::string& out_;
};

}  // namespace

bool append_sorted_blob_json(std::string_view blob, std::string& out) {
  Transcoder t(blob, out);
  return t.value(msgpack::kDepthLimit);
}

std::expected<void, std::string> append_blob_json(std::string_view blob, std::string& out) {
  const size_t start = out.size();
  if (append_sorted_blob_json(blob, out)) return {};
  // Whatever the caller had in out before start survives, and json::write runs only after a
  // successful decode, so an error adds nothing.
  out.resize(start);
  auto v = msgpack::decode(blob);
  if (!v) return std::unexpected(std::move(v.error().message));
  json::write(*v, out);
  return {};
}

std::expected<std::string, std::string> blob_to_json(std::string_view blob) {
  std::string out;
  // Text is rarely much longer than the blob; one reservation avoids the
  // copies of repeated growth.
  out.reserve(std::max<size_t>(128, blob.size() + blob.size() / 4));
  QF_TRY(append_blob_json(blob, out));
  return out;
}

}  // namespace quilfen::msgpack
