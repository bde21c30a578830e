#include "exec/mod/query_result.h"

#include "json/writer.h"

namespace quilfen::exec {

void write_result_json(const QueryResult& result, std::string& out) {
  out += "{\"columns\":[";
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (i) out += ',';
    json::write_string(result.columns[i], out);
  }
  out += "],\"records\":[";
  for (size_t r = 0; r < result.records.size(); ++r) {
    if (r) out += ',';
    out += "{\"values\":[";
    const auto& record = result.records[r];
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      json::write(record[i], out);
    }
    out += "]}";
  }
  out += "],\"statement_count\":";
  json::write_uint(result.statement_count, out);
  out += '}';
}

}  // namespace quilfen::exec
