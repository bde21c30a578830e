/*
 * Turns Thrift compact-protocol bytes into FileMetaData and PageHeader, and writes footers and
 * page headers in the same form. Decoding is a tree of callbacks: read_struct walks the fields,
 * and a switch on the field id picks a scalar reader, a nested read_struct or a skip. One
 * ThriftReader is passed by reference through the whole tree, so its position is shared state, and
 * each callback must leave it just past its own value. The first error ends the whole decode.
 * Encoding runs straight through a ThriftWriter, where every struct opened must be closed and each
 * announced list size must match the elements that follow.
 */
#include "parquet/metadata.h"

#include "base/try.h"
#include "parquet/thrift.h"

namespace quilfen::parquet {
namespace {

using ThriftField = ThriftReader::FieldHeader;
using Status = std::expected<void, std::string>;

// Reads the fields of one struct, handing each to `on_field`, which reads
// the ones it knows and skips the rest.
template <class F>
Status read_struct(ThriftReader& r, F&& on_field) {
  // The compact protocol can code a field id as the difference from the previous id in the same
  // struct, so a nested struct needs its own begin and end. An error returns at once without
  // end_struct, which is fine because the reader is not used again after one.
  r.begin_struct();
  for (;;) {
    QF_ASSIGN_OR_RETURN(ThriftField f, r.next_field());
    if (f.type == TType::Stop) break;
    QF_TRY(on_field(f));
  }
  r.end_struct();
  return {};
}

// Booleans are left out, since read_bool handles them.
bool is_int(TType t) {
  return t == TType::I16 || t == TType::I32 || t == TType::I64 || t == TType::Byte;
}

// Accepts any integer width on the wire, whatever T is: an I32 field can fill an int64_t member.
// Another type fails before the value is read, and out changes only on success.
template <class T>
Status read_int(ThriftReader& r, const ThriftField& f, T& out) {
  if (!is_int(f.type))
    return std::unexpected("thrift field " + std::to_string(f.id) + " has the wrong type");
  QF_ASSIGN_OR_RETURN(int64_t v, r.read_int(f.type));
  out = static_cast<T>(v);
  return {};
}

// Reads into a local first, so out stays empty if the read fails. A present zero then differs from
// an absent field: a schema type of 0 is kBoolean, while no type at all marks a group.
template <class T>
Status read_opt_int(ThriftReader& r, const ThriftField& f, std::optional<T>& out) {
  T v{};
  QF_TRY(read_int(r, f, v));
  out = v;
  return {};
}

Status read_string(ThriftReader& r, const ThriftField& f, std::string& out) {
  if (f.type != TType::Binary)
    return std::unexpected("thrift field " + std::to_string(f.id) + " has the wrong type");
  QF_ASSIGN_OR_RETURN(std::string_view v, r.read_binary());
  // The reader hands back a view; copying it makes the result own its text, so it does not depend
  // on the input bytes staying alive.
  out.assign(v);
  return {};
}

// In the compact protocol a boolean field has its value in the field header itself, with no bytes
// after it, so the whole header is passed on and not just its type.
Status read_bool(ThriftReader& r, const ThriftField& f, bool& out) {
  QF_ASSIGN_OR_RETURN(out, r.read_bool(f));
  return {};
}

// A list of structs, each read by `on_elem`.
template <class F>
Status read_struct_list(ThriftReader& r, const ThriftField& f, F&& on_elem) {
  if (f.type != TType::List)
    return std::unexpected("thrift field " + std::to_string(f.id) + " is not a list");
  QF_ASSIGN_OR_RETURN(auto h, r.read_list_header());
  // The element type is checked whatever the count, so even an empty list fails if it declares
  // another element type.
  if (h.elem != TType::Struct) {
    for (uint32_t i = 0; i < h.size; ++i) QF_TRY(r.skip(h.elem));
    return std::unexpected(std::string("thrift list holds no structs"));
  }
  // The count only bounds this loop. Callers append one element per call and reserve nothing, so a
  // large count alone allocates no memory.
  for (uint32_t i = 0; i < h.size; ++i) QF_TRY(on_elem());
  return {};
}

// The logical type is a Thrift union, read as a struct whose field id names the member present. If
// several are present, the last one wins; if none is, logical stays None.
Status read_logical(ThriftReader& r, SchemaElement& e) {
  return read_struct(r, [&](const ThriftField& f) -> Status {
    if (f.type != TType::Struct) return r.skip(f.type);
    switch (f.id) {
      case 1: e.logical = Logical::String; break;
      case 2: e.logical = Logical::Map; break;
      case 3: e.logical = Logical::List; break;
      case 4: e.logical = Logical::Enum; break;
      case 5: e.logical = Logical::Decimal; break;
      case 6: e.logical = Logical::Date; break;
      case 7: e.logical = Logical::Time; break;
      case 8: e.logical = Logical::Timestamp; break;
      // The one member whose parameters are kept. A width of 8 with signed false gives int_bits 8
      // and int_signed false; parameters that are absent leave the defaults 0 and true.
      case 10: {
        e.logical = Logical::Integer;
        return read_struct(r, [&](const ThriftField& g) -> Status {
          if (g.id == 1) return read_int(r, g, e.int_bits);
          if (g.id == 2) return read_bool(r, g, e.int_signed);
          return r.skip(g.type);
        });
      }
      case 11: e.logical = Logical::Unknown; break;
      case 12: e.logical = Logical::Json; break;
      case 13: e.logical = Logical::Bson; break;
      case 14: e.logical = Logical::Uuid; break;
      case 15: e.logical = Logical::Float16; break;
      default: e.logical = Logical::Other; break;
    }
    // The cases that break have not read the member's body, so it is passed over here. Integer has
    // consumed its own and returned already.
    return r.skip(f.type);
  });
}

Status read_schema_element(ThriftReader& r, SchemaElement& e) {
  return read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1: return read_opt_int(r, f, e.type);
      case 2: return read_int(r, f, e.type_length);
      case 3: return read_opt_int(r, f, e.repetition);
      case 4: return read_string(r, f, e.name);
      case 5: return read_int(r, f, e.num_children);
      case 6: return read_opt_int(r, f, e.converted);
      case 10:
        if (f.type == TType::Struct) return read_logical(r, e);
        return r.skip(f.type);
      default: return r.skip(f.type);
    }
  });
}

