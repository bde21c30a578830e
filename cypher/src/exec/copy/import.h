// IMPORT DATABASE '<dir>': replays a directory written by EXPORT DATABASE.
//
// Phases, in order: the statements of "schema.cypher", the COPY lines of
// "copy.cypher" (one ImportIdMap for all of them, so a relationship file
// refers to the nodes of the node file loaded before it), the statements of
// "index.cypher"; then one rebuild of the adjacency snapshot. The
// embeddings of "vectors.bin", when the export has one, are stored after
// the COPY lines on the nodes their "_id" numbers were loaded as, with the
// vector configuration (vector::EmbeddingLoad tells when it is taken).
// Everything runs in one write: the first failure ends the import and
// stores nothing of it.
//
// Every file of the directory (the scripts, the data files, the embeddings)
// is opened by one rule: it must be a regular file reached without a
// symbolic link, as an export writes it. Anything else under its name (a
// link, wherever it leads, a directory, a FIFO, a device, a socket) fails
// the import, naming it, without being opened. Only a missing schema
// script, index script or embeddings file is skipped; a directory without a
// copy.cypher holding at least one COPY line is no export and is refused.
//
// Every script is read and checked before anything runs: the schema and
// index scripts may hold only CREATE INDEX and CREATE CONSTRAINT
// statements (split at ';' outside quotes and backticks), and every COPY
// line must name a file inside the import directory (no absolute path, no
// ".."; no link, by the rule above). A refused script writes nothing.
// The scripts are read and every file the COPY lines name, and the
// embeddings file, is opened while the directory's switch lock is held (export_target.h), so the
// import loads one export whole while another export into the directory switches its files in.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/expr/query_context.h"
#include "graph/graph.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::copy {

// Runs one script statement through the query entry; the error is the
// query error's display text.
using RunStatement = std::function<std::expected<void, std::string>(std::string_view text)>;

// The records (target, kind, count) of the COPY lines, in order.
std::expected<std::vector<std::vector<Value>>, std::string> import_database(
    const exec::QueryContext& qc, const parser::Statement::ImportDatabase& s,
    const RunStatement& run);

// The statements of a script: split at ';' outside quotes and backticks,
// trimmed, empty ones dropped.
std::vector<std::string> split_script(std::string_view text);

}  // namespace quilfen::copy
