#include "exec/copy/copy_from.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/known_keys.h"
#include "base/try.h"
#include "exec/copy/piece_runner.h"
#include "exec/expr/eval.h"
#include "graph/txn/bulk_load.h"
#include "graph/write.h"

namespace quilfen::copy {

namespace {

struct CopyPlan {
  ReaderOptions reader;
  std::string format;
};

// The first character (UTF-8) of a non-empty string.
std::string first_character(const std::string& s) {
  auto lead = static_cast<unsigned char>(s[0]);
  size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return s.substr(0, std::min(len, s.size()));
}

// "'csv', 'jsonl' or 'parquet'".
std::string format_names() {
  std::string out;
  const auto formats = reader_formats();
  for (size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) out += i + 1 == formats.size() ? " or " : ", ";
    out += "'" + std::string(formats[i].name) + "'";
  }
  return out;
}

constexpr std::string_view kCopyOptions[] = {"format", "header", "delimiter", "delim"};

// An unknown option, a value of the wrong kind and a value no reader can
// use are refused rather than loaded as something else: a delimiter must
// be one character that neither quotes nor ends a record (else the whole
// file would become one header field), a format a name some reader has.
std::expected<CopyPlan, std::string> plan_of(const exec::QueryContext& qc,
                                             const parser::Statement::Copy& s) {
  QF_TRY(check_option_keys(s.options, "COPY", kCopyOptions));
  CopyPlan plan;
  plan.reader.threads = qc.statement.threads();
  QF_ASSIGN_OR_RETURN(auto header, option_value(qc, s.options, "header"));
  if (header) {
    if (!header->is_bool())
      return std::unexpected(invalid_option("COPY", "header", "must be true or false"));
    plan.reader.header = header->as_bool();
  }
  const bool has_delimiter = s.options && s.options->contains("delimiter");
  if (has_delimiter && s.options->contains("delim"))
    return std::unexpected(invalid_option("COPY", "delim", "cannot be given with `delimiter`"));
  const char* delimiter_name = has_delimiter ? "delimiter" : "delim";
  QF_ASSIGN_OR_RETURN(auto delimiter, option_value(qc, s.options, delimiter_name));
  if (delimiter) {
    if (!delimiter->is_string() || delimiter->as_string().empty() ||
        first_character(delimiter->as_string()) != delimiter->as_string())
      return std::unexpected(invalid_option("COPY", delimiter_name, "must be one character"));
    plan.reader.delimiter = delimiter->as_string();
    if (plan.reader.delimiter == "\"" || plan.reader.delimiter == "\r" ||
        plan.reader.delimiter == "\n")
      return std::unexpected(invalid_option(
          "COPY", delimiter_name, "cannot be a double quote, a carriage return or a line feed"));
  }
  QF_ASSIGN_OR_RETURN(auto format, option_value(qc, s.options, "format"));
  if (!format) {
    plan.format = format_of_file(s.path);
  } else if (!format->is_string()) {
    return std::unexpected(invalid_option("COPY", "format", "must be one of " + format_names()));
  } else {
    plan.format = base::ascii_lower(format->as_string());
    if (reader_for(plan.format) == nullptr)
      return std::unexpected(invalid_option(
          "COPY", "format",
          "'" + format->as_string() + "' is not a format COPY reads; use " + format_names()));
  }
  return plan;
}

bool has_column(const std::vector<std::string>& names, std::string_view a) {
  for (const auto& n : names)
    if (n == a) return true;
  return false;
}

// Whether any of the names equals one of the three texts.
bool column_is_any_of(const std::vector<std::string>& names, std::string_view a, std::string_view b,
                      std::string_view c) {
  for (const auto& n : names)
    if (n == a || n == b || n == c) return true;
  return false;
}

std::vector<std::string> keys_of(const ImportRow& row) {
  std::vector<std::string> keys;
  keys.reserve(row.size());
  for (const auto& [k, v] : row) keys.push_back(k);
  return keys;
}

std::string refusal(std::string_view target) {
  return "COPY " + std::string(target) +
         ": rows carry 'from' and 'to' keys but no '_from'/'_to'; edge endpoint keys are '_from' "
         "and '_to'. If this is a node file whose properties are legitimately named 'from' and "
         "'to', add a '_labels' key to its rows.";
}

// Labels from a "_labels" / "_label" value; an empty name is no label, in a
// list as in a string.
void labels_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ':' || s[i] == ';') {
        if (i > start) out.emplace_back(s, start, i - start);
        start = i + 1;
      }
    }
  } else if (v.is_list()) {
    for (const Value& e : v.as_list())
      if (e.is_string() && !e.as_string().empty()) out.push_back(e.as_string());
  }
}