// Absent numbers keep their default of 0, but a missing dictionary offset stays empty. The
// encodings, path and uncompressed size that encode_file_metadata writes as fields 2, 3 and 6 are
// skipped here.
Status read_column_meta(ThriftReader& r, ColumnMeta& m) {
  return read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1: return read_int(r, f, m.type);
      case 4: return read_int(r, f, m.codec);
      case 5: return read_int(r, f, m.num_values);
      case 7: return read_int(r, f, m.total_compressed_size);
      case 9: return read_int(r, f, m.data_page_offset);
      case 11: return read_opt_int(r, f, m.dictionary_page_offset);
      default: return r.skip(f.type);
    }
  });
}

Status read_column_chunk(ThriftReader& r, ColumnChunk& c) {
  return read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1: {
        std::string p;
        QF_TRY(read_string(r, f, p));
        c.file_path = std::move(p);
        return {};
      }
      case 3:
        if (f.type != TType::Struct)
          return std::unexpected(std::string("column metadata is not a struct"));
        // Creates the metadata with defaults before filling it, so meta is empty exactly when the
        // chunk had no field 3.
        c.meta.emplace();
        return read_column_meta(r, *c.meta);
      default: return r.skip(f.type);
    }
  });
}

Status read_row_group(ThriftReader& r, RowGroup& g) {
  return read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1:
        return read_struct_list(r, f, [&]() -> Status {
          // The element is appended first and filled in place. The reference from back() holds
          // because nothing else is appended to this vector until the read returns.
          g.columns.emplace_back();
          return read_column_chunk(r, g.columns.back());
        });
      case 2: return read_int(r, f, g.total_byte_size);
      case 3: return read_int(r, f, g.num_rows);
      default: return r.skip(f.type);
    }
  });
}

