// The Parquet writer read back by the reader: every column type, nulls,
// empty and null lists, row groups and pages cut small, each codec, the
// dictionary and its PLAIN fallback, and the Arrow schema metadata.
#include <gtest/gtest.h>

#include <lz4.h>

#include <random>
#include <string>

#include "json/writer.h"
#include "parquet/cells.h"
#include "parquet/codec.h"
#include "parquet/encoding.h"
#include "parquet/reader.h"
#include "parquet/writer.h"

namespace quilfen::parquet {
namespace {

// Item, metadata and whatever else Field holds keep their defaults, so callers add those
// afterwards. Fields are nullable unless told otherwise, which lets sample put nulls in its
// columns.
Field field(std::string name, Type t, bool nullable = true) {
  Field f;
  f.name = std::move(name);
  f.type = t;
  f.nullable = nullable;
  return f;
}

// An empty valid vector means that no row is null, so the first null has to create it with a 1 for
// each row. The array's length must therefore be set before this is called. The value in the
// nulled slot stays where it is.
void set_null(Array& a, size_t i) {
  if (a.valid.empty()) a.valid.assign(a.length, 1);
  a.valid[i] = 0;
}

// Booleans and integers of each width share the int64_t vector, with t alone telling them apart.
// Values must already fit t, since nothing is narrowed here.
Array int_array(Type t, const std::vector<int64_t>& v) {
  Array a;
  a.type = t;
  a.length = v.size();
  a.ints = v;
  return a;
}

// Offsets hold one entry more than there are strings: {"ab", "c"} gives bytes "abc" and offsets 0,
// 2, 3. No strings at all still leaves the single offset 0.
Array text_array(const std::vector<std::string>& v) {
  Array a;
  a.type = Type::Utf8;
  a.length = v.size();
  a.offsets.push_back(0);
  for (const std::string& s : v) {
    a.bytes += s;
    a.offsets.push_back(a.bytes.size());
  }
  return a;
}

// A batch of `rows` rows with one column of each writable type, pseudo-random
// values and nulls, and a list of strings with null, empty and null-element cases.
RecordBatch sample(size_t rows, uint32_t seed) {
  // The engine's output for a seed is fixed by the standard, so equal arguments give equal draws.
  // Adding or moving a draw changes all the data generated after it.
  std::mt19937_64 rng(seed);
  RecordBatch b;
  b.num_rows = rows;
  const Type ints[] = {Type::Boolean, Type::Int8,   Type::Int16,  Type::Int32, Type::Int64,
                       Type::UInt8,   Type::UInt16, Type::UInt32, Type::UInt64};
  for (Type t : ints) {
    std::vector<int64_t> v(rows);
    for (auto& x : v) {
      uint64_t r = rng();
      // Each cast keeps the low bits and brings the value into the column's range: a low byte of
      // 0xff becomes -1 for Int8 and 255 for UInt8. Int64 and UInt64 take the default case, so a
      // UInt64 of 2^63 or more is held as a negative number with the same bits.
      switch (t) {
        case Type::Boolean: x = r & 1; break;
        case Type::Int8: x = static_cast<int8_t>(r); break;
        case Type::Int16: x = static_cast<int16_t>(r); break;
        case Type::Int32: x = static_cast<int32_t>(r); break;
        case Type::UInt8: x = static_cast<uint8_t>(r); break;
        case Type::UInt16: x = static_cast<uint16_t>(r); break;
        case Type::UInt32: x = static_cast<uint32_t>(r); break;
        default: x = static_cast<int64_t>(r); break;
      }
    }
    b.fields.push_back(field("c" + std::to_string(b.fields.size()), t));
    b.columns.push_back(int_array(t, v));
  }
  for (Type t : {Type::Float32, Type::Float64}) {
    Array a;
    a.type = t;
    a.length = rows;
    // Float32 values are multiples of 0.5 up to 499.5, which a 32-bit float holds exactly, so the
    // trip through the file cannot round them.
    for (size_t i = 0; i < rows; ++i)
      a.reals.push_back(t == Type::Float32 ? 0.5 * (rng() % 1000) : rng() * 1e-3);
    b.fields.push_back(field("c" + std::to_string(b.fields.size()), t));
    b.columns.push_back(std::move(a));
  }
  // At most seven distinct words suit a dictionary, while the other column is nearly all distinct
  // and makes its dictionary grow with the rows.
  std::vector<std::string> words, uniques;
  for (size_t i = 0; i < rows; ++i) {
    words.push_back("w" + std::to_string(rng() % 7));
    uniques.push_back("u" + std::to_string(rng()));
  }
  b.fields.push_back(field("few", Type::Utf8));
  b.columns.push_back(text_array(words));
  b.fields.push_back(field("many", Type::Utf8));
  b.columns.push_back(text_array(uniques));
  // About one value in five becomes null. This runs before the list and _id columns are added: the
  // list gets its nulls separately, and _id must have none.
  for (size_t c = 0; c < b.columns.size(); ++c)
    for (size_t i = 0; i < rows; ++i)
      if (rng() % 5 == 0) set_null(b.columns[c], i);
  // A list of strings.
  Field lf = field("tags", Type::List);
  lf.item = std::make_shared<Field>(field("item", Type::Utf8));
  Array list;
  list.type = Type::List;
  list.length = rows;
  list.offsets.push_back(0);
  std::vector<std::string> items;
  std::vector<size_t> null_items;
  for (size_t i = 0; i < rows; ++i) {
    size_t n = rng() % 4;
    for (size_t k = 0; k < n; ++k) {
      // The index is taken before the push, so it names the element about to be added. That
      // element still gets a text, which keeps the offsets and the null positions aligned.
      if (rng() % 6 == 0) null_items.push_back(items.size());
      items.push_back("t" + std::to_string(rng() % 50));
    }
    list.offsets.push_back(items.size());
  }
  list.items = std::make_unique<Array>(text_array(items));
  for (size_t i : null_items) set_null(*list.items, i);
  // Only a list that is already empty may become null, so a null row owns no items. The empty
  // lists left over keep the difference between empty and null under test.
  for (size_t i = 0; i < rows; ++i)
    if (rng() % 7 == 0 && list.offsets[i] == list.offsets[i + 1]) set_null(list, i);
  b.fields.push_back(lf);
  b.columns.push_back(std::move(list));
  // A required column.
  std::vector<int64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = static_cast<int64_t>(i);
  b.fields.push_back(field("_id", Type::Int64, false));
  b.columns.push_back(int_array(Type::Int64, ids));
  return b;
}

// The offset numbers rows across the whole file: with groups of 1000 rows, the second group's
// first line starts with "1000:". Text is appended to out, so successive groups build one string.
std::string rows_text(const RecordBatch& b, size_t offset, std::string& out) {
  for (size_t r = 0; r < b.num_rows; ++r) {
    ValueList row;
    for (const Array& a : b.columns) row.push_back(cell_value(a, r));
    out += std::to_string(offset + r) + ":" + json::to_string(Value::list(std::move(row))) + "\n";
  }
  return out;
}

// ASSERT macros need a void function, so failures are recorded with EXPECT and followed by an
// explicit return. The empty result alone does not signal an error, because a file without rows
// gives it too.
std::string read_back(const std::string& bytes, std::vector<Field>* fields = nullptr) {
  auto reader = FileReader::open(bytes);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return "";
  if (fields) *fields = reader->fields();
  std::string out;
  size_t offset = 0;
  for (size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    EXPECT_TRUE(batch) << batch.error();
    if (!batch) return "";
    rows_text(*batch, offset, out);
    offset += batch->num_rows;
  }
  return out;
}

TEST(ParquetWriterTest, RoundTripsEveryTypeAcrossCodecsPagesAndRowGroups) {
  RecordBatch b = sample(3000, 7);
  std::string want;
  rows_text(b, 0, want);
  struct Case {
    const char* name;
    WriteOptions options;
  };
  std::vector<Case> cases = {{"defaults", {}}};
  for (int32_t codec : {kUncompressed, kZstd, kGzip, kLz4Raw}) {
    WriteOptions o;
    o.codec = codec;
    cases.push_back({"codec", o});
  }
  // The 3000 rows split into three groups of 1000. Seven two-character words take 7 * (4 + 2) = 42
  // bytes in PLAIN form, under the 64 allowed, whereas the distinct strings soon exceed it.
  WriteOptions small;
  small.row_group_rows = 1000;
  small.page_bytes = 512;
  small.dictionary_bytes = 64;  // "many" falls back to PLAIN, "few" stays dictionary-encoded
  cases.push_back({"small groups, pages and dictionaries", small});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = write_file(b, c.options);
    ASSERT_TRUE(bytes) << bytes.error();
    std::vector<Field> fields;
    EXPECT_EQ(read_back(*bytes, &fields), want);
    ASSERT_EQ(fields.size(), b.fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].type, b.fields[i].type) << fields[i].name;
      EXPECT_EQ(fields[i].nullable, b.fields[i].nullable) << fields[i].name;
    }
  }
}

