// The Parquet data files of EXPORT DATABASE (see parquet_columns.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/copy/export.h"
#include "exec/copy/parquet_columns.h"
#include "json/writer.h"
#include "parquet/writer.h"

namespace quilfen::copy {

namespace {

using parquet::Array;
using parquet::Field;
using parquet::Type;

Field make_field(std::string name, Type type, bool nullable) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  f.nullable = nullable;
  return f;
}

// Marks cell i null. Arrays grown cell by cell keep validity bytes only up
// to their last null; close_validity() fills in the rest.
void set_null(Array& a, size_t i) {
  // The caller raises a.length first, so that i lies below it. With length 3 and no nulls yet,
  // marking cell 2 gives {1, 1, 0}. property_column() sets the length to the full row count, so
  // there the first null sizes the whole vector.
  if (a.valid.size() < a.length) a.valid.resize(a.length, 1);
  a.valid[i] = 0;
}

void close_validity(Array& a) {
  // An empty vector means no cell is null and stays empty. A column of four rows whose only null
  // is row 1 arrives as {1, 0} and leaves as {1, 0, 1, 1}.
  if (!a.valid.empty()) a.valid.resize(a.length, 1);
  if (a.items) close_validity(*a.items);
}

void push_text(Array& a, std::string_view s) {
  // Cell i is the bytes from offsets[i] to offsets[i + 1], so offsets holds one entry more than
  // there are cells. The length is left to the caller.
  a.bytes.append(s);
  a.offsets.push_back(a.bytes.size());
}

// The length is set at once but no cell is there yet: the caller must push exactly `rows` texts.
// Columns that grow start with 0 rows and raise the length themselves.
Array text_array(Type type, size_t rows) {
  Array a;
  a.type = type;
  a.length = rows;
  a.offsets.reserve(rows + 1);
  a.offsets.push_back(0);
  return a;
}

// A non-negative integer that fits a signed 64-bit column, else 0.
int64_t id_cell(const Value* v) {
  // The id columns are declared non-nullable in finish(), so a missing or unfit value still needs
  // a number here.
  if (!v || !v->is_uint() || v->as_uint() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(v->as_uint());
}

// Appends the label names of a "_labels" cell; false for a null list.
bool label_cell(const Value* v, Array& items) {
  if (!v) return false;
  if (v->is_list()) {
    for (const Value& e : v->as_list()) {
      // The length goes up before set_null(), which sizes the validity bytes from it. A null item
      // also pushes an empty text, since each item needs its own offset.
      ++items.length;
      if (e.is_string()) {
        push_text(items, e.as_string());
      } else {
        push_text(items, "");
        set_null(items, items.length - 1);
      }
    }
    return true;
  }
  if (!v->is_string()) return false;
  std::string_view s = v->as_string();
  size_t start = 0;
  // The loop runs one step past the end so that the last name is flushed too. "A:B;;C" gives A, B
  // and C: at the second ';' i equals start, so no empty name is added. An empty string gives an
  // empty list, not a null one.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ':' && s[i] != ';') continue;
    if (i > start) {
      ++items.length;
      push_text(items, s.substr(start, i - start));
    }
    start = i + 1;
  }
  return true;
}

// One property column from its (row, value) cells, rows ascending.
std::expected<std::pair<Field, Array>, std::string> property_column(const PropertyCells& cells,
                                                                    size_t n,
                                                                    const std::string& key,
                                                                    const ExportColumnType& t) {
  Field f = make_field(key, t.type, true);
  Array a;
  switch (t.type) {
    case Type::Boolean:
    case Type::Int64:
    case Type::UInt64:
      a.type = t.type;
      a.length = n;
      // Fixed-width cells are written by row index, so a null row just keeps its 0. Text cells are
      // appended instead, and there every row has to push exactly one entry.
      a.ints.resize(n, 0);
      break;
    case Type::Float64:
      a.type = t.type;
      a.length = n;
      a.reals.resize(n, 0);
      break;
    case Type::Utf8: a = text_array(Type::Utf8, n); break;
    default: return std::unexpected("unsupported data type for column " + key);
  }
  // JSON text and plain strings are both Utf8 columns; this mark is what tells them apart.
  if (t.json) f.metadata = {{"quilfen:json", "true"}};
  std::string text;
  size_t next = 0;  // the next cell of `cells`
  for (size_t r = 0; r < n; ++r) {
    // Walks cells and rows side by side, which needs at most one cell per row, in ascending order.
    // With cells for rows 0 and 2, row 1 sees cells[1].first == 2 and gets no value. A repeated
    // row number would hold `next` back and turn all later rows null.
    const Value* v =
        next < cells.size() && cells[next].first == r ? &cells[next++].second : nullptr;
    bool fits = false;
    if (v && !v->is_null()) {
      // A value that does not match the column's type becomes null rather than an error. This
      // matters when the types come from the caller and not from the values themselves.
      switch (t.type) {
        case Type::Boolean:
          if ((fits = v->is_bool())) a.ints[r] = v->as_bool();
          break;
        case Type::Int64:
          if ((fits = v->as_i64().has_value())) a.ints[r] = *v->as_i64();
          break;
        case Type::UInt64:
          // Values above INT64_MAX keep their 64 bits in the signed storage: 2^63 is stored as
          // INT64_MIN.
          if ((fits = v->is_uint())) a.ints[r] = static_cast<int64_t>(v->as_uint());
          break;
        case Type::Float64:
          if ((fits = v->is_number())) a.reals[r] = v->number_as_double();
          break;
        default:
          if (t.json) {
            text.clear();
            json::write(*v, text);
            push_text(a, text);
            fits = true;
          } else if ((fits = v->is_string())) {
            push_text(a, v->as_string());
          }
          break;
      }
    }
    if (fits) continue;
    // Without this empty entry the texts of all later rows would move up by one.
    if (t.type == Type::Utf8) push_text(a, "");
    set_null(a, r);
  }
  return std::pair{std::move(f), std::move(a)};
}

// Picks the narrowest type that holds every value of a column, and JSON text when no single one
// does. Nulls have no say.
ExportColumnType type_of_values(const PropertyCells& cells) {
  bool boolean = false, integer = false, negative = false, huge = false, real = false, text = false,
       nested = false;
  for (const auto& [row, v] : cells) {
    switch (v.kind()) {
      case Value::Kind::Bool: boolean = true; break;
      case Value::Kind::UInt:
        integer = true;
        huge |= v.as_uint() > static_cast<uint64_t>(INT64_MAX);
        break;
      case Value::Kind::Int: integer = negative = true; break;
      case Value::Kind::Double: real = true; break;
      case Value::Kind::String: text = true; break;
      case Value::Kind::List:
      case Value::Kind::Map: nested = true; break;
      case Value::Kind::Null: break;
    }
  }
  int kinds = boolean + integer + real + text;
  // 1 beside 2.5 counts as two kinds and becomes JSON, so each value keeps its own form. -1 beside
  // 2^63 is one kind, but fits neither Int64 nor UInt64.
  if (kinds > 1 || nested || (negative && huge)) return {Type::Utf8, true};
  if (real) return {Type::Float64, false};
  if (integer) return {huge ? Type::UInt64 : Type::Int64, false};
  if (boolean) return {Type::Boolean, false};
  // Reached by plain strings, and by a column with no values or only nulls.
  return {Type::Utf8, false};
}

}  // namespace