// The pair is appended only once its struct has been read in full. A missing value becomes an
// empty string, and duplicate keys are all kept, in file order.
Status read_key_value(ThriftReader& r, KeyValues& kv) {
  std::string key, value;
  QF_TRY(read_struct(r, [&](const ThriftField& f) -> Status {
    if (f.id == 1) return read_string(r, f, key);
    if (f.id == 2) return read_string(r, f, value);
    return r.skip(f.type);
  }));
  kv.emplace_back(std::move(key), std::move(value));
  return {};
}

}  // namespace

// Required fields are not enforced: a footer without num_rows decodes with 0 there. Reading ends
// at the root struct's stop field, and bytes after it are not looked at.
std::expected<FileMetaData, std::string> decode_file_metadata(std::string_view bytes) {
  ThriftReader r(bytes);
  FileMetaData md;
  QF_TRY(read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1: return read_int(r, f, md.version);
      case 2:
        return read_struct_list(r, f, [&]() -> Status {
          md.schema.emplace_back();
          return read_schema_element(r, md.schema.back());
        });
      case 3: return read_int(r, f, md.num_rows);
      case 4:
        return read_struct_list(r, f, [&]() -> Status {
          md.row_groups.emplace_back();
          return read_row_group(r, md.row_groups.back());
        });
      case 5:
        return read_struct_list(r, f, [&]() -> Status { return read_key_value(r, md.key_values); });
      case 6: return read_string(r, f, md.created_by);
      default: return r.skip(f.type);
    }
  }));
  return md;
}

std::expected<PageHeader, std::string> decode_page_header(std::string_view bytes, size_t& size) {
  ThriftReader r(bytes);
  PageHeader h;
  QF_TRY(read_struct(r, [&](const ThriftField& f) -> Status {
    switch (f.id) {
      case 1: return read_int(r, f, h.type);
      case 2: return read_int(r, f, h.uncompressed_size);
      case 3: return read_int(r, f, h.compressed_size);
      case 5:  // data page v1
      case 7:  // dictionary page
      case 8:  // data page v2
        if (f.type != TType::Struct) return r.skip(f.type);
        // A body counts only if it fits the page type, so field 1 must come before it. A body that
        // comes earlier is judged against the default type 0, kDataPage. A skipped body leaves
        // has_body false.
        if ((f.id == 5 && h.type != kDataPage) || (f.id == 7 && h.type != kDictionaryPage) ||
            (f.id == 8 && h.type != kDataPageV2))
          return r.skip(f.type);
        h.has_body = true;
        // Ids inside a body depend on which body it is: 2 is the encoding in v1 and dictionary
        // headers but the null count in v2, where the encoding is 4. Only id 1, the value count,
        // is common to all three.
        return read_struct(r, [&](const ThriftField& g) -> Status {
          if (g.id == 1) return read_int(r, g, h.num_values);
          if (f.id == 5) {
            if (g.id == 2) return read_int(r, g, h.encoding);
            if (g.id == 3) return read_int(r, g, h.def_encoding);
            if (g.id == 4) return read_int(r, g, h.rep_encoding);
          } else if (f.id == 7) {
            if (g.id == 2) return read_int(r, g, h.encoding);
          } else {
            if (g.id == 2) return read_int(r, g, h.num_nulls);
            if (g.id == 3) return read_int(r, g, h.num_rows);
            if (g.id == 4) return read_int(r, g, h.encoding);
            if (g.id == 5) return read_int(r, g, h.def_length);
            if (g.id == 6) return read_int(r, g, h.rep_length);
            if (g.id == 7) return read_bool(r, g, h.is_compressed);
          }
          return r.skip(g.type);
        });
      default: return r.skip(f.type);
    }
  }));
  // Set only on success. It is the length of the header alone, so the caller can find what follows
  // it.
  size = r.position();
  return h;
}