const Value& empty_map() {
  static const Value empty = Value::map(ValueMap{});
  return empty;
}

// The property object of a row without the given reserved columns. A null
// cell is no property (as SET n.p = null removes one), so a file with empty
// cells stores what an export of the same graph read.
Value properties(const ImportRow& row, std::initializer_list<std::string_view> reserved) {
  ValueMap props;
  for (const auto& [k, v] : row) {
    bool skip = v.is_null();
    for (std::string_view r : reserved) skip = skip || k == r;
    if (!skip) props.push_back_sorted(k, v);
  }
  if (props.empty()) return empty_map();
  return Value::map(std::move(props));
}

// A reader whose first pieces are converted up front, until one holds a row
// or a fault; they are handed out again first.
class Lookahead final : public PieceReader {
 public:
  explicit Lookahead(PieceReader& inner) : inner_(inner) {
    while (!end_) {
      auto piece = inner_.next_piece();
      RowBatch batch;
      if (!piece) {
        batch.error = std::move(piece.error());
        end_ = true;
      } else if (*piece == nullptr) {
        end_ = true;
        break;
      } else {
        (*piece)->convert(batch);
      }
      bool found = !batch.rows.empty() || batch.failed();
      ready_.push_back(std::move(batch));
      if (found) break;
    }
  }

  // The file's first row, nullptr when it has none before a fault or its end.
  const ImportRow* first_row() const {
    return !ready_.empty() && !ready_.back().rows.empty() ? &ready_.back().rows.front() : nullptr;
  }
  bool failed_at_once() const {
    return first_row() == nullptr && !ready_.empty() && ready_.back().failed();
  }
  const std::string& first_error() const { return ready_.back().error; }

  const std::vector<std::string>* column_names() const override { return inner_.column_names(); }
  std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() override {
    if (next_ < ready_.size()) return std::make_unique<ConvertedPiece>(std::move(ready_[next_++]));
    if (end_) return nullptr;
    return inner_.next_piece();
  }
  std::string where(uint64_t place) const override { return inner_.where(place); }

 private:
  PieceReader& inner_;
  std::vector<RowBatch> ready_;
  size_t next_ = 0;
  bool end_ = false;
};

// Threads that convert pieces into rows, the writing one included. The one
// writer is the bound: beyond a few helpers it waits for none of them, and
// each helper's allocations only add memory.
constexpr uint32_t kConvertThreadsMax = 4;

using RowResult = graph::Result<void>;

// One column of the rows of a file. The rows of a file mostly have the same
// keys, so the place the column had in the row before is tried first: its
// key there, or the keys on either side of a gap where it would be, settle
// a row without a search.
class Column {
 public:
  explicit Column(std::string_view name) : name_(name) {}

  const Value* in(const ImportRow& row) {
    const std::vector<ImportRow::Entry>& e = row.entries();
    const size_t p = place_;
    if (p < e.size() && e[p].first == name_) return &e[p].second;
    if (p <= e.size() && (p == 0 || e[p - 1].first < name_) &&
        (p == e.size() || name_ < e[p].first))
      return nullptr;
    auto it =
        std::lower_bound(e.begin(), e.end(), name_,
                         [](const ImportRow::Entry& a, std::string_view k) { return a.first < k; });
    place_ = static_cast<size_t>(it - e.begin());
    return it != e.end() && it->first == name_ ? &it->second : nullptr;
  }

 private:
  std::string_view name_;
  size_t place_ = 0;
};

