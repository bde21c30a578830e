// Stored property blobs written as JSON text: the direct writer must give
// exactly the text of decoding the blob and writing the Value, and must hand
// every blob it does not handle to the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"
#include "msgpack/props_text.h"

namespace quilfen {
namespace {

// The text of the decoder's road: decode, then write.
std::expected<std::string, std::string> reference(std::string_view blob) {
  auto v = msgpack::decode(blob);
  // Only the message is kept, so that a failure compares equal to the plain string error that
  // blob_to_json returns.
  if (!v) return std::unexpected(v.error().message);
  return json::to_string(*v);
}

// Lists and maps (kinds 7 to 9) are drawn only while depth is above 0, and their elements get
// depth - 1, so the recursion ends in scalars and strings.
Value random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 9 : 6);
  switch (kind(rng)) {
    case 0: return Value();
    case 1: return Value::boolean(rng() & 1);
    case 2: {
      static const uint64_t edges[] = {
          0,     127,   128,           255,           256,
          65535, 65536, 4294967295ull, 4294967296ull, std::numeric_limits<uint64_t>::max()};
      // Half the draws sit at the edges of integer widths; the rest shift a 64-bit number right by
      // 0 to 63 bits, so that small numbers come up as well as huge ones.
      return Value::uint(rng() % 2 ? edges[rng() % 10] : rng() >> (rng() % 64));
    }
    case 3: {
      static const int64_t edges[] = {-1,
                                      -32,
                                      -33,
                                      -128,
                                      -129,
                                      -32768,
                                      -32769,
                                      std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int64_t>::min()};
      // The shift of at least one bit leaves at most 2^63 - 1; negating that before subtracting 1
      // reaches the smallest int64 without overflow. A shifted value of 0 gives -1, so the result
      // is always negative.
      return Value::integer(rng() % 2 ? edges[rng() % 9]
                                      : -static_cast<int64_t>(rng() >> (1 + rng() % 63)) - 1);
    }
    case 4: {
      static const double edges[] = {0.0,
                                     -0.0,
                                     0.1,
                                     1e15,
                                     1e16,
                                     1.5e-7,
                                     1e-5,
                                     1e-6,
                                     -2.5,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::denorm_min()};
      // The other half scales a 53-bit integer, which a double holds exactly, by a power of two
      // from -100 to 99, so no infinity or NaN arises.
      double d = rng() % 2 ? edges[rng() % 11]
                           : std::ldexp(static_cast<double>(rng() >> 11),
                                        static_cast<int>(rng() % 200) - 100);
      return Value::real(d);
    }
    case 5:
    case 6: {
      // Each piece is a whole UTF-8 character, so any sequence of them stays valid; among them are
      // characters JSON must escape and ones two, three and four bytes long.
      static const char* pieces[] = {"a",    "\"", "\\",       "\n",           "\x01",
                                     "\x1f", "/",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                     "\x7f", "z"};
      std::string s;
      // A quarter of the strings have 40 to 339 pieces, past the 31 bytes a fixstr header can
      // count.
      size_t n = rng() % 4 == 0 ? 40 + rng() % 300 : rng() % 12;
      for (size_t i = 0; i < n; ++i) s += pieces[rng() % 12];
      return Value::string(std::move(s));
    }
    case 7:
    case 8: {
      ValueList l;
      size_t n = rng() % 4 == 0 ? 16 + rng() % 10 : rng() % 5;
      for (size_t i = 0; i < n; ++i) l.push_back(random_value(rng, depth - 1));
      return Value::list(std::move(l));
    }
    default: {
      std::vector<ValueMap::Entry> entries;
      size_t n = rng() % 4 == 0 ? 16 + rng() % 10 : rng() % 6;
      for (size_t i = 0; i < n; ++i) {
        Value key = random_value(rng, 0);
        // A key that is not a string is replaced by a number from 0 to 19 as text, so repeats are
        // likely and from_entries has duplicates to merge.
        std::string k = key.is_string() ? key.as_string() : std::to_string(rng() % 20);
        entries.emplace_back(std::move(k), random_value(rng, depth - 1));
      }
      return Value::map(ValueMap::from_entries(std::move(entries)));
    }
  }
}

