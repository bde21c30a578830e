/*
 * Turns stored node and edge records into property columns, keeps those columns current and reads
 * them back. A full build walks one table in key order, decodes each record and hands it to a
 * builder, which gives the id a row and each property name a column. Later changes go through
 * apply_dirty, which re-reads the changed ids in chunks and overwrites or appends their rows.
 * Reads turn ids into rows first and then pick the column by name. Passing a capacity limit is no
 * error: it sets overflowed_, which callers have to look at before they rely on the set.
 */
#include "columns/column_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graph/keys.h"
#include "graph/node.h"
#include "graph/records.h"
#include "graph/txn/txn.h"
#include "json/writer.h"

namespace quilfen::columns {

using graph::GraphError;

namespace {

// Collects one column row by row (see TypedColumn::put_typed).
struct ColumnBuilder {
  std::optional<TypedColumn> column;

  bool put(size_t row, const Value& v, uint64_t max_strings) {
    return TypedColumn::put_typed(column, row, v, max_strings);
  }
  // Pads the column to the set's full length. Values are put only for rows that have the property,
  // so one last seen at row 2 of a 5-row set still lacks rows 3 and 4, and readers index columns
  // by row without a length check.
  TypedColumn finish(size_t rows) {
    TypedColumn c = column ? std::move(*column) : TypedColumn();
    c.resize(rows);
    return c;
  }
};

GraphError bad_key(const char* what) {
  return GraphError::storage(graph::StorageError::decoding(what));
}

// Walks every entry of db in key order, calling visit(id, value bytes).
template <typename Visit>
Result<void> walk_records(const lmdb::Txn& txn, lmdb::Dbi db, const char* key_error, Visit visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return graph::storage_failure(cur.error());
  // Each step gives an error, the end of the table or an entry, so an empty table succeeds without
  // a single visit.
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) return {};
    auto [key, value] = **e;
    // The length is checked before get_be64, which reads eight bytes whatever the key holds.
    if (key.size() != 8) return std::unexpected(bad_key(key_error));
    QF_TRY(visit(graph::get_be64(key.data()), value));
  }
}

template <typename Rec>
Result<Value> decode_record_props(std::string_view bytes) {
  QF_ASSIGN_OR_RETURN(Rec rec, Rec::deserialize(bytes));
  return txn::decode_props(rec.props);
}

// Passed to apply_dirty as its Fetch: answer i belongs to ids[i], and nullopt marks an id without
// a record.
Result<std::vector<std::optional<Value>>> fetch_edges(const graph::GraphStore& store,
                                                      const lmdb::Txn& txn,
                                                      std::span<const uint64_t> ids) {
  return fetch_edge_properties(store, txn, ids);
}

Result<std::vector<std::optional<Value>>> fetch_nodes(const graph::GraphStore& store,
                                                      const lmdb::Txn& txn,
                                                      std::span<const uint64_t> ids) {
  return fetch_node_properties(store, txn, ids);
}

}  // namespace

// Kept behind a pointer so that ColumnBuilder can stay local to this file. The move constructor
// and the destructor are defined below for the same reason: they need the complete type.
struct ColumnSet::Builder::Columns {
  std::unordered_map<std::string, ColumnBuilder> by_name;
};

ColumnSet::Builder::Builder(std::optional<std::string_view> only, Capacity capacity)
    : columns_(std::make_unique<Columns>()) {
  set_.capacity_ = capacity;
  // Copies the name, so the caller's view need not outlive this constructor.
  if (only) only_.emplace(*only);
}
ColumnSet::Builder::Builder(Builder&&) = default;
ColumnSet::Builder::~Builder() = default;

void ColumnSet::Builder::reserve(size_t rows) {
  // Rows past the limit are never added, so no room is made for them: a hint of 10 with max_rows 4
  // reserves 4.
  rows = std::min<uint64_t>(rows, set_.capacity_.max_rows);
  set_.ids_.reserve(rows);
  set_.row_of_.reserve(rows);
}

void ColumnSet::Builder::add(uint64_t id, const Value& props) {
  if (set_.ids_.size() >= set_.capacity_.max_rows) {
    set_.overflowed_ = true;
    return;
  }
  size_t row = set_.ids_.size();
  // The row is added before the properties are looked at. An entity whose properties are no map
  // still exists, so its id must be found, with null in every column.
  set_.append_row(id);
  if (!props.is_map()) return;
  uint64_t max_strings = set_.capacity_.max_strings;
  auto put = [&](const std::string& name, const Value& v) {
    auto it = columns_->by_name.find(name);
    if (it == columns_->by_name.end()) it = columns_->by_name.emplace(name, ColumnBuilder{}).first;
    // A refused value only raises the flag; the remaining properties are still put, and the flag
    // is never lowered here.
    if (!it->second.put(row, v, max_strings)) set_.overflowed_ = true;
  };
  if (only_) {
    if (const Value* v = props.find(*only_)) put(*only_, *v);
    return;
  }
  for (const auto& [name, v] : props.as_map()) put(name, v);
}