TEST(ParquetWriterTest, EmptyBatchAndArrowSchemaMetadata) {
  RecordBatch b;
  Field json_field = field("p", Type::Utf8);
  json_field.metadata = {{"quilfen:json", "true"}};
  // Parquet has a single string type, so LargeUtf8 and the field's own metadata can return only
  // through the embedded Arrow schema.
  b.fields = {field("_id", Type::Int64, false), json_field, field("big", Type::LargeUtf8)};
  b.columns.resize(3);
  b.columns[0].type = Type::Int64;
  b.columns[1] = text_array({});
  b.columns[2] = text_array({});
  b.columns[2].type = Type::LargeUtf8;
  auto bytes = write_file(b);
  ASSERT_TRUE(bytes) << bytes.error();
  std::vector<Field> fields;
  EXPECT_EQ(read_back(*bytes, &fields), "");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].metadata, (Metadata{{"quilfen:json", "true"}}));
  EXPECT_TRUE(fields[0].metadata.empty());
  EXPECT_EQ(fields[2].type, Type::LargeUtf8);
}

TEST(ParquetWriterTest, RejectsUnwritableTypesAndRaggedBatches) {
  RecordBatch b;
  b.fields = {field("x", Type::Other)};
  b.columns.resize(1);
  EXPECT_EQ(write_file(b).error(), "unsupported data type for column x");
  b.fields = {field("y", Type::Int64)};
  // The type is writable now, so what remains wrong is the length: two values against three rows.
  b.columns[0] = int_array(Type::Int64, {1, 2});
  b.num_rows = 3;
  EXPECT_FALSE(write_file(b));
}