void encode_file_metadata(const std::vector<SchemaElement>& schema, int64_t num_rows,
                          const std::vector<WrittenRowGroup>& row_groups, const KeyValues& kv,
                          std::string_view created_by, std::string& out) {
  // The root struct has no begin call, but it still needs the struct_end at the bottom to finish
  // it.
  ThriftWriter w(out);
  w.field_i32(1, 1);
  w.field_list(2, TType::Struct, schema.size());
  for (const SchemaElement& e : schema) {
    w.list_struct_begin();
    if (e.type) w.field_i32(1, *e.type);
    // The length is written only for the fixed-length type, and the child count only for groups,
    // which are the elements without a type.
    if (e.type && *e.type == kFixedLenByteArray) w.field_i32(2, e.type_length);
    if (e.repetition) w.field_i32(3, *e.repetition);
    w.field_binary(4, e.name);
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted) w.field_i32(6, *e.converted);
    if (e.logical != Logical::None) {
      w.field_struct_begin(10);
      switch (e.logical) {
        case Logical::String: w.field_struct_begin(1); break;
        case Logical::List: w.field_struct_begin(3); break;
        case Logical::Json: w.field_struct_begin(12); break;
        case Logical::Integer:
          w.field_struct_begin(10);
          w.field_byte(1, static_cast<int8_t>(e.int_bits));
          w.field_bool(2, e.int_signed);
          break;
        default: w.field_struct_begin(11); break;
      }
      // Two structs are open here, so the first call closes the union member and the second closes
      // the union.
      w.struct_end();
      w.struct_end();
    }
    w.struct_end();
  }
  w.field_i64(3, num_rows);
  w.field_list(4, TType::Struct, row_groups.size());
  for (const WrittenRowGroup& g : row_groups) {
    w.list_struct_begin();
    w.field_list(1, TType::Struct, g.columns.size());
    int64_t compressed = 0;
    for (const WrittenColumn& c : g.columns) {
      w.list_struct_begin();
      // The chunk's offset is that of its first page. With a dictionary page at 4 and data pages
      // from 120 it is 4; without a dictionary it is 120.
      w.field_i64(2, c.meta.dictionary_page_offset.value_or(c.meta.data_page_offset));
      w.field_struct_begin(3);
      w.field_i32(1, c.meta.type);
      w.field_list(2, TType::I32, c.encodings.size());
      for (int32_t e : c.encodings) w.list_i32(e);
      w.field_list(3, TType::Binary, c.path.size());
      for (const std::string& p : c.path) w.list_binary(p);
      w.field_i32(4, c.meta.codec);
      w.field_i64(5, c.meta.num_values);
      w.field_i64(6, c.total_uncompressed_size);
      w.field_i64(7, c.meta.total_compressed_size);
      w.field_i64(9, c.meta.data_page_offset);
      if (c.meta.dictionary_page_offset) w.field_i64(11, *c.meta.dictionary_page_offset);
      w.struct_end();
      w.struct_end();
      // Sums the row group's compressed size for field 6 below: columns of 300 and 200 bytes give
      // 500.
      compressed += c.meta.total_compressed_size;
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.field_i64(5, g.file_offset);
    w.field_i64(6, compressed);
    w.struct_end();
  }
  // An empty list is left out altogether; decoding gives an empty key_values either way.
  if (!kv.empty()) {
    w.field_list(5, TType::Struct, kv.size());
    for (const auto& [k, v] : kv) {
      w.list_struct_begin();
      w.field_binary(1, k);
      w.field_binary(2, v);
      w.struct_end();
    }
  }
  w.field_binary(6, created_by);
  w.struct_end();
}

void encode_page_header(const PageHeader& h, std::string& out) {
  ThriftWriter w(out);
  // The type goes first because decode_page_header needs it to accept the body that follows.
  w.field_i32(1, h.type);
  w.field_i32(2, h.uncompressed_size);
  w.field_i32(3, h.compressed_size);
  if (h.type == kDataPage) {
    w.field_struct_begin(5);
    w.field_i32(1, h.num_values);
    w.field_i32(2, h.encoding);
    w.field_i32(3, h.def_encoding);
    w.field_i32(4, h.rep_encoding);
    w.struct_end();
  } else if (h.type == kDictionaryPage) {
    w.field_struct_begin(7);
    w.field_i32(1, h.num_values);
    w.field_i32(2, h.encoding);
    w.struct_end();
  }
  w.struct_end();
}

}  // namespace quilfen::parquet