// Takes the builder as an rvalue because it moves the set out; nothing may be added afterwards.
ColumnSet ColumnSet::Builder::finish() && {
  size_t rows = set_.ids_.size();
  for (auto& [name, b] : columns_->by_name) set_.columns_.emplace(name, b.finish(rows));
  columns_->by_name.clear();
  return std::move(set_);
}

ColumnSet ColumnSet::build(const std::vector<Record>& records, std::optional<std::string_view> only,
                           Capacity capacity) {
  Builder b(only, capacity);
  b.reserve(records.size());
  // Records become rows in list order, so records[i] is row i as long as i is below max_rows.
  for (const auto& [id, props] : records) b.add(id, props);
  return std::move(b).finish();
}

// rewrite_row clears values but never removes a column, so one that holds nothing but nulls is
// still returned. gather_encoded reads a missing column as null in every row.
const TypedColumn* ColumnSet::column(std::string_view name) const {
  auto it = columns_.find(std::string(name));
  return it == columns_.end() ? nullptr : &it->second;
}

TypedColumn* ColumnSet::column_mut(std::string_view name) {
  auto it = columns_.find(std::string(name));
  return it == columns_.end() ? nullptr : &it->second;
}

std::optional<Value> ColumnSet::value(uint32_t row, std::string_view name) const {
  const TypedColumn* col = column(name);
  if (col == nullptr) return std::nullopt;
  return col->value_at(row);
}

// Replaces a column of the same name. The length is not checked here, so the column must already
// cover every row of the set.
void ColumnSet::insert_column(std::string name, TypedColumn column) {
  columns_.insert_or_assign(std::move(name), std::move(column));
}

void ColumnSet::append_row(uint64_t id) {
  const uint64_t row = ids_.size();
  // The first dense_rows_ rows hold the ids dense_base_, dense_base_ + 1 and so on. Adding 5, 6,
  // 7, 9 gives base 5 and a run of 3; 9 does not extend it, and neither does a later 8, since its
  // row is past the run's end.
  if (row == 0) dense_base_ = id;
  // The subtraction is unsigned, so an id below the base wraps to a huge number and counts as
  // outside the run.
  if (id - dense_base_ < dense_rows_) {
    // With a run of 5, 6, 7, a second 6 cuts it to one row, since position no longer gives the
    // newest row of 6. A shortened run never grows again.
    dense_rows_ = id - dense_base_;  // a second row of an id in the run
  } else if (row == dense_rows_ && id == dense_base_ + row) {
    ++dense_rows_;
  }
  ids_.push_back(id);
  // Ids of the run are entered too, so they can still be found after the run is cut. For a
  // repeated id the newest row is put last.
  row_of_.put(id, static_cast<uint32_t>(row));
}

// Replaces the whole row, not just the given properties: {a: 1, b: 2} rewritten with {b: 3} leaves
// a null. An unknown id gets a new row unless the set is full.
void ColumnSet::rewrite_row(uint64_t id, const Value& props) {
  uint32_t row;
  if (auto r = row_of(id)) {
    row = *r;
  } else {
    if (ids_.size() >= capacity_.max_rows) {
      overflowed_ = true;
      return;
    }
    row = static_cast<uint32_t>(ids_.size());
    append_row(id);
  }
  size_t rows = ids_.size();
  for (auto& [name, col] : columns_) {
    // Resizing comes before the write because a new row lies past the end of the existing columns.
    // It also keeps all columns equally long.
    col.resize(rows);
    col.set(row, Value());
  }
  if (!props.is_map()) return;
  for (const auto& [name, v] : props.as_map()) {
    TypedColumn* col = column_mut(name);
    if (col == nullptr) {
      TypedColumn fresh;
      // A name first seen now needs a column that covers the earlier rows too, where it reads as
      // null.
      fresh.resize(rows);
      col = &columns_.emplace(name, std::move(fresh)).first->second;
    }
    if (!col->set(row, v, capacity_.max_strings)) overflowed_ = true;
  }
}