// The reserved columns, looked up in every row of one file.
struct ReservedColumns {
  Column id{"_id"}, labels{"_labels"}, label{"_label"};
  Column from{"_from"}, to{"_to"}, type{"_type"}, etype{"_etype"};
};

RowResult node_row(txn::BulkLoader& loader, const ImportRow& row, const std::string& target,
                   ImportIdMap& ids, std::vector<std::string>& labels, ReservedColumns& columns) {
  labels.clear();
  const Value* label_cell = columns.labels.in(row);
  if (label_cell == nullptr) label_cell = columns.label.in(row);
  if (label_cell != nullptr) {
    labels_of(*label_cell, labels);
  } else {
    labels.push_back(target);
  }
  // An "_id" names one node: relationships and embeddings found by it
  // would attach to whichever row came last.
  const Value* fid = columns.id.in(row);
  const bool numbered = fid != nullptr && fid->is_uint();
  if (numbered && ids.find(fid->as_uint()) != nullptr)
    return std::unexpected(graph::GraphError::io_message("_id " + std::to_string(fid->as_uint()) +
                                                         " is given to an earlier node row"));
  QF_ASSIGN_OR_RETURN(uint64_t id,
                      loader.add_node(labels, properties(row, {"_id", "_labels", "_label"})));
  if (numbered) ids.set(fid->as_uint(), id);
  return {};
}

graph::Result<uint64_t> endpoint(const ImportRow& row, Column& column, const char* missing,
                                 const ImportIdMap& ids) {
  const Value* v = column.in(row);
  if (v == nullptr || !v->is_uint()) return std::unexpected(graph::GraphError::io_message(missing));
  uint64_t n = v->as_uint();
  if (!ids.empty()) {
    if (const uint64_t* node = ids.find(n)) return *node;
  }
  return n;
}

RowResult edge_row(txn::BulkLoader& loader, const ImportRow& row, const std::string& target,
                   const ImportIdMap& ids, ReservedColumns& columns) {
  QF_ASSIGN_OR_RETURN(uint64_t src,
                      endpoint(row, columns.from, "missing or invalid _from ID", ids));
  QF_ASSIGN_OR_RETURN(uint64_t dst, endpoint(row, columns.to, "missing or invalid _to ID", ids));
  const Value* type = columns.type.in(row);
  if (type == nullptr) type = columns.etype.in(row);
  std::string_view name = type != nullptr && type->is_string() ? std::string_view(type->as_string())
                                                               : std::string_view(target);
  QF_TRY(loader.add_edge(src, dst, name, properties(row, {"_from", "_to", "_type", "_etype"})));
  return {};
}

}  // namespace

std::expected<std::optional<Value>, std::string> option_value(
    const exec::QueryContext& qc, const std::optional<parser::OptionMap>& options,
    std::string_view name) {
  if (!options) return std::nullopt;
  auto it = options->find(std::string(name));
  if (it == options->end()) return std::nullopt;
  auto v = expr::eval<expr::VarMap>(qc.eval_context(), expr::VarMap{}, it->second);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return std::nullopt;
  return std::move(*v);
}

std::string invalid_option(std::string_view statement, std::string_view name,
                           std::string_view complaint) {
  return "InvalidArgumentValue: " + std::string(statement) + " option `" + std::string(name) +
         "` " + std::string(complaint);
}

std::expected<void, std::string> check_option_keys(const std::optional<parser::OptionMap>& options,
                                                   std::string_view statement,
                                                   base::KnownKeys accepted) {
  if (!options) return {};
  if (auto key = base::first_unknown_key(*options, accepted))
    return std::unexpected("InvalidArgumentValue: " + std::string(statement) + " " +
                           base::unknown_key_complaint("option", *key, accepted));
  return {};
}

