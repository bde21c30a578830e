#include "exec/mod/query_result.h"

#include "json/writer.h"

namespace quilfen::exec {

std::expected<void, std::string> write_result_json(const QueryResult& result, std::string& out,
                                                   base::Interrupt* interrupt) {
  out += "{\"columns\":[";
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (i) out += ',';
    json::write_string(result.columns[i], out);
  }
  out += "],\"records\":[";
  for (size_t r = 0; r < result.records.size(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    if (r) out += ',';
    out += "{\"values\":[";
    const auto& record = result.records[r];
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      if (!json::write(record[i], out, interrupt)) return base::interrupted_error();
    }
    out += "]}";
  }
  out += "],\"statement_count\":";
  json::write_uint(result.statement_count, out);
  out += '}';
  return {};
}

}  // namespace quilfen::exec