Result<void> ColumnSet::apply_dirty(const graph::GraphStore& store, const lmdb::Txn& txn,
                                    std::span<const uint64_t> ids, Fetch fetch) {
  if (ids.empty()) return {};
  // Histograms were computed from the old values. They are dropped before the first chunk, so a
  // failure halfway leaves none that describe rows already changed.
  clear_histograms();
  for (size_t begin = 0; begin < ids.size(); begin += kRefreshChunk) {
    auto chunk = ids.subspan(begin, std::min(kRefreshChunk, ids.size() - begin));
    // Only one chunk of decoded properties is held at a time. If a later fetch fails, earlier
    // chunks are already applied and the set mixes two states, so the caller must not go on using
    // it.
    QF_ASSIGN_OR_RETURN(auto props, fetch(store, txn, chunk));
    ++counters_.chunks;
    // Counts reads, not distinct ids: an id listed twice is read and counted twice.
    counters_.ids_read += chunk.size();
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (props[i]) rewrite_row(chunk[i], *props[i]);
    }
  }
  return {};
}

Result<void> ColumnSet::apply_dirty_nodes(const graph::GraphStore& store, const lmdb::Txn& txn,
                                          std::span<const uint64_t> ids) {
  return apply_dirty(store, txn, ids, fetch_nodes);
}

Result<void> ColumnSet::apply_dirty_edges(const graph::GraphStore& store, const lmdb::Txn& txn,
                                          std::span<const uint64_t> ids) {
  return apply_dirty(store, txn, ids, fetch_edges);
}

namespace {

// Output codes of gather_encoded, shared by equal values of one variant.
class Encoder {
 public:
  explicit Encoder(GatheredColumn& out) : out_(out) {}

  // The null entry is appended at the first null met, so a result without nulls has none among its
  // values. Until then kNullCode means that no code was given.
  uint32_t null_code() {
    if (null_code_ == kNullCode) null_code_ = append(Value());
    return null_code_;
  }
  template <typename Key, typename Map, typename Make>
  uint32_t code_for(Map& seen, const Key& key, Make make) {
    // The 0 is a placeholder, overwritten at once for a new key; make runs only then, so known
    // values are not copied again.
    auto [it, fresh] = seen.try_emplace(key, 0);
    if (fresh) it->second = append(make());
    return it->second;
  }
  // Numbers are keyed by their 64 bits in an open-addressing table: a
  // column of mostly distinct numbers would cost a node a value in a
  // node-based map.
  template <typename Make>
  uint32_t code_for(RowMap& seen, uint64_t bits, Make make) {
    if (std::optional<uint32_t> known = seen.find(bits)) return *known;
    const uint32_t code = append(make());
    seen.put(bits, code);
    return code;
  }
  uint32_t append(Value v) {
    out_.values.push_back(std::move(v));
    return static_cast<uint32_t>(out_.values.size() - 1);
  }

 private:
  GatheredColumn& out_;
  uint32_t null_code_ = kNullCode;
};

}  // namespace