std::expected<CopyOutcome, std::string> copy_from(const exec::QueryContext& qc,
                                                  const parser::Statement::Copy& s,
                                                  ImportIdMap& ids, int fd) {
  graph::Graph& graph = qc.graph();
  QF_ASSIGN_OR_RETURN(CopyPlan plan, plan_of(qc, s));
  plan.reader.fd = fd;
  plan.reader.interrupt = qc.statement.interrupt();
  QF_ASSIGN_OR_RETURN(auto opened, reader_for(plan.format)(s.path, plan.reader));
  // The first row (or fault) is read before the write begins: it decides
  // what the rows are, and a file that fails at once writes nothing.
  Lookahead reader(*opened);
  const ImportRow* first = reader.first_row();
  if (reader.failed_at_once()) return std::unexpected(reader.first_error());
  std::vector<std::string> deciding;
  const std::vector<std::string>* header = reader.column_names();
  if (plan.format == "csv" && header != nullptr) {
    deciding = *header;
  } else if (first != nullptr) {
    deciding = keys_of(*first);
  }
  bool relationships = has_column(deciding, "_from") && has_column(deciding, "_to");
  if (first == nullptr) {
    // Nothing is written: the snapshot is current when it was before.
    CopyOutcome none{0, relationships, {}};
    none.loaded.valid = true;
    none.loaded.version_before = none.loaded.version_after = graph.store->last_committed();
    return none;
  }
  if (!relationships && has_column(deciding, "from") && has_column(deciding, "to") &&
      !column_is_any_of(deciding, "_id", "_labels", "_label"))
    return std::unexpected(refusal(s.target));

  const char* prefix = relationships ? "relationship import failed: " : "node import failed: ";
  auto failed = [&](const graph::GraphError& e) { return prefix + e.to_string(); };
  // A load right after one that copied many pages (relationships into nodes
  // that had some) reuses those pages instead of growing the file by as much.
  // The commit that frees them changes nothing: when it is the one commit
  // since the state the published snapshot shows (this process logged it,
  // and it moved no data version), the load's range starts before it, so the
  // snapshot is extended by the load rather than rebuilt.
  const uint64_t committed_before = graph.store->last_committed();
  const uint64_t data_before = graph.csr->data_version.load();
  if (auto released = graph::release_freed_pages(qc.statement); !released)
    return std::unexpected(failed(released.error()));
  const uint64_t no_op_commit = committed_before + 1;
  const bool released = graph.store->last_committed() == no_op_commit &&
                        graph.csr->logged_version.load() == no_op_commit &&
                        graph.csr->data_version.load() == data_before;
  auto outcome = graph::write(
      qc.statement,
      [&](graph::WriteScope& scope) -> std::expected<CopyOutcome, std::string> {
        txn::BulkLoader loader(scope, qc.statement.interrupt());
        std::vector<std::string> labels;
        ReservedColumns columns;
        uint64_t count = 0;
        auto take = [&](RowBatch& batch) -> std::expected<bool, std::string> {
          for (size_t i = 0; i < batch.rows.size(); ++i) {
            if (base::interrupted_at(qc.statement.interrupt(), i)) return base::interrupted_error();
            const ImportRow& row = batch.rows[i];
            RowResult r = relationships ? edge_row(loader, row, s.target, ids, columns)
                                        : node_row(loader, row, s.target, ids, labels, columns);
            if (!r)
              return std::unexpected(failed(r.error()) + " at " + reader.where(batch.places[i]));
            ++count;
          }
          if (batch.failed()) return std::unexpected(std::move(batch.error));
          return true;
        };
        QF_TRY(read_in_order(reader, std::min(plan.reader.threads, kConvertThreadsMax),
                             qc.statement.interrupt(), take));
        if (auto done = loader.finish(); !done) return std::unexpected(failed(done.error()));
        return CopyOutcome{count, relationships, loader.loaded()};
      },
      failed);
  if (outcome && released && outcome->loaded.valid &&
      outcome->loaded.version_before == no_op_commit)
    outcome->loaded.version_before = committed_before;
  return outcome;
}

std::vector<std::string> copy_result_columns() { return {"target", "kind", "count"}; }

std::vector<Value> copy_result_row(const CopyOutcome& outcome, std::string_view target) {
  return {Value::string(target), Value::string(outcome.relationships ? "relationships" : "nodes"),
          Value::uint(outcome.count)};
}

}  // namespace quilfen::copy
