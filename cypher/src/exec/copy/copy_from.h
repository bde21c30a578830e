// COPY <target> FROM '<path>' [WITH {<options>}]: every row of one file
// becomes a new node or a new relationship, all in one write transaction.
//
// Options: header (a boolean, default true), delimiter or delim (not both;
// one character, default ','; a double quote, CR or LF is refused), format
// (a string, lower-cased: "csv", "jsonl" or "parquet"). Any other key, a
// value of another kind, an unknown format name and an option that fails to
// evaluate are refused, naming the option; a null value is no option.
// Without a format the file name's extension decides: jsonl and ndjson read
// JSON Lines, parquet Parquet, anything else CSV.
//
// The rows are relationships when the deciding column names (the CSV
// header for the format "csv", else the first row's keys) hold both "_from"
// and "_to", else nodes. Reserved columns: "_id" (a node's file id, entered
// into the ImportIdMap; a number already in it, from this file or an
// earlier one of the same import, is refused at its line), "_labels" /
// "_label" (labels: a string split at ':' and ';', or a list of strings;
// the target when absent), "_from" / "_to" (non-negative integers, mapped
// through the ImportIdMap when it is not empty), "_type" / "_etype" (the
// type; the target when absent or not a string). Every other column is a
// property.
//
// The file is opened and read as file_in.h says, so a wait for a FIFO's
// writer or bytes hears the statement's interrupt. It is streamed: its
// pieces are converted into rows on the graph's thread count, at most four
// (read_in_order) while this thread writes the rows, in file order,
// through txn::BulkLoader inside the write, so memory does not grow with
// the file and what is stored does not depend on the thread count. A
// failing row, a reader fault or a failing commit stores nothing; the
// message names the file and the line of the first fault. The statement's
// interrupt is looked at every 1024 rows, by the converting threads too,
// and while the writer waits for them: a stopped COPY stores nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/known_keys.h"
#include "exec/copy/row_reader.h"
#include "exec/expr/query_context.h"
#include "graph/graph.h"
#include "graph/snapshots.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::copy {

struct CopyOutcome {
  uint64_t count = 0;
  bool relationships = false;
  // What the write created, for the snapshot refresh that follows it.
  graph::LoadedRange loaded;
};

// `fd`, when not -1, is the file already open (IMPORT DATABASE opens the
// files of an export together); the statement's path then names it.
std::expected<CopyOutcome, std::string> copy_from(const exec::QueryContext& qc,
                                                  const parser::Statement::Copy& statement,
                                                  ImportIdMap& ids, int fd = -1);

// The result columns of a COPY: target, kind, count.
std::vector<std::string> copy_result_columns();
// The one record: the target, "nodes" or "relationships", the count.
std::vector<Value> copy_result_row(const CopyOutcome& outcome, std::string_view target);

// The value of option `name` in an option map, evaluated in the statement's
// context against no bindings; nullopt when absent or null; the evaluation's
// error when it fails.
std::expected<std::optional<Value>, std::string> option_value(
    const exec::QueryContext& qc, const std::optional<parser::OptionMap>& options,
    std::string_view name);

// Refuses an option map holding a key outside `accepted`:
// "InvalidArgumentValue: <statement> has no option `<key>`; accepted: ...".
std::expected<void, std::string> check_option_keys(const std::optional<parser::OptionMap>& options,
                                                   std::string_view statement,
                                                   base::KnownKeys accepted);
// "InvalidArgumentValue: <statement> option `<name>` <complaint>".
std::string invalid_option(std::string_view statement, std::string_view name,
                           std::string_view complaint);

}  // namespace quilfen::copy
