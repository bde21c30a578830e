// QueryResult: what every statement returns, and its JSON text.
//
// The empty result (no columns, no records, statement count 1) is what a
// statement that only changes the graph or the schema returns. A text of
// several statements returns its last statement's columns and records with
// statement_count set to the number of statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace quilfen::exec {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> records;  // each in column order
  uint64_t statement_count = 1;

  static QueryResult empty() { return {}; }
};

// Appends the compact result text
// {"columns":[...],"records":[{"values":[...]}],"statement_count":n}.
void write_result_json(const QueryResult& result, std::string& out);

}  // namespace quilfen::exec