ExportColumns::ExportColumns(bool nodes) : nodes_(nodes) {
  if (nodes_) {
    ids_.type = Type::Int64;
    labels_.type = Type::List;
    labels_.offsets.push_back(0);
    labels_.items = std::make_unique<Array>(text_array(Type::Utf8, 0));
  } else {
    from_.type = to_.type = Type::Int64;
    type_ = text_array(Type::Utf8, 0);
  }
}

// Rows are numbered in the order they are added, so each property's cells ascend by row, as
// property_column() needs. A row that lacks a property adds no cell for it.
void ExportColumns::add(const Value& row) {
  const size_t r = rows_++;
  // One pass over the row's entries: reserved columns by name, every other
  // entry a property cell.
  const Value *id = nullptr, *labels = nullptr, *from = nullptr, *to = nullptr, *type = nullptr;
  if (row.is_map()) {
    for (const auto& [k, v] : row.as_map()) {
      if (!k.empty() && k[0] == '_') {
        if (nodes_ && k == "_id")
          id = &v;
        else if (nodes_ && k == "_labels")
          labels = &v;
        else if (!nodes_ && k == "_from")
          from = &v;
        else if (!nodes_ && k == "_to")
          to = &v;
        else if (!nodes_ && k == "_type")
          type = &v;
        // Other names with an underscore fall through and become properties, such as "_from" on a
        // node.
        if (is_reserved(k)) continue;
      }
      auto it = properties_.find(k);
      if (it == properties_.end()) it = properties_.emplace(k, PropertyCells{}).first;
      it->second.emplace_back(r, v);
    }
  }
  if (nodes_) {
    // "id" and "labels" stand in when the reserved names are missing. They are not reserved, so
    // they also stay property columns.
    ids_.ints.push_back(id_cell(id ? id : row.find("id")));
    ++ids_.length;
    bool present = label_cell(labels ? labels : row.find("labels"), *labels_.items);
    labels_.length = r + 1;
    if (!present) set_null(labels_, r);
    // List offsets count items, not bytes, and a null list needs one too. A node with two labels
    // followed by one with none gives 0, 2, 2.
    labels_.offsets.push_back(labels_.items->length);
  } else {
    from_.ints.push_back(id_cell(from));
    to_.ints.push_back(id_cell(to));
    from_.length = to_.length = r + 1;
    push_text(type_,
              type && type->is_string() ? std::string_view(type->as_string()) : std::string_view());
    type_.length = r + 1;
  }
}

