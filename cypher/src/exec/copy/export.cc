/*
 * Exports a graph into a target directory as a node file, a relationship file, an embeddings file
 * and three scripts. export_database picks a format and hands that format's writer an
 * ExportSource, whose callbacks pull rows or property keys out of an ExportReader. The reader
 * keeps one read transaction for all its scans, so a writer that makes two passes sees the same
 * data in both. The schema and index scripts are built from listings after that transaction has
 * ended. All output goes to temporary names first, and committing the target is the last step.
 * Errors travel up as text inside an ExportStatus, and the first one ends the export.
 */
#include "exec/copy/export.h"

#include <array>
#include <filesystem>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/try.h"
#include "exec/copy/copy_from.h"
#include "exec/copy/csv.h"
#include "exec/copy/export_target.h"
#include "exec/copy/file_out.h"
#include "exec/copy/vector_file.h"
#include "graph/fts/fts_store.h"
#include "graph/index/index.h"
#include "graph/node_scan.h"
#include "graph/records.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/node_filter.h"
#include "json/writer.h"

namespace quilfen::copy {

namespace {

// The first entry is the default format. Names must be lower case, as format_of compares them with
// the lowered option text. The third column is pasted into copy.cypher, so it has to describe what
// the writer beside it produces: the CSV entry says header: true because write_csv_file starts
// with a header line.
constexpr std::array<ExportFormat, 3> kFormats = {{
    {"jsonl", "jsonl", "{format: 'jsonl'}", write_jsonl_file},
    {"csv", "csv", "{format: 'csv', header: true, delimiter: ','}", write_csv_file},
    {"parquet", "parquet", "{format: 'parquet'}", write_parquet_file},
}};

// These names are refused as property names in every format. The lists are wider than the columns
// written: "_label" and "_etype" are never set on a row, yet a property so named still stops the
// export.
constexpr std::array<std::string_view, 3> kNodeReserved = {"_id", "_labels", "_label"};
constexpr std::array<std::string_view, 4> kEdgeReserved = {"_from", "_to", "_type", "_etype"};

ExportStatus fail(std::string text) { return std::unexpected(std::move(text)); }

// A scan's records ask whether the statement was asked to stop as every
// loop over many items does.
ExportStatus export_not_interrupted(base::Interrupt* interrupt, uint64_t step) {
  if (base::interrupted_at(interrupt, step)) return base::interrupted_error();
  return {};
}

// Reads the export rows inside one read transaction.
class ExportReader {
 public:
  ExportReader(const graph::GraphStore& store, lmdb::ReadTxn txn, base::Interrupt* interrupt)
      : store_(store), txn_(std::move(txn)), interrupt_(interrupt) {
    // Encoded once so that keys() can recognise an empty property object by comparing bytes. If
    // the encoding fails the string stays empty, and blobs that hold bytes are decoded as usual.
    if (auto empty = graph::encode_props(Value::map(ValueMap{}))) empty_props_ = std::move(*empty);
  }

  ExportStatus scan(EntityKind kind, const RowVisitor& visit) {
    return kind == EntityKind::Nodes ? scan_nodes(visit) : scan_edges(visit);
  }

  // The property keys of every node or relationship, from the records in
  // storage order: the same set the ordered scan meets, without its walk of
  // the adjacency and its lookup per relationship, and without decoding the
  // (common) empty property objects.
  ExportStatus keys(EntityKind kind, KeySet& out) {
    uint64_t step = 0;
    // Called once per record by either scan below. Returning success without adding anything lets
    // the scan go on; an error ends it through visit_scan.
    auto add_keys = [&](const std::string& blob) -> ExportStatus {
      QF_TRY(export_not_interrupted(interrupt_, step++));
      if (blob == empty_props_) return {};
      auto props = graph::decode_props(blob);
      if (!props) return fail(props.error().to_string());
      // A blob that is not a map adds no keys, in step with properties(), which turns it into an
      // empty map.
      if (!props->is_map()) return {};
      for (const auto& [k, v] : props->as_map()) {
        // Records come in storage order here, so the one just met need not be the first in export
        // order. A second scan, run inside this visitor on the same transaction, finds the error
        // text.
        if (is_reserved(kind, k)) return first_collision(kind);
        out.insert(k);
      }
      return {};
    };
    if (kind == EntityKind::Nodes) {
      return visit_scan(
          [&](const auto& visit) { return graph::scan_nodes_in(store_, txn_, visit); },
          [&](uint64_t, graph::NodeRecord rec) { return add_keys(rec.props); });
    }
    return visit_scan([&](const auto& visit) { return graph::scan_edges_in(store_, txn_, visit); },
                      [&](uint64_t, graph::EdgeRecord rec) { return add_keys(rec.props); });
  }

