// QueryResult: what every statement returns, and its JSON text.
//
// The empty result (no columns, no records, statement count 1) is what a
// statement that only changes the graph or the schema returns. A text of
// several statements returns its last statement's columns and records with
// statement_count set to the number of statements.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "json/value.h"

namespace quilfen::exec {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> records;  // each in column order
  uint64_t statement_count = 1;

  static QueryResult empty() { return {}; }
};

// Appends the compact result text
// {"columns":[...],"records":[{"values":[...]}],"statement_count":n}. A
// result can hold millions of values, so the writing asks `interrupt` (may
// be null) and fails with the interrupted message when a stop was asked.
std::expected<void, std::string> write_result_json(const QueryResult& result, std::string& out,
                                                   base::Interrupt* interrupt);

}  // namespace quilfen::exec