TEST(ParquetArrowSchemaTest, RoundTripAndGarbage) {
  std::vector<Field> fields = {field("a", Type::Utf8), field("b", Type::UInt32)};
  auto decoded = decode_arrow_schema(encode_arrow_schema(fields));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ((*decoded)[0].type, Type::Utf8);
  EXPECT_EQ((*decoded)[1].type, Type::UInt32);
  EXPECT_FALSE(decode_arrow_schema("!!!"));
  // This is valid base64, but the payload ends one byte into the length that follows the
  // 0xffffffff continuation marker.
  EXPECT_FALSE(decode_arrow_schema(base64_encode("\xff\xff\xff\xff\x04")));
}

TEST(ParquetEncodingTest, RleHybridRoundTrip) {
  std::mt19937 rng(3);
  for (int width : {1, 2, 3, 7, 8, 13, 20, 32}) {
    std::vector<uint32_t> v;
    // Width 32 has its own case because shifting a 32-bit one by 32 is undefined.
    const uint64_t mask = width == 32 ? 0xffffffffu : (1u << width) - 1;
    for (int i = 0; i < 5000; ++i) {
      uint32_t x = rng() & mask;
      // About a third of the draws repeat a value 0 to 39 times and the rest add it once, which
      // mixes long runs with stretches that do not repeat.
      size_t run = rng() % 3 == 0 ? rng() % 40 : 1;
      v.insert(v.end(), run, x);
    }
    std::string bytes;
    encode_rle(v, width, bytes);
    std::vector<uint32_t> back;
    RleDecoder d(bytes, width);
    ASSERT_TRUE(d.decode(v.size(), back)) << width;
    EXPECT_EQ(back, v) << width;
    // Asking for more values than the bytes hold fails instead of inventing them.
    std::vector<uint32_t> more;
    // A fresh decoder is needed, as the first has used up its input. Bit-packed groups are padded
    // to eight values, so the request goes 1000 over, far beyond any padding.
    RleDecoder d2(bytes, width);
    EXPECT_FALSE(d2.decode(v.size() + 1000, more)) << width;
  }
}