  // The embeddings file: the configuration and the stored embedding of
  // every node, in node-id order. An embedding goes with its node; one that
  // outlived it (written before that was so) belongs to no row of the node
  // file and is left out, as the import could place it nowhere.
  ExportStatus write_vectors(const std::string& path) {
    auto config = vector::read_config(store_, txn_);
    if (!config) return fail(config.error().to_string());
    VectorFileHeader header;
    // Without a stored configuration the header carries default options, and config_stored is
    // false so that the two cases stay distinguishable.
    header.options = config->value_or(vector::VectorIndexOptions{});
    header.config_stored = config->has_value();
    uint64_t step = 0;
    ExportStatus failed;
    // The callback of visit_embeddings answers with a graph::Result<bool>, which cannot carry an
    // ExportStatus. A failure of the interrupt check or of visit is therefore kept in `failed`,
    // and false stops the walk. `failed` is looked at before `walked`, because a walk stopped on
    // request may itself report success.
    auto each_of_a_node = [&](const auto& visit) -> ExportStatus {
      auto walked = vector::visit_embeddings(
          store_, txn_, [&](uint64_t id, std::string_view bytes) -> graph::Result<bool> {
            QF_ASSIGN_OR_RETURN(bool node, vector::node_exists(store_, txn_, id));
            // Goes on to the next embedding. Both passes skip the same ones, so the count in the
            // header equals the number of entries added.
            if (!node) return true;
            failed = export_not_interrupted(interrupt_, step++);
            if (failed) failed = visit(id, bytes);
            return failed.has_value();
          });
      if (!failed) return failed;
      if (!walked) return fail(walked.error().to_string());
      return {};
    };
    // The first pass only counts, since the header with its count is handed over when the file is
    // created. The second pass can rely on that number because it reads through the same
    // transaction.
    QF_TRY(each_of_a_node([&](uint64_t, std::string_view) -> ExportStatus {
      ++header.count;
      return {};
    }));
    QF_ASSIGN_OR_RETURN(VectorFileWriter file, VectorFileWriter::create(path, header));
    QF_TRY(
        each_of_a_node([&](uint64_t id, std::string_view bytes) { return file.add(id, bytes); }));
    return file.close();
  }

 private:
  // The property map of a stored blob, refused when a name collides with a
  // reserved column.
  template <size_t N>
  std::expected<ValueMap, std::string> properties(std::string_view blob,
                                                  const std::array<std::string_view, N>& reserved,
                                                  const char* what, uint64_t id) {
    auto props = graph::decode_props(blob);
    if (!props) return std::unexpected(props.error().to_string());
    if (!props->is_map()) return ValueMap{};
    // Reserved names are tried in array order, not in the order of the properties. A node with
    // both "_labels" and "_id" is reported for "_id".
    for (std::string_view r : reserved) {
      if (props->as_map().contains(r))
        return std::unexpected(std::string("cannot export ") + what + " " + std::to_string(id) +
                               ": its property '" + std::string(r) +
                               "' collides with the reserved column of that name");
    }
    return props->as_map();
  }

  std::expected<const std::optional<std::string>*, std::string> name(
      std::unordered_map<uint32_t, std::optional<std::string>>& cache, std::string_view prefix,
      uint32_t id) {
    // Fills the cache on a miss. An id without a stored name is cached as an empty optional, so it
    // is looked up once too; errors are not cached. The returned pointer survives later
    // insertions, as std::unordered_map does not move its elements when it grows.
    auto it = cache.find(id);
    if (it == cache.end()) {
      auto n = store_.name_for_id(txn_, prefix, id);
      if (!n) return std::unexpected(n.error().to_string());
      it = cache.emplace(id, std::move(*n)).first;
    }
    return &it->second;
  }

