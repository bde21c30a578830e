// EXPORT DATABASE '<dir>' [WITH {format: <name>}]: the whole database as a
// directory that IMPORT DATABASE replays. The one option is the format
// ("jsonl", the default, "csv" or "parquet", in any letter case); another
// key or name is refused.
//
// Files: "nodes.<ext>" and "edges.<ext>" (JSON Lines by default, CSV, or
// Parquet), "vectors.bin" (the vector configuration and every node's
// embedding, keyed by its "_id"; vector_file.h), then "schema.cypher"
// (property indexes and constraints), "index.cypher" (full-text indexes,
// each with its language) and "copy.cypher" (the two COPY lines).
// Export rows: a node is {"_id", "_labels", properties...}, a relationship
// {"_from", "_to", "_type", properties...}; a property whose name is one of
// the reserved columns the import reads (_id, _labels, _label; _from, _to,
// _type, _etype) would come back differently, so it fails the export.
//
// All data is read in one read transaction, so the files show one
// committed state. The files are written under temporary names and switched
// into place as a whole only when all are complete (ExportTarget, which
// also decides what the target may already hold): a failed or interrupted
// export leaves the target as it found it, and a killed one leaves the
// earlier export or the new one. The scans look at the statement's
// interrupt every 1024 records, and the switch a last time before it
// begins; once it has begun the export completes. Names in the scripts are quoted with backticks; a
// name holding a backtick cannot be written and fails the export.
//
// The data file of each format is written by the DataFileWriter of
// export_formats(), from an ExportSource: a RowScan that reads the rows
// afresh every time it runs, and a KeyScan that only collects their
// property keys (CSV runs that first, for its columns).
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "exec/expr/query_context.h"
#include "graph/graph.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::copy {

enum class EntityKind { Nodes, Relationships };

using ExportStatus = std::expected<void, std::string>;
// Receives one export row: a map, keys in byte order.
using RowVisitor = std::function<ExportStatus(const Value& row)>;
// Visits every export row of one file in order.
using RowScan = std::function<ExportStatus(const RowVisitor& visit)>;
// Adds the property keys of every row the RowScan would visit (the reserved
// columns aside) to a set, and fails as the RowScan would on a property
// that collides with a reserved column.
using KeySet = std::set<std::string, std::less<>>;
using KeyScan = std::function<ExportStatus(KeySet& keys)>;
struct ExportSource {
  RowScan rows;
  KeyScan keys;
  // The statement's interrupt (null: none), for a writer's own looks.
  base::Interrupt* interrupt = nullptr;
};
// Writes one data file (created or truncated) from the rows of a source.
using DataFileWriter = ExportStatus (*)(const std::string& path, EntityKind kind,
                                        const ExportSource& source);

struct ExportFormat {
  std::string_view name;          // "jsonl", "csv", "parquet"
  std::string_view extension;     // of "nodes.<ext>" and "edges.<ext>"
  std::string_view copy_options;  // the WITH map of the copy.cypher lines
  DataFileWriter write;
};

// The formats EXPORT writes; the first is the default.
std::span<const ExportFormat> export_formats();

ExportStatus write_jsonl_file(const std::string& path, EntityKind kind, const ExportSource& source);
ExportStatus write_csv_file(const std::string& path, EntityKind kind, const ExportSource& source);
ExportStatus write_parquet_file(const std::string& path, EntityKind kind,
                                const ExportSource& source);

// Writes the export directory.
ExportStatus export_database(const exec::QueryContext& qc,
                             const parser::Statement::ExportDatabase& s);

// Finishes the switch of an export into `dir` that was killed after its
// commit (see export_target.h); nothing to do when none was. The caller
// holds the directory's SwitchLock.
ExportStatus finish_export(const std::string& dir);

// The names of the relationship files an export writes ("edges.<ext>", one
// per format).
std::vector<std::string> export_edges_files();

// `name` enclosed in backticks, for the scripts; fails for a name holding
// a backtick.
std::expected<std::string, std::string> quoted_name(std::string_view name);

}  // namespace quilfen::copy