// Resolves every id to a row, then codes the rows in order of first appearance. Ids 7, 7, 9, 7,
// where 7 holds 30 and 9 holds null, give the values 30, null and the codes 0, 0, 1, 0.
Result<GatheredColumn> ColumnSet::gather_encoded(std::span<const uint64_t> ids,
                                                 std::string_view name) const {
  GatheredColumn out;
  // An id repeated on the next place (an expansion's source, once per
  // relationship) takes the code of the place before it: rows[i] is
  // kRepeat there, and the id is looked up and coded once per run.
  constexpr uint32_t kRepeat = ~uint32_t{0};
  std::vector<uint32_t> rows(ids.size());
  size_t distinct_rows = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) {
      rows[i] = kRepeat;
      continue;
    }
    auto row = row_of(ids[i]);
    // Unknown ids fail here, before the column is looked up, so a missing property cannot hide
    // them.
    if (!row) return std::unexpected(GraphError::node_not_found(ids[i]));
    rows[i] = *row;
    ++distinct_rows;
  }
  const TypedColumn* col = column(name);
  if (col == nullptr) {
    // Three ids without a column give one null and the codes 0, 0, 0; no ids give no value at all.
    if (!ids.empty()) out.values.push_back(Value());
    out.codes.assign(ids.size(), 0);
    return out;
  }
  Encoder enc(out);
  RowMap ints;    // by the integer's bits
  RowMap floats;  // by bit pattern
  uint32_t bools[2] = {kNullCode, kNullCode};
  std::vector<uint32_t> strs;                       // dictionary code -> output code
  std::unordered_map<std::string, uint32_t> mixed;  // by compact JSON text
  // A row met again apart from its neighbours (a hop's end reached by many
  // relationships) takes the code it was given: per row of the set, kept
  // where the request is not much smaller than the set.
  std::vector<uint32_t> memo;
  // For a set of 1000 rows the memo is used from 250 ids on. Below that, filling an entry for
  // every row would outweigh the lookups it saves.
  if (ids.size() * 4 >= row_count()) memo.assign(row_count(), kNullCode);
  // Room for the values before they come, so that they are not moved as
  // the dictionary grows: a value per row looked up (and a null), up to
  // 64Ki values where nothing tighter bounds them.
  out.values.reserve(std::min<size_t>({distinct_rows, row_count(), size_t{1} << 16}) + 1);
  // The variant is chosen once, outside the loop over the rows.
  auto code_rows = [&](auto code_of) {
    out.codes.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint32_t row = rows[i];
      if (row == kRepeat) {
        out.codes[i] = out.codes[i - 1];
      } else if (memo.empty()) {
        out.codes[i] = code_of(row);
      } else {
        uint32_t& known = memo[row];
        // Null rows get a real code from null_code as well, so they too are coded only once.
        if (known == kNullCode) known = code_of(row);
        out.codes[i] = known;
      }
    }
  };
  switch (col->variant()) {
    case TypedColumn::Variant::Int: {
      const TypedColumn::IntData& d = *col->as_int();
      // Integers over a range not much wider than the rows are coded
      // through a table indexed by value: no hashing, and nothing grows as
      // codes come.
      int64_t lowest = 0;
      int64_t highest = 0;
      uint64_t looked_up = 0;
      for (uint32_t row : rows) {
        if (row == kRepeat || d.present[row] == 0) continue;
        const int64_t x = d.values[row];
        // The first value sets both bounds. Starting from 0 would stretch values of 1000 to 1010
        // into a range of 0 to 1010.
        lowest = looked_up > 0 ? std::min(lowest, x) : x;
        highest = looked_up > 0 ? std::max(highest, x) : x;
        ++looked_up;
      }
      // Unsigned, because the distance between two int64 values can exceed int64: from the lowest
      // to the highest it is 2^64 - 1.
      const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
      // Ten values allow a span below 4136: 1000 to 5000 uses a table of 4001 entries, 1000 to
      // 6000 goes to the hash table. A column with only nulls in the request needs no table and
      // takes the other path.
      if (looked_up > 0 && span < 4 * looked_up + 4096) {
        std::vector<uint32_t> by_value(span + 1, kNullCode);
        out.values.reserve(std::min<uint64_t>(looked_up, span + 1) + 1);
        code_rows([&](uint32_t row) {
          if (d.present[row] == 0) return enc.null_code();
          const int64_t x = d.values[row];
          uint32_t& at = by_value[static_cast<uint64_t>(x) - static_cast<uint64_t>(lowest)];
          if (at == kNullCode) at = enc.append(Value::integer(x));
          return at;
        });
        break;
      }
      code_rows([&](uint32_t row) {
        if (d.present[row] == 0) return enc.null_code();
        const int64_t x = d.values[row];
        return enc.code_for(ints, std::bit_cast<uint64_t>(x), [x] { return Value::integer(x); });
      });
      break;
    }
    case TypedColumn::Variant::Float: {
      const TypedColumn::FloatData& d = *col->as_float();
      code_rows([&](uint32_t row) {
        if (d.present[row] == 0) return enc.null_code();
        // Compared by bits, 0.0 and -0.0 keep separate codes, and a NaN, which never equals
        // itself, still shares a code with the same NaN.
        return enc.code_for(floats, std::bit_cast<uint64_t>(d.values[row]),
                            [&] { return *col->value_at(row); });
      });
      break;
    }
    case TypedColumn::Variant::Bool: {
      const TypedColumn::BoolData& d = *col->as_bool();
      code_rows([&](uint32_t row) {
        const uint8_t b = d.values[row];
        // Null is sorted out first, because b then indexes the two-entry array.
        if (b == kBoolNull) return enc.null_code();
        if (bools[b] == kNullCode) bools[b] = enc.append(Value::boolean(b == 1));
        return bools[b];
      });
      break;
    }
    case TypedColumn::Variant::Str: {
      const TypedColumn::StrData& d = *col->as_str();
      strs.assign(d.dictionary.size(), kNullCode);
      out.values.reserve(std::min(d.dictionary.size() + 1, ids.size()));
      code_rows([&](uint32_t row) {
        const uint32_t c = d.codes[row];
        if (c == kNullCode) return enc.null_code();
        // Strings are matched by dictionary code without hashing their text, and only those a
        // requested row uses are copied to the output.
        if (strs[c] == kNullCode) strs[c] = enc.append(d.dictionary[c]);
        return strs[c];
      });
      break;
    }
    case TypedColumn::Variant::Mixed: {
      const TypedColumn::MixedData& d = *col->as_mixed();
      std::string text;
      code_rows([&](uint32_t row) {
        if (!d.values[row]) return enc.null_code();
        const Value& v = *d.values[row];
        text.clear();
        json::write(v, text);
        // Values that write the same JSON text share the code of the first one met. The map copies
        // the buffer only for a new text, so reusing it is fine.
        return enc.code_for(mixed, text, [&v] { return v; });
      });
      break;
    }
  }
  return out;
}