  // Runs a core scan with a visitor that answers with an ExportStatus: the
  // visitor's first failure ends the scan and is the answer.
  template <class Scan, class Visit>
  static ExportStatus visit_scan(const Scan& scan, Visit&& visit) {
    // Holds the visitor's latest answer. If the visitor fails on the third record, the lambda
    // returns false, the scan ends there, and this status is returned ahead of `walked`, which
    // would not show the failure.
    ExportStatus failed;
    graph::Result<void> walked = scan([&](auto&&... args) -> graph::Result<bool> {
      failed = visit(std::forward<decltype(args)>(args)...);
      return failed.has_value();
    });
    if (!failed) return failed;
    if (!walked) return fail(walked.error().to_string());
    return {};
  }

  ExportStatus scan_nodes(const RowVisitor& visit) {
    uint64_t step = 0;
    return visit_scan([&](const auto& v) { return graph::scan_nodes_in(store_, txn_, v); },
                      [&](uint64_t id, graph::NodeRecord rec) -> ExportStatus {
                        QF_TRY(export_not_interrupted(interrupt_, step++));
                        // The collision check has to come before the set() calls below, so that
                        // "_id" and "_labels" cannot land on a property of the same name.
                        QF_ASSIGN_OR_RETURN(ValueMap row,
                                            properties(rec.props, kNodeReserved, "node", id));
                        ValueList labels;
                        for (uint32_t label : rec.labels) {
                          QF_ASSIGN_OR_RETURN(auto n, name(label_names_, "label:", label));
                          // A label id without a stored name is left out of the list; the node is
                          // still exported.
                          if (*n) labels.push_back(Value::string(**n));
                        }
                        row.set("_id", Value::uint(id));
                        row.set("_labels", Value::list(std::move(labels)));
                        return visit(Value::map(std::move(row)));
                      });
  }

  ExportStatus scan_edges(const RowVisitor& visit) {
    uint64_t step = 0;
    // The walk follows outgoing adjacency, so the node being walked gives "_from" and the
    // neighbour gives "_to". The entry holds no properties, hence the record lookup by edge id.
    return visit_scan([&](const auto& v) { return graph::scan_out_adjacency_in(store_, txn_, v); },
                      [&](uint64_t src, const graph::AdjEntry& entry) -> ExportStatus {
                        QF_TRY(export_not_interrupted(interrupt_, step++));
                        auto rec = graph::load_edge_record(txn_, store_.edges, entry.edge_id);
                        if (!rec) return fail(rec.error().to_string());
                        // An adjacency entry without its record fails the export instead of giving
                        // a row that lacks its properties.
                        if (!*rec)
                          return fail("edge " + std::to_string(entry.edge_id) + " not found");
                        QF_ASSIGN_OR_RETURN(ValueMap row,
                                            properties((*rec)->props, kEdgeReserved, "relationship",
                                                       entry.edge_id));
                        QF_ASSIGN_OR_RETURN(auto type, name(type_names_, "type:", entry.edge_type));
                        row.set("_from", Value::uint(src));
                        row.set("_to", Value::uint(entry.neighbor));
                        // Unlike a nameless label, a nameless type cannot be dropped, since every
                        // relationship row carries "_type"; the fixed name takes its place.
                        row.set("_type", Value::string(*type ? **type : std::string("RELATED_TO")));
                        return visit(Value::map(std::move(row)));
                      });
  }

  // Uses the same arrays as properties(). The two must agree: a key refused here has to be refused
  // by the row scan as well, or first_collision would find no row to name.
  static bool is_reserved(EntityKind kind, std::string_view key) {
    auto in = [&](const auto& names) {
      return std::find(names.begin(), names.end(), key) != names.end();
    };
    return kind == EntityKind::Nodes ? in(kNodeReserved) : in(kEdgeReserved);
  }

  // The error of the first row, in export order, holding a reserved
  // property (some row does).
  ExportStatus first_collision(EntityKind kind) {
    // The rows are thrown away; what is wanted is the error from properties(), which names the
    // record, and QF_TRY returns it. The general text below serves only if the scan ends without
    // an error.
    QF_TRY(scan(kind, [](const Value&) -> ExportStatus { return {}; }));
    return fail("cannot export: a property collides with a reserved column");
  }

