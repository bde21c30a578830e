// The CSV dialect of COPY FROM and EXPORT DATABASE.
//
// Records: double-quote quoting with doubled quotes inside; a quoted field
// may hold line breaks (RFC 4180), which are kept as they stand in the file
// ("\n" or "\r\n"); otherwise a record is one line. A double quote anywhere
// in a field opens quotes and marks the field quoted; a quote inside quotes
// not followed by a second one closes them. Unquoted fields are trimmed of
// Unicode white space; quoted ones keep everything.
//
// Cells are typed from their text (csv_cell_value): a quoted field is a
// string, unless it is a JSON list or object; an unquoted one is null when
// empty, else an integer, a finite float in plain decimal form, a boolean
// (true/false in any letter case), a JSON list or object, or the text
// (inf, NaN and 1e400 stay text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quilfen::copy {

struct CsvField {
  std::string text;
  bool quoted = false;
};

// Splits one record, line by line.
class CsvSplitter {
 public:
  explicit CsvSplitter(std::string delimiter) : delimiter_(std::move(delimiter)) {}

  // Starts a new record.
  void begin();
  // Feeds the next line of the record with its ending; true when the record
  // is complete, false when the line ended inside quotes (the ending was
  // kept in the field and the record goes on in the next line).
  bool feed(std::string_view line, std::string_view ending);
  // Ends the record where it stands (an open quote runs to here).
  void end_record();

  // The fields of the record; valid until begin().
  const CsvField* fields() const { return fields_.data(); }
  size_t size() const { return count_; }

 private:
  void end_field();
  CsvField& current();

  std::string delimiter_;
  std::vector<CsvField> fields_;  // reused across records; count_ are live
  size_t count_ = 0;
  bool open_ = false;  // a field is being filled
  bool in_quotes_ = false;
};

// The fields of one line taken as a whole record (an unclosed quote runs to
// the end of the line).
std::vector<CsvField> split_csv_line(std::string_view line, std::string_view delimiter);

// The value of one field.
Value csv_cell_value(std::string_view text, bool quoted);
inline Value csv_cell_value(const CsvField& f) { return csv_cell_value(f.text, f.quoted); }

// The field text of a value for a CSV file: empty for null, true/false,
// numbers as JSON writes them, strings quoted, lists and maps as their JSON
// text quoted.
void append_csv_value(const Value& v, std::string& out);
// The text enclosed in double quotes, with every double quote doubled.
void append_quoted_csv_text(std::string_view text, std::string& out);

}  // namespace quilfen::copy