// Must name the same columns add() picks out and finish() writes; a name missing here would also
// be written as a property column.
bool ExportColumns::is_reserved(std::string_view k) const {
  return nodes_ ? (k == "_id" || k == "_labels") : (k == "_from" || k == "_to" || k == "_type");
}

std::vector<std::string> ExportColumns::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, cells] : properties_) out.push_back(k);
  return out;
}

ExportColumnTypes ExportColumns::infer_types() const {
  ExportColumnTypes out;
  for (const auto& [k, cells] : properties_) out.emplace(k, type_of_values(cells));
  return out;
}

// Moves the id, label and endpoint arrays out, so it can run only once, after keys() and
// infer_types(). Property columns follow the order of `keys`; a property not listed there is left
// out.
std::expected<parquet::RecordBatch, std::string> ExportColumns::finish(
    const std::vector<std::string>& keys, const ExportColumnTypes& types) && {
  parquet::RecordBatch batch;
  batch.num_rows = rows_;
  // The arrays of the other entity kind have no validity bytes and pass through unchanged.
  // Property columns need no such step, as set_null() already sizes them in full.
  for (Array* a : {&ids_, &labels_, &from_, &to_, &type_}) close_validity(*a);
  if (nodes_) {
    batch.fields.push_back(make_field("_id", Type::Int64, false));
    batch.columns.push_back(std::move(ids_));
    Field labels = make_field("_labels", Type::List, true);
    labels.item = std::make_shared<Field>(make_field("item", Type::Utf8, true));
    batch.fields.push_back(std::move(labels));
    batch.columns.push_back(std::move(labels_));
  } else {
    batch.fields.push_back(make_field("_from", Type::Int64, false));
    batch.columns.push_back(std::move(from_));
    batch.fields.push_back(make_field("_to", Type::Int64, false));
    batch.columns.push_back(std::move(to_));
    batch.fields.push_back(make_field("_type", Type::Utf8, false));
    batch.columns.push_back(std::move(type_));
  }
  // Stands in for a key that no row holds, which gives a column of nulls.
  static const PropertyCells kNone;
  for (const std::string& key : keys) {
    auto t = types.find(key);
    if (t == types.end()) return std::unexpected("missing type for column " + key);
    auto cells = properties_.find(key);
    QF_ASSIGN_OR_RETURN(
        auto column,
        property_column(cells == properties_.end() ? kNone : cells->second, rows_, key, t->second));
    batch.fields.push_back(std::move(column.first));
    batch.columns.push_back(std::move(column.second));
  }
  return batch;
}

// Applies the same type rule to rows held in memory. A key found in no row still gets an entry, as
// plain text, so finish() finds a type for it.
ExportColumnTypes infer_parquet_column_types(const std::vector<std::string>& keys,
                                             const std::vector<Value>& rows) {
  ExportColumnTypes out;
  for (const std::string& key : keys) {
    PropertyCells cells;
    for (size_t r = 0; r < rows.size(); ++r)
      if (const Value* v = rows[r].find(key)) cells.emplace_back(r, *v);
    out.emplace(key, type_of_values(cells));
  }
  return out;
}

std::expected<parquet::RecordBatch, std::string> build_arrow_columns(
    const std::vector<Value>& rows, const std::vector<std::string>& keys,
    const ExportColumnTypes& types, bool nodes) {
  ExportColumns columns(nodes);
  for (const Value& row : rows) columns.add(row);
  return std::move(columns).finish(keys, types);
}

std::expected<void, std::string> write_parquet(const std::string& path,
                                               const parquet::RecordBatch& batch) {
  // The file is created before the batch is encoded, so a path that cannot be opened fails early.
  // After a later failure the empty or partial file stays for the caller to remove.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("failed to create file " + path + ": " + std::strerror(errno));
  auto bytes = parquet::write_file(batch);
  if (!bytes) {
    ::close(fd);
    return std::unexpected("failed to write batch: " + bytes.error());
  }
  std::string_view rest = *bytes;
  // write() may take only part of the bytes, so the loop goes on with the rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("failed to write batch: " + why);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    return std::unexpected("failed to close writer: " + std::string(std::strerror(errno)));
  return {};
}

ExportStatus write_parquet_file(const std::string& path, EntityKind kind,
                                const ExportSource& source) {
  // Rows are taken apart into columns as they come, so only the cells are
  // held, not the rows' maps.
  ExportColumns columns(kind == EntityKind::Nodes);
  QF_TRY(source.rows([&](const Value& row) -> ExportStatus {
    columns.add(row);
    return {};
  }));
  // Types can be settled only after the last row, since one late value can change a column: a
  // string after a thousand integers makes it JSON.
  std::vector<std::string> keys = columns.keys();
  ExportColumnTypes types = columns.infer_types();
  QF_ASSIGN_OR_RETURN(parquet::RecordBatch batch, std::move(columns).finish(keys, types));
  // Encoding the file is one call: the last look before it.
  if (base::interrupted(source.interrupt))
    return std::unexpected(std::string(base::kInterruptedMessage));
  return write_parquet(path, batch);
}

}  // namespace quilfen::copy