// Built on first request and cached, including the answer that there is none, so that is not
// worked out again. The pointer leads into the cache and must not be kept across apply_dirty.
const histogram::Histogram* ColumnSet::histogram(std::string_view name) {
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    std::optional<histogram::Histogram> h;
    if (const TypedColumn* col = column(name)) h = histogram::build_histogram(*col);
    it = histograms_.insert_or_assign(std::string(name), std::move(h)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::optional<std::pair<Value, Value>> ColumnSet::histogram_bounds(std::string_view name) {
  const histogram::Histogram* h = histogram(name);
  if (h == nullptr) return std::nullopt;
  // Copies both bounds, so the result does not depend on the cached histogram.
  return std::make_pair(h->min, h->max);
}

// The whole walk runs in one read transaction, so the list shows a single committed state even
// while writers commit.
Result<std::vector<Record>> load_node_properties(const graph::GraphStore& store) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  std::vector<Record> out;
  QF_TRY(walk_records(txn, store.nodes, "node key must be 8 bytes",
                      [&](uint64_t id, std::string_view bytes) -> Result<void> {
                        QF_ASSIGN_OR_RETURN(Value props,
                                            decode_record_props<graph::NodeRecord>(bytes));
                        out.emplace_back(id, std::move(props));
                        return {};
                      }));
  return out;
}

namespace {

// Records read between two looks at the statement's interrupt.
constexpr uint64_t kRecordsPerCheck = 4096;

template <typename Rec>
Result<ColumnSet> build_set(const lmdb::Txn& txn, lmdb::Dbi db, const char* key_error,
                            Capacity capacity, base::Interrupt* interrupt) {
  ColumnSet::Builder builder(std::nullopt, capacity);
  uint64_t read = 0;
  QF_TRY(walk_records(txn, db, key_error, [&](uint64_t id, std::string_view bytes) -> Result<void> {
    // An interrupt fails the visit, which ends the walk; the partly filled builder is then
    // discarded.
    QF_TRY(graph::check_interrupt_at(interrupt, read++, kRecordsPerCheck));
    QF_ASSIGN_OR_RETURN(Value props, decode_record_props<Rec>(bytes));
    // Each record goes straight into the columns, so the decoded properties of the whole table are
    // never held together.
    builder.add(id, props);
    return {};
  }));
  return std::move(builder).finish();
}

}  // namespace

// The store only names the table; the records are read through txn, so the set shows the state
// that transaction sees.
Result<ColumnSet> build_node_column_set(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        Capacity capacity, base::Interrupt* interrupt) {
  return build_set<graph::NodeRecord>(txn, store.nodes, "node key must be 8 bytes", capacity,
                                      interrupt);
}

Result<ColumnSet> build_edge_column_set(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        Capacity capacity, base::Interrupt* interrupt) {
  return build_set<graph::EdgeRecord>(txn, store.edges, "edge key must be 8 bytes", capacity,
                                      interrupt);
}

Result<std::vector<std::optional<Value>>> fetch_node_properties(const graph::GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                std::span<const uint64_t> ids) {
  std::vector<std::optional<Value>> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    QF_ASSIGN_OR_RETURN(auto props, node::read_node_props(store, txn, id));
    out.push_back(std::move(props));
  }
  return out;
}

Result<std::vector<std::optional<Value>>> fetch_edge_properties(const graph::GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                std::span<const uint64_t> ids) {
  std::vector<std::optional<Value>> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    auto bytes = txn.get(store.edges, graph::id_key(id));
    if (!bytes) return graph::storage_failure(bytes.error());
    if (!*bytes) {
      // A missing edge keeps its place as nullopt, so answers stay aligned with ids.
      out.emplace_back();
      continue;
    }
    // The bytes belong to LMDB and are valid only within the transaction, so they are decoded here
    // rather than handed on.
    QF_ASSIGN_OR_RETURN(Value props, decode_record_props<graph::EdgeRecord>(**bytes));
    out.push_back(std::move(props));
  }
  return out;
}

}  // namespace quilfen::columns