  // Held by reference, so the store must outlive the reader.
  const graph::GraphStore& store_;
  lmdb::ReadTxn txn_;
  base::Interrupt* interrupt_;
  std::string empty_props_;
  std::unordered_map<uint32_t, std::optional<std::string>> label_names_;
  std::unordered_map<uint32_t, std::optional<std::string>> type_names_;
};

// Both the files written and the names in copy.cypher come from here, which keeps them equal:
// "nodes" in the CSV format gives "nodes.csv".
std::string file_name(std::string_view stem, const ExportFormat& format) {
  return std::string(stem) + "." + std::string(format.extension);
}

// "CREATE ..." lines of the node and relationship property indexes.
std::expected<std::string, std::string> schema_script(const graph::GraphStore& store) {
  std::string out;
  auto nodes = index::list_node_indexes(store);
  if (!nodes) return std::unexpected(nodes.error().to_string());
  for (const index::ListedIndex& i : *nodes) {
    // A name that cannot be quoted fails the whole export, not just its line. By then the data
    // files have been written under their temporary names.
    QF_ASSIGN_OR_RETURN(std::string label, quoted_name(i.name));
    QF_ASSIGN_OR_RETURN(std::string prop, quoted_name(i.property));
    // Kind 0 is a plain index, 1 a uniqueness constraint and 2 an existence constraint; other
    // kinds give no line. Kind 1 on label Person and property name gives: CREATE CONSTRAINT ON
    // (n:`Person`) ASSERT n.`name` IS UNIQUE;
    switch (i.kind) {
      case 0: out += "CREATE INDEX FOR (n:" + label + ") ON (n." + prop + ");\n"; break;
      case 1:
        out += "CREATE CONSTRAINT ON (n:" + label + ") ASSERT n." + prop + " IS UNIQUE;\n";
        break;
      case 2:
        out += "CREATE CONSTRAINT ON (n:" + label + ") ASSERT EXISTS(n." + prop + ");\n";
        break;
      default: break;
    }
  }
  auto edges = index::list_edge_indexes(store);
  if (!edges) return std::unexpected(edges.error().to_string());
  for (const index::ListedIndex& i : *edges) {
    QF_ASSIGN_OR_RETURN(std::string type, quoted_name(i.name));
    QF_ASSIGN_OR_RETURN(std::string prop, quoted_name(i.property));
    std::string rel = "()-[r:" + type + "]-()";
    switch (i.kind) {
      case 0: out += "CREATE INDEX FOR " + rel + " ON (r." + prop + ");\n"; break;
      case 1: out += "CREATE CONSTRAINT ON " + rel + " ASSERT r." + prop + " IS UNIQUE;\n"; break;
      case 2: out += "CREATE CONSTRAINT ON " + rel + " ASSERT EXISTS(r." + prop + ");\n"; break;
      default: break;
    }
  }
  return out;
}

// The full-text indexes, each with its language when that is not English
// (the language CREATE INDEX takes without options).
std::expected<std::string, std::string> index_script(const graph::GraphStore& store) {
  std::string out;
  auto indexes = fts::list_text_indexes(store);
  if (!indexes) return std::unexpected(indexes.error().to_string());
  for (const fts::TextIndexInfo& info : *indexes) {
    QF_ASSIGN_OR_RETURN(std::string l, quoted_name(info.label));
    QF_ASSIGN_OR_RETURN(std::string p, quoted_name(info.property));
    out += "CREATE INDEX FOR (n:" + l + ") ON (n." + p + ")";
    if (info.language != text::Language::English)
      out += " WITH {language: '" + std::string(text::language_name(info.language)) + "'}";
    out += ";\n";
  }
  return out;
}

// `what` appears only in the message for a failed creation; errors from writing and closing are
// passed on unchanged.
ExportStatus write_script(const std::string& path, std::string_view text, const char* what) {
  auto file = FileOut::create(path);
  if (!file) return fail(std::string("failed to create ") + what + " file: " + file.error());
  QF_TRY(file->write(text));
  return file->close();
}

}  // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<const ExportFormat> export_formats() { return kFormats; }

// Backticks let a name with spaces or punctuation stand in a script: first name becomes `first
// name`. A backtick inside would end the quoting early, so such a name is an error.
std::expected<std::string, std::string> quoted_name(std::string_view name) {
  if (name.find('`') != std::string_view::npos)
    return std::unexpected("cannot export the name '" + std::string(name) +
                           "': names holding a backtick cannot be written to a script");
  return "`" + std::string(name) + "`";
}

ExportStatus write_jsonl_file(const std::string& path, EntityKind kind,
                              const ExportSource& source) {
  auto file = FileOut::create(path);
  if (!file) {
    return fail(std::string(kind == EntityKind::Nodes ? "failed to create nodes file: "
                                                      : "failed to create edges file: ") +
                file.error());
  }
  // One pass is enough, as each line carries its own keys. The buffer is offered for flushing only
  // after a complete line, and a failed flush ends the scan through the returned status. A graph
  // without rows gives an empty file.
  QF_TRY(source.rows([&](const Value& row) -> ExportStatus {
    json::write(row, file->buffer());
    file->buffer().push_back('\n');
    return file->flush_if_full();
  }));
  return file->close();
}

ExportStatus write_csv_file(const std::string& path, EntityKind kind, const ExportSource& source) {
  const bool nodes = kind == EntityKind::Nodes;
  // The order here must match the order in which the row visitor below writes its leading fields.
  std::vector<std::string_view> reserved =
      nodes ? std::vector<std::string_view>{"_id", "_labels"}
            : std::vector<std::string_view>{"_from", "_to", "_type"};
  // First pass: the property columns.
  KeySet keys;
  // Runs before the file is created, so a reserved property name is reported without leaving a new
  // file. The set is not changed afterwards, and the header and every row walk it in the same
  // order.
  QF_TRY(source.keys(keys));
  auto file = FileOut::create(path);
  if (!file) {
    return fail(
        std::string(nodes ? "failed to create nodes file: " : "failed to create edges file: ") +
        file.error());
  }
  // Refers to the file's own buffer: what is appended here is what the file writes.
  std::string& out = file->buffer();
  bool first = true;
  auto header_name = [&](std::string_view n) {
    if (!first) out.push_back(',');
    first = false;
    // A comma, double quote or line break in a name would break up the header, so such names are
    // quoted: age stays bare, a,b becomes "a,b". The empty test must come first, as front() and
    // back() need a character. The casts keep bytes of 0x80 and above, as in UTF-8 text, from
    // comparing as negative where char is signed.
    bool plain = !n.empty() && n.find_first_of(",\"\r\n") == std::string_view::npos &&
                 static_cast<unsigned char>(n.front()) > 0x20 &&
                 static_cast<unsigned char>(n.back()) > 0x20;
    if (plain) {
      out.append(n);
    } else {
      append_quoted_csv_text(n, out);
    }
  };
  for (std::string_view r : reserved) header_name(r);
  for (const std::string& k : keys) header_name(k);
  out.push_back('\n');
  // Second pass: one line per row.
  QF_TRY(source.rows([&](const Value& row) -> ExportStatus {
    if (nodes) {
      // The results of find() are used unchecked, so a source must set "_id" and "_labels" on each
      // node row, and "_from", "_to" and "_type" on each relationship row. ExportReader's scans
      // do.
      json::write(*row.find("_id"), out);
      out.push_back(',');
      std::string labels;
      // Labels share one field: Person and Admin give "Person:Admin". A node without labels gets a
      // quoted empty string, which the CSV dialect reads as a string and not as null.
      for (const Value& l : row.find("_labels")->as_list()) {
        if (!labels.empty()) labels.push_back(':');
        labels += l.as_string();
      }
      append_quoted_csv_text(labels, out);
    } else {
      json::write(*row.find("_from"), out);
      out.push_back(',');
      json::write(*row.find("_to"), out);
      out.push_back(',');
      // Quoted even when it needs no escaping, because an unquoted type such as 123 or true would
      // be read back as a number or a boolean.
      append_quoted_csv_text(row.find("_type")->as_string(), out);
    }
    for (const std::string& k : keys) {
      // The comma is written whether or not the row has the key, so each line has as many fields
      // as the header; the CSV reader refuses ragged records. With columns age and name, node 7
      // labelled Person that has only the name Ann gives: 7,"Person",,"Ann"
      out.push_back(',');
      if (const Value* v = row.find(k)) append_csv_value(*v, out);
    }
    out.push_back('\n');
    return file->flush_if_full();
  }));
  return file->close();
}

namespace {

// The text of copy.cypher in a format.
std::string copy_script(const ExportFormat& format) {
  std::string copy;
  // Nodes come first because relationship rows refer to them through "_from" and "_to". The file
  // names carry no directory.
  for (std::string_view stem : {"nodes", "edges"}) {
    copy += "COPY " + std::string(stem) + " FROM '" + file_name(stem, format) + "' WITH " +
            std::string(format.copy_options) + ";\n";
  }
  return copy;
}

ExportLayout layout_of(const ExportFormat& format) {
  return {file_name("nodes", format), file_name("edges", format), copy_script(format)};
}

constexpr std::string_view kExportOptions[] = {"format"};

// The format the options ask for: JSON Lines by default; a name in any
// letter case; anything else is refused.
std::expected<const ExportFormat*, std::string> format_of(
    const exec::QueryContext& qc, const parser::Statement::ExportDatabase& s) {
  QF_TRY(check_option_keys(s.options, "EXPORT DATABASE", kExportOptions));
  QF_ASSIGN_OR_RETURN(auto v, option_value(qc, s.options, "format"));
  if (!v) return &kFormats[0];
  std::string names;
  // The list for the error message is built while searching. It grows from 'jsonl to 'jsonl', 'csv
  // to 'jsonl', 'csv', 'parquet, and the message adds the last quote. A value that is not a string
  // matches nothing and ends in the same error.
  for (const ExportFormat& f : kFormats) {
    if (v->is_string() && f.name == base::ascii_lower(v->as_string())) return &f;
    names += (names.empty() ? "'" : "', '") + std::string(f.name);
  }
  return std::unexpected(
      invalid_option("EXPORT DATABASE", "format", "must be one of " + names + "'"));
}

}  // namespace

namespace {

// Covers every format and not just the chosen one, so the code that prepares or finishes a target
// also learns the file names of an export made in another format.
std::vector<ExportLayout> known_layouts() {
  std::vector<ExportLayout> known;
  for (const ExportFormat& f : kFormats) known.push_back(layout_of(f));
  return known;
}

}  // namespace

// One name per format in table order: edges.jsonl, edges.csv, edges.parquet.
std::vector<std::string> export_edges_files() {
  std::vector<std::string> out;
  for (const ExportLayout& layout : known_layouts()) out.push_back(layout.edges_file);
  return out;
}

// Takes no format, since the directory may hold an export in any of them.
ExportStatus finish_export(const std::string& dir) {
  return finish_export_switch(dir, export_names(known_layouts()));
}

ExportStatus export_database(const exec::QueryContext& qc,
                             const parser::Statement::ExportDatabase& s) {
  graph::Graph& graph = qc.graph();
  // Resolved before the target is prepared, so a bad option fails without touching the directory.
  QF_ASSIGN_OR_RETURN(const ExportFormat* format, format_of(qc, s));
  const std::vector<ExportLayout> known = known_layouts();
  // From here on a failure, an interruption included, removes what the
  // export wrote: the target's earlier files are replaced only by commit().
  QF_ASSIGN_OR_RETURN(ExportTarget target, ExportTarget::prepare(s.path, layout_of(*format), known,
                                                                 qc.statement.interrupt()));
  const graph::GraphStore& store = *graph.store;
  {
    auto txn = store.begin_read();
    if (!txn) return fail(txn.error().to_string());
    ExportReader reader(store, std::move(*txn), qc.statement.interrupt());
    for (EntityKind kind : {EntityKind::Nodes, EntityKind::Relationships}) {
      // The callbacks capture the reader and the loop's `kind` by reference, so the source must
      // not be used beyond this iteration.
      ExportSource source{[&](const RowVisitor& visit) { return reader.scan(kind, visit); },
                          [&](KeySet& keys) { return reader.keys(kind, keys); },
                          qc.statement.interrupt()};
      std::string name = file_name(kind == EntityKind::Nodes ? "nodes" : "edges", *format);
      QF_TRY(format->write(target.temporary(name), kind, source));
    }
    // Written for every format, and through the same reader, so the embeddings match the nodes
    // already written to the node file.
    QF_TRY(reader.write_vectors(target.temporary(kExportVectorsFile)));
  }
  // The read transaction is closed: the listings open their own.
  QF_ASSIGN_OR_RETURN(std::string schema, schema_script(store));
  QF_ASSIGN_OR_RETURN(std::string index, index_script(store));
  std::string copy = copy_script(*format);
  // Names and texts are paired by position, so this order must follow kExportScripts. The tuples
  // hold pointers to spare copying the scripts, and all three must have the same type for the
  // braced list to compile; making one of the strings const would break that.
  for (const auto& [name, text, what] : {std::tuple{kExportScripts[0], &schema, "schema"},
                                         std::tuple{kExportScripts[1], &index, "index"},
                                         std::tuple{kExportScripts[2], &copy, "copy"}}) {
    QF_TRY(write_script(target.temporary(name), *text, what));
  }
  return target.commit(qc.statement.interrupt());
}

}  // namespace quilfen::copy
