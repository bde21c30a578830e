/*
 * Turns a record batch into the bytes of one Parquet file, built up in a single string.
 * `write_file` checks types and lengths, flattens the fields into a schema, runs one `ChunkWriter`
 * per column in each row group, and ends with a footer that points back at the pages. A
 * `ChunkWriter` gathers levels and values row by row and appends them as pages. Offsets are read
 * from the size of the output string, so pages must go into that one string in file order, and an
 * offset must be taken before the bytes it points to.
 */
#include "parquet/writer.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/try.h"
#include "parquet/codec.h"
#include "parquet/encoding.h"

namespace quilfen::parquet {
namespace {

// Levels and values of one data page at most.
constexpr size_t kMaxPageEntries = size_t{1} << 30;

bool primitive_writable(Type t) { return t != Type::Other && !is_list(t); }

// The widths chosen here must agree with the bytes `add_value` appends for the same type. Integers
// of 32 bits or fewer, signed or not, take the default branch.
int32_t physical_of(Type t) {
  switch (t) {
    case Type::Boolean: return kBoolean;
    case Type::Int64:
    case Type::UInt64: return kInt64;
    case Type::Float32: return kFloat;
    case Type::Float64: return kDouble;
    case Type::Utf8:
    case Type::LargeUtf8: return kByteArray;
    default: return kInt32;
  }
}

// UInt64 shares its physical type with Int64, so only the annotation set here tells readers that
// it is unsigned. Types in the default branch need none.
SchemaElement primitive_element(const std::string& name, Type t, bool nullable) {
  SchemaElement e;
  e.name = name;
  e.type = physical_of(t);
  e.repetition = nullable ? kOptional : kRequired;
  auto integer = [&](int bits, bool is_signed, int32_t converted) {
    e.logical = Logical::Integer;
    e.int_bits = bits;
    e.int_signed = is_signed;
    e.converted = converted;
  };
  switch (t) {
    case Type::Int8: integer(8, true, kInt8); break;
    case Type::Int16: integer(16, true, kInt16); break;
    case Type::Int32: integer(32, true, kInt32C); break;
    case Type::UInt8: integer(8, false, kUInt8); break;
    case Type::UInt16: integer(16, false, kUInt16); break;
    case Type::UInt32: integer(32, false, kUInt32); break;
    case Type::UInt64: integer(64, false, kUInt64); break;
    case Type::Utf8:
    case Type::LargeUtf8:
      e.logical = Logical::String;
      e.converted = kUtf8;
      break;
    default: break;
  }
  return e;
}

// Levels and values of one leaf column for a range of rows, cut into pages.
class ChunkWriter {
 public:
  ChunkWriter(const Field& field, const Array& array, const WriteOptions& options)
      : field_(field), array_(array), options_(options) {
    list_ = is_list(field.type);
    values_ = list_ ? array.items.get() : &array;
    value_type_ = list_ ? field.item->type : field.type;
    value_nullable_ = list_ ? field.item->nullable : field.nullable;
    max_rep_ = list_ ? 1 : 0;
    // The highest definition level counts what can be absent on the way to a value. For a nullable
    // list of nullable items it is 1 + 1 + 1 = 3: 0 is a null list, 1 an empty list, 2 a null
    // item, 3 a value. The middle 1 stays for a required list, which can still be empty.
    max_def_ =
        list_ ? (field.nullable ? 1 : 0) + 1 + (value_nullable_ ? 1 : 0) : (field.nullable ? 1 : 0);
  }

