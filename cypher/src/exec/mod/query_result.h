// QueryResult: what every statement returns, and its JSON text.
//
// The empty result (no columns, no records, statement count 1) is what a
// statement that only changes the graph or the schema returns. A text of
// several statements returns its last statement's columns and records with
// statement_count set to the number of statements.
//
// Records hold rendered values, where a node or a relationship is only its
// property map. A statement run while its QueryContext asks for record keys
// (a UNION's sides) also keeps, per record, the key DISTINCT gives the row it
// was made from: entities keyed by id. Statements whose records hold no
// entity may leave the keys empty; their records' own keys then serve.
//
// The result text is written as pieces (PieceText), which its reader takes
// one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/interrupt.h"
#include "json/value.h"

namespace quilfen::exec {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> records;  // each in column order
  uint64_t statement_count = 1;
  // Empty, or one identity key per record, in record order.
  std::vector<std::string> record_keys;
  // Empty, or per column whether its values are strings holding their JSON
  // text, written as they are (a long path's answer is written straight
  // from its ids, not built as a value tree first). Only a result with no
  // record keys has such columns.
  std::vector<bool> written;

  static QueryResult empty() { return {}; }
};

// Fills record_keys from the records' values when the statement kept none:
// 0x01 and the value's canonical key, per value (the key a record of no
// entity gets either way).
void ensure_record_keys(QueryResult& result);

// Removes, in place, every record (with its key) whose key is already in
// `seen`, entering the others' keys; the first of equal records keeps its
// place. The result holds one key per record.
void drop_repeated_records(QueryResult& result, std::unordered_set<std::string>& seen);

// A text held as pieces of about kPieceBytes, each ending at a character
// boundary of its UTF-8 (so each piece is text of its own). The result text
// is written this way because of what a long answer costs: the statement's
// rows, freed before the text is written, leave free stretches shorter than
// the answer, which pieces fill where one buffer of the whole length would
// need fresh memory; and the caller's own copy of the text can release each
// piece as it takes it, so the two whole copies never stand side by side.
class PieceText {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;

  void append(std::string_view text);
  // The pieces in order; a caller may release each once it has taken it.
  std::span<std::string> pieces() { return pieces_; }

 private:
  std::vector<std::string> pieces_;
};

// Appends the compact result text
// {"columns":[...],"records":[{"values":[...]}],"statement_count":n}. A
// result can hold millions of values, so the writing asks `interrupt` (may
// be null) and fails with the interrupted message when a stop was asked.
std::expected<void, std::string> write_result_json(const QueryResult& result, PieceText& out,
                                                   base::Interrupt* interrupt);

}  // namespace quilfen::exec
