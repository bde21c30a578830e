// Record and MessagePack byte formats and the tolerant record reader.
#include <gtest/gtest.h>

#include <random>

#include "graph/records.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"
#include "msgpack/msgpack.h"

namespace quilfen {
namespace {

using graph::AdjEntry;
using graph::EdgeRecord;
using graph::NodeRecord;
using testing::hex;
using testing::J;

// Taking ints lets callers write byte values above 0x7f without a cast at each one, and appending
// them one by one keeps embedded zero bytes, which a C string literal would be cut at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The blob of an empty map is the single byte 0x80, and props is written as an array of integers,
// not as a binary value. So 91 opens a one-element array and cc 80 holds that byte, since 0x80 is
// past 127 and needs the two-byte form. The node is 92 (two fields), 90 (no labels), then props.
TEST(RecordBytes, EmptyNodeAndEdgeExamples) {
  auto blob = txn::encode_props(J("{}"));
  ASSERT_TRUE(blob);
  NodeRecord n{{}, *blob};
  EXPECT_EQ(hex(*n.serialize()), "92 90 91 cc 80");
  EdgeRecord e{1, 2, 3, *blob};
  EXPECT_EQ(hex(*e.serialize()), "94 01 02 03 91 cc 80");
}

TEST(RecordBytes, RoundTripWithWideFields) {
  // The labels sit on both sides of the limits where the integer form grows: 127 still fits one
  // byte, 128 does not. The explicit length 4 is needed because the first props byte is zero and
  // would otherwise end the string at once.
  NodeRecord n{{0, 127, 128, 65536, 0xffffffffu}, std::string("\x00\x7f\x80\xff", 4)};
  auto back = NodeRecord::deserialize(*n.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  EdgeRecord e{UINT64_MAX, 256, 0xffffffffu, "xyz"};
  auto eback = EdgeRecord::deserialize(*e.serialize());
  ASSERT_TRUE(eback);
  EXPECT_EQ(*eback, e);
}

// read_edge_ends gives what a full decode gives, for records in the
// written form (every integer width) and in the forms only the tolerant
// reader takes, including its errors.
TEST(RecordReader, EdgeEndsAgreeWithTheFullDecode) {
  std::vector<std::string> records;
  // Pairing v with UINT64_MAX - v puts a narrow integer beside a wide one in the same record, so a
  // wrong width for the first field would shift the second. The cast wraps the edge type: 1 << 40
  // becomes 0 and UINT64_MAX becomes 0xffffffff.
  for (uint64_t v :
       {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{65536}, uint64_t{1} << 40, UINT64_MAX})
    records.push_back(*EdgeRecord{v, UINT64_MAX - v, static_cast<uint32_t>(v), "\x81"}.serialize());
  // Here 5 is written as cc 05 though one byte would do, and the third field is 00 00 00 01 00 00
  // 00 00, that is 2^32, one more than 32 bits can hold. Both readers must treat it alike.
  records.push_back(bytes({0x94, 0xcc, 0x05, 0x06, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0x90}));
  // The map form names its fields, and dst comes before src here, so a reader that relied on
  // position would swap the two ends.
  records.push_back(
      bytes({0x84, 0xa3, 'd', 's', 't', 0x02, 0xa3, 's',  'r', 'c', 0x01, 0xa9, 'e', 'd', 'g',
             'e',  '_',  't', 'y', 'p', 'e',  0x03, 0xa5, 'p', 'r', 'o',  'p',  's', 0x90}));
  records.push_back(bytes({0x94, 0xd0, 0x05, 0x02, 0x03, 0x90}));  // signed form
  records.push_back(bytes({0x94, 0x01, 0xcd, 0x02}));              // cut short
  // The three integers are all readable but props, the fourth field, is absent. This holds
  // read_edge_ends to the full decode's answer even where it has already seen everything it
  // returns.
  records.push_back(bytes({0x93, 0x01, 0x02, 0x03}));
  records.push_back(bytes({}));
  for (const std::string& r : records) {
    auto full = EdgeRecord::deserialize(r);
    auto ends = graph::read_edge_ends(r);
    // This must be an ASSERT: the lines below take the error or the value of both results
    // according to full alone, which is valid only when the two agree.
    ASSERT_EQ(ends.has_value(), full.has_value()) << hex(r);
    if (!full) {
      EXPECT_EQ(ends.error().to_string(), full.error().to_string());
      continue;
    }
    EXPECT_EQ(ends->src, full->src) << hex(r);
    EXPECT_EQ(ends->dst, full->dst) << hex(r);
    EXPECT_EQ(ends->edge_type, full->edge_type) << hex(r);
  }
}

// The rows fix one byte form per value. Keys come out sorted, the last of two equal keys wins, and
// integers take the shortest form: -32 is the single byte e0, while -33 needs d0 df. A float stays
// a float, so 1.0 takes cb and eight bytes and does not turn into the integer 1.
TEST(RecordBytes, PropertyBlobEncoding) {
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {"{\"b\":1,\"a\":2}", "82 a1 61 02 a1 62 01"},
      {"{\"a\":1,\"a\":2}", "81 a1 61 02"},
      {"{\"i\":1}", "81 a1 69 01"},
      {"{\"f\":1.0}", "81 a1 66 cb 3f f0 00 00 00 00 00 00"},
      {"{\"n\":-33}", "81 a1 6e d0 df"},
      {"{\"n\":-32}", "81 a1 6e e0"},
      {"{\"u\":18446744073709551615}", "81 a1 75 cf ff ff ff ff ff ff ff ff"},
      {"{\"x\":[null,true,false]}", "81 a1 78 93 c0 c3 c2"},
  };
  for (const Case& c : cases) {
    auto blob = txn::encode_props(J(c.json));
    ASSERT_TRUE(blob);
    EXPECT_EQ(hex(*blob), c.hex) << c.json;
  }
  // Sorting applies at each level: the outer map starts with "a" though "b" was given first, and
  // the inner one starts with "c" though "d" was.
  auto back = txn::decode_props(*txn::encode_props(J("{\"b\":{\"d\":1,\"c\":2},\"a\":0}")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_map().entries()[0].first, "a");
  EXPECT_EQ(back->find("b")->as_map().entries()[0].first, "c");
}

TEST(RecordReader, MapFormAndExtraKeys) {
  // {"labels":[1,2], "x": nil, "props": [0x80]} reads like the array form.
  std::string m = bytes({0x83, 0xa6}) + "labels" +
                  bytes({0x92, 0x01, 0x02, 0xa1, 'x', 0xc0, 0xa5}) + "props" +
                  bytes({0x91, 0xcc, 0x80});
  // The header 83 announces three pairs. The unknown key "x" must have its value consumed as well
  // as its name, or the reader would take the nil for the next key.
  auto rec = NodeRecord::deserialize(m);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(*rec, (NodeRecord{{1, 2}, "\x80"}));
  // Keys by position, props as a binary value.
  std::string pos = bytes({0x82, 0x01, 0xc4, 0x01, 0x80, 0x00, 0x90});
  // Key 1 stands for props and key 0 for labels, given in reverse order. c4 01 80 is a binary
  // value of length one, and it yields the same blob as the array form 91 cc 80.
  rec = NodeRecord::deserialize(pos);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(*rec, (NodeRecord{{}, "\x80"}));
}

// The texts are compared whole, so any rewording shows up here. A missing value reads as a marker
// error, a payload cut after its marker as a data error. Too many elements and too few have
// different texts. A binary value stands in for a sequence of its bytes: c4 02 05 06 offers 5
// where the labels belong. The bytes 1 and seven zeros after cf make 2^56, too large for a label.
TEST(RecordReader, ErrorTexts) {
  struct Case {
    bool edge;
    std::string data;
    const char* text;
  } cases[] = {
      {false, bytes({0x93, 0x90, 0x90, 0xc0}), "decode: array had incorrect length, expected 2"},
      {false, bytes({0x91, 0x90}),
       "decode: invalid length 1, expected struct NodeRecord with 2 elements"},
      {true, bytes({0x92, 0x01, 0x02}),
       "decode: invalid length 2, expected struct EdgeRecord with 4 elements"},
      {false, bytes({0x81, 0xa6}) + "labels" + bytes({0x90}), "decode: missing field `props`"},
      {false, bytes({0x82, 0x00, 0x90, 0xa6}) + "labels" + bytes({0x90}),
       "decode: duplicate field `labels`"},
      {false, bytes({0xa3}) + "abc",
       "decode: invalid type: string \"abc\", expected struct NodeRecord"},
      {true, bytes({0x05}), "decode: invalid type: integer `5`, expected struct EdgeRecord"},
      {false, "", "decode: IO error while reading marker: failed to fill whole buffer"},
      {false, bytes({0x92, 0x91}),
       "decode: IO error while reading marker: failed to fill whole buffer"},
      {false, bytes({0x92, 0x91, 0xce, 0x00}),
       "decode: IO error while reading data: failed to fill whole buffer"},
      {false, bytes({0x92, 0x91, 0xcf, 1, 0, 0, 0, 0, 0, 0, 0, 0x90}),
       "decode: invalid value: integer `72057594037927936`, expected u32"},
      {false, bytes({0x92, 0x90, 0x91, 0xcd, 0x01, 0x00}),
       "decode: invalid value: integer `256`, expected u8"},
      {false, bytes({0xc4, 0x02, 0x05, 0x06}),
       "decode: invalid type: integer `5`, expected a sequence"},
      {false, bytes({0xc4, 0x00}),
       "decode: invalid length 0, expected struct NodeRecord with 2 elements"},
      {false, bytes({0x92, 0xc1}), "decode: wrong msgpack marker Reserved"},
  };
  // Rows must be inputs that fail, because error() is taken without first asking whether the read
  // succeeded.
  for (const Case& c : cases) {
    auto err =
        c.edge ? EdgeRecord::deserialize(c.data).error() : NodeRecord::deserialize(c.data).error();
    EXPECT_EQ(err.to_string(), c.text) << hex(c.data);
  }
}

// The props array may mix every unsigned and non-negative signed form; the
// reader switches to the general path mid-array and back without losing a
// byte, and a bad element after a run of plain bytes keeps its usual text.
TEST(RecordReader, PropsArrayMixingIntegerForms) {
  // In the second row ff comes from cc ff, 42 from the four-byte form, 05 from the signed d0 form,
  // 80 from the eight-byte form and 7f from a plain byte. A bare ff, as in the row that ends with
  // it, is the one-byte form of -1 and is refused.
  struct Case {
    std::string props;  // the props field, array header included
    std::string blob;   // expected blob, or empty when the read fails
    const char* text;   // expected error text
  } cases[] = {
      {bytes({0x93, 0x01, 0xcd, 0x00, 0x41, 0xcc, 0x90}), "\x01\x41\x90", ""},
      {bytes({0x95, 0xcc, 0xff, 0xce, 0, 0, 0, 0x42, 0xd0, 0x05,
              0xcf, 0,    0,    0,    0, 0, 0, 0,    0x80, 0x7f}),
       "\xff\x42\x05\x80\x7f", ""},
      {bytes({0x94, 0x61, 0x62, 0xd1, 0x00, 0x63, 0x64}), "abcd", ""},
      {bytes({0x93, 0x61, 0x62, 0xcd, 0x01, 0x00}), "",
       "decode: invalid value: integer `256`, expected u8"},
      {bytes({0x93, 0x61, 0x62, 0xff}), "", "decode: invalid value: integer `-1`, expected u8"},
      {bytes({0x93, 0x61, 0xcc, 0x90, 0xc0}), "", "decode: invalid type: unit value, expected u8"},
      {bytes({0x93, 0x61, 0x62}), "",
       "decode: IO error while reading marker: failed to fill whole buffer"},
      {bytes({0x92, 0x61, 0xcc}), "",
       "decode: IO error while reading data: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    // 92 90 opens a two-field node with no labels, so the props array starts at the third byte and
    // runs to the end of the data.
    std::string data = bytes({0x92, 0x90}) + c.props;
    auto rec = NodeRecord::deserialize(data);
    // An empty blob marks a row that must fail, so a successful read of an empty props array can't
    // be expressed in this table.
    if (c.blob.empty()) {
      ASSERT_FALSE(rec) << hex(data);
      EXPECT_EQ(rec.error().to_string(), c.text) << hex(data);
    } else {
      ASSERT_TRUE(rec) << hex(data) << ": " << rec.error().to_string();
      EXPECT_EQ(rec->props, c.blob) << hex(data);
    }
    // Same outcome for the edge record, whose props field comes last too.
    auto edge = EdgeRecord::deserialize(bytes({0x94, 0x01, 0x02, 0x03}) + c.props);
    // One comparison covers both outcomes: the blob is compared after a success, the error text
    // after a failure, and a result of the wrong kind shows up as a mismatch.
    EXPECT_EQ(edge ? edge->props : edge.error().to_string(), c.blob.empty() ? c.text : c.blob);
  }
}

// The fields take 4, 8 and 8 bytes with no padding between them: 256 becomes 00 01 00 00, 1
// becomes 01 and seven zeros, and the last value is stored low byte first.
TEST(RecordReader, AdjEntryIsTwentyLittleEndianBytes) {
  AdjEntry a{256, 1, 0x0102030405060708ull};
  auto b = a.encode();
  EXPECT_EQ(hex(std::string_view(b.data(), 20)),
            "00 01 00 00 01 00 00 00 00 00 00 00 08 07 06 05 04 03 02 01");
  EXPECT_EQ(*AdjEntry::decode(std::string_view(b.data(), 20)), a);
  // One byte short and one byte long are both refused, so trailing bytes are not ignored.
  for (size_t n : {19, 21}) {
    std::string v(n, '\0');
    EXPECT_EQ(AdjEntry::decode(v).error().to_string(),
              "corrupt storage: AdjEntry value is not exactly 20 bytes");
  }
}

TEST(MessagePack, DecoderTextsAndDepthLimit) {
  // c3 opens a two-byte sequence but 28 cannot continue it, so the fault is at index 0. In the
  // next check 'a' is valid and e2 opens a three-byte sequence that the string's end cuts off,
  // hence "incomplete" and index 1.
  EXPECT_EQ(msgpack::decode(bytes({0xa2, 0xc3, 0x28})).error().message,
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(msgpack::decode(bytes({0xa2, 'a', 0xe2})).error().message,
            "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1");
  // The general decoder refuses a binary value, although the record readers accept one for props.
  EXPECT_EQ(msgpack::decode(bytes({0xc4, 0x00})).error().message,
            "invalid type: byte array, expected any valid JSON value");
  EXPECT_EQ(msgpack::decode(bytes({0x92, 0x01})).error().message,
            "IO error while reading marker: failed to fill whole buffer");
  // A float where a string or a byte belongs is shown alike by both readers.
  EXPECT_EQ(
      msgpack::decode(bytes({0x81, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc0})).error().message,
      "invalid type: floating point `1.0`, expected a string");
  EXPECT_EQ(NodeRecord::deserialize(bytes({0x92, 0x90, 0x91, 0xca, 0x3f, 0xc0, 0, 0}))
                .error()
                .to_string(),
            "decode: invalid type: floating point `1.5`, expected u8");
  // 1024 nested arrays are accepted, 1025 are not.
  std::string ok(1024, static_cast<char>(0x91));
  // Each 91 opens an array of one element, and the closing nil fills the innermost. The input is
  // therefore complete, and in the deeper string below nesting is the only reason to fail.
  ok.push_back(static_cast<char>(0xc0));
  EXPECT_TRUE(msgpack::decode(ok));
  std::string deep(1025, static_cast<char>(0x91));
  deep.push_back(static_cast<char>(0xc0));
  EXPECT_EQ(msgpack::decode(deep).error().message, "depth limit exceeded");
  // Float 32 widens; non-finite floats read as null.
  EXPECT_EQ(*msgpack::decode(bytes({0xca, 0x3f, 0xc0, 0, 0})), Value::real(1.5));
  // 7f f0 followed by six zero bytes is positive infinity.
  EXPECT_TRUE(msgpack::decode(bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0}))->is_null());
}

}  // namespace
}  // namespace quilfen

namespace quilfen {
namespace {

// Arbitrary bytes never crash the readers: they decode or report an error.
TEST(RecordReader, SurvivesDamagedInput) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  std::string node =
      *graph::NodeRecord{{1, 300}, *txn::encode_props(testing::J("{\"a\":[1,\"x\",{\"b\":null}]}"))}
           .serialize();
  std::string edge = *graph::EdgeRecord{5, 70000, 2, "\x81\xa1z\x01"}.serialize();
  for (int i = 0; i < 20000; ++i) {
    // The rounds take turns: a damaged node, a damaged edge, then pure noise of 0 to 11 bytes. The
    // damaged kinds get past the header checks more often than noise does.
    std::string s = i % 3 == 0 ? node : i % 3 == 1 ? edge : std::string(rng() % 12, '\0');
    if (i % 3 == 2) {
      for (char& c : s) c = static_cast<char>(rng());
    } else {
      int edits = 1 + rng() % 3;
      for (int e = 0; e < edits; ++e) s[rng() % s.size()] = static_cast<char>(rng());
      // About a quarter of the damaged records are also cut. The remainder is below the current
      // size, so at least one byte goes and the result may be empty.
      if (rng() % 4 == 0) s.resize(rng() % s.size());
    }
    auto n = graph::NodeRecord::deserialize(s);
    auto e = graph::EdgeRecord::deserialize(s);
    auto v = msgpack::decode(s);
    // A node can decode while the blob inside it is damaged, so the blob goes through its own
    // decoder too.
    if (n) (void)txn::decode_props(n->props);
    if (!e) {
      EXPECT_FALSE(e.error().to_string().empty());
    }
    (void)v;
  }
}

// A lone value and one property read from a record's bytes answer as the
// general decoder of the whole blob does: integers at every width's edges,
// floats, strings around the short form's 31 bytes, long keys, nested
// values, and every prefix of the blob (cut short: an error either way).
TEST(RecordReader, PropertyReadsAgreeWithTheDecoder) {
  const std::vector<std::string> values = {"0",
                                           "127",
                                           "128",
                                           "255",
                                           "256",
                                           "65535",
                                           "65536",
                                           "4294967295",
                                           "4294967296",
                                           "18446744073709551615",
                                           "-1",
                                           "-32",
                                           "-33",
                                           "-128",
                                           "-129",
                                           "-32768",
                                           "-32769",
                                           "-2147483648",
                                           "-2147483649",
                                           "-9223372036854775808",
                                           "1.5",
                                           "-0.0",
                                           "null",
                                           "true",
                                           "false",
                                           "\"\"",
                                           "\"" + std::string(31, 'x') + "\"",
                                           "\"" + std::string(32, 'y') + "\"",
                                           "[1,\"a\"]",
                                           "{\"k\":{\"j\":2}}"};
  // Forty characters exceed the short string form's 31, so this key needs a separate length byte.
  const std::string long_key(40, 'k');
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The same value appears three times, so finding "z" means stepping correctly over two copies
    // of it and over the long key.
    const std::string json = "{\"a\":" + v + ",\"" + long_key + "\":" + v + ",\"z\":" + v + "}";
    const std::string blob = *txn::encode_props(J(json));
    const Value whole = *txn::decode_props(blob);
    for (const std::string& key :
         {std::string("a"), long_key, std::string("z"), std::string("m")}) {
      // "m" is absent and sorts between two keys that are present. A missing key must give a null
      // value, not an error.
      auto got = graph::read_property(blob, key);
      ASSERT_TRUE(got.has_value());
      const Value* want = whole.find(key);
      EXPECT_EQ(*got, want ? *want : Value::null());
    }
    auto place = graph::find_property(blob, "a");
    ASSERT_TRUE(place && place->found);
    // value and end are offsets into the blob, with end one past the last byte, so their
    // difference is the length of the encoded value.
    const std::string_view lone =
        std::string_view(blob).substr(place->value, place->end - place->value);
    EXPECT_EQ(*txn::decode_props(lone), *whole.find("a"));
    for (size_t cut = 0; cut < blob.size(); ++cut) {
      const std::string_view part = std::string_view(blob).substr(0, cut);
      // "z" is the last key, so the reader has to pass over all that comes before it, and a cut
      // anywhere must be noticed just as the full decode notices it.
      EXPECT_EQ(graph::read_property(part, "z").has_value(), msgpack::decode(part).has_value())
          << cut;
      // The lone value is shorter than the blob, so cut is clamped to its length. The later rounds
      // then decode it whole, which is what reaches the comparison of values below.
      auto general = msgpack::decode(lone.substr(0, std::min(cut, lone.size())));
      auto fast = txn::decode_props(lone.substr(0, std::min(cut, lone.size())));
      ASSERT_EQ(fast.has_value(), general.has_value()) << cut;
      if (fast) {
        EXPECT_EQ(*fast, *general);
      }
    }
  }
}

}  // namespace
}  // namespace quilfen
