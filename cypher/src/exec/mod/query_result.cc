#include "exec/mod/query_result.h"

#include <utility>

#include "exec/expr/value_model.h"
#include "json/writer.h"

namespace quilfen::exec {

void ensure_record_keys(QueryResult& result) {
  if (!result.record_keys.empty() || result.records.empty()) return;
  result.record_keys.reserve(result.records.size());
  for (const auto& record : result.records) {
    result.record_keys.push_back(expr::row_key_string(record));
  }
}

void drop_repeated_records(QueryResult& result, std::unordered_set<std::string>& seen) {
  size_t kept = 0;
  for (size_t i = 0; i < result.records.size(); ++i) {
    if (!seen.insert(result.record_keys[i]).second) continue;
    if (kept != i) {
      result.records[kept] = std::move(result.records[i]);
      result.record_keys[kept] = std::move(result.record_keys[i]);
    }
    ++kept;
  }
  result.records.resize(kept);
  result.record_keys.resize(kept);
}

std::expected<void, std::string> write_result_json(const QueryResult& result, std::string& out,
                                                   base::Interrupt* interrupt) {
  out += "{\"columns\":[";
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (i) out += ',';
    json::write_string(result.columns[i], out);
  }
  out += "],\"records\":[";
  // The texts of written columns (paths written from their links) are known
  // whole: room for them is made once, so that a long path's text is not
  // copied again and again as the answer grows around it.
  size_t written = 0;
  for (const auto& record : result.records) {
    for (size_t i = 0; i < record.size() && i < result.written.size(); ++i) {
      if (result.written[i]) written += record[i].as_string().size();
    }
  }
  if (written > 0) out.reserve(out.size() + written + 64 * result.records.size() + 64);
  for (size_t r = 0; r < result.records.size(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    if (r) out += ',';
    out += "{\"values\":[";
    const auto& record = result.records[r];
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      if (i < result.written.size() && result.written[i]) {
        out += record[i].as_string();
        continue;
      }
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