  std::expected<WrittenColumn, std::string> write(size_t begin, size_t end, std::string& out) {
    WrittenColumn col;
    col.meta.type = physical_of(value_type_);
    col.meta.codec = options_.codec;
    col.path = {field_.name};
    if (list_) {
      col.path.push_back("list");
      col.path.push_back("element");
    }
    // Decided once per chunk, because the dictionary page must precede the data pages and they all
    // share one encoding. After a refusal the partly filled dictionary is ignored and strings go
    // out as PLAIN.
    use_dictionary_ = is_utf8(value_type_) && build_dictionary(begin, end);
    if (use_dictionary_) {
      col.meta.dictionary_page_offset = static_cast<int64_t>(out.size());
      std::string plain;
      for (const std::string_view s : dict_values_) put_bytes(s, plain);
      QF_TRY(write_page(kDictionaryPage, kPlain, dict_values_.size(), plain, out, col));
      col.encodings = {kPlain, kRle, kRleDictionary};
    } else {
      col.encodings = {kPlain, kRle};
    }
    col.meta.data_page_offset = static_cast<int64_t>(out.size());
    for (size_t row = begin; row < end; ++row) {
      // Pages are cut only after a whole row, so a list is never split and a page may exceed
      // `page_bytes` by part of a row. Indices count 4 bytes each, before packing: with the
      // default limit, 262144 of them close a page.
      add_row(row);
      // Null cells add levels but no value bytes: the entry count is capped
      // too, so that it fits the page header's 32-bit field.
      if (page_values_.size() + 4 * indices_.size() >= options_.page_bytes ||
          page_entries_ >= kMaxPageEntries)
        QF_TRY(flush(out, col));
    }
    // Writes the rows left since the last cut. A required flat column has no levels, so there only
    // the entry count shows that rows are waiting.
    if (!defs_.empty() || !reps_.empty() || page_entries_ > 0) QF_TRY(flush(out, col));
    return col;
  }