TEST(ParquetEncodingTest, DeltaByteArrayDecodesPrefixesAndSuffixes) {
  // Prefix lengths 0,3,3 and suffixes "abc","d","" : abc, abcd, abc.
  std::string data;
  // Appends one delta-packed list to data. It needs at least one value, and at most 33, as only
  // the first miniblock of 32 deltas is filled.
  auto delta = [&](std::vector<int64_t> v) {
    // One block of 128 values in 4 miniblocks; deltas stored with width 8.
    put_varint(128, data);
    put_varint(4, data);
    put_varint(v.size(), data);
    put_varint((static_cast<uint64_t>(v[0]) << 1) ^ static_cast<uint64_t>(v[0] >> 63), data);
    int64_t min_delta = 0;
    // For {3, 1, 0} the deltas are -2 and -1, so the minimum is -2, zigzag-coded as 3, and the
    // stored bytes are 0 and 1. For {0, 3, 3} the minimum stays 0 and the bytes are 3 and 0.
    for (size_t i = 1; i < v.size(); ++i) min_delta = std::min(min_delta, v[i] - v[i - 1]);
    put_varint((static_cast<uint64_t>(min_delta) << 1) ^ static_cast<uint64_t>(min_delta >> 63),
               data);
    // Only the first miniblock has a width, and those of width 0 take no bytes. The explicit
    // length 4 keeps the zero bytes in the string.
    data += std::string("\x08\x00\x00\x00", 4);
    std::string mini(32, '\0');
    for (size_t i = 1; i < v.size(); ++i)
      mini[i - 1] = static_cast<char>(v[i] - v[i - 1] - min_delta);
    data += mini;
  };
  delta({0, 3, 3});
  delta({3, 1, 0});
  data += "abcd";
  Values out;
  out.kind = Values::Kind::Bytes;
  ASSERT_TRUE(decode_values(kDeltaByteArray, kByteArray, 0, data, 3, nullptr, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.bytes, "abcabcdabc");
  Values short_out;
  short_out.kind = Values::Kind::Bytes;
  // Dropping two bytes leaves "ab", too short for the first suffix of three.
  EXPECT_FALSE(decode_values(kDeltaByteArray, kByteArray, 0, data.substr(0, data.size() - 2), 3,
                             nullptr, short_out));
}

TEST(ParquetCodecTest, Lz4FramingsAndSizeChecks) {
  std::string text(5000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('b' + i % 20);
  std::string raw(LZ4_compressBound(text.size()), '\0');
  raw.resize(LZ4_compress_default(text.data(), raw.data(), text.size(), raw.size()));
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The Hadoop framing puts the big-endian uncompressed and compressed sizes before the block. The
  // same codec id has to accept the bare block as well.
  std::string hadoop = be32(text.size()) + be32(raw.size()) + raw;
  std::string out;
  for (const std::string& framed : {raw, hadoop}) {
    ASSERT_TRUE(decompress(kLz4Hadoop, framed, text.size(), out));
    EXPECT_EQ(out, text);
  }
  ASSERT_TRUE(decompress(kLz4Raw, raw, text.size(), out));
  // The stated size must match exactly, so one byte too many fails just as one too few does.
  EXPECT_FALSE(decompress(kLz4Raw, raw, text.size() + 1, out));
  EXPECT_FALSE(decompress(kLz4Raw, raw, text.size() - 1, out));
  std::string z;
  ASSERT_TRUE(compress(kZstd, text, z));
  EXPECT_FALSE(decompress(kZstd, z, text.size() - 1, out));
  EXPECT_FALSE(decompress(kLzo, z, text.size(), out));
}

}  // namespace
}  // namespace quilfen::parquet