TEST(PropsText, SameTextAsDecodeAndWriteForStoredBlobs) {
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 3000; ++i) {
    Value v = random_value(rng, 4);
    auto blob = msgpack::encode(v);
    ASSERT_TRUE(blob);
    std::string fast;
    // The direct writer is called by itself, because blob_to_json could reach the right text
    // through the decoder even if the direct writer declined the blob.
    ASSERT_TRUE(msgpack::append_sorted_blob_json(*blob, fast)) << json::to_string(v);
    EXPECT_EQ(fast, json::to_string(v));
    EXPECT_EQ(msgpack::blob_to_json(*blob), reference(*blob));
  }
}

// Damage can leave a readable blob, so neither success nor failure is demanded, only the same text
// or the same error message from both roads.
TEST(PropsText, DamagedBlobsGiveTheDecodersAnswer) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    auto blob = msgpack::encode(random_value(rng, 3));
    ASSERT_TRUE(blob);
    std::string damaged = *blob;
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0 && !damaged.empty(); --flips)
      damaged[rng() % damaged.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) damaged.resize(rng() % (damaged.size() + 1));
    EXPECT_EQ(msgpack::blob_to_json(damaged), reference(damaged));
  }
}

// Hand-built blobs the storage engine never writes, and broken ones.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(PropsText, OtherBlobsTakeTheDecoderRoad) {
  std::string deep;
  // 0x91 opens an array of one element, so this nests kDepthLimit + 1 arrays around the integer 1;
  // dropping the first byte below leaves exactly kDepthLimit.
  for (int i = 0; i < msgpack::kDepthLimit + 1; ++i) deep.push_back(static_cast<char>(0x91));
  deep.push_back(0x01);
  std::string just_deep_enough = deep.substr(1);
  const std::string cases[] = {
      bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02}),  // keys out of order
      bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}),  // repeated key
      bytes({0x81, 0x01, 0x02}),                        // integer key
      bytes({0x81, 0xa1, 'a', 0xc4, 0x01, 0x00}),       // binary value
      bytes({0x81, 0xa1, 'a', 0xd4, 0x01, 0x00}),       // extension value
      bytes({0x81, 0xa1, 'a', 0xc1}),                   // reserved marker
      bytes({0x82, 0xa1, 'a', 0x01}),                   // ends early
      bytes({0xa2, 0xff, 0xfe}),                        // string not UTF-8
      bytes({0x81, 0xa2, 0xc3, 0x28, 0x01}),            // key not UTF-8
      bytes({}),                                        // empty
      bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}),      // infinity
      bytes({0xca, 0x3d, 0xcc, 0xcc, 0xcd}),            // float 32
      bytes({0x81, 0xd9, 0x01, 'k', 0xd0, 0x05}),       // str 8 key, int 8 >= 0
      bytes({0x01, 0x02}),                              // trailing bytes
      deep,
      just_deep_enough,
  };
  for (const std::string& blob : cases) {
    auto expected = reference(blob);
    auto got = msgpack::blob_to_json(blob);
    EXPECT_EQ(got, expected) << (expected ? *expected : expected.error());
    // The error road leaves earlier text alone.
    std::string out = "prefix";
    auto r = msgpack::append_blob_json(blob, out);
    EXPECT_EQ(out, expected ? "prefix" + *expected : std::string("prefix"));
    EXPECT_EQ(r.has_value(), expected.has_value());
  }
  // The expected texts are spelled out, because comparing with the reference cannot notice a
  // mistake both roads share. The entries b:1, a:2 come out sorted by key.
  EXPECT_EQ(msgpack::blob_to_json(bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02})),
            std::string(R"({"a":2,"b":1})"));
  // The float 32 nearest 0.1 is widened to a double, so the text shows the digits of the widened
  // value.
  EXPECT_EQ(msgpack::blob_to_json(bytes({0xca, 0x3d, 0xcc, 0xcc, 0xcd})),
            std::string("0.10000000149011612"));
}

}  // namespace
}  // namespace quilfen