 private:
  static void put_bytes(std::string_view s, std::string& out) {
    uint32_t n = static_cast<uint32_t>(s.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out.append(s);
  }

  // Numbers distinct strings in order of first appearance: "ab", "cd", "ab" gives two entries and
  // 12 bytes, as each entry includes its 4-byte length. Stops with false once the total passes
  // `dictionary_bytes`. The map and the vector hold views, so the text must stay in place until
  // the chunk is written.
  bool build_dictionary(size_t begin, size_t end) {
    dict_index_.clear();
    dict_values_.clear();
    size_t bytes = 0;
    auto visit = [&](size_t i) {
      if (!values_->is_valid(i)) return true;
      std::string_view s = values_->text(i);
      auto [it, added] = dict_index_.try_emplace(s, static_cast<uint32_t>(dict_values_.size()));
      if (added) {
        dict_values_.push_back(s);
        bytes += 4 + s.size();
      }
      return bytes <= options_.dictionary_bytes;
    };
    for (size_t row = begin; row < end; ++row) {
      if (!list_) {
        if (!visit(row)) return false;
        continue;
      }
      if (!array_.is_valid(row)) continue;
      for (uint64_t i = array_.offsets[row]; i < array_.offsets[row + 1]; ++i)
        if (!visit(i)) return false;
    }
    return true;
  }

  void add_value(size_t i, uint16_t def_if_valid, uint16_t rep) {
    if (max_rep_ > 0) reps_.push_back(rep);
    ++page_entries_;
    // A null item sits one level below a present one and adds no value bytes: with a maximum level
    // of 3 it gets 2.
    if (!values_->is_valid(i) && value_nullable_) {
      defs_.push_back(def_if_valid - 1);
      return;
    }
    if (max_def_ > 0) defs_.push_back(def_if_valid);
    ++page_present_;
    if (use_dictionary_) {
      indices_.push_back(dict_index_.find(values_->text(i))->second);
      return;
    }
    switch (value_type_) {
      case Type::Boolean:
        // Booleans are packed from the lowest bit up, and a zero byte is added for each new group
        // of eight. True, false, true sets bits 0 and 2, giving the byte 5.
        if (bool_bits_ % 8 == 0) page_values_.push_back(0);
        if (values_->ints[i]) page_values_.back() |= static_cast<char>(1u << (bool_bits_ % 8));
        ++bool_bits_;
        break;
      case Type::Int64:
      case Type::UInt64: {
        int64_t v = values_->ints[i];
        page_values_.append(reinterpret_cast<const char*>(&v), 8);
        break;
      }
      case Type::Float32: {
        float v = static_cast<float>(values_->reals[i]);
        page_values_.append(reinterpret_cast<const char*>(&v), 4);
        break;
      }
      case Type::Float64: {
        double v = values_->reals[i];
        page_values_.append(reinterpret_cast<const char*>(&v), 8);
        break;
      }
      case Type::Utf8:
      case Type::LargeUtf8: put_bytes(values_->text(i), page_values_); break;
      default: {
        // A UInt32 above INT32_MAX keeps its bits: 4294967295 is stored as -1, and the unsigned
        // annotation in the schema lets readers turn it back.
        int32_t v = static_cast<int32_t>(values_->ints[i]);
        page_values_.append(reinterpret_cast<const char*>(&v), 4);
        break;
      }
    }
  }

  void add_row(size_t row) {
    if (!list_) {
      add_value(row, max_def_, 0);
      return;
    }
    const uint16_t list_def = field_.nullable ? 1 : 0;
    if (!array_.is_valid(row) || array_.offsets[row] == array_.offsets[row + 1]) {
      // A null list, or an empty one one level higher.
      reps_.push_back(0);
      defs_.push_back(array_.is_valid(row) ? list_def : 0);
      ++page_entries_;
      return;
    }
    // Repetition level 0 starts a row and 1 continues its list. With a nullable list and items,
    // the row ["a", null, "b"] adds repetition levels 0, 1, 1 and definition levels 3, 2, 3.
    uint16_t rep = 0;
    for (uint64_t i = array_.offsets[row]; i < array_.offsets[row + 1]; ++i, rep = 1)
      add_value(i, max_def_, rep);
  }

  std::expected<void, std::string> write_page(int32_t type, int32_t encoding, size_t num_values,
                                              std::string_view body, std::string& out,
                                              WrittenColumn& col) {
    std::string packed;
    QF_TRY(compress(options_.codec, body, packed));
    // The header holds these as signed 32-bit numbers, so they are checked before the casts and
    // before this page touches `out`.
    if (body.size() > INT32_MAX || packed.size() > INT32_MAX || num_values > INT32_MAX)
      return std::unexpected(std::string("page too large"));
    PageHeader h;
    h.type = type;
    h.uncompressed_size = static_cast<int32_t>(body.size());
    h.compressed_size = static_cast<int32_t>(packed.size());
    h.num_values = static_cast<int32_t>(num_values);
    h.encoding = encoding;
    std::string header;
    encode_page_header(h, header);
    out += header;
    out += packed;
    col.total_uncompressed_size += static_cast<int64_t>(header.size() + body.size());
    col.meta.total_compressed_size += static_cast<int64_t>(header.size() + packed.size());
    if (type != kDictionaryPage) col.meta.num_values += static_cast<int64_t>(num_values);
    return {};
  }

  // The length precedes the encoded levels but is known only after them, so 4 bytes are reserved
  // and filled in later. `at` is an index because appending may move the string's memory.
  static void put_levels(const std::vector<uint32_t>& levels, int max_level, std::string& body) {
    size_t at = body.size();
    body.append(4, '\0');
    encode_rle(levels, bit_width(max_level), body);
    uint32_t n = static_cast<uint32_t>(body.size() - at - 4);
    std::memcpy(body.data() + at, &n, 4);
  }

  std::expected<void, std::string> flush(std::string& out, WrittenColumn& col) {
    std::string body;
    if (max_rep_ > 0) put_levels(reps_, max_rep_, body);
    if (max_def_ > 0) put_levels(defs_, max_def_, body);
    if (use_dictionary_) {
      // Some readers mishandle a bit width of 0.
      int width = std::max(1, bit_width(dict_values_.empty() ? 0 : dict_values_.size() - 1));
      // The index width leads as a single byte, and unlike the levels the indices get no length
      // prefix. A chunk with no valid strings has an empty dictionary, whose size less one would
      // wrap around.
      body.push_back(static_cast<char>(width));
      encode_rle(indices_, width, body);
    } else {
      body += page_values_;
    }
    QF_TRY(write_page(kDataPage, use_dictionary_ ? kRleDictionary : kPlain, page_entries_, body,
                      out, col));
    // Only the page's state is reset. The dictionary stays, since later pages of the chunk use the
    // same indices.
    reps_.clear();
    defs_.clear();
    indices_.clear();
    page_values_.clear();
    page_entries_ = page_present_ = bool_bits_ = 0;
    return {};
  }

  const Field& field_;
  const Array& array_;
  const WriteOptions& options_;
  bool list_ = false;
  const Array* values_ = nullptr;
  Type value_type_ = Type::Other;
  bool value_nullable_ = true;
  uint16_t max_def_ = 0, max_rep_ = 0;

  bool use_dictionary_ = false;
  std::unordered_map<std::string_view, uint32_t> dict_index_;
  std::vector<std::string_view> dict_values_;

  std::vector<uint32_t> reps_, defs_, indices_;
  std::string page_values_;
  size_t page_entries_ = 0, page_present_ = 0, bool_bits_ = 0;
};

}  // namespace

std::expected<void, std::string> check_writable(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    bool ok = primitive_writable(f.type) ||
              (is_list(f.type) && f.item && primitive_writable(f.item->type));
    if (!ok) return std::unexpected("unsupported data type for column " + f.name);
  }
  return {};
}

std::expected<std::string, std::string> write_file(const RecordBatch& batch,
                                                   const WriteOptions& options) {
  QF_TRY(check_writable(batch.fields));
  if (batch.columns.size() != batch.fields.size())
    return std::unexpected(std::string("batch has a different number of columns and fields"));
  // Chunks index each column by batch row number, so a shorter column would be read past its end.
  for (size_t i = 0; i < batch.columns.size(); ++i)
    if (batch.columns[i].length != batch.num_rows)
      return std::unexpected("column " + batch.fields[i].name +
                             " has a different length than the batch");

  // The schema is a tree flattened parent first, with child counts to rebuild it. An Int64 column
  // and a list of strings give five elements: the root, the Int64 leaf, then the list's group,
  // "list" and "element".
  std::vector<SchemaElement> schema;
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(batch.fields.size());
  schema.push_back(root);
  for (const Field& f : batch.fields) {
    if (!is_list(f.type)) {
      schema.push_back(primitive_element(f.name, f.type, f.nullable));
      continue;
    }
    SchemaElement group;
    group.name = f.name;
    group.repetition = f.nullable ? kOptional : kRequired;
    group.num_children = 1;
    group.converted = kList;
    group.logical = Logical::List;
    schema.push_back(group);
    SchemaElement repeated;
    repeated.name = "list";
    repeated.repetition = kRepeated;
    repeated.num_children = 1;
    schema.push_back(repeated);
    schema.push_back(primitive_element("element", f.item->type, f.item->nullable));
  }

  std::string out = "PAR1";
  std::vector<WrittenRowGroup> groups;
  // A step of 0 would never end the loop. With the default, 2500000 rows make groups of 1048576,
  // 1048576 and 402848; an empty batch makes none, leaving a file with just its metadata.
  const size_t step = std::max<size_t>(1, options.row_group_rows);
  for (size_t begin = 0; begin < batch.num_rows; begin += step) {
    size_t end = std::min(batch.num_rows, begin + step);
    WrittenRowGroup g;
    g.num_rows = static_cast<int64_t>(end - begin);
    g.file_offset = static_cast<int64_t>(out.size());
    for (size_t i = 0; i < batch.fields.size(); ++i) {
      ChunkWriter w(batch.fields[i], batch.columns[i], options);
      QF_ASSIGN_OR_RETURN(WrittenColumn col, w.write(begin, end, out));
      g.total_byte_size += col.total_uncompressed_size;
      g.columns.push_back(std::move(col));
    }
    groups.push_back(std::move(g));
  }
  KeyValues kv = {{"ARROW:schema", encode_arrow_schema(batch.fields)}};
  std::string footer;
  encode_file_metadata(schema, static_cast<int64_t>(batch.num_rows), groups, kv, options.created_by,
                       footer);
  out += footer;
  // Readers start from the end: the last 8 bytes are this length and the magic, and the length,
  // which counts the footer alone, leads back to the footer's start.
  uint32_t len = static_cast<uint32_t>(footer.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += "PAR1";
  return out;
}

}  // namespace quilfen::parquet
